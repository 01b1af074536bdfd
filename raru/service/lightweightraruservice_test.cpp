/*
 * Exercises LightWeightRaruService through a subclass whose factories build scripted machines and
 * whose hooks pause or fail chosen steps. The fixture runs it on in-memory consensus and a
 * temporary vault directory. Tests that need persisted vaults write them through the service's own
 * core before start, then check registries, counters, answers and log lines. The service's
 * registries are read under its mutex and the conversion registry under the delegate's, while
 * runOnEventLoopAndWait lines a test up with the service loop. Several tests end by dropping
 * service_ and expecting weak pointers to expire, because machines hold the service strongly and
 * stop has to break that cycle.
 */
#include "raru/service/lightweightraruservice.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <iomanip>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/keldaconfig.h"
#include "common/classlib/log4cxxlogger.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/config_overrides.h"
#include "common/classlib/testing/test_instance.h"
#include "common/classlib/waitable.h"
#include "raru/paxos/host/testing/fakesession.h"
#include "raru/paxos/host/testing/testroles.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/persistence/sqlitestore.h"
#include "raru/service/raruserviceprovider.h"
#include "raru/testing/lightweighttesting.h"
#include "raru/testing/opmachinefixture.h"
#include "raru/testing/recordingconversion.h"
#include "raru/vault/raruerrorcategory.h"
#include "testsupport/sync_log.h"
#include "testsupport/temp_dir.h"

namespace raru {
namespace lightweightraruservicetest {
namespace {

namespace fs = std::filesystem;
using boost::system::error_code;
using Counter_ = LightWeightRaruServiceCounter;

// What runOnEventLoopAndWait answers before a start and after a stop, and what a registration
// overtaken by a stop returns.
const error_code kNotStarted = makeRaruError(raru_not_started);
// The error stop hands to machines and conversions that are still in flight.
const error_code kTimedOut = makeRaruError(raru_timed_out);

// Base vault ids of made-up views: "Base+" and 40 hex digits.
using testing::baseOf;
using testing::counterValue;
using testing::hashOf;
// A mapping record's value names its base vault by the digits alone, so the prefix is cut off here
// as hashOf does for the other ids.
const std::string kNullHash = nullBaseVaultId.substr(baseVaultPrefix.size());

// A core vault service whose enumeration fails as the store does when it
// cannot read.
class ThrowingCore : public CoreRaruService {
 public:
  using CoreRaruService::CoreRaruService;
  // Throws instead of returning an error code, so the start has to cope with an exception from the
  // core rather than with a failed result.
  error_code enumerateVaults(std::map<std::string, KeyValueSet>&) override {
    throw std::runtime_error("disk I/O error while reading");
  }
};

// A machine whose steps the test scripts. Its first step runs on
// "LWRaruSvc" and accepts (or refuses with `refusal`); with a vault to
// write, it also submits a compare-and-execute to the core, whose answer
// comes back to the machine on the loop, as the real machines' answers do.
// Its caller hears the outcome through `deliver`, once.
class ScriptedMachine : public VaultMachine, public std::enable_shared_from_this<ScriptedMachine> {
 public:
  // An empty coreVault means that nothing is submitted to the core: the machine accepts and then
  // stays pending until it is abandoned. The default refusal is the success code, which accepts.
  ScriptedMachine(std::shared_ptr<LightWeightRaruService> service,
                  std::function<void(const error_code&)> deliver, std::string coreVault = "",
                  error_code refusal = {})
      : service_(std::move(service)),
        deliver_(std::move(deliver)),
        core_vault_(std::move(coreVault)),
        refusal_(refusal) {}

  // Blocks the caller until the step has run on the loop, which is why the step may capture the
  // local decision by reference. It has to be called from another thread than the loop's, where
  // the wait would be refused.
  error_code request() override {
    error_code decision;
    const auto ran = service_->runOnEventLoopAndWait([this, &decision] {
      decision = refusal_;
      // A refusing machine leaves accepted_ false, so a later finish delivers nothing and the
      // caller has just the returned error to go by.
      if (decision) return;
      // Set before the submission, because finish drops every outcome of a machine that has not
      // accepted.
      accepted_ = true;
      if (core_vault_.empty()) return;
      // The core's callback owns the machine from here on, so the answer finds it alive even if
      // the registry has let go meanwhile. Through service_ this also keeps the service alive
      // until the callback is destroyed.
      auto keep = shared_from_this();
      // Taken now so that the core's callback posts to the loop directly, without going through
      // the service on the core's thread.
      auto loop = service_->getEventLoop();
      decision = service_->getCoreService()->compareAndExecute(
          core_vault_, {}, {makeSetAction("k", "v")},
          [keep, loop](const error_code& code, bool, KeyValueSet&) {
            // The answer goes to the machine's loop, holding the machine.
            loop->post([keep, code] { keep->finish(code); });
          });
    });
    // If the loop did not run the step, decision still says success, so the loop's own error has
    // to come first.
    return ran ? ran : decision;
  }

  // Counts each call, including one that delivers nothing; whether the caller hears of it is left
  // to finish.
  void abandon(const error_code& error) override {
    ++abandons;
    finish(error);
  }

  std::atomic<int> abandons{0};

 private:
  // The first outcome wins. If stop abandons the machine and the core's answer arrives afterwards,
  // exchange returns true for the second and deliver_ is not called again. The accepted_ test
  // comes first, so a refused machine is not marked completed either.
  void finish(const error_code& code) {
    if (!accepted_.load() || completed_.exchange(true)) return;
    deliver_(code);
  }

  // A strong reference: as long as a registry holds the machine, the machine holds the service.
  // Stop must empty the registries before the service can be destroyed.
  const std::shared_ptr<LightWeightRaruService> service_;
  const std::function<void(const error_code&)> deliver_;
  const std::string core_vault_;
  const error_code refusal_;
  // Both flags are atomic because the loop writes them during the first step while abandon may
  // come from the thread that calls stop.
  std::atomic<bool> accepted_{false};
  std::atomic<bool> completed_{false};
};

// The service with factories that build scripted machines, and a counter
// registration that fails as often as the test says.
class TestService : public LightWeightRaruService {
 public:
  using LightWeightRaruService::LightWeightRaruService;
  // Stops while this class's overrides and hooks still exist. Once a base destructor runs, virtual
  // calls go to the base versions and the members below are gone.
  ~TestService() override { stop(); }

  // Registers the machine but does not run it; the caller still has to call request. The scripted
  // outcome is reported as not matched with an empty record set, which needs a named variable
  // because the callback takes it by reference.
  MachinePtr createCAEStateMachine(const std::string&, const std::vector<Comparator>&,
                                   const std::vector<Action>&, CompareAndExecuteCallback callback,
                                   std::uint64_t) override {
    auto machine = std::make_shared<ScriptedMachine>(
        shared_from_this(),
        [callback](const error_code& code) {
          KeyValueSet none;
          callback(code, false, none);
        },
        caeCoreVault);
    registerOperationMachine(machine);
    return machine;
  }

  // Goes into the set-view registry, not the operation registry, so the stop test counts the two
  // separately. Without a core vault it stays open until it is abandoned.
  MachinePtr createSetViewStateMachine(const std::string&, const View&, SetViewCallback callback,
                                       bool, std::uint64_t) override {
    auto machine = std::make_shared<ScriptedMachine>(shared_from_this(), callback);
    registerSetViewMachine(machine);
    return machine;
  }

  MachinePtr createDestroyVaultStateMachine(const std::string&, ErrorPromise promise,
                                            std::uint64_t) override {
    // A promise can be moved but not copied, while std::function needs a copyable callable, so the
    // lambda shares it. If the machine goes without delivering, the promise breaks and the waiting
    // future throws.
    auto shared = std::make_shared<ErrorPromise>(std::move(promise));
    auto machine = std::make_shared<ScriptedMachine>(
        shared_from_this(), [shared](const error_code& code) { shared->set_value(code); }, "",
        destroyRefusal);
    registerOperationMachine(machine);
    return machine;
  }

  // Fails the given number of times and then behaves normally. With failRegistrations = 1, the
  // first start throws here and the second one registers its counters.
  void registerCounters() override {
    if (failRegistrations > 0) {
      --failRegistrations;
      throw std::runtime_error("no room for counters");
    }
    LightWeightRaruService::registerCounters();
  }

  // The production machine unless `makeConversion` is set; each one made
  // is watched. `beforeConversion` runs first: a conversion is made after
  // its registration's checks and before its entry.
  std::shared_ptr<ConvStateMachine> createConvStateMachine(const std::string& vaultId) override {
    // Runs on the thread that is registering the conversion, so a gate placed here holds that
    // thread while the test stops the service.
    if (beforeConversion) beforeConversion();
    auto machine = makeConversion ? makeConversion(vaultId)
                                  : LightWeightRaruService::createConvStateMachine(vaultId);
    // A factory may return null, which is passed on to the caller but not watched.
    if (machine) conversionsMade.add(machine);
    return machine;
  }

  // createVault asks this after its admission and before it enters the
  // vault; `beforeCreation` runs there.
  bool isLegacyVaultCreationEnabled() const override {
    // The hook runs on each query, including one made directly by a test, so tests ask for the
    // setting before they put a gate here.
    if (beforeCreation) beforeCreation();
    return LightWeightRaruService::isLegacyVaultCreationEnabled();
  }

  // With `recognised`, the base vaults it holds are recognised as their
  // views' own without a store to read (a service that is not started).
  bool recognisesBaseVault(const std::string& baseVaultId) override {
    // An engaged but empty set recognises nothing, which differs from an unset one, where the
    // production check decides.
    if (recognised) return recognised->count(baseVaultId) != 0;
    return LightWeightRaruService::recognisesBaseVault(baseVaultId);
  }

  std::optional<std::set<std::string>> recognised;

  // Read when a compare-and-execute machine is made, so it has to be set before the factory call;
  // empty keeps the core out of it.
  std::string caeCoreVault;
  // Copied into each destroy machine as it is made: changing it later affects the next machine,
  // not those already registered.
  error_code destroyRefusal;
  int failRegistrations = 0;
  // Set before the threads that reach them start.
  std::function<void()> beforeConversion;
  std::function<void()> beforeCreation;
  std::function<std::shared_ptr<ConvStateMachine>(const std::string&)> makeConversion;
  // Weak pointers, so that watching a conversion does not keep it alive and liveConversions can
  // tell whether stop released it. Conversions are added from several threads at once, hence the
  // synchronised log.
  testsupport::SyncLog<std::weak_ptr<ConvStateMachine>> conversionsMade;
};

// Holds the first thread that passes it until the test opens it; the test
// waits (generously) for that thread to arrive. Opens when it goes, so that
// a failing test leaves no thread waiting.
class Gate {
 public:
  ~Gate() { open(); }
  void pass() {
    // Just the first thread is held. Later ones go straight through even while the gate is closed,
    // so a second call to the hooked step does not block.
    if (passed_.exchange(true)) return;
    arrived_.set_value();
    opened_future_.wait();
  }
  bool arrived() {
    // Bounded so that a thread which does not reach the gate makes the test fail instead of hang.
    return arrived_future_.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  void open() {
    // Setting a promise twice throws, and the destructor opens the gate again after the test has
    // done so, hence the flag.
    if (!opened_flag_.exchange(true)) opened_.set_value();
  }

 private:
  std::atomic<bool> passed_{false};
  std::atomic<bool> opened_flag_{false};
  std::promise<void> arrived_;
  std::promise<void> opened_;
  // The futures are declared after the promises because members are initialised in declaration
  // order and get_future needs a constructed promise. Taking them up front also means that neither
  // thread calls get_future while the other sets the value.
  std::future<void> arrived_future_ = arrived_.get_future();
  std::shared_future<void> opened_future_ = opened_.get_future().share();
};

// A lightweight vault service over a core on the test roles (a command is
// performed inside its submission unless the test says not), in-memory
// consensus storage and a fake session, with its vault store in a fresh
// directory.
class LightWeightRaruServiceTest : public ::testing::Test {
 protected:
  LightWeightRaruServiceTest() {
    // A new node id for each test. Base vault ids are derived from views of node ids, so it has to
    // be set before a test computes one.
    setNodeId(Guid::generate());
    std::error_code ignored;
    // Leftovers of an earlier test would be found by this one. The error is ignored because a
    // directory that does not exist is the usual case.
    fs::remove_all(KeldaConfig::instanceDir() / "raru", ignored);
    // Set before a service is made, since the settings are read in the constructor. It lasts as
    // long as config_, which covers the whole test.
    config_.set("/Raru/DirLocation", (dir_ / "vaults").string());
    // The service's debug lines are part of what the tests look at.
    serviceLogger().setLevel(LogLevel::debug);
  }
  ~LightWeightRaruServiceTest() override {
    // Destroys the service, and so stops it, before its debug level is taken away and while the
    // consensus, the directory and the settings still exist.
    service_.reset();
    serviceLogger().setLevel(LogLevel::info);
  }

  // The service's logger.
  static Log4CxxLogger& serviceLogger() {
    static const auto logger = getLogger("raru.lightweightraruservice");
    // Casting to a reference throws if the logger is of another kind, so a wrong set-up shows at
    // once rather than through a null pointer.
    return dynamic_cast<Log4CxxLogger&>(*logger);
  }

  CoreRaruService::ReplicatorMaker maker() { return consensus_.maker(); }

  // Makes a service without starting it and replaces the previous one. A test that passes its own
  // clock or a calendar capturing locals has to reset service_ before those locals go out of
  // scope.
  void makeService(const kelda::Clock& clock = kelda::Clock::monotonic(),
                   LightWeightRaruService::CalendarTime calendar = {}) {
    service_ = std::make_shared<TestService>(maker(), clock, std::move(calendar));
  }

  // Writes vaults with records into the store through the service's own
  // core, started and stopped for it, so that the service's start finds
  // them persisted.
  void persist(const std::map<std::string, KeyValueSet>& vaults) {
    // Needs a service that has been made but not started, because the core is started and stopped
    // here on its own.
    CoreRaruService& core = *service_->getCoreService();
    // A fatal assertion leaves this helper but not the test that called it; the test goes on with
    // whatever has been written so far.
    ASSERT_EQ(core.start(), 0);
    for (const auto& vault : vaults) {
      ASSERT_FALSE(testing::createTestVault(core, vault.first, vault.second)) << vault.first;
      std::vector<Action> actions;
      for (const auto& record : vault.second)
        actions.push_back(makeSetAction(record.first, record.second));
      // Starts as an error so that a callback which is not called counts as a failure. Checking it
      // right after the submission relies on the test roles performing the command inside it.
      error_code outcome = makeRaruError(raru_not_ready);
      ASSERT_FALSE(core.compareAndExecute(
          vault.first, {}, actions,
          [&](const error_code& code, bool, KeyValueSet&) { outcome = code; }));
      ASSERT_FALSE(outcome) << vault.first;
    }
    // The core must be down again, since the service's start is expected to bring it up and to
    // enumerate the vaults itself.
    ASSERT_EQ(core.stop(), 0);
  }

  // Runs `work` on the core's loop and waits for it.
  void onCoreLoop(const std::function<void()>& work) {
    // The scripted roles are used by the core's loop, so a test changes them there instead of from
    // its own thread. Waiting makes the change visible before the next step, and lets `work`
    // capture locals by reference.
    kelda::Waitable call(work);
    call.postTo(*consensus_.coreLoop);
    call.wait();
  }

  // Returns a copy taken under the mutex, as the helpers below do, so the comparison afterwards
  // needs no lock and cannot see a half-made change.
  std::map<std::string, LightweightVaultEntry> lightweightVaults() {
    kelda::RecursiveMutexLock lock(service_->getMutex());
    return service_->getLightweightVaults();
  }
  std::set<std::string> legacyVaults() {
    kelda::RecursiveMutexLock lock(service_->getMutex());
    return service_->getLegacyVaults();
  }
  std::set<std::string> baseVaults() {
    kelda::RecursiveMutexLock lock(service_->getMutex());
    return service_->getBaseVaults();
  }
  std::set<std::string> registeredConversions() {
    return testing::registeredConversionIds(*service_);
  }
  // How many of the conversion machines made so far are still alive.
  std::size_t liveConversions() {
    std::size_t live = 0;
    // An expired pointer means that the conversion has been destroyed; entries are not removed, so
    // the number made stays available as well.
    for (const auto& made : service_->conversionsMade.items()) live += made.expired() ? 0 : 1;
    return live;
  }
  std::map<std::string, PendingMapping> pendingMappings() {
    kelda::RecursiveMutexLock lock(service_->getMutex());
    return service_->getPendingMappings();
  }

  TestInstance& instance_ = TestInstance::get();
  ConfigOverrides config_;
  testsupport::TempDir dir_;
  testing::TestConsensus consensus_;
  // Declared last and therefore destroyed first among the members, ahead of the consensus, the
  // directory and the settings it uses.
  std::shared_ptr<TestService> service_;
};

// --- Construction ---------------------------------------------------------------------------

TEST_F(LightWeightRaruServiceTest, ConfigurationIsReadWithItsRangesAndWarnings) {
  // One setting per row: `read` fetches the value the service derived from it, and `warnings` is
  // how often the range message for that key must appear.
  struct Row {
    const char* key;
    const char* value;
    std::function<std::int64_t(LightWeightRaruService&)> read;
    std::int64_t expected;
    int warnings;
  };
  const auto base = [](LightWeightRaruService& s) { return s.getBaseVaultCleanupTimeout(); };
  const auto migration = [](LightWeightRaruService& s) {
    return s.getMigrationBaseVaultCleanupTimeout();
  };
  const auto legacy = [](LightWeightRaruService& s) { return s.getLegacyVaultCleanupPeriod(); };
  const auto conversion = [](LightWeightRaruService& s) { return s.getConversionTimeout(); };
  const auto drain = [](LightWeightRaruService& s) { return s.getDrainTimeout(); };
  // Packs two flags into one number, the service's in the tens and the delegate's in the units: 11
  // means both are on, while 10 or 1 would mean that the setting reached just one of them.
  const auto tracing = [](LightWeightRaruService& s) {
    return std::int64_t{s.isCallTracingEnabled()} * 10 + s.getDelegate().isCallTracing();
  };
  // The limits are inclusive: 30 and 86400 are taken, while 29 and 86401 give the default 300 and
  // one warning. The legacy period is kept in microseconds, so "2" reads as 2000000. The
  // conversion timeout has no such range, so -7 passes through unchanged. The last row reads the
  // drain timeout merely to show that construction succeeds with an unreadable quota.
  const Row rows[] = {
      {"/Raru/BaseVaultCleanupTimoutSeconds", nullptr, base, 300, 0},
      {"/Raru/BaseVaultCleanupTimoutSeconds", "29", base, 300, 1},
      {"/Raru/BaseVaultCleanupTimoutSeconds", "86401", base, 300, 1},
      {"/Raru/BaseVaultCleanupTimoutSeconds", "-5", base, 300, 1},
      {"/Raru/BaseVaultCleanupTimoutSeconds", "30", base, 30, 0},
      {"/Raru/BaseVaultCleanupTimoutSeconds", "86400", base, 86400, 0},
      {"/Raru/MigrationBaseVaultCleanupTimeoutSeconds", nullptr, migration, 86400, 0},
      {"/Raru/MigrationBaseVaultCleanupTimeoutSeconds", "604801", migration, 86400, 1},
      {"/Raru/MigrationBaseVaultCleanupTimeoutSeconds", "29", migration, 86400, 1},
      {"/Raru/MigrationBaseVaultCleanupTimeoutSeconds", "604800", migration, 604800, 0},
      {"/Raru/LegacyVaultCleanupTimeoutSeconds", nullptr, legacy, 300000000, 0},
      {"/Raru/LegacyVaultCleanupTimeoutSeconds", "2", legacy, 2000000, 0},
      // A period of 0 or below would re-arm the clean-up at once for ever.
      {"/Raru/LegacyVaultCleanupTimeoutSeconds", "0", legacy, 300000000, 1},
      {"/Raru/LegacyVaultCleanupTimeoutSeconds", "-5", legacy, 300000000, 1},
      {"/Raru/VaultConversionTimeoutSeconds", nullptr, conversion, 60, 0},
      {"/Raru/VaultConversionTimeoutSeconds", "-7", conversion, -7, 0},
      {"/Raru/VaultConversionDrainTimeoutSeconds", nullptr, drain, 5, 0},
      {"/Raru/VaultConversionDrainTimeoutSeconds", "9", drain, 9, 0},
      {"/Raru/CallTracing/Enabled", nullptr, tracing, 0, 0},
      {"/Raru/CallTracing/Enabled", "true", tracing, 11, 0},
      // The quotas fall back to their defaults.
      {"/Raru/EventQuota", "many", drain, 5, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " = " + (row.value ? row.value : "(missing)"));
    // A scope of its own for each row, so that no setting reaches the next. A row without a value
    // clears the key, which is how the defaults are tested.
    ConfigOverrides scope;
    scope.set(row.key, row.value ? std::optional<std::string>(row.value) : std::nullopt);
    // Installed before the service is made, because the warnings are logged while it is
    // constructed.
    CaptureGuard log(log4cxx::Logger::getRootLogger());
    makeService();
    EXPECT_EQ(row.read(*service_), row.expected);
    EXPECT_EQ(log.count(std::string(row.key) + " must be set to a value"), row.warnings);
    service_.reset();
  }
}

// Contrast with the table above: a quota that is not a number falls back to its default, but the
// readable quota 60 is refused with invalid_argument. A timeout that is not a number throws as
// well instead of falling back.
TEST_F(LightWeightRaruServiceTest, UnconvertibleSettingsAndBadQuotasFailTheConstruction) {
  {
    ConfigOverrides scope;
    scope.set("/Raru/VaultConversionTimeoutSeconds", "soon");
    EXPECT_THROW(makeService(), std::bad_cast);
  }
  {
    ConfigOverrides scope;
    scope.set("/Raru/EventQuota", "60");
    EXPECT_THROW(makeService(), std::invalid_argument);
  }
}

TEST_F(LightWeightRaruServiceTest, LegacyCreationFollowsTheSettingFromLevel1100) {
  SingletonWrapper<FeatureLevel> levels;
  // The feature level is shared by the whole process, so both values are kept and put back at the
  // end. The loop uses non-fatal checks, so a failing row does not skip the restoration.
  const std::uint32_t current = levels->current();
  const std::uint32_t cluster = levels->clusterCurrent();
  struct Row {
    std::uint32_t level;
    const char* setting;
    bool enabled;
    bool afterDisable;
  };
  // Below 1100 the setting and the later switch have no effect: at 1099 "false" still reads as
  // enabled, also after disabling. From 1100 a missing setting means disabled, and "true" holds
  // until it is switched off at run time.
  const Row rows[] = {
      {1099, "false", true, true},
      {1100, nullptr, false, false},
      {1100, "true", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.level);
    levels->setForTesting(row.level, row.level);
    ConfigOverrides scope;
    scope.set("/Raru/LegacyCreateVault/Enabled",
              row.setting ? std::optional<std::string>(row.setting) : std::nullopt);
    makeService();
    EXPECT_EQ(service_->isLegacyVaultCreationEnabled(), row.enabled);
    service_->setLegacyVaultCreationEnabled(false);
    EXPECT_EQ(service_->isLegacyVaultCreationEnabled(), row.afterDisable);
    service_.reset();
  }
  levels->setForTesting(current, cluster);
}

// --- Counters and status -------------------------------------------------------------------

TEST(LightWeightRaruServiceCounterTest, TextFormsOfTheIds) {
  std::ostringstream out;
  out << Counter_::TotalReadCalls << " " << Counter_::EnumerateVaultFailures << " "
      << Counter_::VaultConversionAbortFailed;
  EXPECT_EQ(out.str(),
            "lwpico-total-read-calls lwpico-enumerate-vault-failures "
            "lwpico-vault-conversion-abort-failed");
  struct Row {
    const char* text;
    std::optional<Counter_> id;
  };
  const Row rows[] = {
      {"LWPICO-TOTAL-READ-CALLS", Counter_::TotalReadCalls},
      {"corepico-createvault-failures", Counter_::CorepicoCreateVaultFailures},
      {"lwpico-total-read", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    std::istringstream in(row.text);
    // Preset to a value that none of the rows names, so a failed read can be seen to leave the
    // variable unchanged.
    Counter_ id = Counter_::TotalCaeCalls;
    if (row.id) {
      in >> id;
      EXPECT_EQ(id, *row.id);
    } else {
      EXPECT_THROW(in >> id, std::range_error);
      EXPECT_EQ(id, Counter_::TotalCaeCalls);
    }
  }
  // The ids run from 0 to 32, so 33 is the first value without a name and -1 the nearest one
  // below. The exception text is the name of the type, not of the value.
  std::ostringstream bad;
  try {
    bad << static_cast<Counter_>(33);
    ADD_FAILURE() << "33 has a name";
  } catch (const std::range_error& e) {
    EXPECT_STREQ(e.what(), "LightWeightRaruServiceCounter");
  }
  EXPECT_THROW(counterName(static_cast<Counter_>(-1)), std::range_error);
}

TEST_F(LightWeightRaruServiceTest, CountersMoveOnlyOnceRegisteredAndNeverBelowZero) {
  makeService();
  // Before registration nothing counts.
  service_->incrementCounter(Counter_::TotalReadCalls);
  // Shows that the early increment did not create the counter either; it was simply dropped.
  EXPECT_EQ(Counter::find("lwpico-total-read-calls"), nullptr);
  service_->registerCounters();
  {
    kelda::RecursiveMutexLock lock(service_->getMutex());
    EXPECT_EQ(service_->getCounters().size(), 33u);
  }
  service_->incrementCounter(Counter_::CachedPersistedLegacyVaults);
  service_->incrementCounter(Counter_::CachedPersistedLegacyVaults);
  // Two up and three down: the third decrement finds 0 and leaves it there instead of wrapping
  // round to a huge unsigned value.
  for (int i = 0; i < 3; ++i) service_->decrementCounter(Counter_::CachedPersistedLegacyVaults);
  EXPECT_EQ(counterValue(Counter_::CachedPersistedLegacyVaults), 0u);

  service_->incrementCounter(Counter_::TotalReadCalls);
  service_->incrementCounter(Counter_::TotalCaeCalls);
  // Resetting by name is case-sensitive, unlike reading an id from a stream: the upper-case name
  // matches nothing and the count stays 1.
  service_->resetCounter("LWPICO-TOTAL-READ-CALLS");
  EXPECT_EQ(counterValue(Counter_::TotalReadCalls), 1u);
  service_->resetCounter("lwpico-total-read-calls");
  EXPECT_EQ(counterValue(Counter_::TotalReadCalls), 0u);
  EXPECT_EQ(counterValue(Counter_::TotalCaeCalls), 1u);
  // A second registration shares the counters it finds.
  service_->registerCounters();
  EXPECT_EQ(counterValue(Counter_::TotalCaeCalls), 1u);
  service_->resetCounters();
  EXPECT_EQ(counterValue(Counter_::TotalCaeCalls), 0u);
  // An id out of range throws even though a counter that is merely unregistered is ignored.
  EXPECT_THROW(service_->incrementCounter(static_cast<Counter_>(33)), std::range_error);
  EXPECT_THROW(service_->decrementCounter(static_cast<Counter_>(-1)), std::range_error);
  service_->checkInvariants();
}

// --- Mapping records ------------------------------------------------------------------------

// How the two halves of a mapping pair up and what the pair does to the
// entry, with every base vault recognised as its view's own (which base
// vault counts is the events' test).
TEST_F(LightWeightRaruServiceTest, MappingRecordsJoinIntoEntries) {
  const std::string b = baseOf('b');
  const std::string c = baseOf('c');
  struct Record {
    std::string base;
    std::string key;
    std::string value;
  };
  // `vaults` lists the expected entries as base vault, view id and the base vault being moved to,
  // the last empty for a settled vault. `pending` counts halves still waiting for their partner.
  struct Row {
    const char* name;
    std::vector<Record> records;
    std::map<std::string, LightweightVaultEntry> vaults;
    std::size_t pending;
    int warnings;
  };
  // A mapping to another base vault is entered with a view id one lower: 7 in b mapping to c gives
  // {b, 6, c}. The later 7 in c is then newer than 6 and settles the vault as {c, 7, ""}. Without
  // the step down the two would be equal, and equal ids change nothing. In the last row
  // -9223372036854775807 becomes the smallest 64-bit value; that value itself is refused, since
  // one less would not fit.
  const Row rows[] = {
      {"view id first",
       {{b, "_VIEW_ID+alpha", "7"}, {b, "_MAPPED_CONFIGURATION+alpha", hashOf('b')}},
       {{"alpha", {b, 7, ""}}},
       0,
       0},
      {"mapping first",
       {{b, "_MAPPED_CONFIGURATION+alpha", hashOf('b')}, {b, "_VIEW_ID+alpha", "7"}},
       {{"alpha", {b, 7, ""}}},
       0,
       0},
      {"moving to another base vault, then settled there",
       {{b, "_VIEW_ID+alpha", "7"},
        {b, "_MAPPED_CONFIGURATION+alpha", hashOf('c')},
        {c, "_VIEW_ID+alpha", "7"},
        {c, "_MAPPED_CONFIGURATION+alpha", hashOf('c')}},
       {{"alpha", {c, 7, ""}}},
       0,
       0},
      {"an older or equal view id changes nothing; a newer one replaces",
       {{b, "_VIEW_ID+a", "7"},
        {b, "_MAPPED_CONFIGURATION+a", hashOf('b')},
        {b, "_VIEW_ID+a", "7"},
        {b, "_MAPPED_CONFIGURATION+a", hashOf('b')},
        {b, "_VIEW_ID+a", "6"},
        {b, "_MAPPED_CONFIGURATION+a", hashOf('c')},
        {b, "_VIEW_ID+z", "7"},
        {b, "_MAPPED_CONFIGURATION+z", hashOf('b')},
        {b, "_VIEW_ID+z", "8"},
        {b, "_MAPPED_CONFIGURATION+z", hashOf('b')}},
       {{"a", {b, 7, ""}}, {"z", {b, 8, ""}}},
       0,
       0},
      {"an entry in the null base vault yields to any mapping",
       {{nullBaseVaultId, "_VIEW_ID+n", "5"},
        {nullBaseVaultId, "_MAPPED_CONFIGURATION+n", kNullHash},
        {b, "_VIEW_ID+n", "0"},
        {b, "_MAPPED_CONFIGURATION+n", hashOf('b')}},
       {{"n", {b, 0, ""}}},
       0,
       0},
      {"halves in two base vaults are never joined",
       {{b, "_VIEW_ID+alpha", "7"}, {c, "_MAPPED_CONFIGURATION+alpha", hashOf('c')}},
       {},
       2,
       0},
      {"the empty vault id",
       {{b, "_VIEW_ID+", "3"}, {b, "_MAPPED_CONFIGURATION+", hashOf('b')}},
       {{"", {b, 3, ""}}},
       0,
       0},
      {"other keys are ignored",
       {{b, "_VIEW", "[ ]"}, {b, "_ERASE+alpha", ""}, {b, "alpha+k", "v"}, {b, "_VIEW_ID", "1"}},
       {},
       0,
       0},
      {"values that are not view ids are skipped, the other half waits",
       {{b, "_MAPPED_CONFIGURATION+bad", hashOf('b')},
        {b, "_VIEW_ID+bad", "7x"},
        {b, "_VIEW_ID+bad", ""},
        {b, "_VIEW_ID+bad", "+5"},
        {b, "_VIEW_ID+bad", " 5"},
        {b, "_VIEW_ID+bad", "9223372036854775808"},
        {b, "_VIEW_ID+bad", "-9223372036854775808"},
        {b, "_VIEW_ID+ok", "-9223372036854775807"},
        {b, "_MAPPED_CONFIGURATION+ok", hashOf('c')}},
       {{"ok", {b, std::numeric_limits<std::int64_t>::min(), c}}},
       1,
       6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureGuard log(log4cxx::Logger::getRootLogger());
    makeService();
    // Set for each new service before the first record, because this service is not started and
    // has no store from which to recognise a base vault.
    service_->recognised = std::set<std::string>{b, c};
    for (const auto& record : row.records)
      EXPECT_NO_THROW(service_->processMappingRecord(record.base, record.key, record.value));
    EXPECT_EQ(lightweightVaults(), row.vaults);
    // A skipped view id does not use up the half it belongs to: the mapping of "bad" is still
    // waiting after six refused values, hence one pending.
    EXPECT_EQ(pendingMappings().size(), row.pending);
    EXPECT_EQ(log.count("Skipping record _VIEW_ID+"), row.warnings);
    service_->checkInvariants();
    service_.reset();
  }
}

TEST_F(LightWeightRaruServiceTest, SkippedRecordWarningsAreRateLimited) {
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  makeService();
  // A different vault id each time, so the limit is shown to apply to the message as a whole and
  // not per vault: 1000 bad records give 10 lines.
  for (int i = 0; i < 1000; ++i)
    service_->processMappingRecord(baseOf('b'), "_VIEW_ID+v" + std::to_string(i), "x");
  EXPECT_EQ(log.count("Skipping record"), 10);
  // A record with an unreadable view id is not kept as a waiting half, so bad input does not make
  // the pending mappings grow.
  EXPECT_TRUE(pendingMappings().empty());
}

// Mappings held back for vaults held elsewhere are bounded: anyone who can
// make base vaults of views of its own could otherwise grow them without
// end.
TEST_F(LightWeightRaruServiceTest, HeldBackMappingsAreBounded) {
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  makeService();
  std::set<std::string> bases;
  for (int i = 0; i < 1030; ++i) {
    std::ostringstream digits;
    // Pads the number to the 40 digits of a base vault id, so 7 becomes 39 zeros and a 7. Decimal
    // digits are hex digits too, and each number gives a distinct id.
    digits << std::setw(40) << std::setfill('0') << i;
    bases.insert(baseVaultPrefix + digits.str());
  }
  service_->recognised = bases;
  {
    kelda::RecursiveMutexLock lock(service_->getMutex());
    // Entered directly, in a base vault outside `bases`, so each of the 1030 mappings below comes
    // from somewhere other than the vault's current home.
    service_->getLightweightVaults()["L"] = LightweightVaultEntry{baseOf('b'), 7, ""};
  }
  for (const auto& base : bases) {
    // View id 8 is newer than the 7 of the entry, yet it does not take over, because it comes from
    // another base vault than the one that holds L.
    service_->processMappingRecord(base, "_VIEW_ID+L", "8");
    service_->processMappingRecord(base, "_MAPPED_CONFIGURATION+L",
                                   base.substr(baseVaultPrefix.size()));
  }
  {
    kelda::RecursiveMutexLock lock(service_->getMutex());
    // Of 1030 mappings 1024 are kept and 6 dropped. The log check below asks for at least one
    // message rather than six.
    EXPECT_EQ(service_->getHeldBackMappings().size(), 1024u);
  }
  EXPECT_EQ(lightweightVaults().at("L"), (LightweightVaultEntry{baseOf('b'), 7, ""}));
  EXPECT_GE(log.count("Dropping the mapping of lightweight vault L from base vault"), 1);
  service_->checkInvariants();
}

TEST_F(LightWeightRaruServiceTest, PersistedLegacyVaultsByTheirConversionRecords) {
  struct Row {
    const char* name;
    KeyValueSet records;
    bool legacy;
    std::optional<std::int64_t> converted;
    int aborting;
    int warnings;
  };
  // A conversion counts as completed when the completion key carries the number from the start
  // record: "1234" with "_C_COMPLETED+V+1234" takes V off the legacy vaults, even with an abort
  // record beside it. "+77" matches a key ending in 77, so a sign is accepted here though not in a
  // view id. A start with neither completion nor abort gets an abort, and V stays legacy
  // meanwhile.
  const Row rows[] = {
      {"no conversion", {{"k", "v"}}, true, std::nullopt, 0, 0},
      {"completed", {{"_C_START+V", "1234"}, {"_C_COMPLETED+V+1234", ""}}, false, 1234, 0, 0},
      {"completed and aborted",
       {{"_C_START+V", "+77"}, {"_C_COMPLETED+V+77", ""}, {"_C_ABORTED+V", ""}},
       false,
       77,
       0,
       0},
      {"started alone", {{"_C_START+V", "-3"}}, true, std::nullopt, 1, 0},
      {"started and aborted",
       {{"_C_START+V", "5"}, {"_C_ABORTED+V", ""}},
       true,
       std::nullopt,
       0,
       0},
      {"completed without a start", {{"_C_COMPLETED+V+5", ""}}, true, std::nullopt, 0, 0},
      {"records of other vaults",
       {{"_C_START+W", "5"}, {"_C_COMPLETED+W+5", ""}, {"_C_START+Vx", "5"}},
       true,
       std::nullopt,
       0,
       0},
      {"a start that is not a number",
       {{"_C_START+V", "soon"}, {"_C_COMPLETED+V+5", ""}},
       true,
       std::nullopt,
       0,
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureGuard log(log4cxx::Logger::getRootLogger());
    makeService();
    service_->registerCounters();
    // Registering shares counters that already exist, so a value left by an earlier service is
    // cleared before this row is counted.
    service_->resetCounter(counterName(Counter_::CachedPersistedLegacyVaults));
    service_->processPersistedLegacyVault("V", row.records);
    EXPECT_EQ(legacyVaults().count("V"), row.legacy ? 1u : 0u);
    EXPECT_EQ(counterValue(Counter_::CachedPersistedLegacyVaults), row.legacy ? 1u : 0u);
    {
      kelda::RecursiveMutexLock lock(service_->getMutex());
      const auto& converted = service_->getConvertedLegacyVaults();
      ASSERT_EQ(converted.size(), row.converted ? 1u : 0u);
      if (row.converted) {
        // The number from the start record is carried over as the deadline the clean-up later
        // works from.
        EXPECT_EQ(converted.front().deadline, *row.converted);
      }
    }
    EXPECT_EQ(log.count("Aborting suspected ongoing conversion for vault=V"), row.aborting);
    EXPECT_EQ(log.count("Skipping record _C_START+V of legacy vault V"), row.warnings);
    if (row.legacy) {
      // A later record of a known legacy vault changes nothing.
      service_->addLegacyVault("V", "k", "v");
      EXPECT_EQ(counterValue(Counter_::CachedPersistedLegacyVaults), 1u);
    }
    // What stop does for a started service: the aborting machine and its
    // posted event hold the service, which would outlive the row.
    {
      // The conversion registry belongs to the delegate and is guarded by the delegate's mutex,
      // not by the one of the service.
      RaruServiceDelegate& delegate = service_->getDelegate();
      kelda::MutexLock lock(delegate.getMutex());
      delegate.getConversions().clear();
    }
    // The loop was not started, so nothing else would take the posted event off its queue.
    service_->getEventLoop()->dropQueuedWork();
    service_.reset();
  }
}

TEST_F(LightWeightRaruServiceTest, RecordsOfLightweightVaultsNeverMakeThemLegacy) {
  makeService();
  service_->recognised = std::set<std::string>{baseOf('b')};
  service_->registerCounters();
  // The mapping comes first, so L is already known as lightweight when its core record arrives and
  // is ignored. The vault "legacy" counts once although two of its records are added.
  service_->processMappingRecord(baseOf('b'), "_VIEW_ID+L", "1");
  service_->processMappingRecord(baseOf('b'), "_MAPPED_CONFIGURATION+L", hashOf('b'));
  service_->addLegacyVault("L", "k", "v");
  service_->addLegacyVault("legacy", "k", "v");
  service_->addLegacyVault("legacy", "k2", "v");
  EXPECT_EQ(legacyVaults(), (std::set<std::string>{"legacy"}));
  EXPECT_EQ(counterValue(Counter_::CachedPersistedLegacyVaults), 1u);
  EXPECT_TRUE(service_->isLegacyVault("legacy"));
  EXPECT_FALSE(service_->isLegacyVault("L"));
}

// --- Start and stop ----------------------------------------------------------------------------

TEST_F(LightWeightRaruServiceTest, StartLoadsThePersistedVaults) {
  const std::string b = baseOf('b');
  const std::string c = baseOf('c');
  // Each row its own base vaults: an id once used is not created again.
  const std::string d = baseOf('d');
  const std::string e = baseOf('e');
  const std::string f = baseOf('f');
  const std::string g = baseOf('g');
  // Core vaults of base vaults' form whose members (this node alone) are
  // not the view their ids name.
  const std::string evilFirst = baseVaultPrefix + "0evil";
  const std::string evilLast = baseVaultPrefix + "zevil";
  // The base vault of this node alone, the members a plain core vault has.
  View aloneView;
  // A view of this node alone, which is the membership the test's core vaults have. Its base vault
  // id is therefore the one id here that really matches the members of a vault.
  aloneView.insert(getNodeId(), 1);
  const std::string alone = baseVaultId(aloneView);
  struct Row {
    const char* name;
    std::map<std::string, KeyValueSet> persisted;
    std::map<std::string, LightweightVaultEntry> vaults;
    std::set<std::string> bases;
    std::set<std::string> legacy;
  };
  // L2 has view id 4 in b and maps to c, so it is entered as {b, 3, c}. "+2" and "7x" are not view
  // ids, so those vaults get no entry. A base vault with an id that does not fit its members is
  // still listed as a base vault, but its view id 100 does not beat the genuine 1. Where e and f
  // both claim L, neither wins, not even 100 over 1, while M, claimed once, is served.
  const Row rows[] = {
      {"nothing persisted", {}, {}, {}, {}},
      {"a bad record among good ones",
       {{b,
         {{"_VIEW", "[ ]"},
          {"_VIEW_ID+L1", "1"},
          {"_MAPPED_CONFIGURATION+L1", hashOf('b')},
          {"_VIEW_ID+bad", "7x"},
          {"_MAPPED_CONFIGURATION+bad", hashOf('b')},
          {"_VIEW_ID+L2", "4"},
          {"_MAPPED_CONFIGURATION+L2", hashOf('c')},
          {"_VIEW_ID+plus", "+2"},
          {"_MAPPED_CONFIGURATION+plus", hashOf('b')},
          {"L1+data", "x"}}},
        {c, {{"_VIEW_ID+L3", "9"}, {"_MAPPED_CONFIGURATION+L3", hashOf('c')}}},
        {"legacy", {{"k", "v"}}},
        {"converted", {{"_C_START+converted", "10"}, {"_C_COMPLETED+converted+10", ""}}}},
       {{"L1", {b, 1, ""}}, {"L2", {b, 3, c}}, {"L3", {c, 9, ""}}},
       {b, c},
       {"legacy"}},
      // Ids on both sides of b's: what a base vault holds must not depend on
      // which is read first.
      {"vaults named after no view of their members hold nothing",
       {{evilFirst,
         {{"_VIEW_ID+L", "100"},
          {"_MAPPED_CONFIGURATION+L", evilFirst.substr(baseVaultPrefix.size())}}},
        {d, {{"_VIEW_ID+L", "1"}, {"_MAPPED_CONFIGURATION+L", hashOf('d')}}},
        {evilLast,
         {{"_VIEW_ID+L", "100"},
          {"_MAPPED_CONFIGURATION+L", evilLast.substr(baseVaultPrefix.size())},
          {"_VIEW_ID+M", "5"},
          {"_MAPPED_CONFIGURATION+M", evilLast.substr(baseVaultPrefix.size())}}}},
       {{"L", {d, 1, ""}}},
       {evilFirst, d, evilLast},
       {}},
      {"two base vaults that both hold a vault leave it unserved",
       {{e, {{"_VIEW_ID+L", "1"}, {"_MAPPED_CONFIGURATION+L", hashOf('e')}}},
        {f,
         {{"_VIEW_ID+L", "100"},
          {"_MAPPED_CONFIGURATION+L", hashOf('f')},
          {"_VIEW_ID+M", "2"},
          {"_MAPPED_CONFIGURATION+M", hashOf('f')}}}},
       {{"M", {f, 2, ""}}},
       {e, f},
       {}},
      {"a core vault of a lightweight vault's id is legacy only with its base vault's members",
       {{g, {{"_VIEW_ID+other", "1"}, {"_MAPPED_CONFIGURATION+other", hashOf('g')}}},
        {alone,
         {{"_VIEW", aloneView.toString()},
          {"_VIEW_ID+twin", "1"},
          {"_MAPPED_CONFIGURATION+twin", alone.substr(baseVaultPrefix.size())}}},
        {"other", {{"k", "v"}}},
        {"twin", {{"k", "v"}}}},
       {{"other", {g, 1, ""}}, {"twin", {alone, 1, ""}}},
       {g, alone},
       {"twin"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureGuard log(log4cxx::Logger::getRootLogger());
    makeService();
    persist(row.persisted);
    EXPECT_EQ(service_->start(), 0);
    EXPECT_TRUE(service_->isStarted());
    EXPECT_EQ(lightweightVaults(), row.vaults);
    EXPECT_EQ(baseVaults(), row.bases);
    EXPECT_EQ(legacyVaults(), row.legacy);
    // The counter has to agree with the set after loading, so each legacy vault was counted
    // exactly once.
    EXPECT_EQ(counterValue(Counter_::CachedPersistedLegacyVaults), row.legacy.size());
    EXPECT_EQ(counterValue(Counter_::EnumerateVaultFailures), 0u);
    EXPECT_EQ(log.count("Found " + std::to_string(row.persisted.size()) + " persisted vaults"), 1);
    {
      kelda::RecursiveMutexLock lock(service_->getMutex());
      EXPECT_EQ(service_->getCounters().size(), 33u);
    }
    service_->checkInvariants();
    // A second start changes nothing.
    EXPECT_EQ(service_->start(), 0);
    // Still one line: the second start returned without enumerating the store again.
    EXPECT_EQ(log.count("persisted vaults"), 1);
    EXPECT_EQ(service_->stop(), 0);
    EXPECT_EQ(service_->stop(), 0);
    // Stop forgets what was loaded; the next start reads it again from the store.
    EXPECT_TRUE(lightweightVaults().empty());
    service_.reset();
    // The rows share the consensus storage and the vault directory. Both are cleared, or the next
    // service would find the vaults of this row.
    consensus_.store.apps.clear();
    std::error_code ignored;
    fs::remove_all(dir_ / "vaults", ignored);
  }
}

TEST_F(LightWeightRaruServiceTest, UnreadablePersistedVaultsStartDegraded) {
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  service_ = std::make_shared<TestService>(std::make_shared<ThrowingCore>(maker()));
  // A start that returns 1 is not always a stopped service: here the service and its core run on
  // without the persisted vaults, while the failures in the two tests below leave nothing running.
  EXPECT_EQ(service_->start(), 1);
  EXPECT_TRUE(service_->isStarted());
  EXPECT_TRUE(service_->getCoreService()->isStarted());
  EXPECT_EQ(counterValue(Counter_::EnumerateVaultFailures), 1u);
  EXPECT_EQ(log.count("Failed to get persisted vault information: disk I/O error while reading"),
            1);
  EXPECT_TRUE(baseVaults().empty());
  // The loop serves.
  bool ran = false;
  // The wait returns after the work has run, so the plain bool can be read without further
  // synchronisation.
  EXPECT_FALSE(service_->runOnEventLoopAndWait([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(service_->getConversionStatus(),
            "Number of legacy vaults:       0\n"
            "Number of lightweight vaults:  0\n"
            "Number of ongoing conversions: 0\n"
            "Raru quiescence timeout:       5 sec\n");
}

TEST_F(LightWeightRaruServiceTest, AFailureAfterTheCoreStartedIsUndoneAndTheNextStartRunsWhole) {
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  makeService();
  persist({{"legacy", {{"k", "v"}}}});
  // Set after persist, which starts only the core; the one failure is kept for the start of the
  // service itself.
  service_->failRegistrations = 1;
  EXPECT_EQ(service_->start(), 1);
  EXPECT_FALSE(service_->isStarted());
  // The core had already started when the counters failed, so the failed start has to stop it
  // again as well as the loop.
  EXPECT_FALSE(service_->getCoreService()->isStarted());
  EXPECT_FALSE(service_->getEventLoop()->isRunning());
  EXPECT_EQ(log.count("Exception during startup: "), 1);
  EXPECT_EQ(log.count("no room for counters"), 1);
  EXPECT_EQ(service_->runOnEventLoopAndWait([] {}), kNotStarted);
  // The same object is started again. The counters now register and the vault is loaded, so the
  // failed attempt left nothing behind that blocks a later one.
  EXPECT_EQ(service_->start(), 0);
  EXPECT_TRUE(service_->getCoreService()->isStarted());
  EXPECT_EQ(legacyVaults(), (std::set<std::string>{"legacy"}));
}

TEST_F(LightWeightRaruServiceTest, ACoreThatCannotStartFailsTheStart) {
  // A directory in the place of the database file cannot be opened as a database, which makes the
  // core's start fail without touching permissions.
  fs::create_directories(dir_ / "vaults" / "raru.db");
  makeService();
  EXPECT_EQ(service_->start(), 1);
  EXPECT_FALSE(service_->isStarted());
  EXPECT_FALSE(service_->getEventLoop()->isRunning());
  {
    kelda::RecursiveMutexLock lock(service_->getMutex());
    // The start gave up before it registered counters, so there are none to take back.
    EXPECT_TRUE(service_->getCounters().empty());
  }
  fs::remove_all(dir_ / "vaults" / "raru.db");
  EXPECT_EQ(service_->start(), 0);
}

TEST_F(LightWeightRaruServiceTest, RunningWorkOnTheLoop) {
  makeService();
  EXPECT_EQ(service_->runOnEventLoopAndWait([] {}), kNotStarted);
  ASSERT_EQ(service_->start(), 0);
  error_code nested;
  // The inner call is made on the loop's own thread, where waiting for the loop could not end. It
  // returns EDEADLK at once and its work is not run.
  EXPECT_FALSE(service_->runOnEventLoopAndWait(
      [&] { nested = service_->runOnEventLoopAndWait([] { ADD_FAILURE() << "ran nested"; }); }));
  EXPECT_EQ(nested, error_code(EDEADLK, boost::system::system_category()));
  // An exception from the work is carried to the waiting caller and does not end the loop, which
  // the stop below still finds in order.
  EXPECT_THROW(service_->runOnEventLoopAndWait([] { throw std::out_of_range("work fails"); }),
               std::out_of_range);
  ASSERT_EQ(service_->stop(), 0);
  EXPECT_EQ(service_->runOnEventLoopAndWait([] { ADD_FAILURE() << "ran stopped"; }), kNotStarted);
}

TEST_F(LightWeightRaruServiceTest, CallNumbersComeFromOneSequenceWithTheDelegate) {
  makeService();
  ASSERT_EQ(service_->start(), 0);
  // Each call takes one number: 1 here, 2 for the delegate's createVault, 3 for the next query, 4
  // and 5 for the compare-and-execute and the destruction, so the last query gives 6. An extra or
  // missing number shows that a call was counted twice or not at all.
  EXPECT_EQ(service_->nextCallNumber(), 1u);
  // The delegate numbers legacy calls from the same sequence and passes
  // them to the core.
  EXPECT_FALSE(service_->getDelegate().createVault("legacy"));
  EXPECT_EQ(service_->nextCallNumber(), 3u);
  int calls = 0;
  EXPECT_FALSE(service_->getDelegate().compareAndExecute(
      "legacy", {}, {makeSetAction("k", "v")},
      [&](const error_code& code, bool matched, KeyValueSet&) {
        ++calls;
        EXPECT_FALSE(code);
        EXPECT_TRUE(matched);
      }));
  // The callback has already run by now, because the core performs the command inside its
  // submission.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(service_->getDelegate().destroyVault("legacy"));
  EXPECT_EQ(service_->nextCallNumber(), 6u);
  EXPECT_EQ(&service_->getDelegate().getService(), service_->getCoreService());
}

TEST_F(LightWeightRaruServiceTest, OperationsThatAreNotOfferedChangeNothing) {
  makeService();
  // The two codes have the same value on Linux but may differ elsewhere, so each call is compared
  // with the one it returns.
  const error_code notSupported(ENOTSUP, boost::system::generic_category());
  const error_code opNotSupported(EOPNOTSUPP, boost::system::generic_category());
  // The first pass uses the service before its start, the second after it: the refusals do not
  // depend on its state.
  for (int started = 0; started < 2; ++started) {
    SCOPED_TRACE(started);
    if (started) {
      ASSERT_EQ(service_->start(), 0);
    }
    int calls = 0;
    EXPECT_EQ(service_->createVaultWithView("v", View()), notSupported);
    EXPECT_EQ(service_->compareAndExecuteEx("v", {}, {}, [&](auto&&...) { ++calls; }),
              notSupported);
    // Filled beforehand, so the check can tell a map left alone from one that was cleared.
    std::map<std::string, KeyValueSet> vaults{{"keep", {}}};
    EXPECT_EQ(service_->enumerateVaults(vaults), opNotSupported);
    EXPECT_EQ(vaults.size(), 1u);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(lightweightVaults().empty());
    // Returns whether the vault was already marked: false for the first call and true for the
    // second. The mark is cleared again so that the second pass starts in the same state.
    EXPECT_FALSE(service_->markSetViewInProgress("v"));
    EXPECT_TRUE(service_->markSetViewInProgress("v"));
    service_->clearSetViewInProgress("v");
  }
}

TEST(LightWeightRaruServiceIdTest, IdsAndKeysTakeTheirCharactersOnly) {
  struct Row {
    const char* text;
    bool id;
    bool key;
  };
  // A '+' is refused in both because records use it as a separator, as in "_VIEW_ID+alpha". A '%'
  // is allowed in keys but not in ids. The last text is one non-ASCII letter in two bytes, neither
  // of which is accepted. Empty text passes both checks.
  const Row rows[] = {
      {"", true, true},      {"aZ09-./:_", true, true}, {"a%", false, true},
      {"a+b", false, false}, {"a b", false, false},     {"\xc3\xa9", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(LightWeightRaruService::isValidVaultId(row.text), row.id);
    EXPECT_EQ(LightWeightRaruService::isValidKey(row.text), row.key);
  }
}

// --- Stop with machines in flight
// -------------------------------------------------------------------

TEST_F(LightWeightRaruServiceTest, StopAbandonsMachinesInFlightOnceAndLetsGoOfTheService) {
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  makeService();
  ASSERT_EQ(service_->start(), 0);
  const std::string base = baseOf('b');
  ASSERT_FALSE(testing::createTestVault(*service_->getCoreService(), base));
  // The core owes the machine its answer until it stops.
  onCoreLoop([&] { consensus_.roles->script(0).performNow = false; });
  // The machine made next submits to this vault. Because the core has been told not to perform
  // commands, its answer stays open until stop.
  service_->caeCoreVault = base;

  std::vector<error_code> caeOutcomes;
  std::vector<error_code> setViewOutcomes;
  auto cae = service_->createCAEStateMachine(
      "v", {}, {}, [&](const error_code& code, bool, KeyValueSet&) { caeOutcomes.push_back(code); },
      1);
  ASSERT_FALSE(cae->request());
  auto setView = service_->createSetViewStateMachine(
      "v", View(),
      [&](const error_code& code) {
        // Recorded before the throw, so the test sees both that the caller was answered and that
        // its exception was logged.
        setViewOutcomes.push_back(code);
        // A caller's failing callback keeps no other caller from its answer.
        throw std::runtime_error("caller fails");
      },
      false, 2);
  ASSERT_FALSE(setView->request());
  std::promise<error_code> destroyed;
  auto destroyedResult = destroyed.get_future();
  auto destroy = service_->createDestroyVaultStateMachine("v", std::move(destroyed), 3);
  // Accepted with no core vault to write to, so nothing but the abandonment can fulfil the
  // promise.
  ASSERT_FALSE(destroy->request());
  // A machine whose first step refuses is never answered.
  service_->destroyRefusal = makeRaruError(raru_no_such_vault);
  std::promise<error_code> refusedPromise;
  auto refusedResult = refusedPromise.get_future();
  auto refused = service_->createDestroyVaultStateMachine("w", std::move(refusedPromise), 4);
  EXPECT_EQ(refused->request(), makeRaruError(raru_no_such_vault));
  {
    kelda::RecursiveMutexLock lock(service_->getMutex());
    // The refused machine is still registered, since a refusal does not unregister:
    // compare-and-execute, destroy and refused make three, and the set-view machine is counted in
    // its own registry.
    EXPECT_EQ(service_->getOperationStateMachines().size(), 3u);
    EXPECT_EQ(service_->getSetViewStateMachines().size(), 1u);
  }
  std::vector<std::weak_ptr<VaultMachine>> machines{cae, setView, destroy, refused};
  const std::vector<ScriptedMachine*> scripted{
      static_cast<ScriptedMachine*>(cae.get()), static_cast<ScriptedMachine*>(setView.get()),
      static_cast<ScriptedMachine*>(destroy.get()), static_cast<ScriptedMachine*>(refused.get())};
  // The test gives up its own references, so that from here on the service and the core's callback
  // decide how long the machines live.
  cae.reset();
  setView.reset();
  destroy.reset();
  refused.reset();
  // Taken out before the stop, as a caller does with a machine that refused. With its last owner
  // gone its promise breaks, and it is not among the machines that stop abandons.
  service_->unregisterMachine(scripted[3]);

  std::weak_ptr<LightWeightRaruService> weakService = service_;
  EXPECT_EQ(service_->stop(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(scripted[i]->abandons.load(), 1) << i;
  // One answer, although both the abandonment and the core's own stop report to this machine:
  // completed_ lets the first through and drops the other.
  EXPECT_EQ(caeOutcomes, (std::vector<error_code>{kTimedOut}));
  EXPECT_EQ(setViewOutcomes, (std::vector<error_code>{kTimedOut}));
  EXPECT_EQ(log.count("Exception while abandoning an operation: caller fails"), 1);
  // Waits for zero seconds: the answer must have been given before stop returned, not some time
  // later.
  ASSERT_EQ(destroyedResult.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(destroyedResult.get(), kTimedOut);
  {
    kelda::RecursiveMutexLock lock(service_->getMutex());
    EXPECT_TRUE(service_->getOperationStateMachines().empty());
    EXPECT_TRUE(service_->getSetViewStateMachines().empty());
  }
  // The core's own "Timed out" answer went to the stopped loop and was
  // dropped there: nothing holds the machines or the service any more.
  service_.reset();
  EXPECT_TRUE(weakService.expired());
  for (const auto& machine : machines) EXPECT_TRUE(machine.expired());
  // A broken promise makes its future ready too, with an exception instead of a value, so get
  // throws future_error rather than returning a code.
  EXPECT_EQ(refusedResult.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_THROW(refusedResult.get(), std::future_error);
}

// --- Time
// ------------------------------------------------------------------------------------------

TEST_F(LightWeightRaruServiceTest, SecondsSinceEpochCountLocalWallTimeAsUtcIn32Bits) {
  std::time_t now = 0;
  // The calendar reads `now` by reference, so one service serves all rows and only the variable
  // and the time zone change.
  makeService(kelda::Clock::monotonic(), [&now] { return now; });
  struct Row {
    const char* zone;
    std::time_t calendar;
    std::int32_t expected;
  };
  // In a POSIX zone string a negative offset lies east of UTC, so "XST-5:30" is 5 hours 30 minutes
  // ahead: 19800 seconds are added, and calendar time 0 gives exactly 19800. In the last row
  // 0x80000005 is 2147483653, which wraps to -2147483643, the 32-bit minimum plus 5.
  const Row rows[] = {
      {"UTC", 1700000000, 1700000000},
      {"XST-5:30", 1700000000, 1700000000 + 5 * 3600 + 30 * 60},
      {"XST-5:30", 0, 19800},
      // 2038: the seconds wrap, as peers read them.
      {"UTC", std::time_t{0x80000005}, std::numeric_limits<std::int32_t>::min() + 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.zone) + " " + std::to_string(row.calendar));
    testing::TimeZone zone(row.zone);
    now = row.calendar;
    EXPECT_EQ(service_->getSecondsSinceEpoch(), row.expected);
  }
}

TEST_F(LightWeightRaruServiceTest, ConvertedLegacyVaultsGoOnePeriodAfterTheirGraceEnds) {
  config_.set("/Raru/LegacyVaultCleanupTimeoutSeconds", "30");
  // Two times are at work: this clock drives the timer, while the fixed calendar value of 1000
  // decides whose grace has ended. Advancing the clock therefore does not make further vaults due.
  kelda::ManualClock clock;
  testing::TimeZone zone("UTC");
  makeService(clock, [] { return std::time_t{1000}; });
  // With the period of 30, "old" is due because 900 + 30 = 930 lies before 1000, while "recent"
  // reaches 1020 and stays.
  persist({{"old", {{"_C_START+old", "900"}, {"_C_COMPLETED+old+900", ""}}},
           {"recent", {{"_C_START+recent", "990"}, {"_C_COMPLETED+recent+990", ""}}}});
  ASSERT_EQ(service_->start(), 0);
  CoreRaruService& core = *service_->getCoreService();
  // Asks the core itself, since the vault has to be gone from the store and not just from the
  // service's own lists.
  const auto persisted = [&core](const std::string& id) {
    std::deque<std::string> ids;
    EXPECT_FALSE(core.listVaultIds(ids));
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  // The timer starts on the loop at the clock's present time.
  ASSERT_FALSE(service_->runOnEventLoopAndWait([] {}));
  const auto step = [&](int seconds) {
    clock.advance(boost::posix_time::seconds(seconds));
    // The loop sleeps on real time: wake it, twice, so that a timer pass
    // at the new time has run before the second wake-up returns.
    ASSERT_FALSE(service_->runOnEventLoopAndWait([] {}));
    ASSERT_FALSE(service_->runOnEventLoopAndWait([] {}));
  };
  // One second short of the period, so no clean-up may have run yet; the next second completes the
  // 30.
  step(29);
  EXPECT_TRUE(persisted("old"));
  step(1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return !persisted("old"); }));
  // 990 + 30 is not before 1000.
  EXPECT_TRUE(persisted("recent"));
  {
    kelda::RecursiveMutexLock lock(service_->getMutex());
    // The destroyed vault has left the waiting list and "recent" is kept for a later pass.
    EXPECT_EQ(service_->getConvertedLegacyVaults().size(), 1u);
  }
  // The clock goes before the fixture would release the service.
  service_.reset();
}

// A registered conversion as stop meets it: records its abandonment, which
// takes the delegate's mutex (free by then), and may throw.
class AbandonedConversion : public ConvStateMachine {
 public:
  AbandonedConversion(RaruServiceDelegate& delegate, bool throws)
      : delegate_(delegate), throws_(throws) {}

  void onConversionRequest() override {}
  void onNodeConversionStarted(std::int64_t) override {}
  void onAbortRequest(std::int64_t) override {}
  error_code onVaultOperation(const std::shared_ptr<RaruOperation>&) override {
    // Counts operations diverted to this conversion; the clean-up test expects none to get this
    // far.
    ++operations;
    return error_code(EOPNOTSUPP, boost::system::generic_category());
  }
  void onOpDrainedEvent(const OpDrainedEvent&) override {}
  void abandon(const error_code& error) override {
    kelda::MutexLock lock(delegate_.getMutex());
    // Recorded before a possible throw, so the abandonment is seen in either case.
    abandons.push_back(error);
    // Read during the abandonment to show that the registry had been emptied by then. It starts at
    // 99, so an expected 0 cannot come from a call that was not made.
    registeredMeanwhile = delegate_.getConversions().size();
    if (throws_) throw std::runtime_error("conversion fails");
  }

  std::vector<error_code> abandons;
  std::size_t registeredMeanwhile = 99;
  std::atomic<int> operations{0};

 private:
  RaruServiceDelegate& delegate_;
  const bool throws_;
};

// Once the loop has ended, stop empties the conversion registry and
// abandons each conversion once with "Timed out", outside the delegate's
// mutex; one that throws is logged and keeps no other from its abandonment.
TEST_F(LightWeightRaruServiceTest, StopAbandonsEveryConversionOnce) {
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  makeService();
  ASSERT_EQ(service_->start(), 0);
  RaruServiceDelegate& delegate = service_->getDelegate();
  const auto throwing = std::make_shared<AbandonedConversion>(delegate, true);
  const auto quiet = std::make_shared<AbandonedConversion>(delegate, false);
  {
    kelda::MutexLock lock(delegate.getMutex());
    // Put into the registry directly, without going through a conversion request, so the test
    // controls exactly which two conversions stop will meet.
    delegate.getConversions()["a"] = throwing;
    delegate.getConversions()["b"] = quiet;
  }
  EXPECT_EQ(service_->stop(), 0);
  for (const auto* machine : {throwing.get(), quiet.get()}) {
    EXPECT_EQ(machine->abandons, std::vector<error_code>{kTimedOut});
    EXPECT_EQ(machine->registeredMeanwhile, 0u);
  }
  EXPECT_EQ(log.count("Exception while abandoning a conversion: conversion fails"), 1);
  // The local pointer is the one owner left: neither the registry nor the handling of the
  // exception kept a reference.
  EXPECT_EQ(throwing.use_count(), 1);
  EXPECT_EQ(service_->stop(), 0);
  // The second stop finds an empty registry, so the conversion is not abandoned again.
  EXPECT_EQ(quiet->abandons.size(), 1u);
}

// The clean-up runs on "LWRaruSvc". A converted vault whose conversion is
// registered again (any new "_C_START" registers one) would have its
// destruction diverted to a machine that decides on that very loop: the
// delegate refuses it with EDEADLK instead of waiting for good, the clean-up
// logs the failure and the loop goes on.
TEST_F(LightWeightRaruServiceTest, CleanupMeetingARegisteredConversionDoesNotWaitForItsLoop) {
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  config_.set("/Raru/LegacyVaultCleanupTimeoutSeconds", "30");
  kelda::ManualClock clock;
  testing::TimeZone zone("UTC");
  makeService(clock, [] { return std::time_t{1000}; });
  // Due under the same sums as above: 900 + 30 lies before the calendar's 1000, so the first timer
  // pass tries to destroy it.
  persist({{"old", {{"_C_START+old", "900"}, {"_C_COMPLETED+old+900", ""}}}});
  ASSERT_EQ(service_->start(), 0);
  RaruServiceDelegate& delegate = service_->getDelegate();
  const auto conversion = std::make_shared<AbandonedConversion>(delegate, false);
  {
    kelda::MutexLock lock(delegate.getMutex());
    // Registered after the start and before the clock moves, so the conversion is already there
    // when the timer first fires.
    delegate.getConversions()["old"] = conversion;
  }
  // The timer starts on the loop at the clock's present time; the loop
  // sleeps on real time, so each step wakes it twice.
  ASSERT_FALSE(service_->runOnEventLoopAndWait([] {}));
  clock.advance(boost::posix_time::seconds(30));
  ASSERT_FALSE(service_->runOnEventLoopAndWait([] {}));
  ASSERT_FALSE(service_->runOnEventLoopAndWait([] {}));
  // Polls the log, because the failed attempt leaves no other trace. The number comes from
  // EDEADLK, as its value differs between platforms.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    return log.count(
               "cleanupConvertedLegacyVaults(): Failed to destroy converted legacy "
               "vaultId=old: system:" +
               std::to_string(EDEADLK)) == 1;
  }));
  // Refused before anything was diverted: the conversion was not asked, no operation is left
  // counted against the vault, and the vault is still in the store.
  EXPECT_EQ(conversion->operations.load(), 0);
  EXPECT_EQ(delegate.getOpCount("old"), 0u);
  std::deque<std::string> ids;
  EXPECT_FALSE(service_->getCoreService()->listVaultIds(ids));
  EXPECT_NE(std::find(ids.begin(), ids.end(), "old"), ids.end());
  // The loop goes on.
  EXPECT_FALSE(service_->runOnEventLoopAndWait([] {}));
  // The clock goes before the fixture would release the service.
  service_.reset();
}

// --- Stop and registrations
// ----------------------------------------------------------------------------------

// A registration admitted while the service ran reaches its entry only
// after a stop has emptied the registries: a "_C_START" delivery already
// running on "RaruSvc", a "legacy vault convert" command, a createVault.
// It refuses; nothing outlives the stop (a production conversion machine
// would hold the service), and the next start converts and creates as if
// the call had never come.
TEST_F(LightWeightRaruServiceTest, ARegistrationThatAStopOvertakesEntersNothing) {
  // With legacy creation off, createVault makes a lightweight vault, so an entry that slipped in
  // after the stop would show up in lightweightVaults.
  config_.set("/Raru/LegacyCreateVault/Enabled", "false");
  struct Row {
    const char* name;
    bool conversion;  // held where its machine is made, else where createVault checks
    std::function<error_code(LightWeightRaruService&)> call;
    error_code expected;
    const char* logged;
  };
  // The first call has no result of its own, so the row returns success and relies on the logged
  // line. The other two must report that the service is not started.
  const Row rows[] = {
      {"a conversion start seen",
       true,
       [](LightWeightRaruService& service) {
         service.addLegacyVault("L", "_C_START+L", "5");
         return error_code();
       },
       {},
       "Not following the conversion of L: Raru:1"},
      {"legacy vault convert", true,
       [](LightWeightRaruService& service) {
         return service.executeControlCommand("legacy vault convert L").first;
       },
       kNotStarted, "Cannot convert vault L: service stopped"},
      {"createVault", false,
       [](LightWeightRaruService& service) { return service.createVault("nv"); }, kNotStarted,
       nullptr},
  };
  // The rows share the store; none writes to it.
  makeService();
  persist({{"L", {{"k", "v"}}}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureGuard log(log4cxx::Logger::getRootLogger());
    if (!service_) makeService();
    ASSERT_EQ(service_->start(), 0);
    // Asked before the hook is set. With the gate in place this very call would be the first
    // through it and the test would block itself.
    ASSERT_FALSE(service_->isLegacyVaultCreationEnabled());
    Gate gate;
    (row.conversion ? service_->beforeConversion : service_->beforeCreation) = [&gate] {
      gate.pass();
    };
    // Starts as a code that no row expects, so a result that was not written cannot pass for the
    // right one.
    error_code result = makeRaruError(raru_not_ready);
    std::thread caller([&] { result = row.call(*service_); });
    const bool arrived = gate.arrived();
    // Runs while the caller is held past its admission, which is the overlap under test. If the
    // caller did not arrive the stop is left out and -1 stands for it.
    const int stopped = arrived ? service_->stop() : -1;
    // Opened and joined before the first fatal check: returning while the thread is still joinable
    // would end the whole program.
    gate.open();
    caller.join();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(result, row.expected);
    if (row.logged) {
      EXPECT_EQ(log.count(row.logged), 1);
    }
    EXPECT_TRUE(registeredConversions().empty());
    EXPECT_TRUE(lightweightVaults().empty());
    EXPECT_EQ(liveConversions(), 0u);

    // The hooks refer to this round's gate, so they are removed before it goes out of scope and
    // before the next calls.
    service_->beforeConversion = nullptr;
    service_->beforeCreation = nullptr;
    service_->makeConversion = [](const std::string& id) {
      return std::make_shared<testing::RecordingConversion>(id);
    };
    // The same object is started again, to show that the overtaken call left no mark that would
    // block the vault or the name "nv".
    ASSERT_EQ(service_->start(), 0);
    EXPECT_FALSE(service_->executeControlCommand("legacy vault convert L").first);
    EXPECT_EQ(registeredConversions(), std::set<std::string>{"L"});
    EXPECT_FALSE(service_->createVault("nv"));
    EXPECT_EQ(service_->stop(), 0);
    const std::weak_ptr<LightWeightRaruService> released = service_;
    service_.reset();
    // A conversion or a queued callback that still held the service would keep this pointer alive.
    EXPECT_TRUE(released.expired());
  }
}

// Threads keep registering (conversion starts seen, conversion commands,
// creations) while the service starts and stops under them, and go on
// after each stop as late deliveries would. After every stop the
// registries stay empty, and at the end no conversion machine, and so not
// the service, is left alive.
TEST_F(LightWeightRaruServiceTest, RegistrationsRacingStopsLeaveNothingBehind) {
  config_.set("/Raru/LegacyCreateVault/Enabled", "false");
  makeService();
  persist({{"L", {{"k", "v"}}}, {"M", {{"k", "v"}}}});
  constexpr int kRounds = 12;
  constexpr int kCallsBeforeStop = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(service_->start(), 0);
    std::atomic<bool> done{false};
    std::atomic<int> calls[3] = {{0}, {0}, {0}};
    std::vector<std::thread> callers;
    callers.emplace_back([&] {
      // Each caller loops until `done`, not until the service stops, so its calls fall before,
      // during and after the stop.
      for (int i = 0; !done.load(); ++i) {
        service_->addLegacyVault(i % 2 ? "L" : "M", i % 2 ? "_C_START+L" : "_C_START+M", "5");
        ++calls[0];
      }
    });
    callers.emplace_back([&] {
      for (int i = 0; !done.load(); ++i) {
        service_->executeControlCommand(i % 2 ? "legacy vault convert L"
                                              : "legacy vault convert M");
        ++calls[1];
      }
    });
    callers.emplace_back([&] {
      for (int i = 0; !done.load(); ++i) {
        // Names such as "r3v17" do not repeat, so a creation is not refused merely because an
        // earlier round used the same id.
        service_->createVault("r" + std::to_string(round) + "v" + std::to_string(i));
        ++calls[2];
      }
    });
    // Stops once each of the three callers has made 20 calls, so that all of them are in full
    // swing when the registries are emptied.
    const bool busy = testsupport::waitUntil(
        [&] {
          for (const auto& count : calls)
            if (count.load() < kCallsBeforeStop) return false;
          return true;
        },
        std::chrono::seconds(60));
    EXPECT_EQ(service_->stop(), 0);
    // The callers go on a little after the stop, as late deliveries do.
    const int after = calls[0].load() + kCallsBeforeStop;
    const bool late =
        testsupport::waitUntil([&] { return calls[0].load() >= after; }, std::chrono::seconds(60));
    // The threads use locals of this round by reference, so they are ended and joined before any
    // check can leave the loop body.
    done.store(true);
    for (auto& caller : callers) caller.join();
    ASSERT_TRUE(busy);
    ASSERT_TRUE(late);
    EXPECT_TRUE(registeredConversions().empty());
    EXPECT_TRUE(lightweightVaults().empty());
    EXPECT_TRUE(legacyVaults().empty());
  }
  const auto made = service_->conversionsMade.items();
  // Without this the expiry check below would pass trivially if no conversion had been made in any
  // round.
  EXPECT_FALSE(made.empty());
  const std::weak_ptr<LightWeightRaruService> released = service_;
  service_.reset();
  EXPECT_TRUE(released.expired());
  for (const auto& machine : made) EXPECT_TRUE(machine.expired());
}

// --- Provider
// ----------------------------------------------------------------------------------------

// A provider whose lightweight service reads its persisted vaults through a
// core that cannot.
class DegradedProvider : public RaruServiceProvider {
 public:
  using RaruServiceProvider::RaruServiceProvider;

 protected:
  std::shared_ptr<detail::RaruService> makeService(bool lightweight) override {
    // The core variant is made as usual; only the lightweight service gets the core that fails to
    // enumerate.
    if (!lightweight) return RaruServiceProvider::makeService(false);
    return std::make_shared<LightWeightRaruService>(
        std::make_shared<ThrowingCore>(replicatorMaker()));
  }
};

TEST_F(LightWeightRaruServiceTest, ProviderStartsTheConfiguredServiceAndFailsWhenItDoesNot) {
  struct Row {
    const char* name;
    const char* enabled;
    bool degraded;
    bool unopenable;
    int result;
    const char* kind;
  };
  // `result` is what the provider's start returns. In the degraded row it is 0 although the
  // service's own start returns 1, since the service does run; it is 1 where the database cannot
  // be opened.
  const Row rows[] = {
      {"lightweight by default", nullptr, false, false, 0, "LightWeightRaruService"},
      {"core when disabled", "false", false, false, 0, "CoreRaruService"},
      {"unreadable persisted vaults still start", nullptr, true, false, 0,
       "LightWeightRaruService"},
      {"a lightweight service whose core cannot open its database", nullptr, false, true, 1,
       "LightWeightRaruService"},
      {"a core service that cannot open its database", "false", false, true, 1, "CoreRaruService"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ConfigOverrides scope;
    scope.set("/Raru/LightweightService/Enabled",
              row.enabled ? std::optional<std::string>(row.enabled) : std::nullopt);
    std::error_code ignored;
    // Removes what the previous row left, including the directory that blocked the database file,
    // before the next one is prepared.
    fs::remove_all(dir_ / "vaults", ignored);
    if (row.unopenable) fs::create_directories(dir_ / "vaults" / "raru.db");
    CaptureGuard log(log4cxx::Logger::getRootLogger());
    std::shared_ptr<RaruServiceProvider> provider =
        row.degraded ? std::make_shared<DegradedProvider>(maker())
                     : RaruServiceProvider::create(maker());
    // Without a service there is nothing to start.
    EXPECT_EQ(provider->start(), 1);
    EXPECT_EQ(log.count("Cannot start provider without a RaruService instance"), 1);
    const auto handle = provider->getRaru("a");
    // The name does not matter: a second one gets the same handle, and so the same service.
    EXPECT_EQ(provider->getRaru("b"), handle);
    const auto service = provider->getRaruService();
    EXPECT_EQ(handle->service(), service);
    // Tells which kind of service was made; whether it runs is settled by the start below.
    EXPECT_EQ(log.count(std::string("Started ") + row.kind + "."), 1);
    EXPECT_EQ(dynamic_cast<LightWeightRaruService*>(service.get()) != nullptr,
              std::string(row.kind) == "LightWeightRaruService");
    EXPECT_EQ(provider->start(), row.result);
    EXPECT_EQ(provider->isStarted(), row.result == 0);
    EXPECT_EQ(service->isStarted(), row.result == 0);
    // Repeating the start gives the same result: a running service stays as it is, and one that
    // could not open its database fails again.
    EXPECT_EQ(provider->start(), row.result);
    // Stopping succeeds even when the start failed, so a caller need not check first.
    EXPECT_EQ(provider->stop(), 0);
    EXPECT_FALSE(service->isStarted());
  }
}

}  // namespace
}  // namespace lightweightraruservicetest
}  // namespace raru

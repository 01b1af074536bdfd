#include "raru/service/lightweightraruservice.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>
#include <boost/make_shared.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/keldaconfig.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/config_overrides.h"
#include "common/classlib/testing/test_instance.h"
#include "raru/paxos/host/testing/fakesession.h"
#include "raru/paxos/host/testing/testroles.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/testing/lightweighttesting.h"
#include "raru/vault/raruerrorcategory.h"
#include "testsupport/sync_log.h"
#include "testsupport/temp_dir.h"

namespace raru {
namespace lightweightvaultoperationstest {
namespace {

namespace fs = std::filesystem;
namespace pt = boost::posix_time;
using boost::system::error_code;

const error_code kOk;
const error_code kNotStarted = makeRaruError(raru_not_started);
const error_code kNoSuchVault = makeRaruError(raru_no_such_vault);
const error_code kTimedOut = makeRaruError(raru_timed_out);
const error_code kNotReady = makeRaruError(raru_not_ready);
const error_code kInvalid = systemError(EINVAL);

// Success as the core reports it: value 0, in the category of whoever
// reported it (a consensus success passes on unconverted).
struct Success {};
bool operator==(const error_code& code, Success) {
  return !code;
}
std::ostream& operator<<(std::ostream& out, Success) {
  return out << "success";
}
const Success kSuccess;

// How a scripted machine answers its request: completes within its first
// step, accepts and completes when the test says, accepts and never
// completes, or fails its first step (Raru 2); or the factory throws, or
// builds no machine (a kind not offered).
enum class Answer { now, later, never, failFirstStep, factoryThrows, notOffered };

class ScriptedMachine : public VaultMachine, public std::enable_shared_from_this<ScriptedMachine> {
 public:
  using Complete = std::function<void(const error_code&)>;

  ScriptedMachine(std::shared_ptr<LightWeightRaruService> service, std::string vaultId,
                  bool setView, Answer answer, Complete complete)
      : service_(std::move(service)),
        vault_id_(std::move(vaultId)),
        set_view_(setView),
        answer_(answer),
        complete_(std::move(complete)) {}

  error_code request() override {
    error_code decision;
    const error_code ran = service_->runOnEventLoopAndWait([&] { decision = firstStep(); });
    return ran ? ran : decision;
  }

  void abandon(const error_code& error) override {
    if (accepted_.load() && !completed_.exchange(true)) complete_(error);
  }

  bool accepted() const { return accepted_.load(); }

  // Completes with success on the loop (the machines that answer later).
  void finish() {
    auto self = shared_from_this();
    service_->getEventLoop()->post([self] { self->completeNow(kOk); });
  }

 private:
  error_code firstStep() {
    if (answer_ == Answer::failFirstStep) {
      end();
      return kNoSuchVault;
    }
    accepted_ = true;
    if (answer_ == Answer::now) completeNow(kOk);
    return {};
  }

  void completeNow(const error_code& outcome) {
    if (completed_.exchange(true)) return;
    end();
    complete_(outcome);
  }

  // What a machine does when it ends: leaves its registry, and a set-view
  // clears its vault's mark.
  void end() {
    kelda::RecursiveMutexLock lock(service_->getMutex());
    if (set_view_) {
      service_->getSetViewStateMachines().erase(this);
      service_->getSetViewsInProgress().erase(vault_id_);
    } else {
      service_->getOperationStateMachines().erase(this);
    }
  }

  const std::shared_ptr<LightWeightRaruService> service_;
  const std::string vault_id_;
  const bool set_view_;
  const Answer answer_;
  const Complete complete_;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> completed_{false};
};

// A machine as its factory built it.
struct Built {
  std::string kind;
  std::string vaultId;
  std::uint64_t callNumber = 0;
  std::set<std::string> baseVaults;  // the clean-up's
  std::weak_ptr<ScriptedMachine> machine;
};

// The service with scripted machines in place of the real ones. The answer
// of each kind of machine is set before the calls that build it.
class ScriptedService : public LightWeightRaruService {
 public:
  using LightWeightRaruService::LightWeightRaruService;
  ~ScriptedService() override { stop(); }

  std::map<std::string, Answer> answers;  // by kind; now when absent
  testsupport::SyncLog<Built> built;

  // What a completing read or compare-and-execute machine hands back.
  KeyValueSet values{{"k", "v"}};

  MachinePtr createReadViewStateMachine(const std::string& vaultId, pt::time_duration,
                                        ReadViewCallback callback,
                                        std::uint64_t callNumber) override {
    return build("readView", vaultId, callNumber, false, {},
                 [callback](const error_code& code) { callback(code, View(), 7); });
  }
  MachinePtr createSetViewStateMachine(const std::string& vaultId, const View&,
                                       SetViewCallback callback, bool,
                                       std::uint64_t callNumber) override {
    return build("setView", vaultId, callNumber, true, {}, callback);
  }
  MachinePtr createSetViewConditionalStateMachine(const std::string& vaultId, const View&,
                                                  std::int64_t, SetViewConditionalCallback callback,
                                                  std::uint64_t callNumber) override {
    return build("setViewConditional", vaultId, callNumber, true, {},
                 [callback](const error_code& code) { callback(code, !code); });
  }
  MachinePtr createReadStateMachine(const std::string& vaultId, const std::vector<std::string>&,
                                    pt::time_duration, ReadCallback callback,
                                    std::uint64_t callNumber) override {
    const KeyValueSet answer = values;
    return build("read", vaultId, callNumber, false, {},
                 [callback, answer](const error_code& code) {
                   KeyValueSet copy = code ? KeyValueSet() : answer;
                   callback(code, copy);
                 });
  }
  MachinePtr createCAEStateMachine(const std::string& vaultId, const std::vector<Comparator>&,
                                   const std::vector<Action>&, CompareAndExecuteCallback callback,
                                   std::uint64_t callNumber) override {
    const KeyValueSet answer = values;
    return build("compareAndExecute", vaultId, callNumber, false, {},
                 [callback, answer](const error_code& code) {
                   KeyValueSet copy = code ? KeyValueSet() : answer;
                   callback(code, !code, copy);
                 });
  }
  MachinePtr createDestroyVaultStateMachine(const std::string& vaultId, ErrorPromise promise,
                                            std::uint64_t callNumber) override {
    auto kept = std::make_shared<ErrorPromise>(std::move(promise));
    return build("destroyVault", vaultId, callNumber, false, {},
                 [kept](const error_code& code) { kept->set_value(code); });
  }
  MachinePtr createVaultCleanupStateMachine(const std::string& vaultId,
                                            const std::set<std::string>& baseVaultIds,
                                            ErrorPromise promise,
                                            std::uint64_t callNumber) override {
    auto kept = std::make_shared<ErrorPromise>(std::move(promise));
    // The clean-up machines of these tests fail when they complete, so that
    // a destruction shows that it goes on regardless.
    return build(
        "cleanup", vaultId, callNumber, false, baseVaultIds,
        [this, kept](const error_code& code) { kept->set_value(code ? code : cleanupOutcome); });
  }

  error_code cleanupOutcome;

  std::vector<Built> builtOf(const std::string& kind) const {
    std::vector<Built> found;
    for (const auto& entry : built.items())
      if (entry.kind == kind) found.push_back(entry);
    return found;
  }

 private:
  MachinePtr build(const std::string& kind, const std::string& vaultId, std::uint64_t callNumber,
                   bool setView, const std::set<std::string>& baseVaults,
                   ScriptedMachine::Complete complete) {
    const auto found = answers.find(kind);
    const Answer answer = found == answers.end() ? Answer::now : found->second;
    if (answer == Answer::factoryThrows) throw std::runtime_error("cannot build " + kind);
    if (answer == Answer::notOffered) return nullptr;
    auto machine = std::make_shared<ScriptedMachine>(shared_from_this(), vaultId, setView, answer,
                                                     std::move(complete));
    built.add({kind, vaultId, callNumber, baseVaults, machine});
    if (setView) {
      registerSetViewMachine(machine);
    } else {
      registerOperationMachine(machine);
    }
    return machine;
  }
};

// What a caller's callbacks heard.
struct Heard {
  std::atomic<int> calls{0};
  testsupport::SyncLog<error_code> codes;
  void hear(const error_code& code) {
    codes.add(code);
    ++calls;
  }
};

std::uint64_t counterValue(const char* name) {
  const auto counter = Counter::find(name);
  return counter ? counter->get() : 0;
}

// The service over one node's consensus with the test roles (commands
// performed inside their submission), in-memory consensus storage and a
// fake session, with its vault store in a fresh directory.
class LightweightOperationsTest : public ::testing::Test {
 protected:
  LightweightOperationsTest() {
    setNodeId(Guid::generate());
    std::error_code ignored;
    fs::remove_all(KeldaConfig::instanceDir() / "raru", ignored);
    config_.set("/Raru/DirLocation", (dir_ / "vaults").string());
    config_.set("/Raru/LegacyCreateVault/Enabled", std::string("false"));
    service_ = std::make_shared<ScriptedService>(maker());
  }

  ~LightweightOperationsTest() override {
    if (service_) service_->stop();
    service_.reset();
    logger_->setLevel(nullptr);
  }

  CoreRaruService::ReplicatorMaker maker() { return consensus_.maker(); }

  // Starts the service; its log at every level from then on (start loads
  // the logging configuration).
  void start() {
    ASSERT_EQ(service_->start(), 0);
    logger_->setLevel(log4cxx::Level::getTrace());
  }

  // Puts a record into a vault of the core service (made when missing).
  void putRecord(const std::string& vault, const std::string& key, const std::string& value) {
    CoreRaruService& core = *service_->getCoreService();
    const error_code created = testing::createTestVault(core, vault);
    ASSERT_TRUE(!created || created == systemError(EEXIST)) << created.message();
    int calls = 0;
    ASSERT_EQ(core.compareAndExecute(vault, {}, {makeSetAction(key, value)},
                                     [&](const error_code& code, bool, KeyValueSet&) {
                                       EXPECT_EQ(code, kSuccess);
                                       ++calls;
                                     }),
              kSuccess);
    EXPECT_EQ(calls, 1);  // performed inside the submission
  }

  // Places lightweight vault `vaultId` in `baseVault`, as its mapping would.
  void place(const std::string& vaultId, const std::string& baseVault) {
    kelda::RecursiveMutexLock lock(service_->getMutex());
    service_->getLightweightVaults()[vaultId] = LightweightVaultEntry{baseVault, 3, ""};
  }

  std::size_t registered() {
    kelda::RecursiveMutexLock lock(service_->getMutex());
    return service_->getSetViewStateMachines().size() +
           service_->getOperationStateMachines().size();
  }

  bool setViewMarked(const std::string& vaultId) {
    kelda::RecursiveMutexLock lock(service_->getMutex());
    return service_->getSetViewsInProgress().count(vaultId) != 0;
  }

  // Runs `work` on "LWRaruSvc" and waits for it; also flushes what was
  // posted before.
  void onLoop(const std::function<void()>& work) {
    ASSERT_EQ(service_->runOnEventLoopAndWait(work), kOk);
  }

  // The next number the sequence gives (and takes it).
  std::uint64_t nextNumber() { return service_->nextCallNumber(); }

  TestInstance& instance_ = TestInstance::get();
  ConfigOverrides config_;
  testsupport::TempDir dir_;
  raru::testing::TestConsensus consensus_;
  log4cxx::LoggerPtr logger_ = log4cxx::Logger::getLogger("raru.lightweightraruservice");
  std::shared_ptr<ScriptedService> service_;
};

// Calls that are refused, before start, after stop or for their arguments,
// take no number; every admitted call takes one, a legacy call a second
// for the delegate; threads never share one.
TEST_F(LightweightOperationsTest, CallNumbers) {
  const auto none = [](auto&&...) {};
  EXPECT_EQ(service_->readView("a", {}, none), kNotStarted);
  start();
  ASSERT_EQ(service_->createVault("a"), kOk);         // 1
  EXPECT_EQ(service_->readView("a", {}, none), kOk);  // 2
  EXPECT_EQ(service_->readView("a b", {}, none), kInvalid);
  EXPECT_EQ(service_->read("a", {"k", "k+1"}, {}, none), kInvalid);
  Comparator unknown = makeExistsComparator("k");
  unknown.type = static_cast<ComparatorType::type>(15);
  EXPECT_EQ(service_->compareAndExecute("a", {unknown}, {}, none), kInvalid);
  EXPECT_EQ(service_->compareAndExecute("a", {}, {makeSetAction("k", "v")}, none), kOk);  // 3
  service_->setLegacyVaultCreationEnabled(true);
  ASSERT_EQ(service_->createVault("old"), kOk);  // 4, the core's creation 5
  service_->setLegacyVaultCreationEnabled(false);
  EXPECT_EQ(service_->read("old", {"k"}, pt::seconds(1), none), kSuccess);  // 6, delegate's 7
  EXPECT_EQ(service_->read("a", {"k"}, {}, none), kOk);                     // 8
  std::vector<std::uint64_t> numbers;
  for (const auto& entry : service_->built.items()) numbers.push_back(entry.callNumber);
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{2, 3, 8}));

  constexpr int kThreads = 8;
  constexpr int kCalls = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) EXPECT_EQ(service_->readView("a", {}, none), kOk);
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> distinct;
  for (const auto& entry : service_->builtOf("readView")) distinct.insert(entry.callNumber);
  EXPECT_EQ(distinct.size(), 1u + kThreads * kCalls);
  EXPECT_EQ(*distinct.rbegin(), 8u + kThreads * kCalls);
  EXPECT_EQ(nextNumber(), 9u + kThreads * kCalls);
}

// A legacy vault's operations go to the delegate (and the core) unchanged,
// counted there and not here; the lightweight-only entry points still take
// the machines.
TEST_F(LightweightOperationsTest, LegacyVaultsGoThroughTheDelegate) {
  start();
  const std::uint64_t legacyBefore = counterValue("lwpico-cached-persisted-legacy-vaults");
  const std::uint64_t caeBefore = counterValue("lwpico-total-cae-calls");
  service_->setLegacyVaultCreationEnabled(true);
  ASSERT_EQ(service_->createVault("old"), kOk);
  EXPECT_EQ(service_->createVault("old"), systemError(EEXIST));
  service_->setLegacyVaultCreationEnabled(false);
  EXPECT_TRUE(service_->isLegacyVault("old"));
  EXPECT_EQ(counterValue("lwpico-cached-persisted-legacy-vaults"), legacyBefore + 1);

  Heard heard;
  KeyValueSet got;
  EXPECT_EQ(service_->compareAndExecute("old", {}, {makeSetAction("k", "v")},
                                        [&](const error_code& code, bool matched, KeyValueSet&) {
                                          EXPECT_TRUE(matched);
                                          heard.hear(code);
                                        }),
            kSuccess);
  EXPECT_EQ(service_->compareAndExecute("old", {}, {makeGetAction("k")},
                                        [&](const error_code& code, bool, KeyValueSet& values) {
                                          got = values;
                                          heard.hear(code);
                                        }),
            kSuccess);
  EXPECT_EQ(heard.calls, 2);
  for (const auto& code : heard.codes.items()) EXPECT_EQ(code, kSuccess);
  EXPECT_EQ(got, (KeyValueSet{{"k", "v"}}));
  EXPECT_TRUE(service_->built.items().empty());
  EXPECT_EQ(counterValue("lwpico-total-cae-calls"), caeBefore);

  const auto none = [](auto&&...) {};
  EXPECT_EQ(service_->compareAndExecuteLightWeightOnly("old", {}, {}, none), kOk);
  EXPECT_EQ(service_->setViewLightWeightOnly("old", View(), none, false), kOk);
  EXPECT_EQ(service_->builtOf("compareAndExecute").size(), 1u);
  EXPECT_EQ(service_->builtOf("setView").size(), 1u);

  EXPECT_EQ(service_->destroyVault("old"), kSuccess);
  EXPECT_FALSE(service_->isLegacyVault("old"));
  EXPECT_EQ(counterValue("lwpico-cached-persisted-legacy-vaults"), legacyBefore);
  EXPECT_TRUE(service_->builtOf("destroyVault").empty());
}

// A second set-view of a vault while one runs is refused (counted, never
// called back); once the first ends the vault can be set again.
TEST_F(LightweightOperationsTest, ASetViewInProgressRefusesTheNext) {
  start();
  service_->answers["setView"] = Answer::later;
  const std::uint64_t setViews = counterValue("lwpico-total-setview-calls");
  const std::uint64_t conditionals = counterValue("lwpico-total-setviewcond-calls");
  Heard first;
  Heard refused;
  const auto hearFirst = [&](const error_code& code) { first.hear(code); };
  const auto hearRefused = [&](const error_code& code, auto&&...) { refused.hear(code); };
  ASSERT_EQ(service_->setView("v", View(), hearFirst, false), kOk);
  EXPECT_EQ(service_->setView("v", View(), hearRefused, true), kNotReady);
  EXPECT_EQ(service_->setViewLightWeightOnly("v", View(), hearRefused, false), kNotReady);
  EXPECT_EQ(service_->setViewConditional("v", View(), 4, hearRefused), kNotReady);
  EXPECT_EQ(service_->setView("w", View(), hearRefused, false), kOk);  // another vault
  EXPECT_EQ(counterValue("lwpico-total-setview-calls"), setViews + 4);
  EXPECT_EQ(counterValue("lwpico-total-setviewcond-calls"), conditionals + 1);
  EXPECT_EQ(service_->builtOf("setView").size(), 2u);

  service_->builtOf("setView").front().machine.lock()->finish();
  onLoop([] {});
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(refused.calls, 0);
  EXPECT_FALSE(setViewMarked("v"));
  service_->answers["setViewConditional"] = Answer::now;
  EXPECT_EQ(service_->setViewConditional("v", View(), 4, hearRefused), kOk);
  EXPECT_EQ(refused.calls, 1);
  // The set-view of "w" still runs: stop abandons it while its caller's
  // state exists.
  EXPECT_EQ(service_->stop(), 0);
  EXPECT_EQ(refused.codes.items().back(), kTimedOut);
}

// A machine that will never end (its factory threw, or its request never
// ran) leaves no registry entry and no set-view mark behind; one whose
// first step failed has left by itself. Neither calls back.
TEST_F(LightweightOperationsTest, MachinesThatNeverTookTheirRequestAreForgotten) {
  start();
  Heard heard;
  const auto hear = [&](const error_code& code, auto&&...) { heard.hear(code); };
  const error_code notOffered(EOPNOTSUPP, boost::system::generic_category());
  for (const Answer answer : {Answer::failFirstStep, Answer::notOffered}) {
    service_->answers["setView"] = answer;
    service_->answers["readView"] = answer;
    const error_code expected = answer == Answer::notOffered ? notOffered : kNoSuchVault;
    SCOPED_TRACE(expected.message());
    EXPECT_EQ(service_->setView("v", View(), hear, false), expected);
    EXPECT_EQ(service_->readView("v", {}, hear), expected);
    EXPECT_FALSE(setViewMarked("v"));
    EXPECT_EQ(registered(), 0u);
  }
  service_->answers["setView"] = Answer::factoryThrows;
  EXPECT_THROW(service_->setView("v", View(), hear, false), std::runtime_error);
  EXPECT_FALSE(setViewMarked("v"));
  service_->answers["setView"] = Answer::now;

  // The loop stops under a started service: requests can no longer run.
  service_->getEventLoop()->stop();
  EXPECT_EQ(service_->setView("v", View(), hear, false), kNotStarted);
  EXPECT_EQ(service_->compareAndExecute("v", {}, {}, hear), kNotStarted);
  EXPECT_EQ(service_->builtOf("setView").size(), 2u);
  EXPECT_FALSE(setViewMarked("v"));
  EXPECT_EQ(registered(), 0u);
  EXPECT_EQ(heard.calls, 0);
  service_->checkInvariants();
}

// Before a destruction, the vault's mapping records left in other base
// vaults are cleaned up; how that goes is only logged, and the result is
// the destroy machine's.
TEST_F(LightweightOperationsTest, DestroyCleansStaleRecordsFirst) {
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  start();
  const std::string current = "Base+current";
  putRecord(current, "_MAPPED_CONFIGURATION+gone", "c");
  putRecord("Base+old1", "_MAPPED_CONFIGURATION+gone", "o");
  putRecord("Base+old2", "_MAPPED_CONFIGURATION+gone", "o");
  place("gone", current);
  place("lone", current);  // no mapping record elsewhere
  const struct {
    const char* name;
    const char* vaultId;
    Answer cleanup;
    error_code cleanupOutcome;
    Answer destroy;
    error_code result;
    std::string logged;
  } rows[] = {
      {"no stale records", "lone", Answer::now, kOk, Answer::now, kOk, ""},
      {"clean-up succeeds", "gone", Answer::now, kOk, Answer::now, kOk, "vault cleanup succeeded"},
      {"clean-up fails", "gone", Answer::now, kTimedOut, Answer::now, kOk,
       "vault cleanup failed for vault gone (error=Raru:4)"},
      {"clean-up refused", "gone", Answer::failFirstStep, kOk, Answer::now, kOk,
       "vault cleanup returned error Raru:2 for vault gone"},
      {"destroy machine refused", "gone", Answer::now, kOk, Answer::failFirstStep, kNoSuchVault,
       "vault cleanup succeeded"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool stale = row.vaultId == std::string("gone");
    service_->answers["cleanup"] = row.cleanup;
    service_->answers["destroyVault"] = row.destroy;
    service_->cleanupOutcome = row.cleanupOutcome;
    const std::size_t cleanupsBefore = service_->builtOf("cleanup").size();
    const int loggedBefore = row.logged.empty() ? 0 : log.count(row.logged);
    EXPECT_EQ(service_->destroyVault(row.vaultId), row.result);
    const auto cleanups = service_->builtOf("cleanup");
    const auto destroys = service_->builtOf("destroyVault");
    ASSERT_FALSE(destroys.empty());
    EXPECT_EQ(destroys.back().vaultId, row.vaultId);
    if (!stale) {
      EXPECT_EQ(cleanups.size(), cleanupsBefore);
      continue;
    }
    ASSERT_EQ(cleanups.size(), cleanupsBefore + 1);
    EXPECT_EQ(cleanups.back().baseVaults, (std::set<std::string>{"Base+old1", "Base+old2"}));
    EXPECT_EQ(cleanups.back().callNumber, destroys.back().callNumber);
    EXPECT_EQ(log.count(row.logged), loggedBefore + 1);
  }
  EXPECT_EQ(registered(), 0u);
}

// The scan reports each other base vault that holds exactly the vault's
// mapping key, and nothing else.
TEST_F(LightweightOperationsTest, TheScanFindsOnlyOtherBaseVaultsHoldingTheMapping) {
  start();
  putRecord("Base+current", "_MAPPED_CONFIGURATION+L", "c");
  putRecord("legacy", "_MAPPED_CONFIGURATION+L", "x");
  putRecord("Base+others", "_VIEW_ID+L", "3");
  putRecord("Base+others", "_ERASE+L", "");
  putRecord("Base+others", "L+k", "v");
  putRecord("Base+others", "_MAPPED_CONFIGURATION+l", "case differs");
  putRecord("Base+others", "_MAPPED_CONFIGURATION+L2", "longer id");
  putRecord("Base+stale1", "_MAPPED_CONFIGURATION+L", "s");
  putRecord("Base+stale2", "_MAPPED_CONFIGURATION+L", "s");
  putRecord("Base+stale2", "_VIEW_ID+L", "2");
  place("L", "Base+current");

  std::set<std::string> stale;
  EXPECT_TRUE(service_->findStaleBaseVaultRecords("L", stale, 5));
  EXPECT_EQ(stale, (std::set<std::string>{"Base+stale1", "Base+stale2"}));

  // A vault being moved is compared on the base vault it is in.
  {
    kelda::RecursiveMutexLock lock(service_->getMutex());
    service_->getLightweightVaults()["L"] = LightweightVaultEntry{"Base+stale1", 4, "Base+current"};
  }
  stale.clear();
  EXPECT_TRUE(service_->findStaleBaseVaultRecords("L", stale, 6));
  EXPECT_EQ(stale, (std::set<std::string>{"Base+current", "Base+stale2"}));

  stale = {"kept"};
  EXPECT_FALSE(service_->findStaleBaseVaultRecords("unknown", stale, 7));
  EXPECT_EQ(stale, (std::set<std::string>{"kept"}));

  // The store cannot be read: the scan fails, counted.
  const std::uint64_t failures = counterValue("lwpico-enumerate-vault-failures");
  service_->getCoreService()->stop();
  stale.clear();
  EXPECT_FALSE(service_->findStaleBaseVaultRecords("L", stale, 8));
  EXPECT_TRUE(stale.empty());
  EXPECT_EQ(counterValue("lwpico-enumerate-vault-failures"), failures + 1);
}

// Nothing serves the loop before start and after stop, and a call that
// waits for the loop cannot be made on it: each answers at once, takes no
// number and never calls back.
TEST_F(LightweightOperationsTest, CallsBeforeStartAfterStopAndOnTheLoop) {
  Heard heard;
  const auto hear = [&](const error_code& code, auto&&...) { heard.hear(code); };
  const View view;
  const std::vector<std::pair<const char*, std::function<error_code()>>> waiting = {
      {"destroyVault", [&] { return service_->destroyVault("v"); }},
      {"readView", [&] { return service_->readView("v", {}, hear); }},
      {"setView", [&] { return service_->setView("v", view, hear, false); }},
      {"setViewLightWeightOnly",
       [&] { return service_->setViewLightWeightOnly("v", view, hear, false); }},
      {"setViewConditional", [&] { return service_->setViewConditional("v", view, 1, hear); }},
      {"read", [&] { return service_->read("v", {"k"}, {}, hear); }},
      {"compareAndExecute", [&] { return service_->compareAndExecute("v", {}, {}, hear); }},
      {"compareAndExecuteLightWeightOnly",
       [&] { return service_->compareAndExecuteLightWeightOnly("v", {}, {}, hear); }},
  };
  for (const auto& call : waiting) {
    SCOPED_TRACE(call.first);
    EXPECT_EQ(call.second(), kNotStarted);
  }
  EXPECT_EQ(service_->createVault("v"), kNotStarted);

  start();
  onLoop([&] {
    for (const auto& call : waiting) {
      SCOPED_TRACE(call.first);
      EXPECT_EQ(call.second(), systemError(EDEADLK));
    }
    // A creation waits for nothing.
    EXPECT_EQ(service_->createVault("v"), kOk);
  });
  EXPECT_EQ(nextNumber(), 2u);  // the creation took 1
  EXPECT_FALSE(setViewMarked("v"));

  ASSERT_EQ(service_->stop(), 0);
  for (const auto& call : waiting) {
    SCOPED_TRACE(call.first);
    EXPECT_EQ(call.second(), kNotStarted);
  }
  EXPECT_EQ(service_->createVault("w"), kNotStarted);
  EXPECT_EQ(nextNumber(), 3u);
  EXPECT_TRUE(service_->built.items().empty());
  EXPECT_EQ(heard.calls, 0);
}

// A caller's callback that throws is logged, at a bounded rate, and neither
// the loop nor the stopping thread sees the exception.
TEST_F(LightweightOperationsTest, AThrowingCallbackIsLoggedAndGoesNoFurther) {
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  start();
  const auto thrower = [](auto&&...) { throw std::runtime_error("caller fails"); };
  for (int i = 0; i < 30; ++i) EXPECT_EQ(service_->readView("v", {}, thrower), kOk);
  const int lines = log.count("caller fails");
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 10);
  EXPECT_EQ(log.count("Exception from the callback of readView"), lines);
  // The loop still serves.
  Heard heard;
  EXPECT_EQ(
      service_->read("v", {"k"}, {}, [&](const error_code& code, auto&&...) { heard.hear(code); }),
      kOk);
  EXPECT_EQ(heard.calls, 1);
  // Abandoned at stop.
  service_->answers["compareAndExecute"] = Answer::never;
  EXPECT_EQ(service_->compareAndExecute("v", {}, {}, thrower), kOk);
  EXPECT_EQ(service_->stop(), 0);
}

// Refusals of arguments take no number; the refusals of new ids come with
// the registry look-up, after the number, as EEXIST does.
TEST_F(LightweightOperationsTest, RefusedRequestsAndIds) {
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  start();
  const auto none = [](auto&&...) {};
  // The entry text comes before the checks, with the id rendered.
  EXPECT_EQ(service_->readView("x\nRET 1 <", {}, none), kInvalid);
  EXPECT_EQ(log.count("readView: vaultId=x\\x0aRET 1 \\x3c"), 1);
  EXPECT_EQ(log.count("\nRET 1"), 0);
  Comparator unknownComparator = makeExistsComparator("k");
  unknownComparator.type = static_cast<ComparatorType::type>(15);
  Action unknownAction = makeSetAction("k", "v");
  unknownAction.type = static_cast<ActionType::type>(4);
  // "v+" and the key: 50000 bytes at the limit.
  const std::string atLimit(50000 - 2, '%');
  const struct {
    const char* name;
    std::vector<Comparator> comparators;
    std::vector<Action> actions;
    error_code expected;
  } requests[] = {
      {"comparator type 15", {unknownComparator}, {}, kInvalid},
      {"action type 4", {}, {unknownAction}, kInvalid},
      {"bad key character", {makeExistsComparator("a b")}, {}, kInvalid},
      {"GET pattern over the limit scoped", {}, {makeGetAction(atLimit + "%")}, kInvalid},
      {"ERASE pattern over the limit scoped", {}, {makeEraseAction(atLimit + "_")}, kInvalid},
      {"GET pattern at the limit scoped", {}, {makeGetAction(atLimit)}, kOk},
  };
  const std::uint64_t first = nextNumber();
  for (const auto& row : requests) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(service_->compareAndExecute("v", row.comparators, row.actions, none), row.expected);
    EXPECT_EQ(service_->compareAndExecuteLightWeightOnly("v", row.comparators, row.actions, none),
              row.expected);
  }
  EXPECT_EQ(nextNumber(), first + 3);  // only the two accepted ones took numbers

  const std::string longest(CoreRaruService::kMaxVaultIdBytes, 'i');
  const struct {
    const char* name;
    std::string vaultId;
    error_code expected;
  } ids[] = {
      {"ab", "ab", kOk},
      {"ab again", "ab", systemError(EEXIST)},
      {"AB after ab", "AB", kInvalid},
      {"a_b", "a_b", kOk},
      {"aXb after a_b", "aXb", kInvalid},
      {"cXd", "cXd", kOk},
      {"c_d after cXd", "c_d", kInvalid},
      {"_x", "_x", kInvalid},
      {"xErase", "xErase", kInvalid},
      {"xVIEW_ID", "xVIEW_ID", kInvalid},
      {"1025 bytes", longest + "i", kInvalid},
      {"1024 bytes", longest, kOk},
  };
  for (const auto& row : ids) {
    SCOPED_TRACE(row.name);
    const std::uint64_t before = nextNumber();
    EXPECT_EQ(service_->createVault(row.vaultId), row.expected);
    EXPECT_EQ(nextNumber(), before + 2);
  }
  {
    kelda::RecursiveMutexLock lock(service_->getMutex());
    EXPECT_EQ(service_->getLightweightVaults().size(), 4u);
    service_->getLightweightVaults()["_stored"] = LightweightVaultEntry{nullBaseVaultId, 0, ""};
  }
  // An id stored before these rules still works.
  EXPECT_EQ(service_->createVault("_stored"), systemError(EEXIST));
  EXPECT_EQ(service_->compareAndExecute("_stored", {}, {makeSetAction("k", "v")}, none), kOk);
}

// The lines of a traced call carry one number, caller texts rendered.
TEST_F(LightweightOperationsTest, TracedCallsWriteTheirLines) {
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  start();
  service_->setCallTracingEnabled(true);
  service_->values = {{"k", "line1\nline2"}};
  ASSERT_EQ(service_->createVault("alpha"), kOk);
  EXPECT_EQ(service_->createVault("alpha"), systemError(EEXIST));
  service_->answers["setView"] = Answer::never;
  const auto none = [](auto&&...) {};
  ASSERT_EQ(service_->setView("alpha", View(), none, false), kOk);
  EXPECT_EQ(service_->setView("alpha", View(), none, true), kNotReady);
  EXPECT_EQ(service_->compareAndExecute("alpha", {}, {makeGetAction("k")}, none), kOk);
  service_->setCallTracingEnabled(false);
  EXPECT_EQ(service_->read("alpha", {"k"}, {}, none), kOk);

  const std::vector<std::string> expected = {
      R"(CALL 1 <method name="createVault"><arg name="vaultId">alpha</arg></method>)",
      R"(RET 1 <method name="createVault"><category>system</category><value>0</value></method>)",
      R"(CALL 2 <method name="createVault"><arg name="vaultId">alpha</arg></method>)",
      R"(RET 2 <method name="createVault"><category>system</category><value>17</value></method>)",
      R"(CALL 3 <method name="setView"><arg name="vaultId">alpha</arg><arg name="view">[ ]</arg>)"
      R"(<arg name="isTransitionalView">0</arg></method>)",
      R"(RET 3 <method name="setView"><category>system</category><value>0</value></method>)",
      R"(CALL 4 <method name="setView"><arg name="vaultId">alpha</arg><arg name="view">[ ]</arg>)"
      R"(<arg name="isTransitionalView">1</arg></method>)",
      R"(RET 4 <method name="setView"><category>Raru</category><value>5</value></method>)",
      R"(CALL 5 <method name="compareAndExecute"><arg name="vaultId">alpha</arg>)"
      R"(<arg name="comparators"><container></container></arg><arg name="actions"><container>)"
      R"(<element><action name="Get"><key>k</key></action></element></container></arg></method>)",
      // The machine answered inside its first step: CB before RET.
      R"(CB 5 <method name="compareAndExecute"><category>system</category><value>0</value>)"
      R"(<arg name="compareMatched">1</arg><arg name="values">1|1:k:11:line1\x0aline2|</arg>)"
      R"(</method>)",
      R"(RET 5 <method name="compareAndExecute"><category>system</category><value>0</value>)"
      R"(</method>)",
  };
  std::vector<std::string> traced;
  for (const auto& record : log.records()) {
    for (const char* kind : {"CALL ", "RET ", "CB "}) {
      const auto at = record.message.find(kind);
      if (at != std::string::npos && record.message.find("<method", at) != std::string::npos) {
        traced.push_back(record.message.substr(at));
        break;
      }
    }
  }
  EXPECT_EQ(traced, expected);
}

// Stop while eight threads keep calling: every call is either refused with
// Raru 1 (and never calls back) or accepted and called back exactly once,
// with its outcome or with Raru 4 "Timed out" when stop cut it short; a
// destruction in flight answers Raru 4. The service is then released.
TEST_F(LightweightOperationsTest, StopRacingEightCallers) {
  start();
  service_->answers["readView"] = Answer::now;
  service_->answers["compareAndExecute"] = Answer::never;
  service_->answers["read"] = Answer::later;
  service_->answers["destroyVault"] = Answer::never;
  place("d", nullBaseVaultId);

  struct Call {
    std::atomic<int> callbacks{0};
    error_code immediate;
  };
  constexpr int kThreads = 8;
  std::vector<std::vector<std::unique_ptr<Call>>> calls(kThreads);
  std::atomic<int> accepted{0};
  std::vector<error_code> destroyResults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string vault = "v" + std::to_string(t);
      if (t == 0) {
        // Waits for its machine until stop abandons it.
        destroyResults[t] = service_->destroyVault("d");
        return;
      }
      for (int i = 0;; ++i) {
        calls[t].push_back(std::make_unique<Call>());
        Call& call = *calls[t].back();
        const auto hear = [&call](auto&&...) { ++call.callbacks; };
        switch (i % 3) {
          case 0:
            call.immediate = service_->readView(vault, {}, hear);
            break;
          case 1:
            call.immediate = service_->compareAndExecute(vault, {}, {}, hear);
            break;
          default:
            call.immediate = service_->read(vault, {"k"}, {}, hear);
            break;
        }
        if (call.immediate == kNotStarted) return;
        EXPECT_EQ(call.immediate, kOk);
        ++accepted;
      }
    });
  }
  // Stop once every thread has had calls accepted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto destroyAccepted = [&] {
    const auto destroys = service_->builtOf("destroyVault");
    const auto machine = destroys.empty() ? nullptr : destroys.front().machine.lock();
    return machine && machine->accepted();
  };
  while (accepted.load() < 10 * kThreads || !destroyAccepted()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  EXPECT_EQ(service_->stop(), 0);
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(destroyResults[0], kTimedOut);
  for (int t = 1; t < kThreads; ++t) {
    for (const auto& call : calls[t]) {
      EXPECT_EQ(call->callbacks.load(), call->immediate ? 0 : 1) << call->immediate.message();
    }
  }
  std::weak_ptr<ScriptedService> released = service_;
  service_.reset();
  EXPECT_TRUE(released.expired());
}

}  // namespace
}  // namespace lightweightvaultoperationstest
}  // namespace raru

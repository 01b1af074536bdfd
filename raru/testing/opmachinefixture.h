#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/counter.h"
#include "common/classlib/keldaconfig.h"
#include "common/classlib/log4cxxlogger.h"
#include "common/classlib/testing/config_overrides.h"
#include "common/classlib/testing/test_instance.h"
#include "common/classlib/waitable.h"
#include "raru/paxos/host/testing/fakesession.h"
#include "raru/paxos/host/testing/testroles.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/service/lightweightraruservice.h"
#include "raru/testing/lightweighttesting.h"
#include "raru/testing/recordingconversion.h"
#include "raru/vault/raruerrorcategory.h"
#include "raru/vault/recordnames.h"
#include "raru/vault/view.h"
#include "testsupport/temp_dir.h"

// The operation machines' test bed: the lightweight vault service over the
// real core service on the test roles of one node (commands performed
// inside their submission unless a test says not; reads answered from the
// node's own store), in-memory consensus storage, "raru.db" in a fresh
// directory, "LWRaruSvc" on its own thread over a ManualClock, and a
// recovery that the test scripts.
namespace raru {
namespace testing {

using boost::system::error_code;

inline error_code systemCode(int value) {
  return error_code(value, boost::system::system_category());
}

// Two outcomes are the same when both are success (whatever category says
// so) or equal.
inline bool sameCode(const error_code& a, const error_code& b) {
  return (!a && !b) || a == b;
}
#define EXPECT_SAME_CODE(got, want)                     \
  do {                                                  \
    const ::boost::system::error_code got_ = (got);     \
    const ::boost::system::error_code want_ = (want);   \
    EXPECT_TRUE(::raru::testing::sameCode(got_, want_)) \
        << #got << " is " << got_ << ", not " << want_; \
  } while (false)

inline std::uint64_t counterValue(LightWeightRaruServiceCounter id) {
  const auto counter = Counter::find(counterName(id));
  return counter ? counter->get() : ~std::uint64_t{0};
}

// Counts by counter: what a case expects counted, or what was counted.
using CounterCounts = std::map<LightWeightRaruServiceCounter, std::uint64_t>;

// The values now of the counters named in `counted`, for
// expectCountedSince.
inline CounterCounts counterSnapshot(const CounterCounts& counted) {
  CounterCounts now;
  for (const auto& entry : counted) now[entry.first] = counterValue(entry.first);
  return now;
}

// Expects each counter of `counted` to have gone up by its count since
// `before` (a counterSnapshot of the same counters).
inline void expectCountedSince(const CounterCounts& before, const CounterCounts& counted) {
  for (const auto& entry : counted)
    EXPECT_EQ(counterValue(entry.first) - before.at(entry.first), entry.second)
        << counterName(entry.first);
}

// Sets "/Raru/MaxRecoveryRetries" in `scope` to `value`, or unsets it when
// `value` is null.
inline void setMaxRecoveryRetries(ConfigOverrides& scope, const char* value) {
  scope.set("/Raru/MaxRecoveryRetries", value ? std::optional<std::string>(value) : std::nullopt);
}

// The records of lightweight vault `id` mapped to base vault `base` with
// `viewId`, and its data records `data` (keys unscoped).
inline KeyValueSet lightweightRecords(const std::string& id, const std::string& base,
                                      std::int64_t viewId, const KeyValueSet& data = {}) {
  KeyValueSet records{
      {scopeKey(kViewIdRecord, id), std::to_string(viewId)},
      {scopeKey(kMappedConfigurationRecord, id), base.substr(baseVaultPrefix.size())}};
  for (const auto& entry : data) records.emplace(id + "+" + entry.first, entry.second);
  return records;
}

// What a scripted recovery does: on "LWRaruSvc" it marks its vault
// recovering, runs `rewrite`, and (unless `hold`) unmarks it, completes
// with the next of `outcomes` (success when none is left) and resumes the
// vault's held operations. A held recovery waits for release().
struct RecoveryScript {
  std::function<void(const std::string& vaultId)> rewrite;
  std::deque<error_code> outcomes;
  bool hold = false;
};

class OpTestService;

class ScriptedRecovery : public RecoverStateMachine,
                         public std::enable_shared_from_this<ScriptedRecovery> {
 public:
  // The service keeps its recoveries: they refer to it without owning it.
  ScriptedRecovery(OpTestService* service, std::string vaultId, Completion completion,
                   error_code outcome, bool hold)
      : service_(service),
        vault_id_(std::move(vaultId)),
        completion_(std::move(completion)),
        outcome_(outcome),
        hold_(hold) {}

  void onRecoverRequest() override;
  // Ends a held recovery with `outcome` (on "LWRaruSvc").
  void release(const error_code& outcome);
  const Completion& completion() const { return completion_; }

 private:
  void end(const error_code& outcome);

  OpTestService* const service_;
  const std::string vault_id_;
  const Completion completion_;
  const error_code outcome_;
  const bool hold_;
};

class OpTestService : public LightWeightRaruService {
 public:
  using LightWeightRaruService::LightWeightRaruService;
  ~OpTestService() override { stop(); }

  std::shared_ptr<RecoverStateMachine> createRecoverStateMachine(
      const std::string& vaultId, RecoverStateMachine::Completion completion,
      std::uint64_t callNumber) override {
    if (realRecovery)
      return LightWeightRaruService::createRecoverStateMachine(vaultId, std::move(completion),
                                                               callNumber);
    error_code outcome;
    bool hold = false;
    {
      kelda::MutexLock lock(testMutex);
      if (!recoveryScript.outcomes.empty()) {
        outcome = recoveryScript.outcomes.front();
        recoveryScript.outcomes.pop_front();
      }
      hold = recoveryScript.hold;
    }
    auto recovery =
        std::make_shared<ScriptedRecovery>(this, vaultId, std::move(completion), outcome, hold);
    kelda::MutexLock lock(testMutex);
    recoveries.push_back(recovery);
    return recovery;
  }

  // Recorded, or (with realCollection) scheduled as production does.
  void scheduleBaseVaultGarbageCollection(const std::string& baseVaultId) override {
    if (realCollection) {
      LightWeightRaruService::scheduleBaseVaultGarbageCollection(baseVaultId);
      return;
    }
    kelda::MutexLock lock(testMutex);
    collected.push_back(baseVaultId);
  }

  // With recordConversions, each conversion machine asked for is a
  // recording one, kept in `conversions` in making order; with
  // makeConversion, what it makes; else none.
  std::shared_ptr<ConvStateMachine> createConvStateMachine(const std::string& vaultId) override {
    if (makeConversion) return makeConversion(vaultId);
    if (!recordConversions) return nullptr;
    auto machine = std::make_shared<RecordingConversion>(vaultId);
    kelda::MutexLock lock(testMutex);
    conversions.push_back(machine);
    return machine;
  }
  std::vector<std::shared_ptr<RecordingConversion>> madeConversions() {
    kelda::MutexLock lock(testMutex);
    return conversions;
  }

  std::vector<std::string> collectedBaseVaults() {
    kelda::MutexLock lock(testMutex);
    return collected;
  }
  std::size_t recoveryCount() {
    kelda::MutexLock lock(testMutex);
    return recoveries.size();
  }
  std::shared_ptr<ScriptedRecovery> recovery(std::size_t index) {
    kelda::MutexLock lock(testMutex);
    return recoveries.at(index);
  }
  void runRewrite(const std::string& vaultId) {
    std::function<void(const std::string&)> rewrite;
    {
      kelda::MutexLock lock(testMutex);
      rewrite = recoveryScript.rewrite;
    }
    if (rewrite) rewrite(vaultId);
  }

  kelda::Mutex testMutex;
  RecoveryScript recoveryScript GUARDED_BY(testMutex);
  std::vector<std::string> collected GUARDED_BY(testMutex);
  std::vector<std::shared_ptr<ScriptedRecovery>> recoveries GUARDED_BY(testMutex);
  std::vector<std::shared_ptr<RecordingConversion>> conversions GUARDED_BY(testMutex);
  // Set by the fixture before start.
  bool realCollection = false;
  bool recordConversions = false;
  // The production recovery instead of the scripted one.
  bool realRecovery = false;
  std::function<std::shared_ptr<ConvStateMachine>(const std::string& vaultId)> makeConversion;
};

inline void ScriptedRecovery::onRecoverRequest() {
  auto self = shared_from_this();
  service_->getEventLoop()->post([self] {
    {
      LightWeightRaruService& service = *self->service_;
      kelda::RecursiveMutexLock lock(service.getMutex());
      service.getRecoveriesInProgress().insert(self->vault_id_);
    }
    self->service_->runRewrite(self->vault_id_);
    if (!self->hold_) self->end(self->outcome_);
  });
}

inline void ScriptedRecovery::release(const error_code& outcome) {
  auto self = shared_from_this();
  kelda::Waitable call([self, outcome] { self->end(outcome); });
  call.postTo(*service_->getEventLoop());
  call.wait();
}

inline void ScriptedRecovery::end(const error_code& outcome) {
  {
    LightWeightRaruService& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    service.getRecoveriesInProgress().erase(vault_id_);
  }
  completion_(outcome);
  service_->resumeOperations(vault_id_);
}

// A core whose pattern reads of the store (what a machine checks before a
// compare-and-execute it builds itself) throw, as a disk that cannot be read
// does, once `patternReadsLeft` of them have succeeded; below 0 never.
// Whole-vault reads ("%") always succeed. Reads run on "LWRaruSvc"; a test
// sets the count before the operation starts.
class FailingReadCore : public CoreRaruService {
 public:
  using CoreRaruService::CoreRaruService;
  using CoreRaruService::readPersistedVault;
  error_code readPersistedVault(const std::string& vaultId, const std::string& pattern,
                                KeyValueSet& records) override {
    if (pattern != "%") {
      const int left = patternReadsLeft.load();
      if (left == 0) throw std::runtime_error("disk I/O error");
      if (left > 0) patternReadsLeft.store(left - 1);
    }
    return CoreRaruService::readPersistedVault(vaultId, pattern, records);
  }

  std::atomic<int> patternReadsLeft{-1};
};

inline std::shared_ptr<CoreRaruService> makeFailingReadCore(
    CoreRaruService::ReplicatorMaker maker) {
  return std::make_shared<FailingReadCore>(std::move(maker));
}

class OpMachineTest : public ::testing::Test {
 public:
  OpMachineTest() { setNodeId(Guid::generate()); }
  ~OpMachineTest() override { dropService(); }

  // Stops the service before releasing it: a machine still finishing its
  // step on "LWRaruSvc" holds the service, so releasing alone can leave the
  // loop running past the test (and its last reference to that thread).
  void dropService() {
    if (service_) service_->stop();
    service_.reset();
  }

  // A fresh node: vault directory, consensus storage and roles (commands
  // performed at once, reads answered locally). Drops the service.
  void freshNode() {
    dropService();
    ++generation_;
    config_.set("/Raru/DirLocation", (dir_ / ("vaults" + std::to_string(generation_))).string());
    paxos_store_ = std::make_unique<paxos::testing::MemoryStore>();
    roles_ = boost::make_shared<paxos::testing::TestRoleFactory>(paxos_store_.get());
    roles_->script(0).performNow = true;
    roles_->localReads = true;
    sessions_ = std::make_unique<paxos::testing::FakeSessionProvider>();
  }

  CoreRaruService::ReplicatorMaker maker() {
    return [this](const Guid& node, boost::shared_ptr<paxos::StateMachineFactory> factory,
                  const std::filesystem::path&, kelda::EventLoop& loop, bool start) {
      core_loop_ = &loop;
      return paxos::Replicator::create(
          node, std::move(factory), roles_,
          boost::make_shared<paxos::testing::MemoryStorageProvider>(*paxos_store_), *sessions_, 15,
          loop, start);
    };
  }

  // On a fresh node, builds the service (over the core `makeCore` makes
  // from maker(), when given), writes `persisted` through its core before
  // it starts, so that its start maps the lightweight vaults found there,
  // and starts it.
  void start(
      const std::map<std::string, KeyValueSet>& persisted = {},
      const std::function<std::shared_ptr<CoreRaruService>(CoreRaruService::ReplicatorMaker)>&
          makeCore = nullptr) {
    freshNode();
    if (makeCore) {
      auto core = makeCore(maker());
      service_ = std::make_shared<OpTestService>(std::move(core), clock_, calendar_);
    } else {
      service_ = std::make_shared<OpTestService>(maker(), clock_, calendar_);
    }
    service_->realCollection = real_collection_;
    service_->recordConversions = record_conversions_;
    service_->realRecovery = real_recovery_;
    service_->makeConversion = make_conversion_;
    CoreRaruService& inner = *service_->getCoreService();
    ASSERT_EQ(inner.start(), 0);
    for (const auto& vault : persisted) {
      ASSERT_FALSE(createTestVault(inner, vault.first, vault.second)) << vault.first;
      write(vault.first, vault.second);
    }
    ASSERT_EQ(inner.stop(), 0);
    ASSERT_EQ(service_->start(), 0);
  }

  // Sets records of a vault through the core (performed at once).
  void write(const std::string& vault, const KeyValueSet& records,
             const std::vector<std::string>& erase = {}) {
    std::vector<Action> actions;
    for (const auto& record : records)
      actions.push_back(makeSetAction(record.first, record.second));
    for (const auto& key : erase) actions.push_back(makeEraseAction(key));
    std::promise<error_code> outcome;
    ASSERT_FALSE(service_->getCoreService()->compareAndExecute(
        vault, {}, actions,
        [&](const error_code& code, bool, KeyValueSet&) { outcome.set_value(code); }));
    ASSERT_FALSE(outcome.get_future().get()) << vault;
  }

  // This node's records of `vault` (none for a vault it does not hold).
  KeyValueSet records(const std::string& vault) {
    KeyValueSet found;
    service_->getCoreService()->readPersistedVault(vault, found);
    return found;
  }

  // The core of a service started with makeFailingReadCore.
  FailingReadCore& failingCore() {
    auto* core = dynamic_cast<FailingReadCore*>(service_->getCoreService());
    if (!core) throw std::logic_error("not started with makeFailingReadCore");
    return *core;
  }

  std::map<std::string, LightweightVaultEntry> lightweightVaults() {
    LightWeightRaruService& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    return service.getLightweightVaults();
  }
  void mapVault(const std::string& id, const std::string& base, std::int64_t viewId) {
    LightWeightRaruService& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    service.getLightweightVaults()[id] = LightweightVaultEntry{base, viewId, ""};
  }
  std::size_t registeredOperations() {
    LightWeightRaruService& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    return service.getOperationStateMachines().size();
  }
  void setRecoveryScript(RecoveryScript script) {
    kelda::MutexLock lock(service_->testMutex);
    service_->recoveryScript = std::move(script);
  }

  // Maps `id` in `base` one view id below its records' `viewId` (stale), and
  // scripts its recoveries: the first two answer "Not ready", the third
  // maps it where it is.
  void staleUntilThirdRecovery(const std::string& id, const std::string& base,
                               std::int64_t viewId) {
    mapVault(id, base, viewId - 1);
    RecoveryScript script;
    script.outcomes = {makeRaruError(raru_not_ready), makeRaruError(raru_not_ready)};
    script.rewrite = [this, id, base, viewId](const std::string&) {
      if (service_->recoveryCount() == 3) mapVault(id, base, viewId);
    };
    setRecoveryScript(script);
  }

  // Maps `id` in `base` one view id below its records' `viewId` (stale), and
  // scripts its recoveries: each lets `advance` pass on the loop's clock
  // and (when `fix`) maps the vault where it is.
  void staleThenRecover(const std::string& id, const std::string& base, std::int64_t viewId,
                        boost::posix_time::time_duration advance, bool fix) {
    mapVault(id, base, viewId - 1);
    RecoveryScript script;
    script.rewrite = [this, id, base, viewId, advance, fix](const std::string&) {
      clock_.advance(advance);
      if (fix) mapVault(id, base, viewId);
    };
    setRecoveryScript(script);
  }

  // Holds "LWRaruSvc" busy with an item that, once the returned promise is
  // set, stops the loop from inside: what is queued behind it never runs.
  // Returns once the item runs.
  std::promise<void> holdLoopThenStop() {
    std::promise<void> release;
    auto released = release.get_future().share();
    auto blocking = std::make_shared<std::promise<void>>();
    auto loop = service_->getEventLoop();
    loop->post([released, blocking, loop] {
      blocking->set_value();
      released.wait();
      loop->stop();
    });
    blocking->get_future().wait();
    return release;
  }

  // Runs `work` on "LWRaruSvc" / "RaruSvc" and waits for it.
  void onServiceLoop(const std::function<void()>& work) {
    kelda::Waitable call(work);
    call.postTo(*service_->getEventLoop());
    call.wait();
  }
  void onCoreLoop(const std::function<void()>& work) {
    kelda::Waitable call(work);
    call.postTo(*core_loop_);
    call.wait();
  }
  // Whether commands are performed inside their submission.
  void performNow(bool now) {
    onCoreLoop([&] { roles_->script(0).performNow = now; });
  }
  // How many commands of `vault` wait for their outcome.
  std::size_t pendingCommands(const std::string& vault) {
    std::size_t count = 0;
    onCoreLoop([&] {
      auto* shared = roles_->sharedState(vault);
      count = shared ? shared->callbacks.callbacks.size() : 0;
    });
    return count;
  }
  // Completes the one waiting command of `vault` with (error, bytes).
  void completePending(const std::string& vault, const error_code& error,
                       const std::string& bytes = "") {
    onCoreLoop([&] {
      auto& callbacks = roles_->sharedState(vault)->callbacks;
      ASSERT_EQ(callbacks.callbacks.size(), 1u);
      callbacks.complete(callbacks.callbacks.begin()->first, error, bytes);
    });
  }

  // Waits (generously) for a caller's outcome.
  template <typename T>
  static T await(std::future<T>& future) {
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no outcome";
      return T();
    }
    return future.get();
  }

  TestInstance& instance_ = TestInstance::get();
  ConfigOverrides config_;
  testsupport::TempDir dir_;
  kelda::ManualClock clock_{1000000000};
  // The service's calendar (std::time when empty); set before start().
  LightWeightRaruService::CalendarTime calendar_;
  // What start() gives the service it builds (see OpTestService).
  bool real_collection_ = false;
  bool record_conversions_ = false;
  bool real_recovery_ = false;
  std::function<std::shared_ptr<ConvStateMachine>(const std::string& vaultId)> make_conversion_;
  int generation_ = 0;
  std::unique_ptr<paxos::testing::MemoryStore> paxos_store_;
  boost::shared_ptr<paxos::testing::TestRoleFactory> roles_;
  std::unique_ptr<paxos::testing::FakeSessionProvider> sessions_;
  kelda::EventLoop* core_loop_ = nullptr;
  std::shared_ptr<OpTestService> service_;
};

}  // namespace testing
}  // namespace raru

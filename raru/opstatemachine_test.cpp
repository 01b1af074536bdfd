/*
 * Checks how the service's operation machines are queued during a recovery, resumed, abandoned on
 * stop and ended by failures. The tests start nodes from literal records, call the service from
 * the test thread and poll counters or registeredOperations() until the service loop has caught
 * up. To pin a machine in one state they mark a vault as recovering, hold a scripted recovery,
 * keep commands pending in the core or block the loop itself. Immediate refusals arrive as return
 * values, while later outcomes arrive through the callback.
 */
#include "raru/opstatemachine.h"

#include <atomic>
#include <cerrno>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/mutex.h"
#include "raru/caestatemachine.h"
#include "raru/testing/opmachinefixture.h"

namespace raru {
namespace {

using namespace raru::testing;

// Adds to the fixture a counted request and direct access, under the service mutex, to the
// service's tables of held operations and running recoveries.
class OpStateMachineTest : public OpMachineTest {
 public:
  // A compare-and-execute on "v" that counts its callbacks in `calls` and
  // records its code in `codes`.
  error_code setK(const std::string& value, std::atomic<int>& calls,
                  std::vector<std::string>* order = nullptr) {
    // The returned code tells only whether the request was accepted; the outcome reaches the
    // callback, which may run after setK() has returned, so `calls` and `order` must outlive it.
    return service_->compareAndExecute(
        "v", {}, {makeSetAction("k", value)},
        [this, &calls, order, value](const error_code& code, bool, KeyValueSet&) {
          ++calls;
          kelda::MutexLock lock(orderMutex_);
          last_ = code;
          if (order) order->push_back(value);
        });
  }
  error_code last() {
    kelda::MutexLock lock(orderMutex_);
    return last_;
  }
  // A vault without an entry gives 0, just as an entry with an empty queue would.
  std::size_t pending(const std::string& vault) {
    LightWeightRaruService& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    const auto found = service.getPendingOperations().find(vault);
    return found == service.getPendingOperations().end() ? 0 : found->second.size();
  }
  // Edits the set directly, so no recovery runs. Clearing the mark resumes nothing by itself: held
  // operations stay queued until resumeOperations() is called.
  void setRecovering(const std::string& vault, bool recovering) {
    LightWeightRaruService& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    if (recovering) {
      service.getRecoveriesInProgress().insert(vault);
    } else {
      service.getRecoveriesInProgress().erase(vault);
    }
  }

  kelda::Mutex orderMutex_;
  error_code last_ GUARDED_BY(orderMutex_);
};

TEST_F(OpStateMachineTest, MaxRecoveryRetriesIsReadWithItsDefaultAndCap) {
  const std::string a = baseOf('a');
  start({{a, lightweightRecords("v", a, 2)}});
  struct Row {
    const char* value;
    std::uint32_t expected;
  };
  // Text that is not a number gives 10, like a missing key, while "0" is kept as a real value. The
  // cap is inclusive: "1000" stays 1000 and "1001" comes down to 1000.
  const Row rows[] = {{nullptr, 10},  {"many", 10},   {"0", 0},      {"2", 2},
                      {"1000", 1000}, {"1001", 1000}, {"5000", 1000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(missing)");
    ConfigOverrides scope;
    scope.set("/Raru/MaxRecoveryRetries",
              row.value ? std::optional<std::string>(row.value) : std::nullopt);
    // Built directly and never asked to run, so toString() below must still show the initial
    // state.
    const auto machine = std::make_shared<CAEStateMachine>(
        service_, "v", std::vector<Comparator>{}, std::vector<Action>{},
        [](const error_code&, bool, KeyValueSet&) {}, 1);
    EXPECT_EQ(machine->getMaxRecoveryRetries(), row.expected);
    EXPECT_EQ(machine->toString(), "SM=\"Raru.OpStateMachine\", curState=\"OpInitialState\"");
  }
}

TEST_F(OpStateMachineTest, OperationsHeldDuringARecoveryResumeInArrivalOrder) {
  const std::string a = baseOf('a');
  start({{a, lightweightRecords("v", a, 2)}});
  setRecovering("v", true);
  std::atomic<int> calls{0};
  std::vector<std::string> order;  // written on "LWRaruSvc" only
  // A false code means accepted: a recovery delays these requests but does not refuse them.
  for (const char* value : {"1", "2", "3"}) EXPECT_FALSE(setK(value, calls, &order));
  EXPECT_EQ(pending("v"), 3u);
  EXPECT_EQ(registeredOperations(), 3u);
  // A recovery that started meanwhile keeps them queued.
  onServiceLoop([&] { service_->resumeOperations("v"); });
  EXPECT_EQ(pending("v"), 3u);
  EXPECT_EQ(calls.load(), 0);
  setRecovering("v", false);
  onServiceLoop([&] { service_->resumeOperations("v"); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return calls.load() == 3; }));
  // The third callback may still be appending when its count is seen, so the check runs on the
  // loop, behind that callback.
  onServiceLoop([&] { EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3"})); });
  // The three operations set the same key, so the stored value is that of the last one applied.
  EXPECT_EQ(records(a).at("v+k"), "3");
  EXPECT_EQ(pending("v"), 0u);
  EXPECT_TRUE(testsupport::waitUntil([&] { return registeredOperations() == 0; }));
}

TEST_F(OpStateMachineTest, AbandonAnswersEachAcceptedCallerOnceInEveryState) {
  const std::string a = baseOf('a');
  const std::string b = baseOf('b');
  KeyValueSet records = lightweightRecords("v", a, 2);
  const KeyValueSet stale = lightweightRecords("s", a, 2);
  records.insert(stale.begin(), stale.end());
  const KeyValueSet held = lightweightRecords("h", b, 1);
  start({{a, records}, {b, held}});
  std::atomic<int> initial{0}, suspended{0}, awaitingResult{0}, awaitingRecovery{0}, final{0};
  // Slots: 0 initial, 1 suspended, 2 awaiting result, 3 awaiting recovery, 4 final. The vector has
  // its full size from the start, so the callbacks never make it reallocate.
  std::vector<error_code> codes(5);
  const auto counting = [&codes](std::atomic<int>& calls, int slot) {
    return [&calls, &codes, slot](const error_code& code, bool, KeyValueSet&) {
      // Only the first answer is kept; a second one would show in the counter without hiding the
      // first code.
      if (++calls == 1) codes[slot] = code;
    };
  };

  // Final: answered already.
  ASSERT_FALSE(service_->compareAndExecute("v", {}, {}, counting(final, 4)));
  ASSERT_TRUE(testsupport::waitUntil([&] { return final.load() == 1; }));
  // Initial: built, never asked.
  const auto unasked = service_->createCAEStateMachine("v", {}, {}, counting(initial, 0), 99);
  // Suspended.
  setRecovering("h", true);
  ASSERT_FALSE(service_->compareAndExecute("h", {}, {}, counting(suspended, 1)));
  // Nothing calls resumeOperations() for "h", so the operation stays suspended although the mark
  // is gone.
  setRecovering("h", false);
  // Awaiting recovery: the stale mapping's recovery is held.
  mapVault("s", a, 1);
  // The script has to be in place before the request, which itself sets off the recovery: "s" is
  // mapped with 1 while its records were made with 2.
  RecoveryScript script;
  script.hold = true;
  setRecoveryScript(script);
  ASSERT_FALSE(service_->compareAndExecute("s", {}, {}, counting(awaitingRecovery, 3)));
  ASSERT_TRUE(testsupport::waitUntil([&] { return service_->recoveryCount() == 1; }));
  // Kept by the test so that the completion can still be invoked after stop().
  const auto recovery = service_->recovery(0);
  // Awaiting result: the command waits in the core.
  performNow(false);
  // Commands are held back only now, because the operation that had to reach its final state
  // needed its command performed.
  ASSERT_FALSE(service_->compareAndExecute("v", {}, {}, counting(awaitingResult, 2)));
  ASSERT_TRUE(testsupport::waitUntil([&] { return pendingCommands(a) == 1; }));

  // The counters are read straight after this call without polling, so stop() must have answered
  // the accepted callers before it returns.
  EXPECT_EQ(service_->stop(), 0);
  EXPECT_EQ(initial.load(), 0);
  EXPECT_EQ(final.load(), 1);
  for (auto* calls : {&suspended, &awaitingResult, &awaitingRecovery}) EXPECT_EQ(calls->load(), 1);
  for (int slot : {1, 2, 3}) EXPECT_EQ(codes[slot], makeRaruError(raru_timed_out)) << slot;
  // The held recovery completes after its machine has gone: dropped.
  recovery->completion()(error_code());
  EXPECT_EQ(awaitingRecovery.load(), 1);
}

TEST_F(OpStateMachineTest, TheLoopStoppingUnderAWaitingRequestAnswersNotStarted) {
  const std::string a = baseOf('a');
  start({{a, lightweightRecords("v", a, 2)}});
  // The loop is held busy by an item that, once released, stops the loop
  // from inside; the request queued behind it never runs.
  std::promise<void> release;
  // The posted closure captures the future by value, which needs the copyable shared form.
  auto released = release.get_future().share();
  std::promise<void> blocking;
  auto loop = service_->getEventLoop();
  loop->post([released, &blocking, loop] {
    blocking.set_value();
    released.wait();
    loop->stop();
  });
  blocking.get_future().wait();
  std::atomic<int> calls{0};
  // The call waits for an answer from the loop, so it gets its own thread; made here, it would
  // keep the test from ever releasing the loop.
  auto request = std::async(std::launch::async, [&] { return setK("1", calls); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return registeredOperations() == 1; }));
  release.set_value();
  EXPECT_EQ(await(request), makeRaruError(raru_not_started));
  EXPECT_EQ(registeredOperations(), 0u);
  // The caller has already heard the refusal as the return value, so the callback must not report
  // it again.
  EXPECT_EQ(calls.load(), 0);
}

// A request waits for work that the loop must run. Made on the loop's own thread it would wait for
// itself, hence EDEADLK instead of a hang.
TEST_F(OpStateMachineTest, ARequestFromTheLoopItselfIsRefused) {
  const std::string a = baseOf('a');
  start({{a, lightweightRecords("v", a, 2)}});
  error_code result;
  onServiceLoop([&] {
    const auto machine = service_->createCAEStateMachine(
        "v", {}, {}, [](const error_code&, bool, KeyValueSet&) {}, 5);
    result = machine->request();
    service_->unregisterMachine(machine.get());
  });
  EXPECT_EQ(result, systemCode(EDEADLK));
}

// A core whose store read fails, as a disk that cannot be read does.
class FailingReadCore : public CoreRaruService {
 public:
  using CoreRaruService::CoreRaruService;
  using CoreRaruService::readPersistedVault;
  // Passes only the pattern "%" to the real store and throws for any other, so a test can fail one
  // kind of read while the rest keep working.
  error_code readPersistedVault(const std::string& vaultId, const std::string& pattern,
                                KeyValueSet& records) override {
    if (pattern != "%") throw std::runtime_error("disk I/O error");
    return CoreRaruService::readPersistedVault(vaultId, pattern, records);
  }
};

// The exception thrown by the store must reach the caller as the code ECANCELED and leave neither
// a registered machine nor changed records.
TEST_F(OpStateMachineTest, AFailingStepEndsTheOperationWithItsError) {
  const std::string a = baseOf('a');
  const KeyValueSet records = lightweightRecords("v", a, 2, {{"k", "1"}});
  start({{a, records}}, [](CoreRaruService::ReplicatorMaker maker) {
    return std::make_shared<FailingReadCore>(std::move(maker));
  });
  // The first step: the caller's answer.
  EXPECT_EQ(service_->destroyVault("v"), systemCode(ECANCELED));
  EXPECT_EQ(registeredOperations(), 0u);
  // `this->` is needed because the local `records` hides the fixture's method.
  EXPECT_EQ(this->records(a), records);
  // The clean-up fails the same way, before anything is sent.
  std::promise<error_code> promise;
  auto future = promise.get_future();
  // The error comes back at once, so the future is not awaited.
  EXPECT_EQ(service_->startVaultCleanup({a}, "v", 3, std::move(promise)), systemCode(ECANCELED));
  // The service still serves.
  std::atomic<int> calls{0};
  ASSERT_FALSE(setK("2", calls));
  ASSERT_TRUE(testsupport::waitUntil([&] { return calls.load() == 1; }));
  EXPECT_FALSE(last());
}

TEST_F(OpStateMachineTest, AThrowingCallbackIsLoggedAndTheMachineStillEnds) {
  const std::string a = baseOf('a');
  start({{a, lightweightRecords("v", a, 2)}});
  std::atomic<int> thrown{0};
  const auto machine = service_->createCAEStateMachine(
      "v", {}, {makeSetAction("k", "1")},
      [&thrown](const error_code&, bool, KeyValueSet&) {
        ++thrown;
        throw std::runtime_error("caller broke");
      },
      8);
  ASSERT_FALSE(machine->request());
  // Waits for the machine to unregister, not for the counter, which rises before the throw and
  // would not show that the machine ended.
  ASSERT_TRUE(testsupport::waitUntil([&] { return registeredOperations() == 0; }));
  EXPECT_EQ(thrown.load(), 1);
  std::atomic<int> calls{0};
  // A second operation completing shows that the exception did not take the loop down with it.
  ASSERT_FALSE(setK("2", calls));
  ASSERT_TRUE(testsupport::waitUntil([&] { return calls.load() == 1; }));
}

}  // namespace
}  // namespace raru

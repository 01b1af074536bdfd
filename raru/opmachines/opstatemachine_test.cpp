#include "raru/opmachines/opstatemachine.h"

#include <atomic>
#include <cerrno>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/mutex.h"
#include "common/classlib/testing/capture_appender.h"
#include "raru/opmachines/caestatemachine.h"
#include "raru/testing/opmachinefixture.h"

namespace raru {
namespace opstatemachinetest {
namespace {

using namespace raru::testing;

class OpStateMachineTest : public OpMachineTest {
 public:
  // A compare-and-execute on "v" that counts its callbacks in `calls` and
  // records its code in `last_`.
  error_code setK(const std::string& value, std::atomic<int>& calls,
                  std::vector<std::string>* order = nullptr) {
    return service_->compareAndExecute(
        "v", {}, {makeSetAction("k", value)},
        [this, &calls, order, value](const error_code& code, bool, KeyValueSet&) {
          {
            kelda::MutexLock lock(order_mutex_);
            last_ = code;
            if (order) order->push_back(value);
          }
          // Counted last: a test that sees the count also sees the code
          // and the order.
          ++calls;
        });
  }
  error_code last() {
    kelda::MutexLock lock(order_mutex_);
    return last_;
  }
  std::size_t pending(const std::string& vault) {
    LightWeightRaruService& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    const auto found = service.getPendingOperations().find(vault);
    return found == service.getPendingOperations().end() ? 0 : found->second.size();
  }
  void setRecovering(const std::string& vault, bool recovering) {
    LightWeightRaruService& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    if (recovering) {
      service.getRecoveriesInProgress().insert(vault);
    } else {
      service.getRecoveriesInProgress().erase(vault);
    }
  }

  kelda::Mutex order_mutex_;
  error_code last_ GUARDED_BY(order_mutex_);
};

// An operation machine whose own steps the test scripts: actionOp answers
// `actionResult`; complete, unregister and the retry count are recorded.
// The states, the recovery, the service's queue and its limit counter are
// the real ones.
class ScriptedOpMachine : public OpStateMachine {
 public:
  ScriptedOpMachine(std::shared_ptr<LightWeightRaruService> service, std::string vaultId,
                    std::uint64_t callId)
      : OpStateMachine(std::move(service), std::move(vaultId), callId) {}

  error_code actionOp() override {
    ++actionOps;
    return actionResult;
  }
  void complete(const error_code& error) override { completed.push_back(error); }
  void unregister() override {
    ++unregistered;
    OpStateMachine::unregister();
  }
  void countRecoveryRetry() override { ++recoveryRetriesCounted; }
  using OpStateMachine::handleOpRequest;

  // Written and read on "LWRaruSvc" only.
  error_code actionResult;
  int actionOps = 0;
  std::vector<error_code> completed;
  int unregistered = 0;
  int recoveryRetriesCounted = 0;
};

enum class At { Initial, Suspended, AwaitingResult, AwaitingRecovery, Final };
enum class Event { OpRequest, OpResult, CaeResult, ReadResult, ResumeRequest, RecoveryCompletion };

OpState& stateOf(OpStateMachine& machine, At at) {
  switch (at) {
    case At::Initial:
      return machine.getInitialState();
    case At::Suspended:
      return machine.getSuspendedState();
    case At::AwaitingResult:
      return machine.getAwaitingResultState();
    case At::AwaitingRecovery:
      return machine.getAwaitingRecoveryState();
    case At::Final:
      break;
  }
  return machine.getFinalState();
}

// Every (state, event) pair of the operation states, and each branch of the
// pairs that are valid: the next state, the caller's answer (onOpRequest's
// result or the one complete()), the steps taken and the counts touched.
// An event a state does not take is one warn line and no change.
TEST_F(OpStateMachineTest, TransitionTable) {
  start();
  ConfigOverrides scope;
  scope.set("/Raru/MaxRecoveryRetries", std::optional<std::string>("2"));
  const error_code ok;
  const error_code failed = makeRaruError(raru_no_such_vault);
  const error_code notReady = makeRaruError(raru_not_ready);
  const error_code genericFive(5, boost::system::generic_category());
  const error_code unsupported(EOPNOTSUPP, boost::system::generic_category());
  struct Row {
    At from;
    Event event;
    error_code error;       // the event's error
    bool flag;              // onOpResult: recoveryRequired; onOpRequest: a recovery runs
    error_code action;      // what actionOp answers
    std::uint32_t retries;  // recovery retries so far (limit 2)
    At to;
    std::optional<error_code> returned;   // onOpRequest's answer
    std::optional<error_code> completed;  // complete()'s error, when called
    int actionOps;
    int recoveries;       // recoveries started (and counted as retries)
    int limitExceeded;    // "lwpico-recovery-retry-limit-exceeded"
    bool queued;          // held at the service until the recovery ends
    const char* invalid;  // the warn line's event, for a rejected event
  };
  // An event the state does not take: one warn line naming it and no change
  // (onOpRequest answers EOPNOTSUPP, generic).
  const auto rejected = [&](At at, Event event, const char* warn, bool flag = false) {
    Row row{};
    row.from = row.to = at;
    row.event = event;
    row.flag = flag;
    if (event == Event::OpRequest) row.returned = unsupported;
    row.invalid = warn;
    return row;
  };
  // clang-format off
  const std::vector<Row> rows = {
      // from, event, error, flag, actionOp, retries, to, returned, completed,
      //   actionOps, recoveries, limitExceeded, queued, invalid
      {At::Initial, Event::OpRequest, ok, true, ok, 0, At::Suspended, ok, {}, 0, 0, 0, true, nullptr},
      {At::Initial, Event::OpRequest, ok, false, failed, 0, At::Final, failed, {}, 1, 0, 0, false, nullptr},
      {At::Initial, Event::OpRequest, ok, false, ok, 0, At::AwaitingResult, ok, {}, 1, 0, 0, false, nullptr},
      rejected(At::Initial, Event::OpResult, "onOpResult(system:0, 0)"),
      rejected(At::Initial, Event::CaeResult, "onCompareAndExecuteExResult(system:0, 0)"),
      rejected(At::Initial, Event::ReadResult, "onReadResult(system:0, 1)"),
      rejected(At::Initial, Event::ResumeRequest, "onResumeRequest()"),
      rejected(At::Initial, Event::RecoveryCompletion, "onRecoveryCompletion(system:0)"),

      rejected(At::Suspended, Event::OpRequest, "onOpRequest()"),
      rejected(At::Suspended, Event::OpResult, "onOpResult("),
      rejected(At::Suspended, Event::CaeResult, "onCompareAndExecuteExResult("),
      rejected(At::Suspended, Event::ReadResult, "onReadResult("),
      {At::Suspended, Event::ResumeRequest, ok, false, ok, 0, At::AwaitingResult, {}, {}, 1, 0, 0, false, nullptr},
      {At::Suspended, Event::ResumeRequest, ok, false, failed, 0, At::Final, {}, failed, 1, 0, 0, false, nullptr},
      rejected(At::Suspended, Event::RecoveryCompletion, "onRecoveryCompletion("),

      rejected(At::AwaitingResult, Event::OpRequest, "onOpRequest()"),
      // A failed call is never retried, whatever the flag; success ends it
      // whatever the retries so far; a stale mapping recovers up to the limit.
      {At::AwaitingResult, Event::OpResult, failed, false, ok, 0, At::Final, {}, failed, 0, 0, 0, false, nullptr},
      {At::AwaitingResult, Event::OpResult, failed, true, ok, 0, At::Final, {}, failed, 0, 0, 0, false, nullptr},
      {At::AwaitingResult, Event::OpResult, ok, false, ok, 0, At::Final, {}, ok, 0, 0, 0, false, nullptr},
      {At::AwaitingResult, Event::OpResult, ok, false, ok, 2, At::Final, {}, ok, 0, 0, 0, false, nullptr},
      {At::AwaitingResult, Event::OpResult, ok, true, ok, 0, At::AwaitingRecovery, {}, {}, 0, 1, 0, false, nullptr},
      {At::AwaitingResult, Event::OpResult, ok, true, ok, 1, At::AwaitingRecovery, {}, {}, 0, 1, 0, false, nullptr},
      {At::AwaitingResult, Event::OpResult, ok, true, ok, 2, At::Final, {}, notReady, 0, 0, 1, false, nullptr},
      // The operation's own awaiting-result state judges these; the base
      // one rejects them.
      rejected(At::AwaitingResult, Event::CaeResult, "onCompareAndExecuteExResult("),
      rejected(At::AwaitingResult, Event::ReadResult, "onReadResult("),
      rejected(At::AwaitingResult, Event::ResumeRequest, "onResumeRequest()"),
      rejected(At::AwaitingResult, Event::RecoveryCompletion, "onRecoveryCompletion("),

      rejected(At::AwaitingRecovery, Event::OpRequest, "onOpRequest()"),
      rejected(At::AwaitingRecovery, Event::OpResult, "onOpResult(system:0, 1)", true),
      rejected(At::AwaitingRecovery, Event::CaeResult, "onCompareAndExecuteExResult("),
      rejected(At::AwaitingRecovery, Event::ReadResult, "onReadResult("),
      rejected(At::AwaitingRecovery, Event::ResumeRequest, "onResumeRequest()"),
      // Success and the vault category's "Not ready" retry; any other code,
      // the same value in another category too, ends the operation.
      {At::AwaitingRecovery, Event::RecoveryCompletion, ok, false, ok, 0, At::AwaitingResult, {}, {}, 1, 0, 0, false, nullptr},
      {At::AwaitingRecovery, Event::RecoveryCompletion, notReady, false, ok, 0, At::AwaitingResult, {}, {}, 1, 0, 0, false, nullptr},
      {At::AwaitingRecovery, Event::RecoveryCompletion, ok, false, failed, 0, At::Final, {}, failed, 1, 0, 0, false, nullptr},
      {At::AwaitingRecovery, Event::RecoveryCompletion, notReady, false, failed, 0, At::Final, {}, failed, 1, 0, 0, false, nullptr},
      {At::AwaitingRecovery, Event::RecoveryCompletion, failed, false, ok, 0, At::Final, {}, failed, 0, 0, 0, false, nullptr},
      {At::AwaitingRecovery, Event::RecoveryCompletion, genericFive, false, ok, 0, At::Final, {}, genericFive, 0, 0, 0, false, nullptr},

      // Final: the caller has had its answer; everything is rejected.
      rejected(At::Final, Event::OpRequest, "onOpRequest()"),
      rejected(At::Final, Event::OpResult, "onOpResult("),
      rejected(At::Final, Event::CaeResult, "onCompareAndExecuteExResult("),
      rejected(At::Final, Event::ReadResult, "onReadResult("),
      rejected(At::Final, Event::ResumeRequest, "onResumeRequest()"),
      rejected(At::Final, Event::RecoveryCompletion, "onRecoveryCompletion("),
  };
  // clang-format on
  RecoveryScript held;
  held.hold = true;  // a recovery started here stays where it is
  setRecoveryScript(held);
  std::uint64_t callId = 100;
  for (const auto& row : rows) {
    ++callId;
    const std::string vault = "t" + std::to_string(callId);
    SCOPED_TRACE(vault);
    const auto machine = std::make_shared<ScriptedOpMachine>(service_, vault, callId);
    const std::size_t recoveriesBefore = service_->recoveryCount();
    const std::uint64_t limitBefore =
        counterValue(LightWeightRaruServiceCounter::RecoveryRetryLimitExceeded);
    CaptureGuard log(log4cxx::Logger::getRootLogger());
    onServiceLoop([&] {
      ScriptedOpMachine& m = *machine;
      if (row.from != At::Initial) {
        // Accepted, as a caller's request is, then moved to the row's state.
        error_code accepted;
        m.handleOpRequest(accepted);
        ASSERT_FALSE(accepted);
        m.transition(stateOf(m, row.from));
      }
      m.getRecoveryRetries() = row.retries;
      m.actionOps = 0;
      m.unregistered = 0;
      m.actionResult = row.action;
      if (row.flag && row.event == Event::OpRequest) setRecovering(vault, true);
      KeyValueSet values;
      error_code returned;
      switch (row.event) {
        case Event::OpRequest:
          m.handleOpRequest(returned);
          break;
        case Event::OpResult:
          m.currentState().onOpResult(m, row.error, row.flag);
          break;
        case Event::CaeResult:
          m.currentState().onCompareAndExecuteExResult(m, row.error, 0, values);
          break;
        case Event::ReadResult:
          m.currentState().onReadResult(m, boost::posix_time::seconds(1), 1, row.error, values);
          break;
        case Event::ResumeRequest:
          m.currentState().onResumeRequest(m);
          break;
        case Event::RecoveryCompletion:
          m.currentState().onRecoveryCompletion(m, row.error);
          break;
      }
      if (row.returned) EXPECT_SAME_CODE(returned, *row.returned);
      EXPECT_EQ(&m.currentState(), &stateOf(m, row.to))
          << m.currentState().name() << " is not " << stateOf(m, row.to).name();
      ASSERT_LE(m.completed.size(), 1u);
      EXPECT_EQ(m.completed.empty(), !row.completed);
      if (row.completed && !m.completed.empty()) EXPECT_SAME_CODE(m.completed[0], *row.completed);
      EXPECT_EQ(m.actionOps, row.actionOps);
      EXPECT_EQ(m.recoveryRetriesCounted, row.recoveries);
      // Only a stale answer awaiting a result counts towards the limit.
      const bool stale =
          row.from == At::AwaitingResult && row.event == Event::OpResult && row.flag && !row.error;
      EXPECT_EQ(m.getRecoveryRetries(), row.retries + (stale ? 1u : 0u));
      EXPECT_EQ(m.getRecoverStateMachine() != nullptr, row.recoveries > 0);
      // Entering the final state lets the registry go, once.
      EXPECT_EQ(m.unregistered, row.from != At::Final && row.to == At::Final ? 1 : 0);
    });
    EXPECT_EQ(service_->recoveryCount() - recoveriesBefore,
              static_cast<std::size_t>(row.recoveries));
    EXPECT_EQ(counterValue(LightWeightRaruServiceCounter::RecoveryRetryLimitExceeded) - limitBefore,
              static_cast<std::uint64_t>(row.limitExceeded));
    EXPECT_EQ(pending(vault), row.queued ? 1u : 0u);
    const std::string warned = "[" + std::to_string(callId) + "] " +
                               stateOf(*machine, row.from).name() + ": invalid " +
                               (row.invalid ? row.invalid : "");
    EXPECT_EQ(log.count(warned), row.invalid ? 1 : 0) << warned;
    setRecovering(vault, false);
  }
}

TEST_F(OpStateMachineTest, MaxRecoveryRetriesIsReadWithItsDefaultAndCap) {
  const std::string a = baseOf('a');
  start({{a, lightweightRecords("v", a, 2)}});
  struct Row {
    const char* value;
    std::uint32_t expected;
  };
  const Row rows[] = {{nullptr, 10},  {"many", 10},   {"0", 0},      {"2", 2},
                      {"1000", 1000}, {"1001", 1000}, {"5000", 1000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(missing)");
    ConfigOverrides scope;
    scope.set("/Raru/MaxRecoveryRetries",
              row.value ? std::optional<std::string>(row.value) : std::nullopt);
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
  onServiceLoop([&] { EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3"})); });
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
  std::vector<error_code> codes(5);
  const auto counting = [&codes](std::atomic<int>& calls, int slot) {
    return [&calls, &codes, slot](const error_code& code, bool, KeyValueSet&) {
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
  setRecovering("h", false);
  // Awaiting recovery: the stale mapping's recovery is held.
  mapVault("s", a, 1);
  RecoveryScript script;
  script.hold = true;
  setRecoveryScript(script);
  ASSERT_FALSE(service_->compareAndExecute("s", {}, {}, counting(awaitingRecovery, 3)));
  ASSERT_TRUE(testsupport::waitUntil([&] { return service_->recoveryCount() == 1; }));
  const auto recovery = service_->recovery(0);
  // Awaiting result: the command waits in the core.
  performNow(false);
  ASSERT_FALSE(service_->compareAndExecute("v", {}, {}, counting(awaitingResult, 2)));
  ASSERT_TRUE(testsupport::waitUntil([&] { return pendingCommands(a) == 1; }));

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
  std::promise<void> release = holdLoopThenStop();
  std::atomic<int> calls{0};
  auto request = std::async(std::launch::async, [&] { return setK("1", calls); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return registeredOperations() == 1; }));
  release.set_value();
  EXPECT_EQ(await(request), makeRaruError(raru_not_started));
  EXPECT_EQ(registeredOperations(), 0u);
  EXPECT_EQ(calls.load(), 0);
}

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

TEST_F(OpStateMachineTest, AFailingStepEndsTheOperationWithItsError) {
  const std::string a = baseOf('a');
  const KeyValueSet records = lightweightRecords("v", a, 2, {{"k", "1"}});
  start({{a, records}}, makeFailingReadCore);
  failingCore().patternReadsLeft = 0;
  // The first step: the caller's answer.
  EXPECT_EQ(service_->destroyVault("v"), systemCode(ECANCELED));
  EXPECT_EQ(registeredOperations(), 0u);
  EXPECT_EQ(this->records(a), records);
  // The clean-up fails the same way, before anything is sent.
  std::promise<error_code> promise;
  auto future = promise.get_future();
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
  ASSERT_TRUE(testsupport::waitUntil([&] { return registeredOperations() == 0; }));
  EXPECT_EQ(thrown.load(), 1);
  std::atomic<int> calls{0};
  ASSERT_FALSE(setK("2", calls));
  ASSERT_TRUE(testsupport::waitUntil([&] { return calls.load() == 1; }));
}

}  // namespace
}  // namespace opstatemachinetest
}  // namespace raru

/*
 * Drives one operation on a lightweight vault from its request to a single answer. Public events
 * move their arguments to the service loop, where a handler passes them to the current state; the
 * state calls back into the machine to look up the mapping, send to the core, wait behind a
 * recovery or finish. Two flags, accepted and answered, decide whether complete() is called, and a
 * step that throws ends the operation with ECANCELED. Mappings, pending queues and the registry
 * belong to the service and are used under its mutex. The free functions cover deadline
 * arithmetic, member comparison and the check of key patterns.
 */
#include "raru/opmachines/opstatemachine.h"

#include <cerrno>
#include <exception>
#include <utility>

#include "common/classlib/clock.h"
#include "common/classlib/exceptiontext.h"
#include "common/classlib/logratelimiter.h"
#include "common/classlib/staticconfig.h"
#include "raru/core/corepicoservice.h"
#include "raru/core/rarubackend.h"
#include "raru/machine/vaultmachinesupport.h"
#include "raru/opmachines/opawaitingrecoverystate.h"
#include "raru/opmachines/opawaitingresultstate.h"
#include "raru/opmachines/opfinalstate.h"
#include "raru/opmachines/opinitialstate.h"
#include "raru/opmachines/opsuspendedstate.h"
#include "raru/vault/raruerrorcategory.h"
#include "raru/vault/recordnames.h"
#include "raru/vault/view.h"

namespace raru {

namespace {

using boost::system::error_code;

const char kMachineName[] = "Raru.OpStateMachine";

// Callers' callbacks and failing steps of every operation machine share
// these: a caller whose callback keeps throwing, or a store that keeps
// failing, cannot flood the log.
net::messaging::LogRateLimiter& callbackFailures() {
  static net::messaging::LogRateLimiter limiter(10, 60ull * 1000 * 1000);
  return limiter;
}
// Kept apart from callbackFailures() so that throwing callbacks do not use up the lines meant for
// failing steps.
net::messaging::LogRateLimiter& stepFailures() {
  static net::messaging::LogRateLimiter limiter(10, 60ull * 1000 * 1000);
  return limiter;
}

}  // namespace

// The parameter is moved into service_ first, so event_loop_ has to be read through service_; the
// parameter is empty by then. This relies on service_ being declared before event_loop_. The
// service must not be null. The retry limit is read once, so one machine keeps the same limit for
// its whole life.
OpStateMachine::OpStateMachine(std::shared_ptr<VaultMachineHost> service, std::string lwVaultId,
                               std::uint64_t callId)
    : ::StateMachine<OpState, 1>(kMachineName, OpInitialState::instance()),
      service_(std::move(service)),
      event_loop_(service_->getEventLoop()),
      lw_vault_id_(std::move(lwVaultId)),
      call_id_(callId),
      max_recovery_retries_(readMaxRecoveryRetries()) {}

OpStateMachine::~OpStateMachine() = default;

std::string OpStateMachine::name() const {
  return kMachineName;
}

// --- VaultMachine ------------------------------------------------------------------------

error_code OpStateMachine::request() {
  return onOpRequest();
}

// Goes through answerOnce and not finish(), so the current state stays as it is and no transition
// runs. A machine that was not accepted, or has already answered, only loses its recovery.
void OpStateMachine::abandon(const error_code& error) {
  // The loop has ended: nothing else touches the machine now.
  answerOnce(error);
  recover_state_machine_.reset();
}

// --- Events ----------------------------------------------------------------------------------

error_code OpStateMachine::onOpRequest() {
  KELDA_LOG(getLogger(), LogLevel::debug, "[%1%] onOpRequest()", call_id_);
  // The handler writes to this local through a reference. That works only because the call below
  // blocks until the handler has run or can no longer run; merely posting it would leave the
  // reference dangling.
  error_code result(0, boost::system::system_category());
  auto self = shared_from_this();
  // The service's blocking call: EDEADLK on the loop itself, Raru 1 when
  // the loop ends first (the handler never ran; the service unregisters
  // the machine).
  const error_code ran =
      service_->runOnEventLoopAndWait([self, &result] { self->handleOpRequest(result); });
  return ran ? ran : result;
}

// The closure copies the error and the values because it runs after this function has returned,
// when the references passed in may no longer be valid. The captured self keeps the machine alive
// until the handler is done.
void OpStateMachine::onCompareAndExecuteExResult(const error_code& error, int mismatchIndex,
                                                 const KeyValueSet& values) {
  KELDA_LOG(getLogger(), LogLevel::debug, "[%1%] onCompareAndExecuteExResult(%2%, %3%)", call_id_,
            error, mismatchIndex);
  auto self = shared_from_this();
  event_loop_->post([self, error, mismatchIndex, values] {
    self->handleCompareAndExecuteExResult(error, mismatchIndex, values);
  });
}

void OpStateMachine::onReadResult(boost::posix_time::time_duration remaining, std::int64_t viewId,
                                  const error_code& error, KeyValueSet& values) {
  KELDA_LOG(getLogger(), LogLevel::debug, "[%1%] onReadResult(%2%, %3%) for [%4%]", call_id_, error,
            viewId, renderTraceText(lw_vault_id_));
  auto self = shared_from_this();
  // The lambda is mutable because handleReadResult takes the values by non-const reference. A
  // state may therefore change or empty them; it works on the closure's copy, not on the core's
  // set.
  event_loop_->post([self, remaining, viewId, error, values]() mutable {
    self->handleReadResult(remaining, viewId, error, values);
  });
}

void OpStateMachine::onResumeRequest() {
  KELDA_LOG(getLogger(), LogLevel::debug, "[%1%] onResumeRequest()", call_id_);
  auto self = shared_from_this();
  event_loop_->post([self] { self->handleResumeRequest(); });
}

void OpStateMachine::onRecoveryCompletion(const error_code& error) {
  KELDA_LOG(getLogger(), LogLevel::debug, "[%1%] onRecoveryCompletion(%2%)", call_id_, error);
  auto self = shared_from_this();
  event_loop_->post([self, error] { self->handleRecoveryCompletion(error); });
}

// --- Loop-side handlers --------------------------------------------------------------------

void OpStateMachine::handleOpRequest(error_code& result) {
  try {
    result = currentState().onOpRequest(*this);
    // Set only after the state has decided. A finish() during the step still finds the flag false
    // and does not call complete(), so the returned error is the only answer. The core's answer
    // cannot overtake this line, because its handler is posted to the same loop.
    if (!result) accepted_.store(true);
  } catch (...) {
    // Nothing was accepted: the caller gets the failure as its answer, and
    // the machine ends here.
    if (stepFailures().allowLine(getLogger(), LogLevel::error, nowMicros(),
                                 "failed operation steps")) {
      KELDA_LOG(getLogger(), LogLevel::error, "[%1%] onOpRequest() failed for [%2%]: %3%", call_id_,
                renderTraceText(lw_vault_id_), renderTraceText(kelda::currentExceptionText()));
    }
    result = error_code(ECANCELED, boost::system::system_category());
    // The transition can throw as well, hence the second guard. The comparison avoids entering the
    // final state again when the state had already moved there before it failed.
    guarded("onOpRequest", [this] {
      if (currentState() != getFinalState()) transition(getFinalState());
    });
  }
}

void OpStateMachine::handleCompareAndExecuteExResult(const error_code& error, int mismatchIndex,
                                                     const KeyValueSet& values) {
  guarded("onCompareAndExecuteExResult", [&] {
    // Counted before dispatch, so the answer is counted even if the current state rejects it as
    // late.
    countCompareAndExecuteAnswer(*service_, error, mismatchIndex);
    currentState().onCompareAndExecuteExResult(*this, error, mismatchIndex, values);
  });
}

void OpStateMachine::handleReadResult(boost::posix_time::time_duration remaining,
                                      std::int64_t viewId, const error_code& error,
                                      KeyValueSet& values) {
  guarded("onReadResult", [&] {
    // Counts errors that arrive as an answer; sendRead counts a refusal made at once.
    if (error) service_->incrementCounter(LightWeightRaruServiceCounter::CorepicoReadFailures);
    currentState().onReadResult(*this, remaining, viewId, error, values);
  });
}

void OpStateMachine::handleResumeRequest() {
  guarded("onResumeRequest", [this] { currentState().onResumeRequest(*this); });
}

void OpStateMachine::handleRecoveryCompletion(const error_code& error) {
  guarded("onRecoveryCompletion",
          [this, &error] { currentState().onRecoveryCompletion(*this, error); });
}

// Runs the step inline, so the handlers may capture their arguments by reference.
void OpStateMachine::guarded(const char* event, const std::function<void()>& step) {
  try {
    step();
    // Without this return, a step that succeeded would fall through to the ECANCELED below.
    return;
  } catch (...) {
    if (stepFailures().allowLine(getLogger(), LogLevel::error, nowMicros(),
                                 "failed operation steps")) {
      KELDA_LOG(getLogger(), LogLevel::error, "[%1%] %2% failed for [%3%]: %4%", call_id_, event,
                renderTraceText(lw_vault_id_), renderTraceText(kelda::currentExceptionText()));
    }
  }
  // The operation ends whatever failed: the caller is answered and the
  // registry lets go of the machine. Should that fail too (no memory for a
  // log line), the registry entry is dropped at the service's stop.
  try {
    // If the caller has been answered already, this only moves the machine to its final state.
    finish(error_code(ECANCELED, boost::system::system_category()));
  } catch (...) {
  }
}

// --- What the states call --------------------------------------------------------------------

bool OpStateMachine::suspendIfRecovering() {
  VaultMachineHost& service = *service_;
  // The test and the push share one hold of the mutex. Were it released in between, the recovery
  // could end and its queue be drained before this machine joined, leaving it with nothing to
  // resume it.
  kelda::RecursiveMutexLock lock(service.getMutex());
  if (!service.isRecoveryInProgress(lw_vault_id_)) return false;
  KELDA_LOG(getLogger(), LogLevel::debug,
            "[%1%] Pending operation since node failure recovery in progress for vault %2%",
            call_id_, renderTraceText(lw_vault_id_));
  // The index operator creates the queue for the first waiting machine. The queue entry also holds
  // the machine alive.
  service.getPendingOperations()[lw_vault_id_].push_back(shared_from_this());
  return true;
}

// Copies the entry out under the lock, since another thread may change it as soon as the lock is
// released. The result can thus be outdated by the time a request is answered, which is why reads
// compare view ids in checkReadViewId. On false, both outputs are left untouched.
bool OpStateMachine::lookupMapping(std::string& baseVaultId, std::int64_t& viewId) {
  VaultMachineHost& service = *service_;
  kelda::RecursiveMutexLock lock(service.getMutex());
  const auto& vaults = service.getLightweightVaults();
  const auto found = vaults.find(lw_vault_id_);
  if (found == vaults.end()) return false;
  baseVaultId = found->second.baseVaultId;
  viewId = found->second.viewId;
  return true;
}

error_code OpStateMachine::lookupReadableMapping(std::string& baseVaultId, std::int64_t& viewId) {
  if (!lookupMapping(baseVaultId, viewId)) {
    const error_code result = makeRaruError(raru_no_such_vault);
    KELDA_LOG(getLogger(), LogLevel::debug, "[%1%] Failed to locate vault: id=%2% err=%3%",
              call_id_, renderTraceText(lw_vault_id_), result.message());
    return result;
  }
  // Both outputs are filled by now even though an error follows, so callers must test the returned
  // code before using them.
  if (baseVaultId == nullBaseVaultId) {
    KELDA_LOG(getLogger(), LogLevel::debug, "[%1%] Base vault is the NULL base vault for id=%2%",
              call_id_, renderTraceText(lw_vault_id_));
    return makeRaruError(raru_not_ready);
  }
  return error_code();
}

error_code OpStateMachine::actionOp() {
  KELDA_LOG(getLogger(), LogLevel::warn, "[%1%] invalid generic actionOp() for [%2%]", call_id_,
            renderTraceText(lw_vault_id_));
  return error_code(EOPNOTSUPP, boost::system::generic_category());
}

// An operation that does not override this ends without telling its caller, although answerOnce
// records the answer as given.
void OpStateMachine::complete(const error_code&) {}

void OpStateMachine::unregister() {
  // Locals are destroyed in reverse order, so declaring this before the lock makes it die after
  // the unlock. If the registry held the last reference, the machine's destructor then runs
  // outside the mutex, and the machine, with its service_, lives until the lock is released.
  VaultMachineHost::MachinePtr doomed;  // released after the lock
  VaultMachineHost& service = *service_;
  kelda::RecursiveMutexLock lock(service.getMutex());
  auto& registry = service.getOperationStateMachines();
  doomed = takeFromRegistry(registry, this);
}

void OpStateMachine::countRecoveryRetry() {}

void OpStateMachine::countRetryLimitExceeded() {
  service_->incrementCounter(LightWeightRaruServiceCounter::RecoveryRetryLimitExceeded);
}

// The constructor names OpInitialState::instance() directly, so overriding this accessor does not
// change the state in which a machine starts.
OpState& OpStateMachine::getInitialState() {
  return OpInitialState::instance();
}

OpState& OpStateMachine::getSuspendedState() {
  return OpSuspendedState::instance();
}

OpState& OpStateMachine::getAwaitingResultState() {
  return OpAwaitingResultState::instance();
}

OpState& OpStateMachine::getAwaitingRecoveryState() {
  return OpAwaitingRecoveryState::instance();
}

OpState& OpStateMachine::getFinalState() {
  return OpFinalState::instance();
}

void OpStateMachine::setRecoverStateMachine(std::shared_ptr<RecoverStateMachine> recovery) {
  recover_state_machine_ = std::move(recovery);
}

// The answer goes out before the transition, and answerOnce swallows what complete() throws, so a
// failing callback cannot keep the machine from its final state. On an answered machine already in
// that state, the call does nothing.
void OpStateMachine::finish(const error_code& error) {
  answerOnce(error);
  if (currentState() != getFinalState()) transition(getFinalState());
}

void OpStateMachine::answerOnce(const error_code& error) {
  // The order matters: an unaccepted machine returns before answered_ is touched. The exchange
  // yields the old value, so only one call gets through. It happens before complete(), so a
  // callback that throws is not called again, and one that leads back here does not answer twice.
  if (!accepted_.load() || answered_.exchange(true)) return;
  try {
    complete(error);
  } catch (...) {
    // A caller's callback (or promise) failing must not keep the machine
    // from ending, nor take the loop down.
    if (callbackFailures().allowLine(getLogger(), LogLevel::error, nowMicros(),
                                     "exceptions from operation callbacks")) {
      KELDA_LOG(getLogger(), LogLevel::error, "[%1%] Exception from the completion: %2%", call_id_,
                renderTraceText(kelda::currentExceptionText()));
    }
  }
}

std::shared_ptr<RecoverStateMachine> OpStateMachine::makeRecovery() {
  return makeMachineRecovery(shared_from_this(), *service_, lw_vault_id_, call_id_);
}

// The clock is unsigned. Capping at kOpTimeNotATime - 1 keeps a huge reading from turning negative
// in the cast or being taken for one of the special times.
std::int64_t OpStateMachine::nowMicros() const {
  const std::uint64_t now = event_loop_->clock().nowMicros();
  return now > static_cast<std::uint64_t>(kOpTimeNotATime - 1) ? kOpTimeNotATime - 1
                                                               : static_cast<std::int64_t>(now);
}

error_code OpStateMachine::checkPatternReach(const std::string& baseVaultId,
                                             const std::vector<Action>& actions) {
  return checkActionPatternReach(*service_, getLogger(), call_id_, lw_vault_id_, baseVaultId,
                                 actions);
}

error_code OpStateMachine::sendCompareAndExecute(const std::string& baseVaultId,
                                                 const std::vector<Comparator>& comparators,
                                                 const std::vector<Action>& actions) {
  return sendMachineCompareAndExecute(shared_from_this(), *service_, baseVaultId, comparators,
                                      actions);
}

error_code OpStateMachine::sendRead(const std::string& baseVaultId,
                                    const std::vector<std::string>& keys, std::int64_t viewId,
                                    std::int64_t deadline) {
  // Computed once, so the core's time-out and the value handed back to onReadResult agree. With a
  // deadline of 5000000 and a clock of 3500000 it is 1.5 seconds; past the deadline it is zero,
  // and the read is still issued.
  const boost::posix_time::time_duration remaining = opRemaining(deadline, nowMicros());
  auto self = shared_from_this();
  const error_code result = service_->getCoreService()->read(
      baseVaultId, keys, remaining,
      [self, remaining, viewId](const error_code& error, KeyValueSet& values) {
        self->onReadResult(remaining, viewId, error, values);
      });
  if (result) service_->incrementCounter(LightWeightRaruServiceCounter::CorepicoReadFailures);
  return result;
}

// True means that the outcome is final, not that the ids match. With an expected id of 7, a record
// of 7 gives true and success, a malformed one gives true and EBADMSG, and 8 gives false while
// time remains.
bool OpStateMachine::checkReadViewId(const KeyValueSet& values, std::int64_t expectedViewId,
                                     std::int64_t deadline, error_code& outcome) {
  std::int64_t readViewId = 0;
  outcome = parseReadViewId(getValue(values, scopeKey(kViewIdRecord, lw_vault_id_)), readViewId);
  if (outcome || readViewId == expectedViewId) return true;
  // The vault moved after the read was issued: recover while there is
  // time, else the caller's time is up.
  if (nowMicros() < deadline) return false;
  // Also reached when the clock equals the deadline. Plus infinity and not-a-time do not lead
  // here, because nowMicros() stays below both.
  outcome = makeRaruError(raru_timed_out);
  return true;
}

error_code OpStateMachine::parseReadViewId(const std::string& value, std::int64_t& viewId) {
  // parseViewId reports a failure as a true value, so this early return is the success path.
  if (!parseViewId(value, viewId)) return {};
  static net::messaging::LogRateLimiter limiter(10, 60ull * 1000 * 1000);
  if (limiter.allowLine(getLogger(), LogLevel::warn, nowMicros(), "malformed view id records")) {
    KELDA_LOG(getLogger(), LogLevel::warn,
              "[%1%] View id record of vault %2% holds \"%3%\", not a view id", call_id_,
              renderTraceText(lw_vault_id_), renderTraceText(value));
  }
  return error_code(EBADMSG, boost::system::system_category());
}

// --- Time and patterns -------------------------------------------------------------------------

namespace {

// The bounds leave the three special values outside the finite range, so a saturated sum cannot be
// mistaken for one of them.
constexpr std::int64_t kLargestFinite = kOpTimeNotATime - 1;
constexpr std::int64_t kSmallestFinite = kOpTimeMinusInfinity + 1;

}  // namespace

std::int64_t opDeadline(std::int64_t now, boost::posix_time::time_duration timeout) {
  // The special values go first because they have no meaningful microsecond count to add.
  if (timeout.is_not_a_date_time()) return kOpTimeNotATime;
  if (timeout.is_pos_infinity()) return kOpTimePlusInfinity;
  if (timeout.is_neg_infinity()) return kOpTimeMinusInfinity;
  const std::int64_t micros = timeout.total_microseconds();
  // The test subtracts instead of adding, since now + micros could overflow, which is undefined
  // for signed integers. With now at 100 and micros at kLargestFinite - 50, the right side is 50,
  // so the result is capped at kLargestFinite.
  if (micros > 0 && now > kLargestFinite - micros) return kLargestFinite;
  if (micros < 0 && now < kSmallestFinite - micros) return kSmallestFinite;
  return now + micros;
}

boost::posix_time::time_duration opRemaining(std::int64_t deadline, std::int64_t now) {
  // Comes first so that a deadline of minus infinity also yields zero and does not enter the
  // subtraction below.
  if (now >= deadline) return boost::posix_time::microseconds(0);
  if (deadline == kOpTimePlusInfinity || deadline == kOpTimeNotATime)
    return boost::posix_time::microseconds(kLargestFinite - 1);
  // deadline > now, both finite: the difference may still pass the finite
  // range when now is far below zero.
  if (now < 0 && deadline > kLargestFinite + now)
    return boost::posix_time::microseconds(kLargestFinite - 1);
  // The branch above has removed the overflowing case: now = -10 with deadline = kLargestFinite
  // exceeds kLargestFinite - 10 and is capped there. An ordinary pair such as 5000000 and 2000000
  // gives 3 seconds.
  return boost::posix_time::microseconds(deadline - now);
}

void countCompareAndExecuteAnswer(VaultMachineHost& service, const error_code& error,
                                  int mismatchIndex) {
  // The error is tested first, so an index of 0 that comes along with a failure is not counted as
  // a mismatch too.
  if (error) {
    service.incrementCounter(LightWeightRaruServiceCounter::CorepicoCaeFailures);
  } else if (mismatchIndex == 0) {
    service.incrementCounter(LightWeightRaruServiceCounter::CorepicoCaeFirstIndexMismatches);
  }
}

void mapVaultUnlessNewer(VaultMachineHost& service, const std::string& vaultId,
                         const std::string& baseVaultId, std::int64_t viewId) {
  kelda::RecursiveMutexLock lock(service.getMutex());
  auto& vaults = service.getLightweightVaults();
  const auto found = vaults.find(vaultId);
  // Only a strictly greater id blocks the update. With 7 in the registry, a call with 6 is
  // ignored, while 7 and 8 replace the whole entry, its third field included.
  if (found != vaults.end() && found->second.viewId > viewId) return;
  vaults[vaultId] = LightweightVaultEntry{baseVaultId, viewId, ""};
}

MembersMatch compareMembers(CoreRaruService& core, const boost::shared_ptr<KeldaLogger>& logger,
                            const std::string& vaultId, const View& view, View* found) {
  View members;
  error_code read;
  try {
    read = core.readMembers(vaultId, members);
  } catch (...) {
    static net::messaging::LogRateLimiter limiter(10, 60ull * 1000 * 1000);
    // Building the log line can throw too, and this inner guard keeps the function from throwing
    // out of its own error path. The time comes from the monotonic clock because no machine or
    // loop is at hand.
    try {
      if (limiter.allowLine(logger, LogLevel::warn, kelda::monotonicMicros(),
                            "failed reads of vault members")) {
        KELDA_LOG(logger, LogLevel::warn, "Unable to read the members of vault %1%: %2%",
                  renderTraceText(vaultId), renderTraceText(kelda::currentExceptionText()));
      }
    } catch (...) {
    }
    return MembersMatch::unreadable;
  }
  // Must precede the general test: this code is an error as well and would otherwise be reported
  // as unreadable.
  if (read == makeRaruError(raru_no_such_vault)) return MembersMatch::absent;
  if (read) return MembersMatch::unreadable;
  // Compared before the move below, which leaves members with unspecified contents.
  const bool same = members == view;
  if (found != nullptr) *found = std::move(members);
  return same ? MembersMatch::same : MembersMatch::different;
}

std::vector<Action> vaultRemovalActions(const std::string& vaultId, bool markErased) {
  const std::string marker = scopeKey(kEraseRecord, vaultId);
  return {
      makeEraseAction(scopeKey(kViewIdRecord, vaultId)),
      makeEraseAction(scopeKey(kMappedConfigurationRecord, vaultId)),
      markErased ? makeSetAction(marker, "") : makeEraseAction(marker),
      makeEraseAction(scopeKey(vaultId, "%")),
  };
}

// Wildcards before the final "%" are taken literally. For "a_b+%" the prefix is "a_b+", so "a_b+k"
// is meant while "axb+k" is not, although LIKE would select both. A bare "%" has an empty prefix
// and means every key.
bool patternSelectionIsMeant(const std::string& patternKey, const std::string& selectedKey) {
  if (!patternKey.empty() && patternKey.back() == '%') {
    const std::size_t prefix = patternKey.size() - 1;
    return selectedKey.compare(0, prefix, patternKey, 0, prefix) == 0 &&
           selectedKey.size() >= prefix;
  }
  return selectedKey == patternKey;
}

error_code checkActionPatternReach(VaultMachineHost& service,
                                   const boost::shared_ptr<KeldaLogger>& logger,
                                   std::uint64_t callId, const std::string& lwVaultId,
                                   const std::string& baseVaultId,
                                   const std::vector<Action>& actions) {
  for (const auto& action : actions) {
    // Other action types are not checked, and a key that is no pattern needs no store read.
    if (action.type != ActionType::GET && action.type != ActionType::ERASE) continue;
    if (!RaruBackend::isPattern(action.keyName)) continue;
    KeyValueSet selected;
    const error_code read =
        service.getCoreService()->readPersistedVault(baseVaultId, action.keyName, selected);
    if (read == makeRaruError(raru_no_such_vault)) continue;  // selects nothing here
    // A failed read is returned, not skipped, so the caller does not take an unchecked pattern for
    // an accepted one.
    if (read) return read;
    for (const auto& record : selected) {
      if (patternSelectionIsMeant(action.keyName, record.first)) continue;
      KELDA_LOG(logger, LogLevel::warn,
                "[%1%] Refusing to send %2% of %3% to base vault %4% for lwVault %5%: it would "
                "also select %6%",
                callId, action.type == ActionType::GET ? "GET" : "ERASE",
                renderTraceText(action.keyName), renderTraceText(baseVaultId),
                renderTraceText(lwVaultId), renderTraceText(record.first));
      // The first unintended key ends the check; later records and actions are not examined.
      return error_code(EINVAL, boost::system::system_category());
    }
  }
  return {};
}

}  // namespace raru

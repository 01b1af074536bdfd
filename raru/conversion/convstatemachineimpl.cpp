/*
 * Drives the conversion of one legacy vault into a lightweight vault, as a state machine whose
 * transitions run on the service's event loop. Events arriving from callbacks, timers and
 * publishers are posted to that loop, where a handler passes them to the current state; the state
 * calls back into the action methods, whose asynchronous results return as further events. Steps
 * on the new vault and the reissue of held operations run on detached worker threads, counted so
 * that shutdown can wait for them. The queue mutex guards the reissue queue, its running flag, the
 * worker count and the abandoned flag; the node sets and held operations carry no lock and rely on
 * the loop. A step that throws ends the conversion in the final state, with the held operations
 * failed.
 */
#include "raru/conversion/convstatemachineimpl.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include <boost/thread/thread.hpp>

#include "common/classlib/exceptiontext.h"
#include "common/classlib/guid.h"
#include "common/classlib/text.h"
#include "raru/conversion/conversionhost.h"
#include "raru/core/corepicoservice.h"
#include "raru/delegate/raruoperation.h"
#include "raru/machine/vaultmachinesupport.h"
#include "raru/opmachines/opstatemachine.h"
#include "raru/vault/raruerrorcategory.h"
#include "raru/vault/recordnames.h"

namespace raru {

namespace {

using boost::system::error_code;
using CounterId = LightWeightRaruServiceCounter;

const char kMachineName[] = "Raru.ConvStateMachine";
constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kFirstAbortRetry = 100000;     // microseconds
constexpr std::int64_t kLongestAbortRetry = 1000000;  // microseconds

// Tells the submitter that the operation was kept and will be answered later. It carries the
// generic category, and error_code equality compares the category as well as the value, so a test
// against it must use the same category.
error_code wouldBlock() {
  return error_code(boost::system::errc::operation_would_block, boost::system::generic_category());
}

}  // namespace

// The service pointer is moved into service_ first, so the later initializers read service_ and
// not the emptied parameter. The timeouts arrive in seconds and are widened to 64 bits before the
// multiplication: 3600 s becomes 3600000000 microseconds, which would not fit in 32 bits.
ConvStateMachineImpl::ConvStateMachineImpl(std::shared_ptr<ConversionHost> service,
                                           const std::string& vaultId)
    : ::StateMachine<ConvState, 1>(kMachineName, ConvInitialState::instance()),
      service_(std::move(service)),
      event_loop_(service_->getEventLoop()),
      vault_id_(vaultId),
      conversion_timeout_(std::int64_t{service_->getConversionTimeout()} * kMicrosPerSecond),
      drain_timeout_(std::int64_t{service_->getDrainTimeout()} * kMicrosPerSecond),
      retry_delay_(kFirstAbortRetry) {}

// Leaves the publishers before the members are destroyed, so that no event is delivered to a
// machine that is half gone. Doing it here covers paths that did not go through
// unsubscribeFromEvents().
ConvStateMachineImpl::~ConvStateMachineImpl() {
  SynchronousEventSubscriber<OpDrainedEvent>::unsubscribeAll();
  SynchronousEventSubscriber<SetEvent>::unsubscribeAll();
}

std::string ConvStateMachineImpl::name() const {
  return kMachineName;
}

// --- Public events -------------------------------------------------------------------------

void ConvStateMachineImpl::post(std::function<void(ConvStateMachineImpl&)> step) {
  // A publisher may still reach a machine that is going away.
  auto self = weak_from_this().lock();
  // With the last owner gone there is nothing left to convert, so the event is dropped. Otherwise
  // the posted closure holds a strong reference, which keeps the machine alive until the step has
  // run, even if the registry lets go of it meanwhile.
  if (!self) return;
  event_loop_->post([self, step = std::move(step)] { step(*self); });
}

void ConvStateMachineImpl::onConversionRequest() {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] onConversionRequest()", renderTraceText(vault_id_));
  post([](ConvStateMachineImpl& m) { m.handleConversionRequest(); });
}

void ConvStateMachineImpl::onNodeConversionStarted(std::int64_t deadline) {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] onNodeConversionStarted() deadline=%2%",
            renderTraceText(vault_id_), deadline);
  post([deadline](ConvStateMachineImpl& m) { m.handleNodeConversionStarted(deadline); });
}

void ConvStateMachineImpl::onAbortRequest(std::int64_t deadline) {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] onAbortRequest(%2%)", renderTraceText(vault_id_),
            deadline);
  post([deadline](ConvStateMachineImpl& m) { m.handleAbortRequest(deadline); });
}

// Completion for legacy commands sent by sendLegacy() and for the write made by
// writeNewVaultAsync(). The state can tell them apart only by where the machine stands, so one
// such command should be outstanding at a time.
void ConvStateMachineImpl::onCompareAndExecuteResult(const error_code& error, bool compareMatched,
                                                     const KeyValueSet& values) {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] onCompareAndExecuteResult(%2%, %3%)",
            renderTraceText(vault_id_), error, compareMatched);
  if (error) countConversionAbortedAsyncCaeFailed();
  // The values are copied because the step runs later, when the referenced set of the callback may
  // no longer exist.
  post([error, compareMatched, values](ConvStateMachineImpl& m) {
    m.handleCompareAndExecuteResult(error, compareMatched, values);
  });
}

// Unlike the other events this one is synchronous: the submitting thread blocks until the loop has
// decided. A would-block result means that the machine took the operation and will answer it
// later; any other result leaves the answer to the caller.
error_code ConvStateMachineImpl::onVaultOperation(const std::shared_ptr<RaruOperation>& operation) {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] onVaultOperation(%2%)", renderTraceText(vault_id_),
            operation->name());
  error_code result;
  auto self = shared_from_this();
  // EDEADLK on "LWRaruSvc" itself, Raru 1 when the loop never runs the
  // handler: in both cases the machine has not kept the operation.
  error_code ran;
  try {
    // The operation and the result are captured by reference, which works because this frame waits
    // for the handler to finish.
    ran = service_->runOnEventLoopAndWait(
        [self, &operation, &result] { self->handleVaultOperation(operation, result); });
  } catch (...) {
    logFailure("onVaultOperation");
    ran = systemError(ECANCELED);
  }
  // A failure to run the handler outranks the result, which the handler has then not filled in and
  // which would otherwise read as success.
  return ran ? ran : result;
}

void ConvStateMachineImpl::onTimeout() {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] onTimeout()", renderTraceText(vault_id_));
  countConversionAbortedTimedOut();
  post([](ConvStateMachineImpl& m) { m.handleTimeout(); });
}

void ConvStateMachineImpl::onReadViewResult(const error_code& error, const View& view,
                                            std::int64_t viewId) {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] onReadViewResult(%2%, %3%, %4%)",
            renderTraceText(vault_id_), error, view.toString(), viewId);
  post([error, view, viewId](ConvStateMachineImpl& m) {
    m.handleReadViewResult(error, view, viewId);
  });
}

void ConvStateMachineImpl::onSetViewResult(const error_code& error) {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] onSetViewResult(%2%)", renderTraceText(vault_id_),
            error);
  post([error](ConvStateMachineImpl& m) { m.handleSetViewResult(error); });
}

void ConvStateMachineImpl::onAbortRetry() {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] onAbortRetry()", renderTraceText(vault_id_));
  post([](ConvStateMachineImpl& m) { m.handleAbortRetry(); });
}

void ConvStateMachineImpl::onOpDrainedEvent(const OpDrainedEvent& event) {
  // The publisher reports drains for other vaults too. Filtering here, before posting, spares the
  // loop a step for each of them.
  if (event.vaultId != vault_id_) return;
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] Received OpDrainedEvent for vaultId=%2%",
            renderTraceText(vault_id_), renderTraceText(event.vaultId));
  post([](ConvStateMachineImpl& m) { m.handleVaultOpDrained(); });
}

void ConvStateMachineImpl::onEvent(const OpDrainedEvent& event) {
  onOpDrainedEvent(event);
}

// Turns record writes in the legacy vault into node events. The node id is what follows the record
// prefix: for a kind P and vault v1 the prefix is "Pv1+", so the key "Pv1+n7" yields "n7". Keys of
// other kinds are ignored.
void ConvStateMachineImpl::onEvent(const SetEvent& event) {
  KELDA_LOG(logger(), LogLevel::trace, "[%1%] Received SetEvent for vaultId=%2% key=%3%",
            renderTraceText(vault_id_), renderTraceText(event.vaultId), renderTraceText(event.key));
  if (event.vaultId != vault_id_) return;
  const std::string drained = recordPrefix(kConversionDrainedPrefix);
  const std::string initialized = recordPrefix(kConversionInitializedPrefix);
  if (kelda::startsWith(event.key, drained)) {
    KELDA_LOG(
        logger(), LogLevel::debug, "[%1%] Received OP_DRAINED SetEvent for vaultId=%2% key=%3%",
        renderTraceText(vault_id_), renderTraceText(event.vaultId), renderTraceText(event.key));
    const std::string nodeId = event.key.substr(drained.size());
    post([nodeId](ConvStateMachineImpl& m) { m.handleNodeDrained(nodeId); });
  } else if (kelda::startsWith(event.key, initialized)) {
    KELDA_LOG(logger(), LogLevel::debug,
              "[%1%] Received NEW_VAULT_INITIALIZED SetEvent for vaultId=%2% key=%3%",
              renderTraceText(vault_id_), renderTraceText(event.vaultId),
              renderTraceText(event.key));
    const std::string nodeId = event.key.substr(initialized.size());
    post([nodeId](ConvStateMachineImpl& m) { m.handleNodeLightweightVaultInit(nodeId); });
  }
}

// Shutdown path that answers what the machine still holds, without going through a state. It must
// not be called from a worker, since it waits for the worker count to reach zero and that worker
// would be waiting for itself. A second call returns at once, possibly while the first is still
// waiting.
void ConvStateMachineImpl::abandon(const error_code& error) {
  std::list<Reissue> leftovers;
  {
    kelda::MutexLock lock(queue_mutex_);
    if (abandoned_) return;
    abandoned_ = true;
    // After stop the workers' calls answer at once; once they are done
    // nothing but this thread touches the machine.
    while (workers_ > 0) workers_done_.wait(lock);
    leftovers.swap(reissue_queue_);
  }
  // The callbacks run without the queue mutex, so one that calls back into code taking this lock
  // does not block on it.
  for (const auto& entry : leftovers) failOperation(entry.op, error);
  std::list<std::shared_ptr<RaruOperation>> held;
  held.swap(pending_operations_);
  for (const auto& op : held) failOperation(op, error);
  unsubscribeFromEvents();
  timer_.reset();
  retry_timer_.reset();
}

// --- Dispatchers ------------------------------------------------------------------------------

void ConvStateMachineImpl::guarded(const char* event, const std::function<void()>& step) {
  try {
    step();
    return;
  } catch (...) {
    logFailure(event);
  }
  endAfterFailure();
}

// The two steps are caught separately, so trouble in answering the held operations does not keep
// the machine from its final state. The comparison avoids entering the final state twice when the
// failure happened there.
void ConvStateMachineImpl::endAfterFailure() {
  // Whatever failed, the conversion ends here: every held operation is
  // answered, and the final state leaves the registry.
  try {
    actionCompletePendingOperations(systemError(ECANCELED));
  } catch (...) {
    logFailure("failing the held operations");
  }
  try {
    if (currentState() != getFinalState()) transition(getFinalState());
  } catch (...) {
    logFailure("the final state");
  }
}

void ConvStateMachineImpl::handleConversionRequest() {
  guarded("onConversionRequest", [this] { currentState().onConversionRequest(*this); });
}

void ConvStateMachineImpl::handleCompareAndExecuteResult(const error_code& error,
                                                         bool compareMatched,
                                                         const KeyValueSet& values) {
  guarded("onCompareAndExecuteResult",
          [&] { currentState().onCompareAndExecuteResult(*this, error, compareMatched, values); });
}

// Has its own catch instead of guarded(), because the caller is waiting for a result and must get
// one even when the state throws.
void ConvStateMachineImpl::handleVaultOperation(const std::shared_ptr<RaruOperation>& op,
                                                error_code& result) {
  try {
    result = currentState().onVaultOperation(*this, op);
    return;
  } catch (...) {
    logFailure("onVaultOperation");
  }
  // The caller hears ECANCELED now, so the machine must not answer the
  // operation a second time.
  pending_operations_.remove(op);
  {
    kelda::MutexLock lock(queue_mutex_);
    reissue_queue_.remove_if([&op](const Reissue& entry) { return entry.op == op; });
  }
  result = systemError(ECANCELED);
  endAfterFailure();
}

void ConvStateMachineImpl::handleVaultOpDrained() {
  guarded("onVaultOpDrained", [this] { currentState().onVaultOpDrained(*this); });
}

void ConvStateMachineImpl::handleTimeout() {
  guarded("onTimeout", [this] { currentState().onTimeout(*this); });
}

void ConvStateMachineImpl::handleReadViewResult(const error_code& error, const View& view,
                                                std::int64_t viewId) {
  guarded("onReadViewResult", [&] { currentState().onReadViewResult(*this, error, view, viewId); });
}

void ConvStateMachineImpl::handleSetViewResult(const error_code& error) {
  guarded("onSetViewResult", [&] { currentState().onSetViewResult(*this, error); });
}

void ConvStateMachineImpl::handleNodeDrained(const std::string& nodeId) {
  guarded("onNodeDrained", [&] { currentState().onNodeDrained(*this, nodeId); });
}

void ConvStateMachineImpl::handleNodeLightweightVaultInit(const std::string& nodeId) {
  guarded("onNodeLightweightVaultInit",
          [&] { currentState().onNodeLightweightVaultInit(*this, nodeId); });
}

void ConvStateMachineImpl::handleNodeConversionStarted(std::int64_t deadline) {
  guarded("onNodeConversionStarted",
          [&] { currentState().onNodeConversionStarted(*this, deadline); });
}

void ConvStateMachineImpl::handleAbortRequest(std::int64_t deadline) {
  guarded("onAbortRequest", [&] { currentState().onAbortRequest(*this, deadline); });
}

void ConvStateMachineImpl::handleAbortRetry() {
  // The timer has fired: the next retry arms a new one.
  retry_timer_.reset();
  guarded("onAbortRetry", [this] { currentState().onAbortRetry(*this); });
}

// Must be called from inside a catch block, as the text is taken from the exception being handled.
// Its own failures are swallowed because it runs in handlers and on worker threads, where a second
// exception would escape the cleanup or end the process.
void ConvStateMachineImpl::logFailure(const char* what) {
  try {
    const std::string text = kelda::currentExceptionText();
    KELDA_LOG(logger(), LogLevel::error, "%1%: %2% failed for [%3%]: %4%", toString(), what,
              renderTraceText(vault_id_), renderTraceText(text));
  } catch (...) {
  }
}

// --- Accessors ----------------------------------------------------------------------------------

detail::RaruService& ConvStateMachineImpl::coreService() {
  return *service_->getCoreService();
}

std::uint32_t ConvStateMachineImpl::opCount() {
  return service_->getDelegate().getOpCount(vault_id_);
}

std::string ConvStateMachineImpl::startKey() const {
  return kConversionStartPrefix + vault_id_;
}

std::string ConvStateMachineImpl::abortedKey() const {
  return kConversionAbortedPrefix + vault_id_;
}

// The deadline is part of the key, so a completion belongs to one attempt: a record left by
// deadline 1030 does not count as the completion of the attempt with deadline 1090.
std::string ConvStateMachineImpl::completedKey() const {
  return recordPrefix(kConversionCompletedPrefix) + deadlineText();
}

// The closing "+" marks the end of the vault id. Without it the prefix for vault "a" would also
// match the records of vault "ab".
std::string ConvStateMachineImpl::recordPrefix(const char* kind) const {
  return kind + vault_id_ + "+";
}

// The deadline also serves as the identity of the attempt: it is the value of the start record and
// of the node records, and the comparisons against them are made on this exact text.
std::string ConvStateMachineImpl::deadlineText() const {
  return std::to_string(deadline_);
}

// --- Legacy-vault steps --------------------------------------------------------------------------

error_code ConvStateMachineImpl::sendLegacy(const std::vector<Comparator>& comparators,
                                            const std::vector<Action>& actions) {
  // Common path for commands against the legacy vault. An error returned here means that the
  // command was not accepted and is counted at once; on success the outcome arrives later through
  // onCompareAndExecuteResult(). The caller therefore has to handle both the returned code and the
  // event.
  error_code result;
  try {
    // Ids may hold "_": a pattern key could reach another record of this
    // vault, which no member must erase.
    result = checkActionPatternReach(*service_, logger(), 0, vault_id_, vault_id_, actions);
  } catch (...) {
    logFailure("the pattern check");
    result = systemError(ECANCELED);
  }
  if (!result) {
    // The callback owns a strong reference, so the machine outlives the command even when it
    // leaves the registry before the answer comes.
    auto self = shared_from_this();
    result = coreService().compareAndExecute(
        vault_id_, comparators, actions,
        [self](const error_code& error, bool compareMatched, KeyValueSet& values) {
          self->onCompareAndExecuteResult(error, compareMatched, values);
        });
  }
  if (result) countConversionAbortedLegacyCaeFailed();
  return result;
}

// Claims the vault for a new attempt by writing a start record whose value is the deadline. The
// comparison lets the claim through when no start record exists or when its deadline lies before
// now. With a timeout of 30 s and now at 1000 the record holds 1030: a node trying at 1010 is
// turned away, and one trying at 1031 takes over.
error_code ConvStateMachineImpl::actionStartConversion() {
  std::int64_t now = 0;
  try {
    now = service_->getSecondsSinceEpoch();
  } catch (...) {
    logFailure("actionStartConversion");
    // sendLegacy() is not reached on this path, so the failure is counted here.
    countConversionAbortedLegacyCaeFailed();
    return systemError(ECANCELED);
  }
  // The timeout is kept in microseconds while the clock and the records use whole seconds, hence
  // the division. The deadline must be set before sendLegacy(), because deadlineText() builds the
  // record from it.
  deadline_ = now + conversion_timeout_ / kMicrosPerSecond;
  KELDA_LOG(logger(), LogLevel::debug,
            "[%1%] actionStartConversion: sinceLastEpoch=%2% deadline=%3%",
            renderTraceText(vault_id_), now, deadline_);
  // The start record and the abort record of an earlier attempt, each by
  // its own key: one pattern over both would reach legacy records too.
  return sendLegacy({makeNumericLTOrNotExistsComparator(startKey(), now)},
                    {makeEraseAction(startKey()), makeEraseAction(abortedKey()),
                     makeSetAction(startKey(), deadlineText())});
}

// Completes the attempt provided that the start record still carries this deadline and no abort
// record exists. Together with actionAbortConversion(), which requires that the completion record
// is absent, this makes the two outcomes exclude each other: whichever record is written first
// makes the other comparison fail.
error_code ConvStateMachineImpl::actionCompleteConversion() {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionCompleteConversion: deadline=%2%",
            renderTraceText(vault_id_), deadline_);
  return sendLegacy(
      {makeStringEqComparator(startKey(), deadlineText()), makeNotExistsComparator(abortedKey())},
      {makeSetAction(completedKey(), "")});
}

error_code ConvStateMachineImpl::actionAbortConversion() {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionAbortConversion: deadline=%2%",
            renderTraceText(vault_id_), deadline_);
  return sendLegacy({makeNotExistsComparator(completedKey())}, {makeSetAction(abortedKey(), "")});
}

// Announces to the other members that this node has drained. The comparison on the start record
// stops a late node from marking itself in an attempt that a newer one has replaced. The write
// comes back to subscribed machines as a SetEvent, where onEvent() reads the node id from the key.
error_code ConvStateMachineImpl::actionMarkLocalNodeDrained() {
  const std::string node = getNodeId().toString();
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionMarkLocalNodeDrained: nodeId=%2%",
            renderTraceText(vault_id_), node);
  return sendLegacy({makeStringEqComparator(startKey(), deadlineText())},
                    {makeSetAction(recordPrefix(kConversionDrainedPrefix) + node, deadlineText())});
}

error_code ConvStateMachineImpl::actionMarkLocalNodeNewVaultInitialized() {
  const std::string node = getNodeId().toString();
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionMarkLocalNodeNewVaultInitialized: nodeId=%2%",
            renderTraceText(vault_id_), node);
  return sendLegacy(
      {makeStringEqComparator(startKey(), deadlineText())},
      {makeSetAction(recordPrefix(kConversionInitializedPrefix) + node, deadlineText())});
}

// Without comparators the read is unconditional, and the pattern "%" selects all records of the
// vault. They arrive as the values of onCompareAndExecuteResult().
error_code ConvStateMachineImpl::actionReadOldVault() {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionReadOldVault", renderTraceText(vault_id_));
  return sendLegacy({}, {makeGetAction("%")});
}

// The drain timeout bounds this read too. As with sendLegacy(), a returned error means that no
// callback will follow, and it is counted here.
error_code ConvStateMachineImpl::actionReadOldVaultView() {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionReadOldVaultView", renderTraceText(vault_id_));
  auto self = shared_from_this();
  const error_code result = coreService().readView(
      vault_id_, boost::posix_time::microseconds(drain_timeout_),
      [self](const error_code& error, const View& view, std::int64_t viewId) {
        self->onReadViewResult(error, view, viewId);
      });
  if (result) countConversionAbortedLegacyReadViewFailed();
  return result;
}

// Looks for a completion record of any attempt, so the deadline is left out of the prefix. False
// has two meanings, told apart by the error argument: with it clear the vault is not converted in
// this node's copy, with it set the answer is unknown.
bool ConvStateMachineImpl::isConvertedHere(error_code& error) {
  const std::string prefix = recordPrefix(kConversionCompletedPrefix);
  KeyValueSet found;
  try {
    error = service_->getCoreService()->readPersistedVault(vault_id_, prefix + "%", found);
  } catch (...) {
    logFailure("reading the legacy vault");
    error = systemError(ECANCELED);
    return false;
  }
  // A node without a copy of the legacy vault is an ordinary case, so it is reported as not
  // converted and the error is cleared.
  if (error == makeRaruError(raru_no_such_vault)) {
    error = error_code();
    return false;
  }
  if (error) return false;
  // The pattern is LIKE: "_" takes any character, letters any case.
  for (const auto& record : found) {
    if (kelda::startsWith(record.first, prefix)) return true;
  }
  return false;
}

// --- Timer
// ------------------------------------------------------------------------------------------

void ConvStateMachineImpl::actionStartTimer() {
  if (timer_) return;
  std::weak_ptr<ConvStateMachineImpl> weak = shared_from_this();
  timer_ = kelda::FunctionTimer::create(
      [weak] {
        if (const auto self = weak.lock()) self->onTimeout();
      },
      boost::posix_time::microseconds(drain_timeout_));
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionStartTimer", renderTraceText(vault_id_));
  event_loop_->startTimer(timer_, false);
}

void ConvStateMachineImpl::actionStopTimer() {
  if (!timer_) return;
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionStopTimer", renderTraceText(vault_id_));
  event_loop_->stopTimer(timer_, false);
  timer_.reset();
}

// Schedules another abort attempt, or returns false once the waits add up to the conversion
// timeout. The delay doubles up to one second and the last wait is cut to what remains. With a
// timeout of 2 s, counted from zero, the waits are 0.1, 0.2, 0.4, 0.8 and 0.5 s; the next call
// returns false.
bool ConvStateMachineImpl::actionRetryAbortLater() {
  if (retry_waited_ >= conversion_timeout_) return false;
  const std::int64_t wait = std::min(retry_delay_, conversion_timeout_ - retry_waited_);
  retry_waited_ += wait;
  retry_delay_ = std::min(retry_delay_ * 2, kLongestAbortRetry);
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionRetryAbortLater: in %2% us (%3% us so far)",
            renderTraceText(vault_id_), wait, retry_waited_);
  // Drops a retry that is still armed, so that at most one is pending and its callback cannot add
  // an extra attempt.
  stopRetryTimer();
  std::weak_ptr<ConvStateMachineImpl> weak = shared_from_this();
  retry_timer_ = kelda::FunctionTimer::create(
      [weak] {
        if (const auto self = weak.lock()) self->onAbortRetry();
      },
      boost::posix_time::microseconds(wait));
  event_loop_->startTimer(retry_timer_, false);
  return true;
}

void ConvStateMachineImpl::stopRetryTimer() {
  if (!retry_timer_) return;
  event_loop_->stopTimer(retry_timer_, false);
  retry_timer_.reset();
}

// --- Workers
// ---------------------------------------------------------------------------------------

void ConvStateMachineImpl::startThread(std::function<void()> body) {
  boost::thread worker(std::move(body));
  worker.detach();
}

std::string ConvStateMachineImpl::makeBaseVaultId(const View& view) {
  return raru::baseVaultId(view);
}

// Returns an error only when the thread could not be started. What the body does later has to be
// reported by the body itself, through an event or a callback; an exception leaving it is merely
// logged.
error_code ConvStateMachineImpl::startWorker(std::function<void()> body) {
  {
    kelda::MutexLock lock(queue_mutex_);
    // Counted before the thread exists, so abandon() cannot see zero while a worker is about to
    // start.
    ++workers_;
  }
  auto self = shared_from_this();
  try {
    // The closure holds the machine for as long as the thread runs. That is why the bodies passed
    // in may capture a bare this.
    startThread([self, body = std::move(body)] {
      try {
        body();
      } catch (...) {
        self->logFailure("a worker");
      }
      // Lowering the count is the last use of the machine's state, after the body has ended, since
      // abandon() goes on to clear that state as soon as it sees zero.
      kelda::MutexLock lock(self->queue_mutex_);
      --self->workers_;
      self->workers_done_.notifyAll();
    });
    return error_code();
  } catch (...) {
    logFailure("starting a worker");
  }
  // No thread was started, so the count is taken back here and a waiting abandon() is woken, as a
  // worker would have done.
  kelda::MutexLock lock(queue_mutex_);
  --workers_;
  workers_done_.notifyAll();
  return systemError(EAGAIN);
}

error_code ConvStateMachineImpl::actionPrepareNewVault() {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionPrepareNewVault: starting a new thread",
            renderTraceText(vault_id_));
  return startWorker([this] { prepareNewVaultAsync(); });
}

// Runs on a worker: creates the lightweight vault if needed, then sets its view to the members
// cached from the legacy vault. Each way out reports through onSetViewResult(), either directly or
// from the callback. view_ must have been filled by actionCacheViewInformation() beforehand, as no
// lock protects it here.
void ConvStateMachineImpl::prepareNewVaultAsync() {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] prepareNewVaultAsync: sha1=%2%, baseVaultId=%3%",
            renderTraceText(vault_id_), view_sha1_, base_vault_id_);
  error_code created;
  try {
    // Always the lightweight path: with legacy creation on, the ordinary
    // creation would only meet the legacy vault itself.
    created = service_->createVaultLightWeightOnly(vault_id_);
  } catch (...) {
    logFailure("createVault");
    created = systemError(ECANCELED);
  }
  // An existing vault is acceptable if it is left from an earlier attempt, but not if it belongs
  // to other members. Setting the view on such a vault would overwrite theirs, so the conversion
  // stops with EEXIST.
  if (created == systemError(EEXIST) && holdsOtherLightweightVault()) {
    onSetViewResult(created);
    return;
  }
  if (created == systemError(EEXIST)) {
    // A lightweight vault of this id exists already (an earlier attempt).
    KELDA_LOG(logger(), LogLevel::debug,
              "[%1%] prepareNewVaultAsync: ignoring createVault() failure: %2%",
              renderTraceText(vault_id_), created);
  } else if (created) {
    KELDA_LOG(logger(), LogLevel::warn, "[%1%] prepareNewVaultAsync: createVault() failed: %2%",
              renderTraceText(vault_id_), created);
    onSetViewResult(created);
    return;
  }
  auto self = shared_from_this();
  error_code result;
  try {
    result = service_->setViewLightWeightOnly(
        vault_id_, view_, [self](const error_code& error) { self->onSetViewResult(error); }, false);
  } catch (...) {
    logFailure("setViewLightWeightOnly");
    result = systemError(ECANCELED);
  }
  if (result) {
    KELDA_LOG(logger(), LogLevel::debug,
              "[%1%] prepareNewVaultAsync: setViewLightWeightOnly() failed: %2%",
              renderTraceText(vault_id_), result);
    countConversionAbortedAsyncCaeFailed();
    // Refused at once, so the callback is not expected and the state machine would wait for it in
    // vain without this call.
    onSetViewResult(result);
  }
}

error_code ConvStateMachineImpl::actionWriteNewVault(const KeyValueSet& records) {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionWriteNewVault: starting a new thread",
            renderTraceText(vault_id_));
  // The records are copied into the closure, because the caller's set may be gone by the time the
  // worker runs.
  return startWorker([this, records] { writeNewVaultAsync(records); });
}

void ConvStateMachineImpl::writeNewVaultAsync(KeyValueSet records) {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] writeNewVaultAsync: deadline=%2%",
            renderTraceText(vault_id_), deadline_);
  // The order matters: the erase clears leftovers of an earlier attempt and has to precede the
  // sets, or it would remove what they wrote. The marker with the deadline goes in with the copied
  // records, in the same command.
  std::vector<Action> actions{makeEraseAction("%"),
                              makeSetAction(kConversionInitializedRecord, deadlineText())};
  for (const auto& record : records) {
    // Records of the conversion itself describe the legacy vault's progress and are not user data,
    // so they stay behind.
    if (kelda::startsWith(record.first, kConversionRecordPrefix)) continue;
    actions.push_back(makeSetAction(record.first, record.second));
  }
  error_code result;
  try {
    // The lightweight compare-and-execute does not check a caller's own
    // patterns: "v+%" in the base vault reaches every vault whose id it
    // matches as LIKE ("a_b" and "aXb").
    result = checkActionPatternReach(*service_, logger(), 0, vault_id_, base_vault_id_,
                                     {makeEraseAction(scopeKey(vault_id_, "%"))});
  } catch (...) {
    logFailure("the pattern check");
    result = systemError(ECANCELED);
  }
  if (!result) {
    auto self = shared_from_this();
    try {
      result = service_->compareAndExecuteLightWeightOnly(
          vault_id_, {makeNumericLTOrNotExistsComparator(kConversionInitializedRecord, deadline_)},
          actions, [self](const error_code& error, bool compareMatched, KeyValueSet& values) {
            self->onCompareAndExecuteResult(error, compareMatched, values);
          });
    } catch (...) {
      logFailure("compareAndExecuteLightWeightOnly");
      result = systemError(ECANCELED);
    }
  }
  if (result) {
    KELDA_LOG(logger(), LogLevel::debug,
              "[%1%] writeNewVaultAsync: compareAndExecuteLightWeightOnly() failed: %2%",
              renderTraceText(vault_id_), result);
    // The command did not run, so no comparison failed; the match flag is passed as true and the
    // error alone tells the state what happened.
    onCompareAndExecuteResult(result, true, KeyValueSet());
  }
}

// --- Held operations
// --------------------------------------------------------------------------------

error_code ConvStateMachineImpl::actionPendOperation(const std::shared_ptr<RaruOperation>& op) {
  KELDA_LOG(logger(), LogLevel::debug, "Pending operation %1% for vaultId=%2%", op->name(),
            renderTraceText(vault_id_));
  pending_operations_.push_back(op);
  return wouldBlock();
}

// Adds entries to the queue and makes sure that a worker is draining it. One worker at a time
// keeps the operations in the order in which they were queued. On false the entries are still in
// the queue, and the caller must empty it with failQueuedReissues().
bool ConvStateMachineImpl::queueForReissue(std::list<Reissue> entries) {
  {
    kelda::MutexLock lock(queue_mutex_);
    reissue_queue_.splice(reissue_queue_.end(), entries);
    // A running worker takes what is queued before it ends.
    if (reissuing_) return true;
    // Set under the same lock that guards the queue, and cleared by the worker only when it finds
    // the queue empty under that lock. An entry is thus either seen by the running worker or
    // starts a new one, and cannot be left between the two.
    reissuing_ = true;
  }
  if (!startWorker([this] { reissuePendingOperationsAsync(); })) return true;
  // Only this loop queues, so without a worker the queue is all ours.
  kelda::MutexLock lock(queue_mutex_);
  reissuing_ = false;
  return false;
}

void ConvStateMachineImpl::actionReissuePendingOperations(detail::RaruService& target) {
  KELDA_LOG(logger(), LogLevel::debug, "Reissuing operations for vaultId=%1% for %2% service",
            renderTraceText(vault_id_),
            &target == &service_->lightweightService() ? "lightweight" : "core");
  std::list<Reissue> entries;
  // Moving leaves null pointers in the held list, so the list is cleared right after, before
  // anything else can walk it.
  for (auto& op : pending_operations_) entries.push_back(Reissue{std::move(op), &target});
  pending_operations_.clear();
  if (queueForReissue(std::move(entries))) return;
  // Passing null exempts no operation: the submitters were told to wait, so each entry has to be
  // failed through its callback.
  failQueuedReissues(nullptr);
}

// Handles an operation that arrives when the vault has already been converted. It goes through the
// same queue, so it cannot overtake held operations that are still waiting there.
error_code ConvStateMachineImpl::reissueLateOperation(const std::shared_ptr<RaruOperation>& op) {
  // Not here on the loop: the lightweight service may wait for this very
  // loop (EDEADLK) and the caller has waited already.
  std::list<Reissue> entries{Reissue{op, &service_->lightweightService()}};
  if (queueForReissue(std::move(entries))) return wouldBlock();
  // This one is answered by the code returned.
  failQueuedReissues(op);
  return systemError(EAGAIN);
}

void ConvStateMachineImpl::failQueuedReissues(const std::shared_ptr<RaruOperation>& answered) {
  std::list<Reissue> refused;
  {
    kelda::MutexLock lock(queue_mutex_);
    // The entries are taken out under the lock and failed after it is released, since the
    // callbacks run foreign code.
    refused.swap(reissue_queue_);
  }
  for (const auto& entry : refused) {
    if (entry.op != answered) failOperation(entry.op, systemError(EAGAIN));
  }
}

// Worker body that empties the queue one entry at a time. The lock is dropped during the reissue,
// which may block, so the loop can queue more meanwhile and this worker picks it up.
void ConvStateMachineImpl::reissuePendingOperationsAsync() {
  for (;;) {
    Reissue next;
    {
      kelda::MutexLock lock(queue_mutex_);
      if (reissue_queue_.empty()) {
        reissuing_ = false;
        return;
      }
      next = std::move(reissue_queue_.front());
      reissue_queue_.pop_front();
    }
    error_code result;
    try {
      result = next.op->reissue(*next.target);
    } catch (...) {
      logFailure("reissuing an operation");
      result = systemError(ECANCELED);
    }
    // Refused at once: no callback will come, so the caller hears it here.
    if (result) {
      KELDA_LOG(logger(), LogLevel::warn, "Reissued operation %1% for vaultId=%2% was refused: %3%",
                next.op->name(), renderTraceText(vault_id_), result);
      failOperation(next.op, result);
    }
  }
}

// An exception from one callback is logged and swallowed, so the loops that call this go on to
// answer the remaining operations.
void ConvStateMachineImpl::failOperation(const std::shared_ptr<RaruOperation>& op,
                                         const error_code& error) {
  try {
    op->fail(error);
  } catch (...) {
    logFailure("an operation's callback");
  }
}

void ConvStateMachineImpl::actionCompletePendingOperations(const error_code& error) {
  KELDA_LOG(logger(), LogLevel::warn, "Completing pended operations for vaultId=%1% with code %2%",
            renderTraceText(vault_id_), error);
  while (!pending_operations_.empty()) {
    const auto op = pending_operations_.front();
    // Removed before its callback runs, so nothing that the callback triggers can find the
    // operation here and answer it again. Entries already moved to the reissue queue are not
    // touched; they belong to the worker.
    pending_operations_.pop_front();
    failOperation(op, error);
  }
}

// --- Subscriptions and registries
// ----------------------------------------------------------------------

void ConvStateMachineImpl::subscribeToEvents() {
  SynchronousEventSubscriber<OpDrainedEvent>::enable();
  SynchronousEventSubscriber<OpDrainedEvent>::subscribe(service_->getDelegate());
  SynchronousEventSubscriber<SetEvent>::enable();
  SynchronousEventSubscriber<SetEvent>::subscribe(
      static_cast<EventPublisher<SetEvent>&>(*service_->getCoreService()));
}

void ConvStateMachineImpl::unsubscribeFromEvents() {
  SynchronousEventSubscriber<OpDrainedEvent>::unsubscribeAll();
  SynchronousEventSubscriber<SetEvent>::unsubscribeAll();
}

void ConvStateMachineImpl::registerConvertedVault() {
  ConversionHost& service = *service_;
  // Held across both registries, so code that takes the same mutex does not see the vault missing
  // from one and not yet listed in the other.
  kelda::RecursiveMutexLock lock(service.getMutex());
  service.getLegacyVaults().erase(vault_id_);
  service.decrementCounter(CounterId::CachedPersistedLegacyVaults);
  service.getConvertedLegacyVaults().push_back(ConvertedLegacyVault{vault_id_, deadline_});
}

// The answer is a snapshot: the mutex is released on return, so the registry may change before the
// caller acts on it.
bool ConvStateMachineImpl::isLightweightVault() {
  ConversionHost& service = *service_;
  kelda::RecursiveMutexLock lock(service.getMutex());
  return service.getLightweightVaults().count(vault_id_) != 0;
}

// --- Node sets and flags
// -------------------------------------------------------------------------------

void ConvStateMachineImpl::actionTrackNodeThatDrainedEarly(const std::string& nodeId) {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionTrackNodeThatDrainedEarly: nodeId=%2%",
            renderTraceText(vault_id_), renderTraceText(nodeId));
  nodes_drained_early_.insert(nodeId);
}

// Catches up on drain records written before this node was listening, for which no SetEvent will
// come. A failed read is not fatal: it leaves the early set as it was.
void ConvStateMachineImpl::actionTrackRecordedDrains() {
  const std::string prefix = recordPrefix(kConversionDrainedPrefix);
  KeyValueSet found;
  error_code error;
  try {
    error = service_->getCoreService()->readPersistedVault(vault_id_, prefix + "%", found);
  } catch (...) {
    logFailure("reading the drained records");
    return;
  }
  if (error) {
    // Raru 2: this node's copy holds no records yet, so none drained.
    KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionTrackRecordedDrains: no records read: %2%",
              renderTraceText(vault_id_), error);
    return;
  }
  const std::string deadline = deadlineText();
  for (const auto& record : found) {
    // The pattern is LIKE: "_" takes any character, letters any case.
    if (!kelda::startsWith(record.first, prefix) || record.second != deadline) continue;
    actionTrackNodeThatDrainedEarly(record.first.substr(prefix.size()));
  }
}

void ConvStateMachineImpl::actionRemoveNodeFromNodesToDrain(const std::string& nodeId) {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionRemoveNodeFromNodesToDrain: nodeId=%2%",
            renderTraceText(vault_id_), renderTraceText(nodeId));
  // Repeated notices do no harm, as erasing an id that is absent changes nothing. The same node
  // can be reported both by an event and by its stored record.
  nodes_to_drain_.erase(nodeId);
  KELDA_LOG(logger(), LogLevel::debug,
            "[%1%] actionRemoveNodeFromNodesToDrain: nodes still left to drain: %2%",
            renderTraceText(vault_id_), nodes_to_drain_.size());
}

void ConvStateMachineImpl::actionCompleteLocalNodeQuiescence() {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionCompleteLocalNodeQuiescence",
            renderTraceText(vault_id_));
  local_quiescence_complete_ = true;
}

// Decides whether an existing lightweight vault of this id belongs to other members than view_.
// The entry is copied under the service mutex and compared after its release, so the lock is not
// held during the member lookup.
bool ConvStateMachineImpl::holdsOtherLightweightVault() {
  LightweightVaultEntry entry;
  {
    ConversionHost& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    const auto found = service.getLightweightVaults().find(vault_id_);
    if (found == service.getLightweightVaults().end()) return false;
    entry = found->second;
  }
  // An entry with neither a base vault nor a pending one has been created but has no members yet,
  // so it can be taken over.
  if (entry.baseVaultId == nullBaseVaultId && entry.newBaseVaultId.empty()) return false;
  View members;
  // Anything but a confirmed match counts as another vault, including a comparison that could not
  // be decided. In doubt the existing vault is left untouched.
  if (compareMembers(*service_->getCoreService(), logger(), entry.baseVaultId, view_, &members) ==
      MembersMatch::same) {
    return false;
  }
  KELDA_LOG(logger(), LogLevel::warn,
            "[%1%] A lightweight vault of this id and of other members is held here (base vault "
            "%2%): the "
            "conversion leaves it alone",
            renderTraceText(vault_id_), renderTraceText(entry.baseVaultId));
  return true;
}

// Checks the view against the members this node holds, then derives the data for the later steps
// from it. Both checks come before the first assignment, so a returned error leaves the view, the
// base id and the node sets unchanged.
error_code ConvStateMachineImpl::actionCacheViewInformation(const View& view) {
  View decided;
  const MembersMatch match =
      compareMembers(*service_->getCoreService(), logger(), vault_id_, view, &decided);
  if (match != MembersMatch::same) {
    KELDA_LOG(logger(), LogLevel::warn,
              "[%1%] actionCacheViewInformation: view %2% is not the members %3% this node holds "
              "for the vault",
              renderTraceText(vault_id_), view.toString(),
              match == MembersMatch::different ? decided.toString() : std::string("(none)"));
    return systemError(EINVAL);
  }
  std::string base;
  try {
    base = makeBaseVaultId(view);
  } catch (...) {
    logFailure("actionCacheViewInformation");
    return systemError(ECANCELED);
  }
  for (const auto& member : view) {
    const std::string node = member.first.toString();
    nodes_to_drain_.insert(node);
    nodes_to_init_.insert(node);
  }
  // With members A, B and C, and B drained early, the nodes to drain are A and C, while the nodes
  // to initialize remain A, B and C: draining early says nothing about the new vault.
  for (const auto& node : nodes_drained_early_) nodes_to_drain_.erase(node);
  view_ = view;
  base_vault_id_ = base;
  // The base vault id is a fixed prefix followed by the digest, so cutting off the prefix leaves
  // the digest.
  view_sha1_ = base.substr(baseVaultPrefix.size());
  KELDA_LOG(
      logger(), LogLevel::debug,
      "[%1%] actionCacheViewInformation: view=%2% baseVaultId=%3% numNodesThatDrainedEarly=%4% "
      "numNodesToDrain=%5%",
      renderTraceText(vault_id_), view.toString(), base_vault_id_, nodes_drained_early_.size(),
      nodes_to_drain_.size());
  return error_code();
}

void ConvStateMachineImpl::actionRemoveNodeFromNodesToInit(const std::string& nodeId) {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionRemoveNodeFromNodesToInit: nodeId=%2%",
            renderTraceText(vault_id_), renderTraceText(nodeId));
  nodes_to_init_.erase(nodeId);
  KELDA_LOG(logger(), LogLevel::debug,
            "[%1%] actionRemoveNodeFromNodesToInit: nodes still left to drain: %2%",
            renderTraceText(vault_id_), nodes_to_init_.size());
}

void ConvStateMachineImpl::actionCompleteLocalNodeNewVaultInit() {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionCompleteLocalNodeNewVaultInit",
            renderTraceText(vault_id_));
  local_new_vault_init_complete_ = true;
}

// Answers the held operations and stops listening, but leaves the timers and the registry entry to
// actionPrepareToDestroy().
void ConvStateMachineImpl::actionCleanupAfterAbortError(const error_code& error) {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionCleanupAfterAbortError(%2%)",
            renderTraceText(vault_id_), error);
  actionCompletePendingOperations(error);
  unsubscribeFromEvents();
}

// Ends the machine's place in the service: both timers are stopped and the registry gives up its
// reference. A missing entry is accepted, so the call can be repeated.
void ConvStateMachineImpl::actionPrepareToDestroy() {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] actionPrepareToDestroy", renderTraceText(vault_id_));
  actionStopTimer();
  stopRetryTimer();
  std::shared_ptr<ConvStateMachine> entry;
  {
    RaruServiceDelegate& delegate = service_->getDelegate();
    kelda::MutexLock lock(delegate.getMutex());
    auto& conversions = delegate.getConversions();
    const auto found = conversions.find(vault_id_);
    // Compares the pointer as well as the id, because the entry may by now belong to a newer
    // conversion of the same vault, which must stay registered.
    if (found != conversions.end() && found->second.get() == this) {
      entry = std::move(found->second);
      conversions.erase(found);
    }
  }
  // `entry` goes after the lock: the dispatcher still holds the machine.
}

// --- Counters
// ---------------------------------------------------------------------------------------------

void ConvStateMachineImpl::countConversionSuccess() {
  service_->incrementCounter(CounterId::VaultConversionSuccess);
}
void ConvStateMachineImpl::countConversionAborted() {
  service_->incrementCounter(CounterId::VaultConversionAborted);
}
void ConvStateMachineImpl::countConversionAbortedTimedOut() {
  service_->incrementCounter(CounterId::VaultConversionAbortedTimedOut);
}
void ConvStateMachineImpl::countConversionAbortedLegacyCaeFailed() {
  service_->incrementCounter(CounterId::VaultConversionAbortedLegacyCaeFailed);
}
void ConvStateMachineImpl::countConversionAbortedLwpicoCaeFailed() {
  service_->incrementCounter(CounterId::VaultConversionAbortedLwpicoCaeFailed);
}
void ConvStateMachineImpl::countConversionAbortedAsyncCaeFailed() {
  service_->incrementCounter(CounterId::VaultConversionAbortedAsyncCaeFailed);
}
void ConvStateMachineImpl::countConversionAbortedAsyncCaeMismatch() {
  service_->incrementCounter(CounterId::VaultConversionAbortedAsyncCaeMismatch);
}
void ConvStateMachineImpl::countConversionAbortedLegacyReadViewFailed() {
  service_->incrementCounter(CounterId::VaultConversionAbortedLegacyReadViewFailed);
}
void ConvStateMachineImpl::countConversionAbortFailed() {
  service_->incrementCounter(CounterId::VaultConversionAbortFailed);
}

// --- State getters
// ------------------------------------------------------------------------------------------

ConvState& ConvStateMachineImpl::getInitialState() {
  return ConvInitialState::instance();
}
ConvState& ConvStateMachineImpl::getAwaitingStartState() {
  return ConvAwaitingStartState::instance();
}
ConvState& ConvStateMachineImpl::getQuiescingLocallyState() {
  return ConvQuiescingLocallyState::instance();
}
ConvState& ConvStateMachineImpl::getQuiescingGloballyState() {
  return ConvQuiescingGloballyState::instance();
}
ConvState& ConvStateMachineImpl::getAwaitingOldVaultReadViewState() {
  return ConvAwaitingOldVaultReadViewState::instance();
}
ConvState& ConvStateMachineImpl::getAwaitingNewVaultSetViewState() {
  return ConvAwaitingNewVaultSetViewState::instance();
}
ConvState& ConvStateMachineImpl::getAwaitingOldVaultReadState() {
  return ConvAwaitingOldVaultReadState::instance();
}
ConvState& ConvStateMachineImpl::getAwaitingNewVaultWriteState() {
  return ConvAwaitingNewVaultWriteState::instance();
}
ConvState& ConvStateMachineImpl::getAwaitingGlobalNewVaultInitState() {
  return ConvAwaitingGlobalNewVaultInitState::instance();
}
ConvState& ConvStateMachineImpl::getAwaitingCompleteState() {
  return ConvAwaitingCompleteState::instance();
}
ConvState& ConvStateMachineImpl::getAwaitingAbortState() {
  return ConvAwaitingAbortState::instance();
}
ConvState& ConvStateMachineImpl::getFinalState() {
  return ConvFinalState::instance();
}

}  // namespace raru

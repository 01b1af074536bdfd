// The twelve conversion states. Each handler logs its event first, then
// decides; a handler makes at most one transition, as its last step (the
// one exception: a set-view operation in ConvAwaitingStartState is held
// after the transition to ConvAwaitingAbortState).
#include "raru/conversion/convstate.h"

#include <set>
#include <string>

#include "raru/conversion/convstatemachineimpl.h"
#include "raru/delegate/raruoperation.h"
#include "raru/vault/raruerrorcategory.h"

namespace raru {

using boost::system::error_code;

namespace {

std::string vaultOf(ConvStateMachineImpl& m) {
  return renderTraceText(m.vaultId());
}

void logCompareAndExecute(const ConvState& state, ConvStateMachineImpl& m, const error_code& error,
                          bool compareMatched) {
  KELDA_LOG(m.logger(), LogLevel::debug, "%1%::onCompareAndExecuteResult(%2%, %3%) for [%4%]",
            state.name(), error, compareMatched, vaultOf(m));
}

void logVaultOperation(const ConvState& state, ConvStateMachineImpl& m, const RaruOperation& op) {
  KELDA_LOG(m.logger(), LogLevel::debug, "%1%::onVaultOperation(%2%) for [%3%]", state.name(),
            op.name(), vaultOf(m));
}

void logTimeout(const ConvState& state, ConvStateMachineImpl& m) {
  KELDA_LOG(m.logger(), LogLevel::debug, "%1%::onTimeout() for [%2%]", state.name(), vaultOf(m));
}

// `first` is the text put before the handler's name in the log line: ConvQuiescingLocallyState
// passes its own name, the other three callers pass the vault id. Anyone searching the log for a
// vault therefore won't find the drains logged during local quiescing by that id.
void logNodeDrained(ConvStateMachineImpl& m, const std::string& first, const std::string& nodeId) {
  KELDA_LOG(m.logger(), LogLevel::debug, "%1%::onNodeDrained(%2%)", first, renderTraceText(nodeId));
}

void logNodeInit(ConvStateMachineImpl& m, const std::string& nodeId) {
  KELDA_LOG(m.logger(), LogLevel::debug, "%1%::onNodeLightweightVaultInit(%2%)", vaultOf(m),
            renderTraceText(nodeId));
}

// The steps the states of a running conversion share: a diverted operation
// waits for the conversion's end, a time-out is remembered until the step
// under way answers, and a node's initialised record is counted.
error_code holdOperation(const ConvState& state, ConvStateMachineImpl& m,
                         const std::shared_ptr<RaruOperation>& op) {
  // The result of actionPendOperation is returned unchanged as the answer to whoever diverted the
  // operation, so a failure to hold it reaches that caller and isn't merely logged.
  logVaultOperation(state, m, *op);
  return m.actionPendOperation(op);
}

// Sets the flag and does nothing else. Handlers that get a result later read m.timedOut() and take
// their failure path even when the result itself is good: a view that arrives without error after
// the time-out still ends in an abort.
void rememberTimeout(const ConvState& state, ConvStateMachineImpl& m) {
  logTimeout(state, m);
  m.timedOut() = true;
}

// Takes the node out of the awaited set but doesn't test whether the set is now empty. A node may
// report before this one has finished its own copy, so the early report is counted here and the
// test is left to ConvAwaitingGlobalNewVaultInitState.
void countNodeInit(ConvStateMachineImpl& m, const std::string& nodeId) {
  logNodeInit(m, nodeId);
  m.actionRemoveNodeFromNodesToInit(nodeId);
}

}  // namespace

// One object per state serves all the state machines in the process. Whatever belongs to one
// conversion (deadline, time-out flag, sets of awaited nodes) must therefore live in the
// ConvStateMachineImpl passed to each handler; a data member added to a state would be shared by
// all conversions.
ConvInitialState ConvInitialState::instance_;
ConvAwaitingStartState ConvAwaitingStartState::instance_;
ConvQuiescingLocallyState ConvQuiescingLocallyState::instance_;
ConvQuiescingGloballyState ConvQuiescingGloballyState::instance_;
ConvAwaitingOldVaultReadViewState ConvAwaitingOldVaultReadViewState::instance_;
ConvAwaitingNewVaultSetViewState ConvAwaitingNewVaultSetViewState::instance_;
ConvAwaitingOldVaultReadState ConvAwaitingOldVaultReadState::instance_;
ConvAwaitingNewVaultWriteState ConvAwaitingNewVaultWriteState::instance_;
ConvAwaitingGlobalNewVaultInitState ConvAwaitingGlobalNewVaultInitState::instance_;
ConvAwaitingCompleteState ConvAwaitingCompleteState::instance_;
ConvAwaitingAbortState ConvAwaitingAbortState::instance_;
ConvFinalState ConvFinalState::instance_;

ConvInitialState& ConvInitialState::instance() {
  return instance_;
}
ConvAwaitingStartState& ConvAwaitingStartState::instance() {
  return instance_;
}
ConvQuiescingLocallyState& ConvQuiescingLocallyState::instance() {
  return instance_;
}
ConvQuiescingGloballyState& ConvQuiescingGloballyState::instance() {
  return instance_;
}
ConvAwaitingOldVaultReadViewState& ConvAwaitingOldVaultReadViewState::instance() {
  return instance_;
}
ConvAwaitingNewVaultSetViewState& ConvAwaitingNewVaultSetViewState::instance() {
  return instance_;
}
ConvAwaitingOldVaultReadState& ConvAwaitingOldVaultReadState::instance() {
  return instance_;
}
ConvAwaitingNewVaultWriteState& ConvAwaitingNewVaultWriteState::instance() {
  return instance_;
}
ConvAwaitingGlobalNewVaultInitState& ConvAwaitingGlobalNewVaultInitState::instance() {
  return instance_;
}
ConvAwaitingCompleteState& ConvAwaitingCompleteState::instance() {
  return instance_;
}
ConvAwaitingAbortState& ConvAwaitingAbortState::instance() {
  return instance_;
}
ConvFinalState& ConvFinalState::instance() {
  return instance_;
}

// --- ConvDrainedPhaseState ------------------------------------------------------------------

error_code ConvDrainedPhaseState::onVaultOperation(ConvStateMachineImpl& m,
                                                   const std::shared_ptr<RaruOperation>& op) {
  // What a state derived from this one does unless it overrides the handler: the operation is
  // held, since neither the legacy nor the lightweight vault can be named as its target until the
  // conversion has ended.
  return holdOperation(*this, m, op);
}

void ConvDrainedPhaseState::onTimeout(ConvStateMachineImpl& m) {
  rememberTimeout(*this, m);
}

void ConvDrainedPhaseState::onNodeLightweightVaultInit(ConvStateMachineImpl& m,
                                                       const std::string& nodeId) {
  // Counting is enough here because a state on an earlier step has nothing to start when the last
  // node reports. The state that waits for these reports overrides the handler and adds
  // checkEveryNode.
  countNodeInit(m, nodeId);
}

// --- ConvAwaitingEveryNodeState ------------------------------------------------------------

void ConvAwaitingEveryNodeState::onCompareAndExecuteResult(ConvStateMachineImpl& m,
                                                           const error_code& error,
                                                           bool compareMatched,
                                                           const KeyValueSet&) {
  // The result belongs to this node's own record, written by the step before. The flag is read
  // once, so that the decision and the log line below agree.
  const bool timedOut = m.timedOut();
  logCompareAndExecute(*this, m, error, compareMatched);
  if (!error && compareMatched && !timedOut) {
    // This must come before checkEveryNode, which returns without doing anything while the own
    // record is incomplete. If the other nodes have all reported already, no further event would
    // come to run the check again.
    completeOwnRecord(m);
    checkEveryNode(m);
    return;
  }
  KELDA_LOG(m.logger(), LogLevel::debug,
            "vault %1% conversion failed (error=%2%, compareMatched=%3%, timedout=%4%)", vaultOf(m),
            error, compareMatched, timedOut);
  failConversion(m);
}

void ConvAwaitingEveryNodeState::onTimeout(ConvStateMachineImpl& m) {
  // The flag must be set before the check. With the own record complete, checkEveryNode then fails
  // the conversion at once; with the write still unanswered it returns, and
  // onCompareAndExecuteResult finds the flag later.
  ConvDrainedPhaseState::onTimeout(m);
  checkEveryNode(m);
}

// Called after each event that could end the wait. With the own record complete and no time-out,
// an awaited set {B} means keep waiting and {} means start the next step. With the own record
// complete and a time-out, the conversion fails whatever the set holds. With the own record
// incomplete nothing happens, time-out or not.
void ConvAwaitingEveryNodeState::checkEveryNode(ConvStateMachineImpl& m) {
  const bool local = isOwnRecordComplete(m);
  const bool timedOut = m.timedOut();
  error_code error;
  if (local && nodesAwaited(m).empty() && !timedOut) {
    error = startNextStep(m);
    // A startNextStep that returns no error has already made the transition, so nothing may follow
    // it here. An error falls through to the log line and the failure exit, still in this state.
    if (!error) return;
  } else if (!(local && timedOut)) {
    // A time-out before this node's own write is judged by its result.
    return;
  }
  KELDA_LOG(m.logger(), LogLevel::debug, "Conversion of vault %1% failed (error=%2%, timedout=%3%)",
            vaultOf(m), error, timedOut);
  failConversion(m);
}

void ConvAwaitingEveryNodeState::failConversion(ConvStateMachineImpl& m) {
  abortStep(m);
}

// --- ConvInitialState -----------------------------------------------------------------------

void ConvInitialState::onConversionRequest(ConvStateMachineImpl& m) {
  KELDA_LOG(m.logger(), LogLevel::debug, "%1%::onConversionRequest() for [%2%]", name(),
            vaultOf(m));
  KELDA_LOG(m.logger(), LogLevel::info, "initiating conversion of vault %1% upon request",
            vaultOf(m));
  // A node that kept the vault legacy could start it again over the
  // converted vault: the copy would overwrite the lightweight vault with
  // the legacy vault's stale records.
  error_code readError;
  // isConvertedHere has three answers: true, false, and false with readError set, which means that
  // the records could not be read. The order of the two tests matters only for the log text, as
  // both leave for the final state without starting anything.
  if (m.isConvertedHere(readError)) {
    KELDA_LOG(m.logger(), LogLevel::warn,
              "conversion of vault %1% completed already; the request is ignored", vaultOf(m));
    m.transition(m.getFinalState());
    return;
  }
  // An unreadable answer is treated as a reason not to start: going on could bring about the
  // overwriting described above.
  if (readError) {
    KELDA_LOG(m.logger(), LogLevel::warn, "starting conversion for vault %1% failed with error %2%",
              vaultOf(m), readError);
    m.transition(m.getFinalState());
    return;
  }
  // Subscribed before the start is sent, so that another node's drain which follows the start at
  // once finds this machine listening. ConvFinalState::onEntry unsubscribes, on the failure path
  // below as well; the two early exits above reach it without ever having subscribed.
  m.subscribeToEvents();
  const error_code error = m.actionStartConversion();
  if (!error) {
    // The start is only under way at this point. Whether it was accepted comes as
    // onCompareAndExecuteResult in ConvAwaitingStartState.
    m.transition(m.getAwaitingStartState());
    return;
  }
  KELDA_LOG(m.logger(), LogLevel::warn, "starting conversion for vault %1% failed with error %2%",
            vaultOf(m), error);
  m.transition(m.getFinalState());
}

void ConvInitialState::onNodeConversionStarted(ConvStateMachineImpl& m, std::int64_t deadline) {
  KELDA_LOG(m.logger(), LogLevel::debug, "%1%::onNodeConversionStarted(%2%) for [%3%]", name(),
            deadline, vaultOf(m));
  KELDA_LOG(m.logger(), LogLevel::info, "initiating conversion of vault %1% upon notification",
            vaultOf(m));
  // This node joins a conversion that another member started, so there is no start of its own to
  // send: the path goes straight to reading the old vault's view and skips ConvAwaitingStartState.
  error_code readError;
  if (m.isConvertedHere(readError)) {
    // Every member cooperates through the start record, so this node's
    // abort is the one that keeps the converted vault.
    KELDA_LOG(m.logger(), LogLevel::warn,
              "conversion of vault %1% completed already; aborting the conversion started with "
              "deadline %2%",
              vaultOf(m), deadline);
    // onAbortRequest stores the deadline and makes the transition itself, so the handler must
    // return without making another.
    onAbortRequest(m, deadline);
    return;
  }
  if (readError) {
    KELDA_LOG(m.logger(), LogLevel::warn, "starting conversion for %1% failed with error %2%",
              vaultOf(m), readError);
    m.transition(m.getFinalState());
    return;
  }
  m.subscribeToEvents();
  // The deadline is the one announced with the start, not one chosen here, so that the members
  // work to the same limit. It's stored before the timer is started.
  m.deadline() = deadline;
  // ConvAwaitingStartState, which collects the drains that come early, is skipped on this path, so
  // the drains recorded so far are taken in here instead.
  m.actionTrackRecordedDrains();
  const error_code error = m.actionReadOldVaultView();
  if (!error) {
    // Started only when the read is under way. If the read could not be sent, the machine goes to
    // the final state with no timer left to fire.
    m.actionStartTimer();
    m.transition(m.getAwaitingOldVaultReadViewState());
    return;
  }
  KELDA_LOG(m.logger(), LogLevel::warn, "starting conversion for %1% failed with error %2%",
            vaultOf(m), error);
  m.transition(m.getFinalState());
}

void ConvInitialState::onAbortRequest(ConvStateMachineImpl& m, std::int64_t deadline) {
  KELDA_LOG(m.logger(), LogLevel::debug, "%1%::onAbortRequest(%2%) for [%3%]", name(), deadline,
            vaultOf(m));
  // Stored first because sendAbort isn't given the deadline: the machine is the only place it
  // could take it from.
  m.deadline() = deadline;
  // sendAbort returns an error code, so `!` means that the abort was sent and its result will come
  // to ConvAwaitingAbortState. If it could not be sent, no result will come, and waiting for one
  // would never end.
  if (!sendAbort(m, LogLevel::info)) {
    m.transition(m.getAwaitingAbortState());
    return;
  }
  m.transition(m.getFinalState());
}

// --- ConvAwaitingStartState -----------------------------------------------------------------

error_code ConvAwaitingStartState::onVaultOperation(ConvStateMachineImpl& m,
                                                    const std::shared_ptr<RaruOperation>& op) {
  logVaultOperation(*this, m, *op);
  const std::string opName = op->name();
  // Before the start is accepted, the vault is still an ordinary legacy vault, so other operations
  // go on to the core service at once. Only a change of view is in the way, because the conversion
  // works from the view it reads later. The test is by name, so these strings must stay equal to
  // what the operations return.
  if (opName != "SetView" && opName != "SetViewConditional") return op->reissue(m.coreService());
  KELDA_LOG(m.logger(), LogLevel::info,
            "%1% raru operation interrupted conversion of vault %2%. Attempting to abort.", opName,
            vaultOf(m));
  const error_code error = sendAbort(m);
  if (!error) {
    m.transition(m.getAwaitingAbortState());
    return m.actionPendOperation(op);
  }
  m.transition(m.getFinalState());
  // The code is the operation's one answer: the delegate calls no callback
  // after an error, so failing it as well would answer it twice.
  return error;
}

void ConvAwaitingStartState::onNodeDrained(ConvStateMachineImpl& m, const std::string& nodeId) {
  logNodeDrained(m, vaultOf(m), nodeId);
  // The members to wait for aren't known until the old vault's view has been read. A drain that
  // comes sooner is therefore kept by node id instead of being taken off a set that isn't filled
  // yet.
  m.actionTrackNodeThatDrainedEarly(nodeId);
}

void ConvAwaitingStartState::onCompareAndExecuteResult(ConvStateMachineImpl& m,
                                                       const error_code& error, bool compareMatched,
                                                       const KeyValueSet&) {
  logCompareAndExecute(*this, m, error, compareMatched);
  // The start did not take effect or its outcome is an error, so the machine ends without sending
  // an abort. This differs from the failures further down, which come after an accepted start.
  if (error || !compareMatched) {
    KELDA_LOG(m.logger(), LogLevel::debug,
              "starting conversion for vault %1% failed: result=%2%, compareMatched=%3%",
              vaultOf(m), error, compareMatched);
    // Only a mismatch is counted; an error in delivery says nothing about the comparison.
    if (!error) m.countConversionAbortedAsyncCaeMismatch();
    m.transition(m.getFinalState());
    return;
  }
  // From here on the start record stands and the other members act on it, so a failure has to be
  // answered with an abort and not just by leaving.
  const error_code readError = m.actionReadOldVaultView();
  if (!readError) {
    m.actionStartTimer();
    m.transition(m.getAwaitingOldVaultReadViewState());
    return;
  }
  KELDA_LOG(m.logger(), LogLevel::debug, "reading old vault %1% view failed with error %2%",
            vaultOf(m), readError);
  if (!sendAbort(m)) {
    m.transition(m.getAwaitingAbortState());
    return;
  }
  m.transition(m.getFinalState());
}

// --- ConvAwaitingOldVaultReadViewState ------------------------------------------------------

void ConvAwaitingOldVaultReadViewState::onReadViewResult(ConvStateMachineImpl& m,
                                                         const error_code& error, const View& view,
                                                         std::int64_t viewId) {
  KELDA_LOG(m.logger(), LogLevel::debug, "%1%::onReadViewResult(%2%, %3%, %4%) for [%5%]", name(),
            error, view.toString(), viewId, vaultOf(m));
  const bool timedOut = m.timedOut();
  // `failure` begins as the read's own error and is replaced by that of the caching step, so the
  // log line names whichever step went wrong. It stays empty when the time-out alone is the cause.
  error_code failure = error;
  if (!error && !timedOut) {
    // A view whose digest cannot be formed names no base vault.
    failure = m.actionCacheViewInformation(view);
    if (!failure) {
      // The next state's onEntry may itself make a further transition when no operation is
      // running, so nothing may be done here after this call.
      m.transition(m.getQuiescingLocallyState());
      return;
    }
  }
  KELDA_LOG(m.logger(), LogLevel::debug, "vault %1% conversion failed (result=%2%, timedout=%3%)",
            vaultOf(m), failure, timedOut);
  abortReturningOperations(m);
}

void ConvAwaitingOldVaultReadViewState::onTimeout(ConvStateMachineImpl& m) {
  // Acts no sooner because the read's result is still to come: onReadViewResult finds the flag and
  // aborts then.
  rememberTimeout(*this, m);
}

void ConvAwaitingOldVaultReadViewState::onNodeDrained(ConvStateMachineImpl& m,
                                                      const std::string& nodeId) {
  logNodeDrained(m, vaultOf(m), nodeId);
  m.actionTrackNodeThatDrainedEarly(nodeId);
}

error_code ConvAwaitingOldVaultReadViewState::onVaultOperation(
    ConvStateMachineImpl& m, const std::shared_ptr<RaruOperation>& op) {
  return holdOperation(*this, m, op);
}

// --- ConvQuiescingLocallyState --------------------------------------------------------------

void ConvQuiescingLocallyState::onEntry(BaseStateMachine& machine, State& previous) {
  // The cast is unchecked: these states may be entered only by a ConvStateMachineImpl.
  auto& m = static_cast<ConvStateMachineImpl&>(machine);
  KELDA_LOG(m.logger(), LogLevel::debug, "%1%::onEntry(%2%): for [%3%]", name(), previous.name(),
            vaultOf(m));
  // While operations are running, the last one to end brings onVaultOpDrained. With a count of
  // zero no such event would ever come, so local quiescence is completed right here.
  if (m.opCount() != 0) return;
  KELDA_LOG(m.logger(), LogLevel::debug, "No ongoing operations for %1%. Completing local quiesce.",
            vaultOf(m));
  completeLocalQuiesce(m);
}

void ConvQuiescingLocallyState::onVaultOpDrained(ConvStateMachineImpl& m) {
  KELDA_LOG(m.logger(), LogLevel::debug, "%1%::onVaultOpDrained() for [%2%]", name(), vaultOf(m));
  // The count isn't looked at again, so the machine must raise this event only when the last
  // running operation has ended.
  completeLocalQuiesce(m);
}

void ConvQuiescingLocallyState::onTimeout(ConvStateMachineImpl& m) {
  rememberTimeout(*this, m);
  // Unlike in the other waiting states, no request is under way whose result would find the flag,
  // so the time-out has to end the wait itself. completeLocalQuiesce sees the flag and aborts
  // without marking this node as drained.
  completeLocalQuiesce(m);
}

error_code ConvQuiescingLocallyState::onVaultOperation(ConvStateMachineImpl& m,
                                                       const std::shared_ptr<RaruOperation>& op) {
  return holdOperation(*this, m, op);
}

void ConvQuiescingLocallyState::onNodeDrained(ConvStateMachineImpl& m, const std::string& nodeId) {
  logNodeDrained(m, name(), nodeId);
  // No check follows, since this node hasn't recorded its own drain yet. If the last other node
  // reports here, the check made after the own record's result finds the set empty.
  m.actionRemoveNodeFromNodesToDrain(nodeId);
}

// The single way out of this state, whether it was reached from onEntry, the last drained
// operation or the time-out. The result of the mark comes to ConvQuiescingGloballyState as its
// onCompareAndExecuteResult.
void ConvQuiescingLocallyState::completeLocalQuiesce(ConvStateMachineImpl& m) {
  const bool timedOut = m.timedOut();
  error_code error;
  if (!timedOut) {
    error = m.actionMarkLocalNodeDrained();
    if (!error) {
      m.transition(m.getQuiescingGloballyState());
      return;
    }
  }
  KELDA_LOG(m.logger(), LogLevel::debug,
            "setting local node quiesced on vault %1% failed (error=%2%, timedout=%3%)", vaultOf(m),
            error, timedOut);
  abortReturningOperations(m);
}

// --- ConvQuiescingGloballyState -------------------------------------------------------------

void ConvQuiescingGloballyState::onNodeDrained(ConvStateMachineImpl& m, const std::string& nodeId) {
  logNodeDrained(m, vaultOf(m), nodeId);
  // Removed before the check, which looks at what is left: with the own record complete and {B}
  // awaited, B's drain leaves {} and the new vault is prepared in this same call.
  m.actionRemoveNodeFromNodesToDrain(nodeId);
  checkEveryNode(m);
}

void ConvQuiescingGloballyState::completeOwnRecord(ConvStateMachineImpl& m) {
  m.actionCompleteLocalNodeQuiescence();
}

bool ConvQuiescingGloballyState::isOwnRecordComplete(ConvStateMachineImpl& m) {
  return m.isLocalQuiescenceComplete();
}

const std::set<std::string>& ConvQuiescingGloballyState::nodesAwaited(ConvStateMachineImpl& m) {
  // A reference to the machine's own set and not a copy, so checkEveryNode sees each removal made
  // just before it.
  return m.nodesToDrain();
}

error_code ConvQuiescingGloballyState::startNextStep(ConvStateMachineImpl& m) {
  // Must succeed before the transition. On an error the state stays as it is, and checkEveryNode
  // fails the conversion from here.
  const error_code error = m.actionPrepareNewVault();
  if (error) return error;
  KELDA_LOG(m.logger(), LogLevel::debug, "Preparing new lightweight vault for vault %1%",
            vaultOf(m));
  m.transition(m.getAwaitingNewVaultSetViewState());
  return error;
}

// --- ConvAwaitingNewVaultSetViewState -------------------------------------------------------

void ConvAwaitingNewVaultSetViewState::onSetViewResult(ConvStateMachineImpl& m,
                                                       const error_code& error) {
  KELDA_LOG(m.logger(), LogLevel::debug, "%1%::onSetViewResult(%2%) for [%3%]", name(), error,
            vaultOf(m));
  const bool timedOut = m.timedOut();
  error_code failure = error;
  if (!error && !timedOut) {
    // The records are read only once the new vault has its view. The values come to
    // ConvAwaitingOldVaultReadState as a compare-and-execute result.
    failure = m.actionReadOldVault();
    if (!failure) {
      m.transition(m.getAwaitingOldVaultReadState());
      return;
    }
  }
  KELDA_LOG(m.logger(), LogLevel::debug, "vault %1% conversion failed(error=%2%, timedout=%3%)",
            vaultOf(m), failure, timedOut);
  abortStep(m);
}

// --- ConvAwaitingOldVaultReadState ----------------------------------------------------------

void ConvAwaitingOldVaultReadState::onCompareAndExecuteResult(ConvStateMachineImpl& m,
                                                              const error_code& error,
                                                              bool compareMatched,
                                                              const KeyValueSet& values) {
  logCompareAndExecute(*this, m, error, compareMatched);
  const bool timedOut = m.timedOut();
  error_code writeError;
  // The comparison is part of the read, so the values may be copied only if it matched; here a
  // mismatch is a failure.
  if (!error && compareMatched && !timedOut) {
    writeError = m.actionWriteNewVault(values);
    if (!writeError) {
      m.transition(m.getAwaitingNewVaultWriteState());
      return;
    }
  }
  KELDA_LOG(m.logger(), LogLevel::debug,
            "vault %1% conversion failed (result=%2%, result2=%3%, compareMatched=%4%, "
            "timedout=%5%)",
            vaultOf(m), error, writeError, compareMatched, timedOut);
  // Counted only when the mismatch is the sole cause. A read that both mismatched and timed out
  // isn't counted.
  if (!error && !compareMatched && !timedOut) m.countConversionAbortedAsyncCaeMismatch();
  abortStep(m);
}

// --- ConvAwaitingNewVaultWriteState ---------------------------------------------------------

void ConvAwaitingNewVaultWriteState::onCompareAndExecuteResult(ConvStateMachineImpl& m,
                                                               const error_code& error,
                                                               bool compareMatched,
                                                               const KeyValueSet&) {
  logCompareAndExecute(*this, m, error, compareMatched);
  const bool timedOut = m.timedOut();
  error_code failure = error;
  // An unmatched write means another member wrote the same records first.
  if (!error && !timedOut) {
    // Announced only after the copy is known to be in the new vault, because the others take this
    // record as this node's word for it. Its result comes to ConvAwaitingGlobalNewVaultInitState.
    failure = m.actionMarkLocalNodeNewVaultInitialized();
    if (!failure) {
      m.transition(m.getAwaitingGlobalNewVaultInitState());
      return;
    }
  }
  KELDA_LOG(m.logger(), LogLevel::debug,
            "vault %1% conversion failed (error=%2%, compareMatched=%3%, timedout=%4%)", vaultOf(m),
            failure, compareMatched, timedOut);
  abortStep(m);
}

// --- ConvAwaitingGlobalNewVaultInitState ----------------------------------------------------

void ConvAwaitingGlobalNewVaultInitState::onNodeLightweightVaultInit(ConvStateMachineImpl& m,
                                                                     const std::string& nodeId) {
  ConvDrainedPhaseState::onNodeLightweightVaultInit(m, nodeId);
  // The base handler has taken the node off the set by now, so the last report completes the
  // conversion from here.
  checkEveryNode(m);
}

void ConvAwaitingGlobalNewVaultInitState::completeOwnRecord(ConvStateMachineImpl& m) {
  m.actionCompleteLocalNodeNewVaultInit();
}

bool ConvAwaitingGlobalNewVaultInitState::isOwnRecordComplete(ConvStateMachineImpl& m) {
  return m.isLocalNewVaultInitComplete();
}

const std::set<std::string>& ConvAwaitingGlobalNewVaultInitState::nodesAwaited(
    ConvStateMachineImpl& m) {
  return m.nodesToInit();
}

error_code ConvAwaitingGlobalNewVaultInitState::startNextStep(ConvStateMachineImpl& m) {
  // Each member that sees all the records may send the completion, which is why the next state has
  // to accept that another node was first.
  const error_code error = m.actionCompleteConversion();
  if (!error) m.transition(m.getAwaitingCompleteState());
  return error;
}

// --- ConvAwaitingCompleteState --------------------------------------------------------------

void ConvAwaitingCompleteState::onCompareAndExecuteResult(ConvStateMachineImpl& m,
                                                          const error_code& error,
                                                          bool compareMatched, const KeyValueSet&) {
  logCompareAndExecute(*this, m, error, compareMatched);
  // A legacy vault that is gone counts as success too: another member's completion removed it
  // before this node's request was performed.
  if ((!error && compareMatched) || legacyVaultGone(error)) {
    KELDA_LOG(m.logger(), LogLevel::info,
              "conversion of vault %1% succeeded: compareMatched=%2%, err=%3%", vaultOf(m),
              compareMatched, error);
    completionEnding(m);
  } else if (!error) {
    // The request was performed but its comparison failed while the legacy vault still existed,
    // which means that an abort was recorded first.
    KELDA_LOG(m.logger(), LogLevel::info,
              "conversion of vault %1% failed because another node aborted it", vaultOf(m));
    abortEnding(m);
  } else {
    KELDA_LOG(m.logger(), LogLevel::debug, "vault %1% conversion completion failed with error %2%",
              vaultOf(m), error);
    // With any other error it's unknown whether the completion took effect, so neither ending may
    // be assumed.
    abortStep(m);
  }
}

void ConvAwaitingCompleteState::onTimeout(ConvStateMachineImpl& m) {
  // The flag is deliberately left alone: once the completion has been sent, its answer decides the
  // outcome, and a late success is still a success.
  logTimeout(*this, m);
}

error_code ConvAwaitingCompleteState::onVaultOperation(ConvStateMachineImpl& m,
                                                       const std::shared_ptr<RaruOperation>& op) {
  return holdOperation(*this, m, op);
}

// --- ConvAwaitingAbortState -----------------------------------------------------------------

void ConvAwaitingAbortState::onCompareAndExecuteResult(ConvStateMachineImpl& m,
                                                       const error_code& error, bool compareMatched,
                                                       const KeyValueSet&) {
  logCompareAndExecute(*this, m, error, compareMatched);
  // The mirror image of the completion's result: here a match means that the abort won, while a
  // mismatch or a missing legacy vault means that another node's completion did. Held operations
  // must follow the outcome recorded, not the one this node asked for.
  if (!error && compareMatched) {
    KELDA_LOG(m.logger(), LogLevel::info, "conversion of vault %1% was successfully aborted",
              vaultOf(m));
    abortEnding(m);
  } else if (!error || legacyVaultGone(error)) {
    KELDA_LOG(m.logger(), LogLevel::info,
              "conversion of vault %1% succeeded because another node completed it: "
              "compareMatched=%2%, err=%3%",
              vaultOf(m), compareMatched, error);
    completionEnding(m);
  } else {
    endAfterAbortError(m, error);
  }
}

void ConvAwaitingAbortState::onTimeout(ConvStateMachineImpl& m) {
  logTimeout(*this, m);
}

void ConvAwaitingAbortState::onAbortRetry(ConvStateMachineImpl& m) {
  KELDA_LOG(m.logger(), LogLevel::debug, "%1%::onAbortRetry() for [%2%]", name(), vaultOf(m));
  // Sent: its result comes as onCompareAndExecuteResult.
  if (!sendAbort(m, LogLevel::debug)) return;
  // Nothing was decided here: the held operations go back to the legacy
  // vault.
  endReturningOperations(m);
}

error_code ConvAwaitingAbortState::onVaultOperation(ConvStateMachineImpl& m,
                                                    const std::shared_ptr<RaruOperation>& op) {
  // Still held, because the abort may yet lose to a completion, and the operation must then go to
  // the other vault.
  return holdOperation(*this, m, op);
}

// --- ConvFinalState -------------------------------------------------------------------------

void ConvFinalState::onEntry(BaseStateMachine& machine, State& previous) {
  auto& m = static_cast<ConvStateMachineImpl&>(machine);
  KELDA_LOG(m.logger(), LogLevel::debug, "%1%::onEntry(%2%):  destroy for [%3%]", name(),
            previous.name(), vaultOf(m));
  // Unsubscribed before the destruction is prepared, so that no later event is delivered to a
  // machine on its way out.
  m.unsubscribeFromEvents();
  m.actionPrepareToDestroy();
}

error_code ConvFinalState::onVaultOperation(ConvStateMachineImpl& m,
                                            const std::shared_ptr<RaruOperation>& op) {
  // Not held as in the other states: the conversion has ended, so no ending would come to release
  // it.
  logVaultOperation(*this, m, *op);
  // After a completion the lightweight service would wait for this very
  // loop: a worker reissues it, as the endings do.
  return m.reissueLateOperation(op);
}

void ConvFinalState::onTimeout(ConvStateMachineImpl& m) {
  logTimeout(*this, m);
}

}  // namespace raru

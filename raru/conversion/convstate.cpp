/*
 * Supplies the fallback answers and the shared endings of a legacy vault's conversion. An event
 * that the current state does not override lands in a handler here, which logs it and leaves the
 * machine where it is. The concrete states call the shared steps to finish: the immediate code of
 * the abort decides between waiting in ConvAwaitingAbortState and ending at once. Each ending
 * settles the held operations before it moves to ConvFinalState, because the transition has to be
 * the last step of an event.
 */
#include "raru/conversion/convstate.h"

#include "raru/conversion/conversionhost.h"
#include "raru/conversion/convstatemachineimpl.h"
#include "raru/delegate/raruoperation.h"
#include "raru/vault/raruerrorcategory.h"

namespace raru {

using boost::system::error_code;

void ConvState::onConversionRequest(ConvStateMachineImpl& m) {
  KELDA_LOG(m.logger(), LogLevel::warn, "%1%: invalid onConversionRequest() for [%2%]", name(),
            renderTraceText(m.vaultId()));
}

void ConvState::onNodeConversionStarted(ConvStateMachineImpl& m, std::int64_t deadline) {
  KELDA_LOG(m.logger(), LogLevel::warn, "%1%: invalid onNodeConversionStarted(%2%) for [%3%]",
            name(), deadline, renderTraceText(m.vaultId()));
}

void ConvState::onAbortRequest(ConvStateMachineImpl& m, std::int64_t deadline) {
  KELDA_LOG(m.logger(), LogLevel::warn, "%1%: invalid onAbortRequest(%2%) for [%3%]", name(),
            deadline, renderTraceText(m.vaultId()));
}

void ConvState::onCompareAndExecuteResult(ConvStateMachineImpl& m, const error_code& error,
                                          bool compareMatched, const KeyValueSet&) {
  KELDA_LOG(m.logger(), LogLevel::warn,
            "%1%: invalid onCompareAndExecuteResult(%2%, %3%) for [%4%]", name(), error,
            compareMatched, renderTraceText(m.vaultId()));
}

// Only ConvInitialState inherits this answer; the other concrete states have their own. The
// operation is neither held nor reissued here, so the returned code is all the caller gets.
error_code ConvState::onVaultOperation(ConvStateMachineImpl& m,
                                       const std::shared_ptr<RaruOperation>& op) {
  KELDA_LOG(m.logger(), LogLevel::warn, "%1%: invalid onVaultOperation(%2%) for [%3%]", name(),
            op->name(), renderTraceText(m.vaultId()));
  return error_code(boost::system::errc::operation_not_supported,
                    boost::system::generic_category());
}

void ConvState::onVaultOpDrained(ConvStateMachineImpl& m) {
  KELDA_LOG(m.logger(), LogLevel::debug, "%1%: ignoring onVaultOpDrained() for [%2%]", name(),
            renderTraceText(m.vaultId()));
}

// Reached in ConvInitialState and ConvAwaitingStartState, which do not handle a time-out
// themselves: it leaves a log line and the conversion goes on.
void ConvState::onTimeout(ConvStateMachineImpl& m) {
  KELDA_LOG(m.logger(), LogLevel::warn, "%1%: invalid onTimeout() for [%2%]", name(),
            renderTraceText(m.vaultId()));
}

void ConvState::onReadViewResult(ConvStateMachineImpl& m, const error_code& error, const View& view,
                                 std::int64_t viewId) {
  KELDA_LOG(m.logger(), LogLevel::warn, "%1%: invalid onReadViewResult(%2%, %3%, %4%) for [%5%]",
            name(), error, view.toString(), viewId, renderTraceText(m.vaultId()));
}

void ConvState::onSetViewResult(ConvStateMachineImpl& m, const error_code& error) {
  KELDA_LOG(m.logger(), LogLevel::warn, "%1%: invalid onSetViewResult(%2%) for [%3%]", name(),
            error, renderTraceText(m.vaultId()));
}

void ConvState::onNodeDrained(ConvStateMachineImpl& m, const std::string& nodeId) {
  KELDA_LOG(m.logger(), LogLevel::warn, "%1%: invalid onNodeDrained(%2%) for [%3%]", name(),
            renderTraceText(nodeId), renderTraceText(m.vaultId()));
}

void ConvState::onNodeLightweightVaultInit(ConvStateMachineImpl& m, const std::string& nodeId) {
  KELDA_LOG(m.logger(), LogLevel::warn, "%1%: invalid onNodeLightweightVaultInit(%2%) for [%3%]",
            name(), renderTraceText(nodeId), renderTraceText(m.vaultId()));
}

// Only ConvAwaitingAbortState acts on the retry timer, so an expiry delivered in another state has
// no effect.
void ConvState::onAbortRetry(ConvStateMachineImpl& m) {
  KELDA_LOG(m.logger(), LogLevel::debug, "%1%: ignoring onAbortRetry() for [%2%]", name(),
            renderTraceText(m.vaultId()));
}

// --- Shared steps -----------------------------------------------------------------------------

void ConvState::abortStep(ConvStateMachineImpl& m) {
  // No error means only that the request went out; its outcome comes later as
  // onCompareAndExecuteResult in ConvAwaitingAbortState. This calls the action directly, not
  // sendAbort, so a raru_no_such_vault refusal ends the conversion too instead of arming the
  // retry.
  const error_code error = m.actionAbortConversion();
  if (!error) {
    m.transition(m.getAwaitingAbortState());
    return;
  }
  endAfterAbortError(m, error);
}

void ConvState::abortReturningOperations(ConvStateMachineImpl& m) {
  // Without retryAt each refusal comes back as an error, so the operations are handed back at once
  // and no retry timer is armed.
  if (!sendAbort(m)) {
    m.transition(m.getAwaitingAbortState());
    return;
  }
  endReturningOperations(m);
}

void ConvState::completionEnding(ConvStateMachineImpl& m) {
  m.countConversionSuccess();
  m.unsubscribeFromEvents();
  m.registerConvertedVault();
  // The legacy vault's records have been copied by now, so the operations go to the lightweight
  // service, not to coreService() as after an abort.
  m.actionReissuePendingOperations(m.service().lightweightService());
  m.transition(m.getFinalState());
}

void ConvState::abortEnding(ConvStateMachineImpl& m) {
  m.countConversionAborted();
  endReturningOperations(m);
}

// The order of the retry conditions matters: actionRetryAbortLater() arms the timer, so it is
// asked last, once the caller allows a retry and the error is raru_no_such_vault. If it declines,
// the refusal is logged and returned like any other.
error_code ConvState::sendAbort(ConvStateMachineImpl& m, std::optional<LogLevel> retryAt) {
  const error_code error = m.actionAbortConversion();
  if (!error) return error;
  // Refused because this node does not serve the vault yet (just started,
  // no local replica until a peer's heartbeat makes it rejoin): sent again
  // later, holding the vault's operations meanwhile.
  if (retryAt && legacyVaultGone(error) && m.actionRetryAbortLater()) {
    KELDA_LOG(m.logger(), *retryAt,
              "conversion abort for vault %1% refused with error %2%; retrying",
              renderTraceText(m.vaultId()), error);
    // An empty code tells the caller that the abort counts as sent, so it waits in
    // ConvAwaitingAbortState, where onAbortRetry can send it again.
    return error_code();
  }
  KELDA_LOG(m.logger(), LogLevel::warn, "conversion abort for vault %1% failed with error %2%",
            renderTraceText(m.vaultId()), error);
  return error;
}

void ConvState::endReturningOperations(ConvStateMachineImpl& m) {
  m.unsubscribeFromEvents();
  m.actionReissuePendingOperations(m.coreService());
  m.transition(m.getFinalState());
}

void ConvState::endAfterAbortError(ConvStateMachineImpl& m, const error_code& error) {
  KELDA_LOG(m.logger(), LogLevel::error, "aborting of vault %1% conversion failed with error %2%",
            renderTraceText(m.vaultId()), error);
  m.actionCleanupAfterAbortError(error);
  m.transition(m.getFinalState());
}

bool ConvState::legacyVaultGone(const error_code& error) {
  return error == makeRaruError(raru_no_such_vault);
}

}  // namespace raru

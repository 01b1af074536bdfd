/*
 * Supplies what the set-view states share: default handlers that reject an event a state does not
 * expect, and the step that answers a stale mapping. States override just the events they wait
 * for. recoveryStep either starts a recovery and waits for it, or ends the operation once the
 * machine's retry count passes its maximum.
 */
#include "raru/setview/setviewstate.h"

#include <cerrno>

#include "raru/setview/setviewstatemachine.h"
#include "raru/vault/raruerrorcategory.h"

namespace raru {

// Each rejection is one warn line and nothing else: the machine stays where
// it is. A late duplicate answer, for instance, meets the final state here.

boost::system::error_code SetViewState::onSetViewRequest(SetViewStateMachine& machine) {
  KELDA_LOG(machine.getLogger(), LogLevel::warn, "[%1%] %2%: invalid onSetViewRequest() for [%3%]",
            machine.getCallId(), name(), renderTraceText(machine.getLwVaultId()));
  // The request is the one event with a direct caller waiting for a return value, so its rejection
  // also carries an error code.
  return boost::system::error_code(EOPNOTSUPP, boost::system::generic_category());
}

void SetViewState::onSetViewResult(SetViewStateMachine& machine,
                                   const boost::system::error_code& error) {
  KELDA_LOG(machine.getLogger(), LogLevel::warn,
            "[%1%] %2%: invalid onSetViewResult(%3%) for [%4%]", machine.getCallId(), name(), error,
            renderTraceText(machine.getLwVaultId()));
}

void SetViewState::onCompareAndExecuteExResult(SetViewStateMachine& machine,
                                               const boost::system::error_code& error,
                                               int mismatchIndex, const KeyValueSet&) {
  KELDA_LOG(machine.getLogger(), LogLevel::warn,
            "[%1%] %2%: invalid onCompareAndExecuteExResult(%3%, %4%) for [%5%]",
            machine.getCallId(), name(), error, mismatchIndex,
            renderTraceText(machine.getLwVaultId()));
}

void SetViewState::onRecoveryCompletion(SetViewStateMachine& machine,
                                        const boost::system::error_code& error) {
  KELDA_LOG(machine.getLogger(), LogLevel::warn,
            "[%1%] %2%: invalid onRecoveryCompletion(%3%) for [%4%]", machine.getCallId(), name(),
            error, renderTraceText(machine.getLwVaultId()));
}

// Called when a comparison failed. The caller passes oldVaultChanged as true only if the old base
// vault already names the new one, as that decides both the flag reported and whether the new base
// vault may be dropped.
void SetViewState::recoveryStep(SetViewStateMachine& machine, const std::string& lw,
                                const std::string& oldBase, const std::string& newBase,
                                bool oldVaultChanged) {
  // A reference, so the increment lasts in the machine across the whole operation and repeated
  // mismatches add up.
  std::uint32_t& retries = machine.getRecoveryRetries();
  ++retries;
  // The count is raised before the test. With a maximum of 3, the first three mismatches each
  // start a recovery and the fourth ends the operation.
  if (retries > machine.getMaxRecoveryRetries()) {
    KELDA_LOG(machine.getLogger(), LogLevel::warn,
              "[%1%] Exceeded max number of recovery retries (%2%) for lwVault %3% existing base "
              "vault %4%, new base vault %5%",
              machine.getCallId(), machine.getMaxRecoveryRetries(), renderTraceText(lw),
              renderTraceText(oldBase), newBase);
    machine.countRetryLimitExceeded();
    // Reconfigured says whether the vault's mapping moved: only once the
    // old base vault names the new one. Before that a migration base vault
    // made for the operation holds nothing of the vault.
    if (!oldVaultChanged) machine.getDiscardNewBaseVault() = true;
    // The caller gets raru_not_ready, the same code that a recovery uses for a failure worth
    // retrying.
    machine.finish(makeRaruError(raru_not_ready), oldVaultChanged);
    return;
  }
  // Must precede getRecoverStateMachine below, which gives access to the recovery made here.
  machine.makeRecovery();
  KELDA_LOG(machine.getLogger(), LogLevel::info,
            "[%1%] Issuing recovery request for lwVault %2%, existing base vault %3%, new base "
            "vault %4%",
            machine.getCallId(), renderTraceText(lw), renderTraceText(oldBase), newBase);
  machine.getRecoverStateMachine()->onRecoverRequest();
  // Feeds a statistic that a derived machine can direct to its own counter; the limit above does
  // not depend on it.
  machine.countRecoveryRetry();
  // From here the recovery's outcome is taken by onRecoveryCompletion of the awaiting state, which
  // decides on the retry.
  machine.transition(machine.getAwaitingRecoveryState());
}

}  // namespace raru

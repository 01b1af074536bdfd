/*
 * Handles the answer to the conditional update of the new base vault, one step of the operation
 * that SetViewStateMachine drives. An error ends the operation, a mismatch goes to recovery, and
 * success leads to cleanup of a distinct old base vault or straight to the finish. Everything the
 * handler works on comes from the machine passed in.
 */
#include "raru/setview/setviewawaitingnewvaultupdatestate.h"

#include "raru/setview/setviewstatemachine.h"

namespace raru {

SetViewAwaitingNewVaultUpdateState SetViewAwaitingNewVaultUpdateState::instance_;

SetViewAwaitingNewVaultUpdateState& SetViewAwaitingNewVaultUpdateState::instance() {
  return instance_;
}

void SetViewAwaitingNewVaultUpdateState::onCompareAndExecuteExResult(
    SetViewStateMachine& machine, const boost::system::error_code& error, int mismatchIndex,
    const KeyValueSet&) {
  const std::string lw = machine.getLwVaultId();
  const std::string newBase = machine.getNewBaseVaultId();
  const std::string oldBase = machine.getOldBaseVaultId();
  const std::string& null = machine.getNullBaseVaultId();
  KELDA_LOG(machine.getLogger(), LogLevel::debug,
            "[%1%] %2%::onCompareAndExecuteExResult(%3%, %4%) for baseVault %5%, lwVault %6%",
            machine.getCallId(), name(), error, mismatchIndex, newBase, renderTraceText(lw));
  if (error) {
    machine.finish(error, false);
    return;
  }
  // -1 means that every comparator held; 0 or more is the index of the one that failed.
  if (mismatchIndex != -1) {
    // The old base vault already names the new one.
    recoveryStep(machine, lw, oldBase, newBase, true);
    return;
  }
  // With old "b1" and new "b2", b1 is cleaned; with "b1" for both, cleanup would hit the vault
  // just updated.
  if (!oldBase.empty() && oldBase != null && oldBase != newBase) {
    KELDA_LOG(machine.getLogger(), LogLevel::debug,
              "[%1%] cleaning up state for base vault %2%, lwVault=%3%", machine.getCallId(),
              renderTraceText(oldBase), renderTraceText(lw));
    // Without an immediate error the operation stays open, and the next state takes over.
    const boost::system::error_code r = machine.actionCleanupOldBaseVault();
    if (!r) {
      machine.transition(machine.getAwaitingOldVaultCleanupState());
      return;
    }
    KELDA_LOG(machine.getLogger(), LogLevel::debug,
              "[%1%] compareAndExecuteEx failed base vault %2%, lwVault=%3%, err=%4%, continuing",
              machine.getCallId(), renderTraceText(oldBase), renderTraceText(lw), r);
    // The vault lives in the new base vault now: the next operation must
    // go there, cleaned or not.
    machine.updateLocalVaultMap();
    // A cleanup that could not start is only logged, so callers still see success.
    machine.finish(boost::system::error_code(0, boost::system::system_category()), true);
    return;
  }
  KELDA_LOG(machine.getLogger(), LogLevel::debug,
            "[%1%] compareAndExecuteEx succeeded for base vault %2%, lwVault=%3%",
            machine.getCallId(), newBase, renderTraceText(lw));
  machine.updateLocalVaultMap();
  machine.finish(error, true);
}

}  // namespace raru

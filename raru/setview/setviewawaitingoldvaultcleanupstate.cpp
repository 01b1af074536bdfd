/*
 * Closes a set-view whose vault has already moved: the answer about the old base vault is logged,
 * the local vault map is updated, and the operation finishes as a success with reconfigured true.
 * The answer decides nothing, since the move no longer depends on it.
 */
#include "raru/setview/setviewawaitingoldvaultcleanupstate.h"

#include "raru/setview/setviewstatemachine.h"

namespace raru {

SetViewAwaitingOldVaultCleanupState SetViewAwaitingOldVaultCleanupState::instance_;

SetViewAwaitingOldVaultCleanupState& SetViewAwaitingOldVaultCleanupState::instance() {
  return instance_;
}

void SetViewAwaitingOldVaultCleanupState::onCompareAndExecuteExResult(
    SetViewStateMachine& machine, const boost::system::error_code& error, int mismatchIndex,
    const KeyValueSet&) {
  KELDA_LOG(machine.getLogger(), LogLevel::debug,
            "[%1%] %2%::onCompareAndExecuteExResult(%3%, %4%) for baseVault %5%, lwVault %6%",
            machine.getCallId(), name(), error, mismatchIndex,
            renderTraceText(machine.getOldBaseVaultId()), renderTraceText(machine.getLwVaultId()));
  // Whatever the clean-up did, the new base vault holds the vault.
  machine.updateLocalVaultMap();
  // The answer's own error and mismatch index go no further than the log line above; the caller
  // gets code 0.
  machine.finish(boost::system::error_code(0, boost::system::system_category()), true);
}

}  // namespace raru

/*
 * Goes on once a newly created base vault has its view: registers that base vault and starts
 * moving the vault into it. A vault that lives in another real base vault is first updated there;
 * one that comes from the null base vault, or is already in the new one, goes straight to the new
 * base vault's update.
 */
#include "raru/setview/setviewawaitingsetviewstate.h"

#include "raru/setview/setviewstatemachine.h"

namespace raru {

SetViewAwaitingSetViewState SetViewAwaitingSetViewState::instance_;

SetViewAwaitingSetViewState& SetViewAwaitingSetViewState::instance() {
  return instance_;
}

void SetViewAwaitingSetViewState::onSetViewResult(SetViewStateMachine& machine,
                                                  const boost::system::error_code& error) {
  const std::string newBase = machine.getNewBaseVaultId();
  const std::string oldBase = machine.getOldBaseVaultId();
  const std::string lw = machine.getLwVaultId();
  const std::string& null = machine.getNullBaseVaultId();
  KELDA_LOG(machine.getLogger(), LogLevel::debug,
            "[%1%] %2%::onSetViewResult(%3%) for baseVault [%4%], lwVault %5%", machine.getCallId(),
            name(), error, newBase, renderTraceText(lw));
  // Without its view the new base vault is of no use to the vault, so it is marked for discarding
  // before the operation ends.
  if (error) {
    machine.getDiscardNewBaseVault() = true;
    machine.finish(error, false);
    return;
  }
  machine.registerNewBaseVault();
  if (!oldBase.empty() && oldBase != null && oldBase != newBase) {
    // The mapping is read again before the view id is counted from it: an old view id of 4 gives
    // 5.
    machine.refreshOldBaseVault();
    machine.getNewViewId() = machine.getOldViewId() + 1;
    KELDA_LOG(machine.getLogger(), LogLevel::debug,
              "[%1%] preparing lwVault %2%'s state in the existing base vault %3% with newViewId "
              "%4%",
              machine.getCallId(), renderTraceText(lw), renderTraceText(oldBase),
              machine.getNewViewId());
    const boost::system::error_code r = machine.actionUpdateOldBaseVault();
    if (!r) {
      machine.transition(machine.getAwaitingOldVaultUpdateState());
      return;
    }
    KELDA_LOG(machine.getLogger(), LogLevel::debug,
              "[%1%] compareAndExecuteEx failed base vault %2%, lwVault=%3%, err=%4%",
              machine.getCallId(), renderTraceText(oldBase), renderTraceText(lw), r);
    // The old base vault was not changed, so the base vault made for this move holds nothing of
    // the vault and can be dropped.
    machine.getDiscardNewBaseVault() = true;
    machine.finish(r, false);
    return;
  }
  // Here the old base vault is empty, null or the new one itself. The first two start at view id
  // 0; a change within the same base vault counts on, for example from 3 to 4.
  machine.getNewViewId() = oldBase.empty() || oldBase == null ? 0 : machine.getOldViewId() + 1;
  KELDA_LOG(machine.getLogger(), LogLevel::debug,
            "[%1%] adding lwVault %2% to base vault %3% with newViewId %4%", machine.getCallId(),
            renderTraceText(lw), newBase, machine.getNewViewId());
  const boost::system::error_code r = oldBase != newBase
                                          ? machine.actionUpdateNewBaseVaultWithoutOldBaseVault()
                                          : machine.actionUpdateNewBaseVaultWithOldBaseVault();
  machine.awaitNewVaultUpdate(r);
}

}  // namespace raru

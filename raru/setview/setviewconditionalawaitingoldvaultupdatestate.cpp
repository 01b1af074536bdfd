/*
 * Adds one outcome to the plain old-vault update: when only the view-id limit fails, the set-view
 * ends without an error and with reconfigured false. Other answers go to the plain state's
 * handler, so a failed mapping guard still leads to recovery.
 */
#include "raru/setview/setviewconditionalawaitingoldvaultupdatestate.h"

#include "raru/setview/setviewconditionalstatemachine.h"

namespace raru {

SetViewConditionalAwaitingOldVaultUpdateState
    SetViewConditionalAwaitingOldVaultUpdateState::instance_;

SetViewConditionalAwaitingOldVaultUpdateState&
SetViewConditionalAwaitingOldVaultUpdateState::instance() {
  return instance_;
}

void SetViewConditionalAwaitingOldVaultUpdateState::onCompareAndExecuteExResult(
    SetViewStateMachine& base, const boost::system::error_code& error, int mismatchIndex,
    const KeyValueSet& records) {
  // The cast holds because SetViewConditionalStateMachine is what hands out this state; no other
  // kind of machine may enter it.
  auto& machine = static_cast<SetViewConditionalStateMachine&>(base);
  KELDA_LOG(machine.getLogger(), LogLevel::debug,
            "[%1%] %2%::onCompareAndExecuteExResult(%3%, %4%) for baseVault %5%, lwVault %6%",
            machine.getCallId(), name(), error, mismatchIndex,
            renderTraceText(machine.getOldBaseVaultId()), renderTraceText(machine.getLwVaultId()));
  // With a mapped and stored view id of 7 and a limit of 5, comparator 0 holds and comparator 1
  // fails, which gives index 1.
  if (!error && mismatchIndex == 1) {
    // The view-id condition failed while the mapping was current: the view
    // stays as it is.
    machine.getDiscardNewBaseVault() = true;
    machine.finish(error, false);
    return;
  }
  SetViewAwaitingOldVaultUpdateState::onCompareAndExecuteExResult(machine, error, mismatchIndex,
                                                                  records);
}

}  // namespace raru

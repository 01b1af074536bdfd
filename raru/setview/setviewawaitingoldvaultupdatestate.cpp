/*
 * Takes the old base vault's answer and picks one of three ways on: an error ends the set-view, a
 * failed comparison goes to recovery, and a success passes the fetched records to the new base
 * vault.
 */
#include "raru/setview/setviewawaitingoldvaultupdatestate.h"

#include "raru/setview/setviewstatemachine.h"

namespace raru {

SetViewAwaitingOldVaultUpdateState SetViewAwaitingOldVaultUpdateState::instance_;

SetViewAwaitingOldVaultUpdateState& SetViewAwaitingOldVaultUpdateState::instance() {
  return instance_;
}

void SetViewAwaitingOldVaultUpdateState::onCompareAndExecuteExResult(
    SetViewStateMachine& machine, const boost::system::error_code& error, int mismatchIndex,
    const KeyValueSet& records) {
  const std::string lw = machine.getLwVaultId();
  const std::string newBase = machine.getNewBaseVaultId();
  const std::string oldBase = machine.getOldBaseVaultId();
  KELDA_LOG(machine.getLogger(), LogLevel::debug,
            "[%1%] %2%::onCompareAndExecuteExResult(%3%, %4%) for baseVault %5%, lwVault %6%",
            machine.getCallId(), name(), error, mismatchIndex, renderTraceText(oldBase),
            renderTraceText(lw));
  if (error) {
    machine.getDiscardNewBaseVault() = true;
    machine.finish(error, false);
    return;
  }
  // -1 means that every comparator held. Any other index means nothing was moved yet, hence the
  // false handed to recoveryStep.
  if (mismatchIndex != -1) {
    recoveryStep(machine, lw, oldBase, newBase, false);
    return;
  }
  // The caller may pass the machine's own record set, which then needs no copy. The records must
  // be stored before the next action, which builds on them.
  if (&machine.getOldBaseVaultRecords() != &records) machine.getOldBaseVaultRecords() = records;
  KELDA_LOG(machine.getLogger(), LogLevel::debug,
            "[%1%] adding lwVault %2% to base vault %3% (newViewId=%4%)", machine.getCallId(),
            renderTraceText(lw), newBase, machine.getNewViewId());
  const boost::system::error_code r = machine.actionUpdateNewBaseVaultWithOldBaseVault();
  machine.awaitNewVaultUpdate(r);
}

}  // namespace raru

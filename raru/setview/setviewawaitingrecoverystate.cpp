/*
 * Takes up a set-view again after its stale mapping was recovered. A success or raru_not_ready
 * leads to retryMove, which re-reads the mapping and sends the update that fits it; any other
 * error, or a vault without a mapping, ends the operation. The retry waits in the same states as
 * the first attempt, so a new mismatch can lead through recoveryStep back to here until the
 * machine's retry limit is passed.
 */
#include "raru/setview/setviewawaitingrecoverystate.h"

#include "raru/setview/setviewstatemachine.h"
#include "raru/vault/raruerrorcategory.h"

namespace raru {

SetViewAwaitingRecoveryState SetViewAwaitingRecoveryState::instance_;

SetViewAwaitingRecoveryState& SetViewAwaitingRecoveryState::instance() {
  return instance_;
}

void SetViewAwaitingRecoveryState::onRecoveryCompletion(SetViewStateMachine& machine,
                                                        const boost::system::error_code& error) {
  // The mapping is read afresh each time: retryMove's refresh changes it.
  const std::string lw = renderTraceText(machine.getLwVaultId());
  KELDA_LOG(machine.getLogger(), LogLevel::debug,
            "[%1%] %2%::onRecoveryCompletion(%3%) for oldBaseVault %4%, newBaseVault %5%, lwVault "
            "%6%",
            machine.getCallId(), name(), error, renderTraceText(machine.getOldBaseVaultId()),
            machine.getNewBaseVaultId(), lw);
  // The first two branches only log and then fall through to the retry; raru_not_ready counts as
  // temporary. The last branch is the one that ends the operation.
  if (!error) {
    KELDA_LOG(machine.getLogger(), LogLevel::info,
              "[%1%] Recovery for lwVault %2% (base vault %3%) succeeded", machine.getCallId(), lw,
              renderTraceText(machine.getOldBaseVaultId()));
  } else if (error == makeRaruError(raru_not_ready)) {
    KELDA_LOG(machine.getLogger(), LogLevel::info,
              "[%1%] Recovery for lwVault %2% (base vault %3%) failed with %4%. Will retry the "
              "operation.",
              machine.getCallId(), lw, renderTraceText(machine.getOldBaseVaultId()), error);
  } else {
    KELDA_LOG(machine.getLogger(), LogLevel::info,
              "[%1%] recovery for lwVault %2% (base vault %3%) failed: err=%4%",
              machine.getCallId(), lw, renderTraceText(machine.getOldBaseVaultId()), error);
    machine.finish(error, false);
    return;
  }
  // An empty old base vault id means that there is no mapping to retry from, so the move ends
  // before anything is sent.
  if (machine.getOldBaseVaultId().empty()) {
    KELDA_LOG(machine.getLogger(), LogLevel::warn,
              "[%1%] Lightweight vault %2% is not tracked in the local vault map",
              machine.getCallId(), lw);
    machine.finish(makeRaruError(raru_no_such_vault), false);
    return;
  }
  retryMove(machine);
}

void SetViewAwaitingRecoveryState::retryMove(SetViewStateMachine& machine) {
  const std::string lw = renderTraceText(machine.getLwVaultId());
  // The refresh has to come first, as the new view id is counted from the old one it brings in. If
  // the mapping now stands at view id 7, the retry writes 8.
  machine.refreshOldBaseVault();
  machine.getNewViewId() = machine.getOldViewId() + 1;
  KELDA_LOG(machine.getLogger(), LogLevel::info,
            "[%1%] Recovery for lwVault %2% (base vault %3%) identified newViewId=%4%",
            machine.getCallId(), lw, renderTraceText(machine.getOldBaseVaultId()),
            machine.getNewViewId());
  boost::system::error_code r;
  // The usual case: the vault still lives elsewhere, so its old base vault must record the new
  // mapping before the new one can take over. When recovery finds the vault already in the new
  // base vault, that step is left out and the new base vault is updated directly.
  if (machine.getOldBaseVaultId() != machine.getNewBaseVaultId()) {
    r = machine.actionUpdateOldBaseVault();
    if (!r) {
      machine.transition(machine.getAwaitingOldVaultUpdateState());
      return;
    }
  } else {
    KELDA_LOG(machine.getLogger(), LogLevel::debug,
              "[%1%] adding lwVault %2% to base vault %3% (newViewId=%4%)", machine.getCallId(), lw,
              machine.getNewBaseVaultId(), machine.getNewViewId());
    r = machine.actionUpdateNewBaseVaultWithOldBaseVault();
    if (!r) {
      machine.transition(machine.getAwaitingNewVaultUpdateState());
      return;
    }
  }
  // Reached from both branches when the send itself was refused. No answer will come for it, so
  // the operation ends here with the refusal.
  KELDA_LOG(machine.getLogger(), LogLevel::debug,
            "[%1%] compareAndExecuteEx failed. beforeBaseVault=%2%, afterBaseVault=%3%, "
            "lwVault=%4%, err=%5%",
            machine.getCallId(), renderTraceText(machine.getOldBaseVaultId()),
            machine.getNewBaseVaultId(), lw, r);
  machine.finish(r, false);
}

}  // namespace raru

/*
 * Resumes or ends an operation when the recovery of its vault reports back. An accepted retry
 * returns the machine to its awaiting-result state, so waiting for a result and waiting for a
 * recovery can alternate until the retry limit in onOpResult stops them.
 */
#include "raru/opmachines/opawaitingrecoverystate.h"

#include "raru/opmachines/opstatemachine.h"
#include "raru/vault/raruerrorcategory.h"

namespace raru {

// One instance can serve all machines because the state holds no data of an operation; that lives
// in the machine passed to each handler.
OpAwaitingRecoveryState OpAwaitingRecoveryState::instance_;

OpAwaitingRecoveryState& OpAwaitingRecoveryState::instance() {
  return instance_;
}

void OpAwaitingRecoveryState::onRecoveryCompletion(OpStateMachine& machine,
                                                   const boost::system::error_code& error) {
  const std::string vaultId = renderTraceText(machine.getLwVaultId());
  KELDA_LOG(machine.getLogger(), LogLevel::debug, "[%1%] %2%::onRecoveryComplete(%3%) for [%4%]",
            machine.getCallId(), name(), error, vaultId);
  if (!error) {
    KELDA_LOG(machine.getLogger(), LogLevel::info, "[%1%] Recovery for lwVault %2% succeeded",
              machine.getCallId(), vaultId);
  } else if (error == makeRaruError(raru_not_ready)) {
    // Only "Not ready" of the vault category: the same value in another
    // category is an ordinary failure.
    KELDA_LOG(machine.getLogger(), LogLevel::info,
              "[%1%] Recovery for lwVault %2% failed with %3%. Will retry the operation.",
              machine.getCallId(), vaultId, error);
  } else {
    KELDA_LOG(machine.getLogger(), LogLevel::info,
              "[%1%] Recovery for lwVault %2% failed with error %3%", machine.getCallId(), vaultId,
              error);
    machine.finish(error);
    return;
  }
  const boost::system::error_code retry = machine.actionOp();
  if (!retry) {
    machine.transition(machine.getAwaitingResultState());
    return;
  }
  KELDA_LOG(machine.getLogger(), LogLevel::debug, "[%1%] Op execution error %2% for vault %3%",
            machine.getCallId(), retry, vaultId);
  // The original request has long returned, so unlike in OpInitialState the error cannot be a
  // return value and goes through finish.
  machine.finish(retry);
}

}  // namespace raru

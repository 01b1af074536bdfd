/*
 * Decides what follows an answer from the base vault: finish the operation or recover the vault
 * and try again. Reads come in through onJudgedReadResult, which turns the answer into an error
 * and a stale flag; other operations work these out themselves. Both routes meet in onOpResult,
 * the one place where retries are counted and limited.
 */
#include "raru/opmachines/opawaitingresultstate.h"

#include "raru/opmachines/opstatemachine.h"
#include "raru/vault/raruerrorcategory.h"

namespace raru {

OpAwaitingResultState OpAwaitingResultState::instance_;

OpAwaitingResultState& OpAwaitingResultState::instance() {
  return instance_;
}

void OpAwaitingResultState::onJudgedReadResult(
    OpStateMachine& machine, const boost::system::error_code& error,
    const std::function<bool(boost::system::error_code& outcome)>& judge) {
  KELDA_LOG(machine.getLogger(), LogLevel::debug, "[%1%] onReadResult(): vaultId=%2%, result=%3%",
            machine.getCallId(), renderTraceText(machine.getLwVaultId()), error);
  boost::system::error_code outcome = error;
  bool recoveryRequired = false;
  if (!error) {
    try {
      // The judge may also put an error into outcome; onOpResult then ends with that error, even
      // if the judge returned false.
      recoveryRequired = !judge(outcome);
    } catch (const NoSuchKeyException&) {
      KELDA_LOG(machine.getLogger(), LogLevel::warn,
                "[%1%] ViewId key not found in values for vault %2%", machine.getCallId(),
                renderTraceText(machine.getLwVaultId()));
      // Without the view id record the answer cannot show whether the mapping is stale, so the
      // operation ends here instead of starting a recovery.
      outcome = makeRaruError(raru_not_ready);
      recoveryRequired = false;
    }
  }
  onOpResult(machine, outcome, recoveryRequired);
}

void OpAwaitingResultState::onOpResult(OpStateMachine& machine,
                                       const boost::system::error_code& error,
                                       bool recoveryRequired) {
  KELDA_LOG(machine.getLogger(), LogLevel::debug,
            "[%1%] onOpResult: vaultId=%2%, result=%3%, recoveryRequired=%4%", machine.getCallId(),
            renderTraceText(machine.getLwVaultId()), error, recoveryRequired ? 1 : 0);
  // A failed call is never retried, whatever the flag says.
  if (error || !recoveryRequired) {
    machine.finish(error);
    return;
  }
  // The count belongs to the machine and is never reset: the limit bounds
  // the recoveries of the whole operation.
  std::uint32_t& retries = machine.getRecoveryRetries();
  ++retries;
  // The count already includes this stale answer, so a limit of 1 allows one recovery and gives up
  // on the second stale answer.
  if (retries > machine.getMaxRecoveryRetries()) {
    KELDA_LOG(machine.getLogger(), LogLevel::warn,
              "[%1%] Exceeded max number of recovery retries (%2%) for lwVault %3%",
              machine.getCallId(), machine.getMaxRecoveryRetries(),
              renderTraceText(machine.getLwVaultId()));
    machine.countRetryLimitExceeded();
    machine.finish(makeRaruError(raru_not_ready));
    return;
  }
  const auto recovery = machine.makeRecovery();
  KELDA_LOG(machine.getLogger(), LogLevel::info, "[%1%] Issuing recovery request for lwVault %2%",
            machine.getCallId(), renderTraceText(machine.getLwVaultId()));
  recovery->onRecoverRequest();
  machine.countRecoveryRetry();
  machine.transition(machine.getAwaitingRecoveryState());
}

}  // namespace raru

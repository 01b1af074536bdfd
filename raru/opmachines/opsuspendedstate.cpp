/*
 * Restarts an operation that was held during its vault's recovery: its action runs now, and the
 * operation either waits for the result or ends.
 */
#include "raru/opmachines/opsuspendedstate.h"

#include "raru/opmachines/opstatemachine.h"

namespace raru {

OpSuspendedState OpSuspendedState::instance_;

OpSuspendedState& OpSuspendedState::instance() {
  return instance_;
}

void OpSuspendedState::onResumeRequest(OpStateMachine& machine) {
  KELDA_LOG(machine.getLogger(), LogLevel::debug, "[%1%] %2%::onResumeRequest() for [%3%]",
            machine.getCallId(), name(), renderTraceText(machine.getLwVaultId()));
  const boost::system::error_code error = machine.actionOp();
  if (!error) {
    machine.transition(machine.getAwaitingResultState());
    return;
  }
  KELDA_LOG(machine.getLogger(), LogLevel::debug, "[%1%] Op execution error %2% for vault %3%",
            machine.getCallId(), error, renderTraceText(machine.getLwVaultId()));
  // Queuing already answered the request with success, so this error reaches the caller through
  // complete().
  machine.finish(error);
}

}  // namespace raru

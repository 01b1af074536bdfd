/*
 * Takes a new operation's first step: it suspends the machine if its vault is recovering,
 * otherwise runs actionOp and moves on to await the result or straight to the final state.
 */
#include "raru/opmachines/opinitialstate.h"

#include "raru/opmachines/opstatemachine.h"

namespace raru {

OpInitialState OpInitialState::instance_;

OpInitialState& OpInitialState::instance() {
  return instance_;
}

boost::system::error_code OpInitialState::onOpRequest(OpStateMachine& machine) {
  boost::system::error_code result(0, boost::system::system_category());
  KELDA_LOG(machine.getLogger(), LogLevel::debug, "[%1%] %2%::onOpRequest() for vault %3%",
            machine.getCallId(), name(), renderTraceText(machine.getLwVaultId()));
  if (machine.suspendIfRecovering()) {
    machine.transition(machine.getSuspendedState());
    // Success here means only that the request was accepted; a suspended operation has not run
    // actionOp yet and its outcome comes later.
    return result;
  }
  result = machine.actionOp();
  if (result) {
    KELDA_LOG(machine.getLogger(), LogLevel::debug, "[%1%] Op execution error %2% for vault %3%",
              machine.getCallId(), result, renderTraceText(machine.getLwVaultId()));
    // The error is the caller's answer: no complete().
    machine.transition(machine.getFinalState());
  } else {
    machine.transition(machine.getAwaitingResultState());
  }
  return result;
}

}  // namespace raru

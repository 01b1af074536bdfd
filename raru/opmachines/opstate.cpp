/*
 * Fallback bodies for events that reach a state which does not override them. A machine dispatches
 * to its current state without first testing whether the event is valid there, so these bodies are
 * what makes an unexpected event end quietly. They read the machine's logger, call id and vault id
 * and write nothing back, so no transition, retry or completion starts here.
 */
#include "raru/opmachines/opstate.h"

#include <cerrno>

#include "raru/opmachines/opstatemachine.h"

namespace raru {

// Each rejection is one warn line and nothing else: the machine stays where
// it is. A late duplicate answer, for instance, meets the final state here.

boost::system::error_code OpState::onOpRequest(OpStateMachine& machine) {
  KELDA_LOG(machine.getLogger(), LogLevel::warn, "[%1%] %2%: invalid onOpRequest() for [%3%]",
            machine.getCallId(), name(), renderTraceText(machine.getLwVaultId()));
  // The one rejection that yields an answer: handleOpRequest returns this code to the waiting
  // caller and, since it is an error, does not set accepted_.
  return boost::system::error_code(EOPNOTSUPP, boost::system::generic_category());
}

void OpState::onOpResult(OpStateMachine& machine, const boost::system::error_code& error,
                         bool recoveryRequired) {
  KELDA_LOG(machine.getLogger(), LogLevel::warn,
            "[%1%] %2%: invalid onOpResult(%3%, %4%) for [%5%]", machine.getCallId(), name(), error,
            recoveryRequired ? 1 : 0, renderTraceText(machine.getLwVaultId()));
}

// The set of values is left unnamed and dropped; the line carries only the error and the index.
void OpState::onCompareAndExecuteExResult(OpStateMachine& machine,
                                          const boost::system::error_code& error, int mismatchIndex,
                                          const KeyValueSet&) {
  KELDA_LOG(machine.getLogger(), LogLevel::warn,
            "[%1%] %2%: invalid onCompareAndExecuteExResult(%3%, %4%) for [%5%]",
            machine.getCallId(), name(), error, mismatchIndex,
            renderTraceText(machine.getLwVaultId()));
}

void OpState::onReadResult(OpStateMachine& machine, boost::posix_time::time_duration,
                           std::int64_t viewId, const boost::system::error_code& error,
                           KeyValueSet&) {
  KELDA_LOG(machine.getLogger(), LogLevel::warn,
            "[%1%] %2%: invalid onReadResult(%3%, %4%) for [%5%]", machine.getCallId(), name(),
            error, viewId, renderTraceText(machine.getLwVaultId()));
}

void OpState::onResumeRequest(OpStateMachine& machine) {
  KELDA_LOG(machine.getLogger(), LogLevel::warn, "[%1%] %2%: invalid onResumeRequest() for [%3%]",
            machine.getCallId(), name(), renderTraceText(machine.getLwVaultId()));
}

// The recovery's outcome has no effect here: success does not trigger a retry, and an error is not
// passed on to the caller.
void OpState::onRecoveryCompletion(OpStateMachine& machine,
                                   const boost::system::error_code& error) {
  KELDA_LOG(machine.getLogger(), LogLevel::warn,
            "[%1%] %2%: invalid onRecoveryCompletion(%3%) for [%4%]", machine.getCallId(), name(),
            error, renderTraceText(machine.getLwVaultId()));
}

}  // namespace raru

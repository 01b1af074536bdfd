#include "raru/opmachines/opfinalstate.h"

#include "raru/opmachines/opstatemachine.h"

namespace raru {

OpFinalState OpFinalState::instance_;

OpFinalState& OpFinalState::instance() {
  return instance_;
}

void OpFinalState::onEntry(BaseStateMachine& machine, State& previous) {
  auto& op = static_cast<OpStateMachine&>(machine);
  KELDA_LOG(op.getLogger(), LogLevel::debug, "[%1%] %2%::onEntry(%3%): destroy", op.getCallId(),
            name(), previous.name());
  // The handler that moved the machine here still holds it: it is destroyed
  // only after that handler has returned.
  op.unregister();
}

}  // namespace raru

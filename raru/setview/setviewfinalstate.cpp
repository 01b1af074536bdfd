/*
 * Ends a set-view: entering this state has the machine prepare its own destruction, and an answer
 * that still arrives later meets the base class's rejections.
 */
#include "raru/setview/setviewfinalstate.h"

#include "raru/setview/setviewstatemachine.h"

namespace raru {

SetViewFinalState SetViewFinalState::instance_;

SetViewFinalState& SetViewFinalState::instance() {
  return instance_;
}

void SetViewFinalState::onEntry(BaseStateMachine& base, State& previous) {
  auto& machine = static_cast<SetViewStateMachine&>(base);
  KELDA_LOG(machine.getLogger(), LogLevel::debug, "[%1%] %2%::onEntry(%3%):  destroy",
            machine.getCallId(), name(), previous.name());
  machine.actionPrepareToDestroy();
}

}  // namespace raru

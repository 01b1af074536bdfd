#pragma once

#include "raru/setview/setviewstate.h"

namespace raru {

// Where every set-view ends: its entry runs actionPrepareToDestroy once.
class SetViewFinalState : public SetViewState {
 public:
  void onEntry(BaseStateMachine& machine, State& previous) override;

  // The one instance.
  static SetViewFinalState& instance();

 protected:
  SetViewFinalState() : SetViewState("SetViewFinalState") {}

 private:
  static SetViewFinalState instance_;
};

}  // namespace raru

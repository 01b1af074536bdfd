#pragma once

#include "raru/opmachines/opstate.h"

namespace raru {

// The end: entering it takes the machine out of the service's registry;
// every later event is rejected.
class OpFinalState : public OpState {
 public:
  void onEntry(BaseStateMachine& machine, State& previous) override;

  // The one instance.
  static OpFinalState& instance();

 private:
  OpFinalState() : OpState("OpFinalState") {}
  static OpFinalState instance_;
};

}  // namespace raru

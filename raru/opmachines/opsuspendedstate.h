#pragma once

#include "raru/opmachines/opstate.h"

namespace raru {

// Queued at the service while a recovery of the vault runs; the service
// resumes it when the recovery has ended.
class OpSuspendedState : public OpState {
 public:
  void onResumeRequest(OpStateMachine& machine) override;

  // The one instance.
  static OpSuspendedState& instance();

 private:
  OpSuspendedState() : OpState("OpSuspendedState") {}
  static OpSuspendedState instance_;
};

}  // namespace raru

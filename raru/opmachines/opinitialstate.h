#pragma once

#include "raru/opmachines/opstate.h"

namespace raru {

// The first state: starts the operation, or queues it at the service while
// a recovery of its vault runs.
class OpInitialState : public OpState {
 public:
  // Success: the request is on its way (awaiting result) or queued
  // (suspended). An error of actionOp: the machine has ended without
  // complete(); the error is the caller's answer.
  boost::system::error_code onOpRequest(OpStateMachine& machine) override;

  // The one instance.
  static OpInitialState& instance();

 private:
  OpInitialState() : OpState("OpInitialState") {}
  static OpInitialState instance_;
};

}  // namespace raru

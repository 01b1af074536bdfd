#pragma once

#include "raru/opmachines/opstate.h"

namespace raru {

// Waiting for the recovery of the vault. Success or Raru 5 "Not ready"
// tries the operation again; any other code ends it with that code.
class OpAwaitingRecoveryState : public OpState {
 public:
  void onRecoveryCompletion(OpStateMachine& machine,
                            const boost::system::error_code& error) override;

  // The one instance.
  static OpAwaitingRecoveryState& instance();

 private:
  OpAwaitingRecoveryState() : OpState("OpAwaitingRecoveryState") {}
  static OpAwaitingRecoveryState instance_;
};

}  // namespace raru

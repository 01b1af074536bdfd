#pragma once

#include "raru/opstate.h"

namespace raru {

// Waiting for the base vault's answer. Each operation derives its own
// awaiting-result state (same name), which judges the answer (was the
// vault's mapping stale?) and passes that decision to onOpResult.
class OpAwaitingResultState : public OpState {
 public:
  // An error ends the operation with it; success without recoveryRequired
  // ends it with success; a stale mapping starts a recovery (within
  // "/Raru/MaxRecoveryRetries") or ends it with Raru 5 "Not ready".
  void onOpResult(OpStateMachine& machine, const boost::system::error_code& error,
                  bool recoveryRequired) override;

  // The one instance of this class itself.
  static OpAwaitingResultState& instance();

 protected:
  OpAwaitingResultState() : OpState("OpAwaitingResultState") {}

 private:
  static OpAwaitingResultState instance_;
};

}  // namespace raru

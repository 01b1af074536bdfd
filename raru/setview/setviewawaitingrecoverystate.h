#pragma once

#include "raru/setview/setviewstate.h"

namespace raru {

// Waiting for the recovery of a stale mapping; success or Raru 5 retries
// the update from the refreshed mapping.
class SetViewAwaitingRecoveryState : public SetViewState {
 public:
  void onRecoveryCompletion(SetViewStateMachine& machine,
                            const boost::system::error_code& error) override;

  // The one instance.
  static SetViewAwaitingRecoveryState& instance();

 protected:
  SetViewAwaitingRecoveryState() : SetViewState("SetViewAwaitingRecoveryState") {}

 private:
  static SetViewAwaitingRecoveryState instance_;
};

}  // namespace raru

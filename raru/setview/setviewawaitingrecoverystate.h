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

  // After a recovery that allows a retry: moves the vault again from its
  // refreshed mapping (the old base vault's update, or the new one's when
  // the vault is already there) and awaits that step; a refused send ends
  // the operation with the refusal.
  void retryMove(SetViewStateMachine& machine);

 private:
  static SetViewAwaitingRecoveryState instance_;
};

}  // namespace raru

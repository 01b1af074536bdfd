#pragma once

#include "raru/setview/setviewstate.h"

namespace raru {

// Waiting for the new base vault to take the vault over.
class SetViewAwaitingNewVaultUpdateState : public SetViewState {
 public:
  void onCompareAndExecuteExResult(SetViewStateMachine& machine,
                                   const boost::system::error_code& error, int mismatchIndex,
                                   const KeyValueSet& records) override;

  // The one instance.
  static SetViewAwaitingNewVaultUpdateState& instance();

 protected:
  SetViewAwaitingNewVaultUpdateState() : SetViewState("SetViewAwaitingNewVaultUpdateState") {}

 private:
  static SetViewAwaitingNewVaultUpdateState instance_;
};

}  // namespace raru

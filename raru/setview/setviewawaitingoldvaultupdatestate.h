#pragma once

#include "raru/setview/setviewstate.h"

namespace raru {

// Waiting for the old base vault to record the new mapping and hand over
// the vault's records.
class SetViewAwaitingOldVaultUpdateState : public SetViewState {
 public:
  void onCompareAndExecuteExResult(SetViewStateMachine& machine,
                                   const boost::system::error_code& error, int mismatchIndex,
                                   const KeyValueSet& records) override;

  // The one instance.
  static SetViewAwaitingOldVaultUpdateState& instance();

 protected:
  SetViewAwaitingOldVaultUpdateState() : SetViewState("SetViewAwaitingOldVaultUpdateState") {}

 private:
  static SetViewAwaitingOldVaultUpdateState instance_;
};

}  // namespace raru

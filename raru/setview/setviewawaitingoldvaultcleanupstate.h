#pragma once

#include "raru/setview/setviewstate.h"

namespace raru {

// Waiting for the vault's records to leave the old base vault; whatever
// the answer, the vault now lives in the new base vault.
class SetViewAwaitingOldVaultCleanupState : public SetViewState {
 public:
  void onCompareAndExecuteExResult(SetViewStateMachine& machine,
                                   const boost::system::error_code& error, int mismatchIndex,
                                   const KeyValueSet& records) override;

  // The one instance.
  static SetViewAwaitingOldVaultCleanupState& instance();

 protected:
  SetViewAwaitingOldVaultCleanupState() : SetViewState("SetViewAwaitingOldVaultCleanupState") {}

 private:
  static SetViewAwaitingOldVaultCleanupState instance_;
};

}  // namespace raru

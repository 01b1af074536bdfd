#pragma once

#include "raru/setview/setviewawaitingoldvaultupdatestate.h"

namespace raru {

// The conditional machine's old-base-vault update: a mismatch of the
// view-id condition (comparator 1) ends the operation unchanged (success,
// reconfigured false); everything else as the plain state.
class SetViewConditionalAwaitingOldVaultUpdateState : public SetViewAwaitingOldVaultUpdateState {
 public:
  void onCompareAndExecuteExResult(SetViewStateMachine& machine,
                                   const boost::system::error_code& error, int mismatchIndex,
                                   const KeyValueSet& records) override;

  // The one instance.
  static SetViewConditionalAwaitingOldVaultUpdateState& instance();

 protected:
  // Named by the plain state: both carry one name.
  SetViewConditionalAwaitingOldVaultUpdateState() = default;

 private:
  static SetViewConditionalAwaitingOldVaultUpdateState instance_;
};

}  // namespace raru

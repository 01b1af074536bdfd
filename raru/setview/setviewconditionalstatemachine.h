#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "raru/setview/setviewstatemachine.h"

namespace raru {

// A set-view that goes ahead only while the vault's view id in its old base
// vault is at most `maxViewId`; the caller learns whether the view changed
// (reconfigured). The move itself, threads, ownership and life are those of
// SetViewStateMachine.
//
// The condition lives only in the old-base-vault update (comparator 1, after
// the mapping guard): a vault that comes from the null base vault, or whose
// new base vault is its old one, changes its view whatever `maxViewId` is.
class SetViewConditionalStateMachine : public SetViewStateMachine {
 public:
  using ConditionalCallback = std::function<void(const boost::system::error_code&, bool)>;

  // As SetViewStateMachine with isTransitionalView false: a one-off
  // migration base vault only for a migration view. Throws as that.
  SetViewConditionalStateMachine(std::shared_ptr<VaultMachineHost> service,
                                 const std::string& lwVaultId, const View& view,
                                 std::int64_t maxViewId,
                                 const ConditionalCallback& conditionalCallback,
                                 std::int64_t callId);
  ~SetViewConditionalStateMachine() override;

  // Reports (error, reconfigured) through the conditional callback.
  void complete(const boost::system::error_code& error, bool reconfigured) override;
  // The plain update with the view-id condition as comparator 1.
  boost::system::error_code actionUpdateOldBaseVault() override;
  // "lwpico-setviewcond-recovery-retries".
  void countRecoveryRetry() override;
  // SetViewConditionalAwaitingOldVaultUpdateState.
  SetViewState& getAwaitingOldVaultUpdateState() override;

  std::int64_t getMaxViewId() const { return max_view_id_; }
  const ConditionalCallback& getConditionalCallback() const { return conditional_callback_; }

 private:
  const std::int64_t max_view_id_;
  const ConditionalCallback conditional_callback_;
};

}  // namespace raru

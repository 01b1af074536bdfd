/*
 * Turns the plain set-view into one with an upper limit on the current view id. The limit is
 * checked by the old base vault itself, as a second comparator in the update sent there, and the
 * matching state tells a failed limit from a stale mapping. The outcome reaches the caller through
 * a callback that also carries the reconfigured flag.
 */
#include "raru/setview/setviewconditionalstatemachine.h"

#include <utility>
#include <vector>

#include "raru/setview/setviewconditionalawaitingoldvaultupdatestate.h"
#include "raru/vault/recordnames.h"

namespace raru {

using boost::system::error_code;

// The base class gets a callback that does nothing, because complete is overridden to report
// through the conditional one.
SetViewConditionalStateMachine::SetViewConditionalStateMachine(
    std::shared_ptr<VaultMachineHost> service, const std::string& lwVaultId, const View& view,
    std::int64_t maxViewId, const ConditionalCallback& conditionalCallback, std::int64_t callId)
    : SetViewStateMachine(
          std::move(service), lwVaultId, view, [](const error_code&) {}, false, callId),
      max_view_id_(maxViewId),
      conditional_callback_(conditionalCallback) {}

SetViewConditionalStateMachine::~SetViewConditionalStateMachine() = default;

// Result and flag are stored before the callback runs, so the machine already shows the outcome
// while the caller handles it.
void SetViewConditionalStateMachine::complete(const error_code& error, bool reconfigured) {
  if (error) {
    KELDA_LOG(getLogger(), LogLevel::info,
              "[%1%] setViewConditional failed for lwvault %2% with status %3%", getCallId(),
              renderTraceText(getLwVaultId()), error);
  }
  getResult() = error;
  getReconfigured() = reconfigured;
  conditional_callback_(error, reconfigured);
}

error_code SetViewConditionalStateMachine::actionUpdateOldBaseVault() {
  return sendGuarded("actionUpdateOldBaseVault", [this] {
    KELDA_LOG(getLogger(), LogLevel::debug,
              "[%1%] actionUpdateOldBaseVault: lwVaultId=%2% oldBaseVaultId=%3% oldViewId=%4% "
              "newViewId=%5%",
              getCallId(), renderTraceText(getLwVaultId()), renderTraceText(getOldBaseVaultId()),
              getOldViewId(), getNewViewId());
    const std::string viewIdKey = reservedKey(kViewIdRecord);
    // The order is part of the contract with the awaiting state, which reads index 1 as the limit.
    // The mapping guard comes first so that a stale view id is recovered instead of being reported
    // as over the limit.
    const std::vector<Comparator> comparators{
        makeStringEqComparator(viewIdKey, std::to_string(getOldViewId())),
        makeNumericLEComparator(viewIdKey, max_view_id_)};
    // The gets fetch the records that the new base vault is to receive. The sets raise the stored
    // view id, so the same update sent twice, say from 7 to 8, fails its guard the second time.
    const std::vector<Action> actions{
        makeGetAction(dataPattern()), makeGetAction(reservedKey(kMigrationViewMarkerRecord)),
        makeSetAction(viewIdKey, std::to_string(getNewViewId())),
        makeSetAction(reservedKey(kMappedConfigurationRecord), getNewMappedConfiguration()),
        makeSetAction(reservedKey(kViewRecord), getView().toString())};
    return send(getOldBaseVaultId(), comparators, actions);
  });
}

void SetViewConditionalStateMachine::countRecoveryRetry() {
  getService()->incrementCounter(LightWeightRaruServiceCounter::SetViewCondRecoveryRetries);
}

SetViewState& SetViewConditionalStateMachine::getAwaitingOldVaultUpdateState() {
  return SetViewConditionalAwaitingOldVaultUpdateState::instance();
}

}  // namespace raru

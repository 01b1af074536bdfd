/*
 * Turns one destroy request into a single guarded write and reports how it went. actionOp resolves
 * the vault to its base vault, builds the guard and the erasing actions and sends them; it runs
 * for the first request and again after a recovery, so the mapping is looked up afresh each time.
 * The awaiting-result state reduces the core's answer to an error and a stale flag for the shared
 * onOpResult, which finishes the machine or starts a recovery. base_vault_id_ carries the target
 * of the latest attempt from actionOp to complete.
 */
#include "raru/opmachines/destroyvaultstatemachine.h"

#include <utility>
#include <vector>

#include "raru/vault/raruerrorcategory.h"
#include "raru/vault/recordnames.h"
#include "raru/vault/view.h"

namespace raru {

namespace {

using boost::system::error_code;

}  // namespace

DestroyVaultAwaitingResultState DestroyVaultAwaitingResultState::instance_;

DestroyVaultAwaitingResultState& DestroyVaultAwaitingResultState::instance() {
  return instance_;
}

DestroyVaultStateMachine::DestroyVaultStateMachine(std::shared_ptr<VaultMachineHost> service,
                                                   std::string lwVaultId,
                                                   std::shared_ptr<ResultPromise> resultPromise,
                                                   std::uint64_t callId)
    : OpStateMachine(std::move(service), std::move(lwVaultId), callId),
      result_promise_(std::move(resultPromise)) {}

DestroyVaultStateMachine::~DestroyVaultStateMachine() = default;

error_code DestroyVaultStateMachine::actionOp() {
  const std::string& vaultId = getLwVaultId();
  std::int64_t viewId = 0;
  if (!lookupMapping(base_vault_id_, viewId)) {
    const error_code result = makeRaruError(raru_no_such_vault);
    KELDA_LOG(getLogger(), LogLevel::debug, "[%1%] Failed to locate vault %2%: %3%", getCallId(),
              renderTraceText(vaultId), result);
    return result;
  }
  if (base_vault_id_ == nullBaseVaultId) {
    KELDA_LOG(getLogger(), LogLevel::info, "[%1%] vaultId %2% maps to NULL_BASE_VAULT", getCallId(),
              renderTraceText(vaultId));
    return makeRaruError(raru_not_ready);
  }

  // The guard is comparator 0: a mismatch there means the mapping is stale.
  const std::vector<Comparator> comparators{
      makeStringEqComparator(scopeKey(kViewIdRecord, vaultId), std::to_string(viewId))};
  const std::vector<Action> actions = vaultRemovalActions(vaultId, true);
  // Checked before the send, so a refusal leaves no command in flight and no answer to wait for.
  if (const error_code refused = checkPatternReach(base_vault_id_, actions)) return refused;

  // An error here means the request was not taken. Success only means it was sent: whether the
  // guard held is learned later, in onCompareAndExecuteExResult.
  const error_code result = sendCompareAndExecute(base_vault_id_, comparators, actions);
  if (result) {
    KELDA_LOG(getLogger(), LogLevel::debug, "[%1%] Failed to erase info for vault %2%: %3%",
              getCallId(), renderTraceText(vaultId), result);
  }
  return result;
}

void DestroyVaultStateMachine::complete(const error_code& error) {
  if (error) {
    KELDA_LOG(getLogger(), LogLevel::info,
              "[%1%] destroyVault failed for lwvault %2% with status %3%", getCallId(),
              renderTraceText(getLwVaultId()), error);
  } else if (!base_vault_id_.empty() && base_vault_id_ != nullBaseVaultId) {
    // After a retry this is the base vault of the last attempt, so a vault that moved from one
    // base vault to another has the new one collected.
    getService()->scheduleBaseVaultGarbageCollection(base_vault_id_);
  }
  // Set after the scheduling, so a caller woken by the future finds the collection already
  // requested. A second call would throw std::future_error.
  result_promise_->set_value(error);
}

void DestroyVaultStateMachine::countRecoveryRetry() {
  getService()->incrementCounter(LightWeightRaruServiceCounter::DestroyVaultRecoveryRetries);
}

OpState& DestroyVaultStateMachine::getAwaitingResultState() {
  return DestroyVaultAwaitingResultState::instance();
}

void DestroyVaultAwaitingResultState::onCompareAndExecuteExResult(OpStateMachine& machine,
                                                                  const error_code& error,
                                                                  int mismatchIndex,
                                                                  const KeyValueSet&) {
  KELDA_LOG(machine.getLogger(), LogLevel::debug,
            "[%1%] onCompareAndExecuteExResult: vaultId=%2%, result=%3% mismatchIndex=%4%",
            machine.getCallId(), renderTraceText(machine.getLwVaultId()), error, mismatchIndex);
  onOpResult(machine, error, mismatchIndex == 0);
}

}  // namespace raru

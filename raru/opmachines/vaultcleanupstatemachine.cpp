/*
 * Walks a set of base vaults and removes one lightweight vault's records from each, with at most
 * one request under way. actionOp takes ids off the set until a request is accepted; the answer
 * arrives in the awaiting state, which calls actionOp again or ends the operation. The shared set
 * is both the list of work left and the sign that the walk is over, while first_failure_ carries
 * the result across the steps.
 */
#include "raru/opmachines/vaultcleanupstatemachine.h"

#include <utility>
#include <vector>

#include "raru/vault/raruerrorcategory.h"
#include "raru/vault/view.h"

namespace raru {

namespace {

using boost::system::error_code;

}  // namespace

// One instance serves all cleanup machines: it has no fields of its own, and what belongs to a
// walk is kept in the machine passed to it.
VaultCleanupAwaitingResultState VaultCleanupAwaitingResultState::instance_;

VaultCleanupAwaitingResultState& VaultCleanupAwaitingResultState::instance() {
  return instance_;
}

VaultCleanupStateMachine::VaultCleanupStateMachine(std::shared_ptr<VaultMachineHost> service,
                                                   std::string lwVaultId,
                                                   std::shared_ptr<BaseVaultIds> baseVaultIds,
                                                   std::shared_ptr<ResultPromise> resultPromise,
                                                   std::uint64_t callId)
    : OpStateMachine(std::move(service), std::move(lwVaultId), callId),
      base_vault_ids_(std::move(baseVaultIds)),
      result_promise_(std::move(resultPromise)) {}

VaultCleanupStateMachine::~VaultCleanupStateMachine() = default;

// The earliest failure wins. If a is refused, b answers with an error and c succeeds, the caller
// gets a's code.
void VaultCleanupStateMachine::noteFailure(const error_code& failure) {
  if (!first_failure_) first_failure_ = failure;
}

error_code VaultCleanupStateMachine::actionOp() {
  const std::string& vaultId = getLwVaultId();
  // The awaiting state tests for an empty set before it calls here again; otherwise a finished
  // walk would end as Raru 2.
  if (base_vault_ids_->empty()) return makeRaruError(raru_no_such_vault);
  // A base vault that refuses the request (the core does not hold it, or
  // the pattern check) is a failure to report, not the end of the set:
  // every id is visited.
  while (!base_vault_ids_->empty()) {
    // A copy, because the erase below destroys the element.
    const std::string baseVaultId = *base_vault_ids_->begin();
    // Taken off before the request is tried, so a refused id is not tried again and the loop must
    // end.
    base_vault_ids_->erase(base_vault_ids_->begin());
    KELDA_LOG(getLogger(), LogLevel::debug,
              "[%1%] Clean up lightweight vault %2% in base vault %3%", getCallId(),
              renderTraceText(vaultId), renderTraceText(baseVaultId));
    const std::vector<Action> actions = vaultRemovalActions(vaultId, false);
    error_code result = checkPatternReach(baseVaultId, actions);
    // Sent only when the pattern check passed, and with an empty guard list, so no comparison
    // stands in the way of the removal.
    if (!result) result = sendCompareAndExecute(baseVaultId, {}, actions);
    if (!result) {
      // Accepted, not yet executed.
      KELDA_LOG(getLogger(), LogLevel::debug,
                "[%1%] Clean up CAE succeeded for base vault %2%, lightweight vault %3%",
                getCallId(), renderTraceText(baseVaultId), renderTraceText(vaultId));
      return result;
    }
    KELDA_LOG(getLogger(), LogLevel::warn,
              "[%1%] Failed to clean up base vault %2% for lightweight vault %3%: %4%", getCallId(),
              renderTraceText(baseVaultId), renderTraceText(vaultId), result);
    noteFailure(result);
  }
  // Reached when no id is left to try. The code may stem from an earlier answer and not from this
  // call's refusals.
  return first_failure_;
}

void VaultCleanupStateMachine::complete(const error_code& error) {
  // A promise takes one value and throws on a second, so a machine may be completed only once.
  result_promise_->set_value(error);
}

OpState& VaultCleanupStateMachine::getAwaitingResultState() {
  return VaultCleanupAwaitingResultState::instance();
}

void VaultCleanupAwaitingResultState::onCompareAndExecuteExResult(OpStateMachine& machine,
                                                                  const error_code& error,
                                                                  int mismatchIndex,
                                                                  const KeyValueSet&) {
  // The cast holds because this state is handed out by VaultCleanupStateMachine's
  // getAwaitingResultState.
  auto& cleanup = static_cast<VaultCleanupStateMachine&>(machine);
  KELDA_LOG(machine.getLogger(), LogLevel::debug,
            "[%1%] onCompareAndExecuteExResult: vaultId=%2%, result=%3% mismatchIndex=%4%",
            machine.getCallId(), renderTraceText(machine.getLwVaultId()), error, mismatchIndex);
  const bool recoveryRequired = mismatchIndex == 0;
  if (error) {
    KELDA_LOG(machine.getLogger(), LogLevel::warn,
              "[%1%] Failed to clean up base vault for lightweight vault %2% (%3%, %4%)",
              machine.getCallId(), renderTraceText(machine.getLwVaultId()), error, mismatchIndex);
    // The walk goes on; the caller hears of the failure at its end.
    cleanup.noteFailure(error);
  }
  // An error outranks a mismatch: with both present the failure is noted and the walk goes on
  // without a recovery.
  if (!error && recoveryRequired) {
    onOpResult(machine, error, true);
    return;
  }
  // The set's emptiness, not a code, ends the walk.
  if (cleanup.getBaseVaultIds()->empty()) {
    // Still the success code when no base vault has failed.
    onOpResult(machine, cleanup.getFirstFailure(), false);
    return;
  }
  // Success means another request is out and its answer will come back here. On an error nothing
  // is pending, so the operation has to be ended now or the promise would stay unfulfilled.
  if (machine.actionOp()) {
    // Every remaining base vault refused: the first failure ends it.
    onOpResult(machine, cleanup.getFirstFailure(), false);
  }
}

}  // namespace raru

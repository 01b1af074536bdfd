/*
 * Runs a compare-and-execute for a lightweight vault against the base vault that holds its
 * records. The constructor scopes the caller's keys once; actionOp() looks up the mapping and
 * sends the request with a view id guard in front. The awaiting-result state reads the mismatch
 * index, stores the caller's answer in the machine and tells onOpResult() whether the mapping was
 * stale. complete() then hands the stored answer to the callback.
 */
#include "raru/opmachines/caestatemachine.h"

#include <utility>

#include "raru/vault/raruerrorcategory.h"
#include "raru/vault/recordnames.h"
#include "raru/vault/view.h"

namespace raru {

namespace {

using boost::system::error_code;

}  // namespace

// One instance serves all machines of this type, so the answer of a request is kept in its machine
// and not here.
CAEAwaitingResultState CAEAwaitingResultState::instance_;

CAEAwaitingResultState& CAEAwaitingResultState::instance() {
  return instance_;
}

CAEStateMachine::CAEStateMachine(std::shared_ptr<VaultMachineHost> service, std::string lwVaultId,
                                 const std::vector<Comparator>& comparators,
                                 const std::vector<Action>& actions, Callback callback,
                                 std::uint64_t callId)
    : OpStateMachine(std::move(service), std::move(lwVaultId), callId),
      comparators_(comparators),
      actions_(actions),
      callback_(std::move(callback)) {
  // Scoped keys depend on the vault id and not on the mapping, so they stay valid when the request
  // is sent again to another base vault.
  scoped_comparators_.reserve(comparators_.size());
  for (const auto& comparator : comparators_)
    scoped_comparators_.push_back(scopeComparator(getLwVaultId(), comparator));
  scoped_actions_.reserve(actions_.size());
  for (const auto& action : actions_)
    scoped_actions_.push_back(scopeAction(getLwVaultId(), action));
}

CAEStateMachine::~CAEStateMachine() = default;

// Looks the mapping up anew on each call, which is how a retry after a recovery reaches the new
// base vault with the new view id.
error_code CAEStateMachine::actionOp() {
  const std::string& vaultId = getLwVaultId();
  std::string baseVaultId;
  std::int64_t viewId = 0;
  if (!lookupMapping(baseVaultId, viewId)) {
    const error_code result = makeRaruError(raru_no_such_vault);
    KELDA_LOG(getLogger(), LogLevel::debug, "[%1%] Failed to locate vault %2%: %3%", getCallId(),
              renderTraceText(vaultId), result);
    return result;
  }
  if (baseVaultId == nullBaseVaultId) {
    KELDA_LOG(getLogger(), LogLevel::info, "[%1%] vaultId %2% maps to NULL_BASE_VAULT", getCallId(),
              renderTraceText(vaultId));
    return makeRaruError(raru_not_ready);
  }
  // The guard first: the caller's comparator i is the request's i + 1.
  std::vector<Comparator> comparators;
  comparators.reserve(scoped_comparators_.size() + 1);
  // For vault "v" mapped with view id 2 this demands that record "_VIEW_ID+v" equals "2". It must
  // stay at index 0, since the result state takes a mismatch there for a stale mapping.
  comparators.push_back(
      makeStringEqComparator(scopeKey(kViewIdRecord, vaultId), std::to_string(viewId)));
  comparators.insert(comparators.end(), scoped_comparators_.begin(), scoped_comparators_.end());
  KELDA_LOG(getLogger(), LogLevel::debug, "[%1%] CAE on vaultId %2% viewId %3% (lwVault=%4%)",
            getCallId(), renderTraceText(baseVaultId), viewId, renderTraceText(vaultId));
  const error_code result = sendCompareAndExecute(baseVaultId, comparators, scoped_actions_);
  if (result) {
    KELDA_LOG(getLogger(), LogLevel::debug,
              "[%1%] Failed to call compareAndExecuteEx for vault %2%: %3%", getCallId(),
              renderTraceText(vaultId), result);
  }
  return result;
}

void CAEStateMachine::complete(const error_code& error) {
  if (error) {
    KELDA_LOG(getLogger(), LogLevel::info,
              "[%1%] compareAndExecute failed for lwvault %2% with status %3%", getCallId(),
              renderTraceText(getLwVaultId()), error);
  }
  // The answer leaves the members before the callback runs, so the machine is back at its defaults
  // by then. An error answer stored nothing, which gives the callback false and no values.
  const bool matched = compare_matched_;
  KeyValueSet values = std::move(values_);
  compare_matched_ = false;
  values_.clear();
  callback_(error, matched, values);
}

void CAEStateMachine::countRecoveryRetry() {
  getService()->incrementCounter(LightWeightRaruServiceCounter::CaeRecoveryRetries);
}

OpState& CAEStateMachine::getAwaitingResultState() {
  return CAEAwaitingResultState::instance();
}

void CAEAwaitingResultState::onCompareAndExecuteExResult(OpStateMachine& machine,
                                                         const error_code& error, int mismatchIndex,
                                                         const KeyValueSet& values) {
  // The cast relies on this state being handed out by CAEStateMachine::getAwaitingResultState(); a
  // machine of another type must not use it.
  auto& cae = static_cast<CAEStateMachine&>(machine);
  KELDA_LOG(machine.getLogger(), LogLevel::debug,
            "[%1%] onCompareAndExecuteExResult(): vaultId=%2%, result=%3%, mismatchIndex=%4%",
            machine.getCallId(), renderTraceText(machine.getLwVaultId()), error, mismatchIndex);
  // -1 means that every comparator held; 1 means that the guard held and the caller's comparator 0
  // failed. Index 0 stores nothing, because the request may be sent again.
  if (!error && (mismatchIndex == -1 || mismatchIndex > 0)) {
    KeyValueSet unscoped;
    for (const auto& entry : values) unscoped.insert(unscopeKeyValue(entry));
    cae.getCompareMatched() = mismatchIndex == -1;
    cae.getValues() = std::move(unscoped);
  }
  onOpResult(machine, error, mismatchIndex == 0);
}

}  // namespace raru

/*
 * Reads a set of keys of one lightweight vault out of the base vault it is mapped to. actionOp()
 * resolves the mapping and sends the core read together with the vault's view id record; the
 * answer comes back through ReadAwaitingResultState, which lets processReadResult() judge it and
 * hands the verdict to onOpResult(). Data counts only if the view id read equals the one mapped
 * when the read was sent. complete() then gives the callback the values, or none on an error.
 */
#include "raru/readstatemachine.h"

#include <utility>

#include "raru/raruerrorcategory.h"
#include "raru/view.h"

namespace raru {

namespace {

using boost::system::error_code;

const char kViewIdRecord[] = "_VIEW_ID";

}  // namespace

ReadAwaitingResultState ReadAwaitingResultState::instance_;

ReadAwaitingResultState& ReadAwaitingResultState::instance() {
  return instance_;
}

ReadStateMachine::ReadStateMachine(std::shared_ptr<LightWeightRaruService> service,
                                   std::string lwVaultId, const std::vector<std::string>& keys,
                                   boost::posix_time::time_duration timeout, Callback callback,
                                   std::uint64_t callId)
    : OpStateMachine(std::move(service), std::move(lwVaultId), callId),
      deadline_(opDeadline(nowMicros(), timeout)),
      callback_(std::move(callback)) {
  keys_.reserve(keys.size());
  // Scoped once and stored, so a repeated actionOp() starts from the same list: key "k" of vault
  // "v1" becomes "v1+k".
  for (const auto& key : keys) keys_.push_back(scopeKey(getLwVaultId(), key));
}

ReadStateMachine::~ReadStateMachine() = default;

error_code ReadStateMachine::actionOp() {
  const std::string& vaultId = getLwVaultId();
  KELDA_LOG(getLogger(), LogLevel::debug, "[%1%] actionOp (read): lwVaultId=%2%", getCallId(),
            renderTraceText(vaultId));
  std::string baseVaultId;
  std::int64_t viewId = 0;
  if (!lookupMapping(baseVaultId, viewId)) {
    const error_code result = makeRaruError(raru_no_such_vault);
    KELDA_LOG(getLogger(), LogLevel::debug, "[%1%] Failed to locate vault: id=%2% err=%3%",
              getCallId(), renderTraceText(vaultId), result.message());
    return result;
  }
  if (baseVaultId == nullBaseVaultId) {
    KELDA_LOG(getLogger(), LogLevel::debug, "[%1%] Base vault is the NULL base vault for id=%2%",
              getCallId(), renderTraceText(vaultId));
    return makeRaruError(raru_not_ready);
  }
  std::vector<std::string> keys = keys_;
  keys.push_back(scopeKey(kViewIdRecord, vaultId));
  // The deadline is absolute, so a later attempt gets only the time still left, not the full
  // timeout again.
  const boost::posix_time::time_duration remaining = opRemaining(deadline_, nowMicros());
  auto self = std::static_pointer_cast<ReadStateMachine>(shared_from_this());
  // The callback's strong hold on self keeps the machine alive until the core answers; viewId is
  // the mapping's value at sending time.
  const error_code result = getService()->getCoreService()->read(
      baseVaultId, keys, remaining,
      [self, remaining, viewId](const error_code& error, KeyValueSet& values) {
        self->onReadResult(remaining, viewId, error, values);
      });
  // Counts only a refusal returned at once; an error delivered to the callback is not counted
  // here.
  if (result) getService()->incrementCounter(LightWeightRaruServiceCounter::CorepicoReadFailures);
  return result;
}

// Returns true when outcome is final, good or bad, and false when the operation needs a recovery
// first. With 5 expected and 6 read, it returns false before the deadline and sets raru_timed_out
// from the deadline on.
bool ReadStateMachine::processReadResult(std::int64_t expectedViewId, const KeyValueSet& values,
                                         error_code& outcome) {
  KeyValueSet copy = values;
  const std::string viewIdKey = scopeKey(kViewIdRecord, getLwVaultId());
  std::int64_t readViewId = 0;
  outcome = parseReadViewId(getValue(copy, viewIdKey), readViewId);
  if (outcome) return true;
  // The caller did not ask for this record, so it must not reach values_.
  copy.erase(viewIdKey);
  if (readViewId != expectedViewId) {
    if (nowMicros() < deadline_) return false;
    outcome = makeRaruError(raru_timed_out);
    return true;
  }
  values_.clear();
  for (const auto& entry : copy) values_.insert(unscopeKeyValue(entry));
  return true;
}

void ReadStateMachine::complete(const error_code& error) {
  if (error) {
    KELDA_LOG(getLogger(), LogLevel::info, "[%1%] read failed for lwvault %2% with status %3%",
              getCallId(), renderTraceText(getLwVaultId()), error);
    values_.clear();
  }
  KeyValueSet values = std::move(values_);
  values_.clear();
  callback_(error, values);
}

void ReadStateMachine::countRecoveryRetry() {
  getService()->incrementCounter(LightWeightRaruServiceCounter::ReadRecoveryRetries);
}

OpState& ReadStateMachine::getAwaitingResultState() {
  return ReadAwaitingResultState::instance();
}

void ReadAwaitingResultState::onReadResult(OpStateMachine& machine,
                                           boost::posix_time::time_duration, std::int64_t viewId,
                                           const error_code& error, KeyValueSet& values) {
  auto& read = static_cast<ReadStateMachine&>(machine);
  KELDA_LOG(machine.getLogger(), LogLevel::debug, "[%1%] onReadResult(): vaultId=%2%, result=%3%",
            machine.getCallId(), renderTraceText(machine.getLwVaultId()), error);
  error_code outcome = error;
  bool recoveryRequired = false;
  if (!error) {
    try {
      recoveryRequired = !read.processReadResult(viewId, values, outcome);
    } catch (const NoSuchKeyException&) {
      KELDA_LOG(machine.getLogger(), LogLevel::warn,
                "[%1%] ViewId key not found in values for vault %2%", machine.getCallId(),
                renderTraceText(machine.getLwVaultId()));
      outcome = makeRaruError(raru_not_ready);
      recoveryRequired = false;
    }
  }
  // Outside the try block, so that an exception from here is not mistaken for a missing key.
  onOpResult(machine, outcome, recoveryRequired);
}

}  // namespace raru

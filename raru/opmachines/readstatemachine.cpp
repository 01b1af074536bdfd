/*
 * Reads a set of keys from a lightweight vault through the base vault it is mapped to. Each
 * attempt looks up the mapping and sends the keys together with the vault's view id record; the
 * result is checked against the expected view id, stored in values_, and handed to the callback on
 * completion.
 */
#include "raru/opmachines/readstatemachine.h"

#include <utility>

#include "raru/vault/raruerrorcategory.h"
#include "raru/vault/recordnames.h"
#include "raru/vault/view.h"

namespace raru {

namespace {

using boost::system::error_code;

}  // namespace

ReadStateMachine::ReadStateMachine(std::shared_ptr<VaultMachineHost> service, std::string lwVaultId,
                                   const std::vector<std::string>& keys,
                                   boost::posix_time::time_duration timeout, Callback callback,
                                   std::uint64_t callId)
    : OpStateMachine(std::move(service), std::move(lwVaultId), callId),
      deadline_(opDeadline(nowMicros(), timeout)),
      callback_(std::move(callback)) {
  keys_.reserve(keys.size());
  // Keys are stored scoped by vault: "k" in vault "v" becomes "v+k".
  for (const auto& key : keys) keys_.push_back(scopeKey(getLwVaultId(), key));
}

ReadStateMachine::~ReadStateMachine() = default;

error_code ReadStateMachine::actionOp() {
  const std::string& vaultId = getLwVaultId();
  KELDA_LOG(getLogger(), LogLevel::debug, "[%1%] actionOp (read): lwVaultId=%2%", getCallId(),
            renderTraceText(vaultId));
  std::string baseVaultId;
  std::int64_t viewId = 0;
  if (const error_code unreadable = lookupReadableMapping(baseVaultId, viewId)) return unreadable;
  // Works on a copy because this step runs again after a recovery; keys_ must not collect extra
  // view id keys.
  std::vector<std::string> keys = keys_;
  keys.push_back(scopeKey(kViewIdRecord, vaultId));
  // The deadline was set at construction, so time spent suspended or recovering uses up the same
  // timeout.
  return sendRead(baseVaultId, keys, viewId, deadline_);
}

bool ReadStateMachine::processReadResult(std::int64_t expectedViewId, const KeyValueSet& values,
                                         error_code& outcome) {
  if (!checkReadViewId(values, expectedViewId, deadline_, outcome)) return false;
  if (outcome) return true;
  values_.clear();
  const std::string viewIdKey = scopeKey(kViewIdRecord, getLwVaultId());
  for (const auto& entry : values) {
    // The view id record was added by actionOp, not requested by the caller, so it is left out.
    if (entry.first != viewIdKey) values_.insert(unscopeKeyValue(entry));
  }
  return true;
}

void ReadStateMachine::complete(const error_code& error) {
  if (error) {
    KELDA_LOG(getLogger(), LogLevel::info, "[%1%] read failed for lwvault %2% with status %3%",
              getCallId(), renderTraceText(getLwVaultId()), error);
    // A failed read gives the callback an empty set.
    values_.clear();
  }
  KeyValueSet values = std::move(values_);
  values_.clear();
  callback_(error, values);
}

void ReadStateMachine::countRecoveryRetry() {
  getService()->incrementCounter(LightWeightRaruServiceCounter::ReadRecoveryRetries);
}

// The base awaiting-result state rejects read results, so reads need their own.
OpState& ReadStateMachine::getAwaitingResultState() {
  return ReadAwaitingResultState::instance();
}

}  // namespace raru

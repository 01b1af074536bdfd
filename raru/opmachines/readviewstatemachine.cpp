/*
 * Reads a lightweight vault's view from its base vault and hands it to the caller together with
 * the view id it was read under. actionOp resolves the mapping and sends the read,
 * processReadResult judges the answer and parks a good one in view_ and view_id_, and complete
 * passes these on or replaces them with the failure values.
 */
#include "raru/opmachines/readviewstatemachine.h"

#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include "raru/vault/raruerrorcategory.h"
#include "raru/vault/recordnames.h"
#include "raru/vault/view.h"

namespace raru {

namespace {

using boost::system::error_code;

}  // namespace

ReadViewStateMachine::ReadViewStateMachine(std::shared_ptr<VaultMachineHost> service,
                                           std::string lwVaultId,
                                           boost::posix_time::time_duration timeout,
                                           Callback callback, std::uint64_t callId)
    : OpStateMachine(std::move(service), std::move(lwVaultId), callId),
      deadline_(opDeadline(nowMicros(), timeout)),
      callback_(std::move(callback)) {}

ReadViewStateMachine::~ReadViewStateMachine() = default;

error_code ReadViewStateMachine::actionOp() {
  const std::string& vaultId = getLwVaultId();
  KELDA_LOG(getLogger(), LogLevel::debug, "[%1%] actionOp (readView): lwVaultId=%2%", getCallId(),
            renderTraceText(vaultId));
  std::string baseVaultId;
  std::int64_t viewId = 0;
  // Looked up on each call and not kept, so a read repeated through here follows the mapping a
  // recovery left behind.
  if (const error_code unreadable = lookupReadableMapping(baseVaultId, viewId)) return unreadable;
  // "_VIEW_ID" is scoped to this vault, as in "_VIEW_ID+v", while "_VIEW" is the base vault's own
  // record and goes unscoped.
  return sendRead(baseVaultId, {scopeKey(kViewIdRecord, vaultId), kViewRecord}, viewId, deadline_);
}

bool ReadViewStateMachine::processReadResult(std::int64_t expectedViewId, const KeyValueSet& values,
                                             error_code& outcome) {
  // False asks for a recovery. True with outcome set is a finished failure; true with outcome
  // clear means the values are current and can be parsed.
  if (!checkReadViewId(values, expectedViewId, deadline_, outcome)) return false;
  if (outcome) return true;
  KeyValueSet unscoped;
  for (const auto& entry : values) unscoped.insert(unscopeKeyValue(entry));
  // Kept outside the try block: a missing record must leave as its own exception and not be turned
  // into EBADMSG.
  const std::string& text = getValue(unscoped, kViewRecord);
  try {
    view_ = View(text);
  } catch (const std::exception&) {
    KELDA_LOG(getLogger(), LogLevel::debug,
              "[%1%] unable to parse view string \"%2%\" after reading lwVaultId=%3%'s data",
              getCallId(), renderTraceText(text), renderTraceText(getLwVaultId()));
    outcome = error_code(EBADMSG, boost::system::system_category());
    return true;
  }
  // Set only after the view text has parsed, so the id and the view change together.
  view_id_ = expectedViewId;
  return true;
}

void ReadViewStateMachine::complete(const error_code& error) {
  if (error) {
    KELDA_LOG(getLogger(), LogLevel::info, "[%1%] readView failed for lwvault %2% with status %3%",
              getCallId(), renderTraceText(getLwVaultId()), error);
  }
  // A failure carries no view.
  const View view = error ? View() : view_;
  const std::int64_t viewId = error ? -1 : view_id_;
  // The callback gets the local copies, so the machine keeps no view once it has answered.
  view_ = View();
  callback_(error, view, viewId);
}

void ReadViewStateMachine::countRecoveryRetry() {
  getService()->incrementCounter(LightWeightRaruServiceCounter::ReadViewRecoveryRetries);
}

OpState& ReadViewStateMachine::getAwaitingResultState() {
  return ReadViewAwaitingResultState::instance();
}

}  // namespace raru

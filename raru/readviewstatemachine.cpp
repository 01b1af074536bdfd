/*
 * Reads the view of one lightweight vault from the base vault that holds it. actionOp() looks up
 * the mapping and asks the core for two records in one read, the vault's view id and the base
 * vault's view text. ReadViewAwaitingResultState passes the answer to processReadResult(), which
 * accepts the view only under the view id mapped at sending time, and onOpResult() takes the
 * verdict. view_ and viewId_ carry the accepted result to complete(), which calls the callback.
 */
#include "raru/readviewstatemachine.h"

#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include "raru/raruerrorcategory.h"

namespace raru {

namespace {

using boost::system::error_code;

const char kViewIdRecord[] = "_VIEW_ID";
const char kViewRecord[] = "_VIEW";

}  // namespace

ReadViewAwaitingResultState ReadViewAwaitingResultState::instance_;

ReadViewAwaitingResultState& ReadViewAwaitingResultState::instance() {
  return instance_;
}

// The timeout becomes an absolute deadline here, so everything done after construction uses up the
// same time.
ReadViewStateMachine::ReadViewStateMachine(std::shared_ptr<LightWeightRaruService> service,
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
  if (!lookupMapping(baseVaultId, viewId)) {
    const error_code result = makeRaruError(raru_no_such_vault);
    KELDA_LOG(getLogger(), LogLevel::debug, "[%1%] Failed to locate vault: id=%2% err=%3%",
              getCallId(), renderTraceText(vaultId), result.message());
    return result;
  }
  // A vault mapped to the null base vault is known but has nowhere to read from, hence not ready
  // rather than no such vault.
  if (baseVaultId == nullBaseVaultId) {
    KELDA_LOG(getLogger(), LogLevel::debug, "[%1%] Base vault is the NULL base vault for id=%2%",
              getCallId(), renderTraceText(vaultId));
    return makeRaruError(raru_not_ready);
  }
  // The view id record is scoped to this vault, as in "_VIEW_ID+v1", while "_VIEW" is unscoped and
  // belongs to the base vault as a whole.
  const std::vector<std::string> keys{scopeKey(kViewIdRecord, vaultId), kViewRecord};
  const boost::posix_time::time_duration remaining = opRemaining(deadline_, nowMicros());
  auto self = std::static_pointer_cast<ReadViewStateMachine>(shared_from_this());
  const error_code result = getService()->getCoreService()->read(
      baseVaultId, keys, remaining,
      [self, remaining, viewId](const error_code& error, KeyValueSet& values) {
        self->onReadResult(remaining, viewId, error, values);
      });
  if (result) getService()->incrementCounter(LightWeightRaruServiceCounter::CorepicoReadFailures);
  return result;
}

// False means the view id moved and time is left, so a recovery is due; true means outcome is
// settled. The exception for a missing record is left to the caller.
bool ReadViewStateMachine::processReadResult(std::int64_t expectedViewId, const KeyValueSet& values,
                                             error_code& outcome) {
  std::int64_t readViewId = 0;
  outcome = parseReadViewId(getValue(values, scopeKey(kViewIdRecord, getLwVaultId())), readViewId);
  if (outcome) return true;
  if (readViewId != expectedViewId) {
    // The vault moved after the read was issued: recover while there is
    // time, else the caller's time is up.
    if (nowMicros() < deadline_) return false;
    outcome = makeRaruError(raru_timed_out);
    return true;
  }
  KeyValueSet unscoped;
  for (const auto& entry : values) unscoped.insert(unscopeKeyValue(entry));
  // The reference points into unscoped, which must therefore outlive the parsing and the log line
  // below.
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
  // Set only once the text has parsed, so the id does not get paired with an older view_.
  viewId_ = expectedViewId;
  return true;
}

void ReadViewStateMachine::complete(const error_code& error) {
  if (error) {
    KELDA_LOG(getLogger(), LogLevel::info, "[%1%] readView failed for lwvault %2% with status %3%",
              getCallId(), renderTraceText(getLwVaultId()), error);
  }
  // A failure carries no view.
  const View view = error ? View() : view_;
  // -1 goes with the empty view, so a failed call exposes no id from an earlier attempt.
  const std::int64_t viewId = error ? -1 : viewId_;
  view_ = View();
  callback_(error, view, viewId);
}

void ReadViewStateMachine::countRecoveryRetry() {
  getService()->incrementCounter(LightWeightRaruServiceCounter::ReadViewRecoveryRetries);
}

OpState& ReadViewStateMachine::getAwaitingResultState() {
  return ReadViewAwaitingResultState::instance();
}

void ReadViewAwaitingResultState::onReadResult(OpStateMachine& machine,
                                               boost::posix_time::time_duration,
                                               std::int64_t viewId, const error_code& error,
                                               KeyValueSet& values) {
  // The cast is unchecked: it holds because ReadViewStateMachine returns this state from
  // getAwaitingResultState(); another machine type must not use it.
  auto& readView = static_cast<ReadViewStateMachine&>(machine);
  KELDA_LOG(machine.getLogger(), LogLevel::debug, "[%1%] onReadResult(): vaultId=%2%, result=%3%",
            machine.getCallId(), renderTraceText(machine.getLwVaultId()), error);
  error_code outcome = error;
  bool recoveryRequired = false;
  if (!error) {
    try {
      recoveryRequired = !readView.processReadResult(viewId, values, outcome);
    } catch (const NoSuchKeyException&) {
      KELDA_LOG(machine.getLogger(), LogLevel::warn,
                "[%1%] ViewId key not found in values for vault %2%", machine.getCallId(),
                renderTraceText(machine.getLwVaultId()));
      // Either record may be the missing one, the view id or the view text; both end as not ready,
      // without a recovery.
      outcome = makeRaruError(raru_not_ready);
      recoveryRequired = false;
    }
  }
  onOpResult(machine, outcome, recoveryRequired);
}

}  // namespace raru

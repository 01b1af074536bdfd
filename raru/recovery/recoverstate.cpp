/*
 * Decides the course of one recovery, which finishes moving a lightweight vault from its old base
 * vault to its new one. Run in order, the handlers read the old base vault, write the new one,
 * erase the old copy and then switch the mapping; each step starts only after the answer to the
 * one before. The states keep no data and drive everything through the VaultRecoverStateMachine
 * they are given. A handler that ends the recovery reports a result first and enters
 * RecoverFinalState last, where the vault is released.
 */
#include "raru/recovery/recoverstate.h"

#include <cerrno>

#include "common/classlib/exceptiontext.h"
#include "raru/machine/vaultmachinesupport.h"
#include "raru/recovery/vaultrecoverstatemachine.h"
#include "raru/vault/raruerrorcategory.h"

namespace raru {

using boost::system::error_code;

RecoverInitialState RecoverInitialState::instance_;
RecoverAwaitingOldVaultReadState RecoverAwaitingOldVaultReadState::instance_;
RecoverAwaitingNewVaultUpdateState RecoverAwaitingNewVaultUpdateState::instance_;
RecoverAwaitingOldVaultCleanupState RecoverAwaitingOldVaultCleanupState::instance_;
RecoverFinalState RecoverFinalState::instance_;

RecoverInitialState& RecoverInitialState::instance() {
  return instance_;
}
RecoverAwaitingOldVaultReadState& RecoverAwaitingOldVaultReadState::instance() {
  return instance_;
}
RecoverAwaitingNewVaultUpdateState& RecoverAwaitingNewVaultUpdateState::instance() {
  return instance_;
}
RecoverAwaitingOldVaultCleanupState& RecoverAwaitingOldVaultCleanupState::instance() {
  return instance_;
}
RecoverFinalState& RecoverFinalState::instance() {
  return instance_;
}

namespace {

void logResultEntry(VaultRecoverStateMachine& m, const State& state, const error_code& ec,
                    int mismatchIndex, const std::string& baseVaultId) {
  KELDA_LOG(m.getLogger(), LogLevel::debug,
            "[%1%] %2%::onCompareAndExecuteExResult(%3%, %4%) for baseVault %5%, lwVault %6%",
            m.getOwnerData(), state.name(), ec, mismatchIndex, renderTraceText(baseVaultId),
            renderTraceText(m.getLwVaultId()));
}

}  // namespace

// --- Base handlers -----------------------------------------------------------------------------

void RecoverState::onRecoverRequest(VaultRecoverStateMachine& m) {
  KELDA_LOG(m.getLogger(), LogLevel::warn, "[%1%] %2%: invalid onRecoverRequest() for [%3%]",
            m.getOwnerData(), name(), renderTraceText(m.getLwVaultId()));
}

void RecoverState::onCompareAndExecuteExResult(VaultRecoverStateMachine& m, const error_code& ec,
                                               int mismatchIndex, const KeyValueSet&) {
  KELDA_LOG(m.getLogger(), LogLevel::warn,
            "[%1%] %2%: invalid onCompareAndExecuteExResult(%3%, %4%) for [%5%]", m.getOwnerData(),
            name(), ec, mismatchIndex, renderTraceText(m.getLwVaultId()));
}

// --- The road of a recovery --------------------------------------------------------------------

void RecoverInitialState::onRecoverRequest(VaultRecoverStateMachine& m) {
  const std::string vaultId = renderTraceText(m.getLwVaultId());
  KELDA_LOG(m.getLogger(), LogLevel::debug, "[%1%] %2%::onRecoverRequest() for [%3%]",
            m.getOwnerData(), name(), vaultId);
  // Marked before the lookup; the exits below end in RecoverFinalState, which takes the mark off
  // again.
  m.setRecoveryInProgress(true);
  if (!m.locateBaseVaults()) {
    KELDA_LOG(m.getLogger(), LogLevel::debug, "[%1%] Lightweight vault %2% not found - exiting",
              m.getOwnerData(), vaultId);
    m.fail(makeRaruError(raru_no_such_vault));
    return;
  }
  KELDA_LOG(m.getLogger(), LogLevel::debug, "[%1%] Found lightweight vault %2% (old=%3%, new=%4%)",
            m.getOwnerData(), vaultId, renderTraceText(m.getOldBaseVaultId()),
            renderTraceText(m.getNewBaseVaultId()));
  // Equal ids, as locateBaseVaults() sets them when the mapping names no new base vault, mean that
  // no move is pending: success is reported without sending anything.
  if (m.getOldBaseVaultId() == m.getNewBaseVaultId()) {
    KELDA_LOG(m.getLogger(), LogLevel::debug,
              "[%1%] oldBaseVault %2% = newBaseVault %3% for lightweight vault %4%, completing "
              "recovery)",
              m.getOwnerData(), renderTraceText(m.getOldBaseVaultId()),
              renderTraceText(m.getNewBaseVaultId()), vaultId);
    m.countTrivialRecovery();
    m.reportResult(error_code());
    m.transition(m.getFinalState());
    return;
  }
  const error_code ec = m.actionReadOldBaseVault();
  // A refused send brings no answer, so waiting for one would leave the vault marked for good; the
  // recovery ends here instead.
  if (ec) {
    m.fail(ec);
    return;
  }
  // Changing state after the send is early enough: the machine posts the answer to its event loop,
  // so it is handled only after this handler has returned.
  m.transition(m.getAwaitingOldVaultReadState());
}

void RecoverAwaitingOldVaultReadState::onCompareAndExecuteExResult(VaultRecoverStateMachine& m,
                                                                   const error_code& ec,
                                                                   int mismatchIndex,
                                                                   const KeyValueSet& values) {
  logResultEntry(m, *this, ec, mismatchIndex, m.getOldBaseVaultId());
  if (ec) {
    m.fail(ec);
    return;
  }
  // -1 stands for no mismatch. This read carries no comparators, so any other index is unexpected
  // and ends the recovery before anything is written.
  if (mismatchIndex != -1) {
    KELDA_LOG(m.getLogger(), LogLevel::info,
              "[%1%] %2%::onCompareAndExecuteExResult(%3%, %4%) for baseVault %5%, lwVault %6% "
              "failed compare match",
              m.getOwnerData(), name(), ec, mismatchIndex, renderTraceText(m.getOldBaseVaultId()),
              renderTraceText(m.getLwVaultId()));
    m.fail(error_code(EOPNOTSUPP, boost::system::generic_category()));
    return;
  }
  // The old base vault does not record this move, or its records cannot be read. If the new view
  // id is 8 and 7 is stored there, the recovery ends successfully with nothing written and the
  // mapping left as it is.
  if (m.differsFromNewMapping(values)) {
    m.countNonTrivialRecovery();
    m.reportResult(ec);
    m.transition(m.getFinalState());
    return;
  }
  // Must precede the checks below: it fills the view text, the parsed view and the records that
  // actionUpdateNewBaseVault() sends.
  m.cacheOldBaseVaultRecords(values);
  // Empty when the old base vault has no view record for this vault; text that is present but does
  // not parse passes here and is refused by actionUpdateNewBaseVault().
  if (m.getViewStr().empty()) {
    KELDA_LOG(m.getLogger(), LogLevel::debug,
              "[%1%] Unable to obtain a view string from base vault %2%, lwVault=%3%",
              m.getOwnerData(), renderTraceText(m.getOldBaseVaultId()),
              renderTraceText(m.getLwVaultId()));
    m.fail(makeRaruError(raru_not_ready));
    return;
  }
  KELDA_LOG(m.getLogger(), LogLevel::debug,
            "[%1%] updating new base vault %2% for lwVault %3% (newViewId=%4%)", m.getOwnerData(),
            renderTraceText(m.getNewBaseVaultId()), renderTraceText(m.getLwVaultId()),
            m.getNewViewId());
  // Success here only means the write was sent; its outcome comes to
  // RecoverAwaitingNewVaultUpdateState.
  const error_code written = m.actionUpdateNewBaseVault();
  if (!written) {
    m.transition(m.getAwaitingNewVaultUpdateState());
    return;
  }
  KELDA_LOG(m.getLogger(), LogLevel::debug,
            "[%1%] compareAndExecuteEx failed base vault %2%, lwVault=%3%, err=%4%",
            m.getOwnerData(), renderTraceText(m.getNewBaseVaultId()),
            renderTraceText(m.getLwVaultId()), written);
  m.fail(written);
}

void RecoverAwaitingNewVaultUpdateState::onCompareAndExecuteExResult(VaultRecoverStateMachine& m,
                                                                     const error_code& ec,
                                                                     int mismatchIndex,
                                                                     const KeyValueSet&) {
  logResultEntry(m, *this, ec, mismatchIndex, m.getNewBaseVaultId());
  // After a failed write the new copy is not certain to exist, so the old base vault must keep its
  // records.
  if (ec) {
    m.fail(ec);
    return;
  }
  // A comparator mismatch means the new base vault holds the vault at the
  // new view id or later already: the old copy is still to be cleaned.
  KELDA_LOG(m.getLogger(), LogLevel::debug,
            "[%1%] cleaning up state for base vault %2%, lwVault=%3%", m.getOwnerData(),
            renderTraceText(m.getOldBaseVaultId()), renderTraceText(m.getLwVaultId()));
  const error_code cleaned = m.actionCleanupOldBaseVault();
  if (!cleaned) {
    m.transition(m.getAwaitingOldVaultCleanupState());
    return;
  }
  KELDA_LOG(m.getLogger(), LogLevel::debug,
            "[%1%] compareAndExecuteEx failed base vault %2%, lwVault=%3%, err=%4%, continuing",
            m.getOwnerData(), renderTraceText(m.getOldBaseVaultId()),
            renderTraceText(m.getLwVaultId()), cleaned);
  // The category counts as well as the number: an EINVAL of another category does not enter this
  // branch.
  if (cleaned == error_code(EINVAL, boost::system::system_category())) {
    // Refused before sending: the pattern would have erased another
    // vault's records. The operation must not retry into the same refusal.
    m.fail(cleaned);
    return;
  }
  m.fail(error_code());
}

void RecoverAwaitingOldVaultCleanupState::onCompareAndExecuteExResult(VaultRecoverStateMachine& m,
                                                                      const error_code& ec,
                                                                      int mismatchIndex,
                                                                      const KeyValueSet&) {
  logResultEntry(m, *this, ec, mismatchIndex, m.getOldBaseVaultId());
  // Neither ec nor mismatchIndex is examined: the new base vault already holds the vault, and
  // records left in the old one do not change that.
  m.updateVaultMapping();
  m.countNonTrivialRecovery();
  // Reported after the mapping step, so that the creator and, later, the resumed operations meet
  // the new base vault.
  m.reportResult(error_code());
  m.transition(m.getFinalState());
}

void RecoverFinalState::onEntry(BaseStateMachine& machine, State& previous) {
  // The cast is unchecked and relies on this state being entered by a recovery machine only.
  auto& m = static_cast<VaultRecoverStateMachine&>(machine);
  KELDA_LOG(m.getLogger(), LogLevel::debug, "[%1%] %2%::onEntry(%3%): destroy", m.getOwnerData(),
            name(), previous.name());
  // Each step alone: whatever one throws, the mark is cleared and the held
  // operations are resumed.
  const auto step = [&m](const char* what, void (VaultRecoverStateMachine::*action)()) {
    try {
      (m.*action)();
    } catch (...) {
      KELDA_LOG(m.getLogger(), LogLevel::error, "[%1%] %2% failed for [%3%]: %4%", m.getOwnerData(),
                what, renderTraceText(m.getLwVaultId()),
                renderTraceText(kelda::currentExceptionText()));
    }
  };
  try {
    // Done apart from step() because it takes an argument, and done first so that the resumed
    // operations no longer find the vault marked.
    m.setRecoveryInProgress(false);
  } catch (...) {
    KELDA_LOG(m.getLogger(), LogLevel::error, "[%1%] setRecoveryInProgress failed for [%2%]: %3%",
              m.getOwnerData(), renderTraceText(m.getLwVaultId()),
              renderTraceText(kelda::currentExceptionText()));
  }
  step("resumeOperations", &VaultRecoverStateMachine::resumeOperations);
  // Last, as it may call the core: a failure there can no longer hold back the waiting operations.
  step("actionPrepareToDestroy", &VaultRecoverStateMachine::actionPrepareToDestroy);
}

}  // namespace raru

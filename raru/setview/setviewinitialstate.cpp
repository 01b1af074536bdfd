/*
 * Handles the request that starts a set-view. It refreshes the vault's mapping, refuses an
 * unmapped vault, and then either creates the new base vault and sets its view or moves the vault
 * into the one already known. A refusal is returned to the caller and leads to the final state.
 * Once the request is taken the return value is 0, and later failures, including a refused update,
 * are reported through the machine's finish.
 */
#include "raru/setview/setviewinitialstate.h"

#include <cerrno>

#include "raru/setview/setviewstatemachine.h"
#include "raru/vault/raruerrorcategory.h"

namespace raru {

using boost::system::error_code;

SetViewInitialState SetViewInitialState::instance_;

SetViewInitialState& SetViewInitialState::instance() {
  return instance_;
}

error_code SetViewInitialState::onSetViewRequest(SetViewStateMachine& machine) {
  error_code result(0, boost::system::system_category());
  const std::string lw = machine.getLwVaultId();
  KELDA_LOG(machine.getLogger(), LogLevel::debug, "[%1%] %2%::onSetViewRequest() for [%3%]",
            machine.getCallId(), name(), renderTraceText(lw));
  const std::string newBase = machine.getNewBaseVaultId();
  const bool known = machine.isNewBaseVaultKnown();
  machine.refreshOldBaseVault();
  if (machine.getOldBaseVaultId().empty()) {
    // Checked before anything is created: creating the base vault of a
    // vault nobody created (or destroyed) would bring it into being.
    KELDA_LOG(machine.getLogger(), LogLevel::warn,
              "[%1%] Lightweight vault %2% is not tracked in the local vault map",
              machine.getCallId(), renderTraceText(lw));
    result = makeRaruError(raru_no_such_vault);
  } else if (known) {
    KELDA_LOG(machine.getLogger(), LogLevel::debug, "[%1%] Found base vault %2%",
              machine.getCallId(), newBase);
    // Known only means some record of it was seen here.
    result = machine.checkNewBaseVaultMembers();
    // Runs only when the member check passed; otherwise its error becomes the answer and nothing
    // is sent.
    if (!result) result = useExistingNewBaseVault(machine);
  } else {
    KELDA_LOG(machine.getLogger(), LogLevel::debug,
              "[%1%] Base vault %2% not found - will create it", machine.getCallId(), newBase);
    result = createNewBaseVault(machine);
  }
  // Only refusals arrive here with an error. The accepting paths have already chosen their next
  // state or finished, so they must return 0 to keep this transition from running on top.
  if (result) machine.transition(machine.getFinalState());
  return result;
}

// Creates the base vault, checks its members and asks for its view, in that order. An error
// returned from here makes onSetViewRequest go to the final state.
error_code SetViewInitialState::createNewBaseVault(SetViewStateMachine& machine) {
  const std::string lw = machine.getLwVaultId();
  const std::string newBase = machine.getNewBaseVaultId();
  error_code r = machine.actionCreateNewBaseVault();
  // A vault of that id that existed here already may be somebody else's,
  // of members of its own: the view set next would keep its records.
  if (!r || r.value() == EEXIST) {
    const error_code members = machine.checkNewBaseVaultMembers();
    if (members) return members;
  }
  // EEXIST counts as created, provided the member check above passed; this lets a base vault that
  // is already here be used.
  if (!r || r.value() == EEXIST) {
    KELDA_LOG(machine.getLogger(), LogLevel::debug, "[%1%] Base vault %2% has been created",
              machine.getCallId(), newBase);
    r = machine.actionSetNewBaseVaultView();
    if (r) {
      KELDA_LOG(machine.getLogger(), LogLevel::warn,
                "[%1%] Failed to setView for base vault: %2%, err=%3%", machine.getCallId(),
                newBase, r);
      // This path returns its error instead of calling finish, so the discard flag and the result
      // are set by hand.
      machine.getDiscardNewBaseVault() = true;
      machine.getResult() = r;
      return r;
    }
    machine.transition(machine.getAwaitingSetViewState());
    return error_code(0, boost::system::system_category());
  }
  // An EIO from the creation is reported to the caller as raru_no_such_vault; other errors pass
  // unchanged.
  if (r.value() == EIO) r = makeRaruError(raru_no_such_vault);
  KELDA_LOG(machine.getLogger(), LogLevel::warn,
            "[%1%] Failed to create base vault: %2% for %3%, err=%4%", machine.getCallId(), newBase,
            renderTraceText(lw), r);
  return r;
}

// Starts the move into a base vault that is already here. Three cases are told apart: the vault
// lives in another base vault, comes from the null one, or is already in the new one.
error_code SetViewInitialState::useExistingNewBaseVault(SetViewStateMachine& machine) {
  const std::string lw = machine.getLwVaultId();
  const std::string newBase = machine.getNewBaseVaultId();
  const std::string oldBase = machine.getOldBaseVaultId();
  const std::string& null = machine.getNullBaseVaultId();
  // onSetViewRequest has already refused this case; the check keeps the rule for a direct call of
  // this method.
  if (oldBase.empty()) {
    KELDA_LOG(machine.getLogger(), LogLevel::warn,
              "[%1%] Lightweight vault %2% is not tracked in the local vault map",
              machine.getCallId(), renderTraceText(lw));
    return makeRaruError(raru_no_such_vault);
  }
  // A real old base vault has to record the new mapping and give up its records first; the new
  // base vault's update follows when that answer arrives.
  if (oldBase != null && oldBase != newBase) {
    machine.getNewViewId() = machine.getOldViewId() + 1;
    KELDA_LOG(machine.getLogger(), LogLevel::debug,
              "[%1%] preparing lwVault %2%'s state in the existing base vault %3% (newViewId=%4%)",
              machine.getCallId(), renderTraceText(lw), renderTraceText(oldBase),
              machine.getNewViewId());
    const error_code r = machine.actionUpdateOldBaseVault();
    if (!r) {
      machine.transition(machine.getAwaitingOldVaultUpdateState());
      return r;
    }
    KELDA_LOG(machine.getLogger(), LogLevel::debug,
              "[%1%] compareAndExecuteEx failed base vault %2%, lwVault=%3%, err=%4%",
              machine.getCallId(), renderTraceText(oldBase), renderTraceText(lw), r);
    // finish has already reported the refusal, so returning it as well would make onSetViewRequest
    // treat the request as refused and enter the final state again.
    machine.finish(r, false);
    return error_code(0, boost::system::system_category());
  }
  // A vault from the null base vault keeps its view id, while a change within the same base vault
  // raises it: 3 stays 3 in the first case and becomes 4 in the second.
  machine.getNewViewId() = oldBase == null ? machine.getOldViewId() : machine.getOldViewId() + 1;
  KELDA_LOG(machine.getLogger(), LogLevel::debug,
            "[%1%] adding lwVault %2% to base vault %3% (newViewId=%4%)", machine.getCallId(),
            renderTraceText(lw), newBase, machine.getNewViewId());
  // The old base vault's records play a part only when old and new are the same; the null base
  // vault has none to bring.
  const error_code r = oldBase != newBase ? machine.actionUpdateNewBaseVaultWithoutOldBaseVault()
                                          : machine.actionUpdateNewBaseVaultWithOldBaseVault();
  // A refused send is the caller's answer through its callback: the
  // request itself was taken.
  machine.awaitNewVaultUpdate(r);
  return error_code(0, boost::system::system_category());
}

}  // namespace raru

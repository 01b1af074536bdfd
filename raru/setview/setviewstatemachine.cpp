/*
 * Moves one lightweight vault from the base vault that holds it into the base vault of a requested
 * view, by guarded compare-and-execute requests. Events may arrive on other threads and are handed
 * to the event loop, where a handler passes them to the current state, which calls back into the
 * actions here. In a move between two base vaults, the old one is updated first and its records
 * read, the new one then receives them, and the old one is cleaned up. The service's mapping,
 * set-view marks and registry are shared with other machines and are touched under its mutex. An
 * accepted request gets one answer, tracked by two atomic flags, and the final state's clean-up
 * runs before the callback.
 */
#include "raru/setview/setviewstatemachine.h"

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/classlib/exceptiontext.h"
#include "common/classlib/guid.h"
#include "common/classlib/logratelimiter.h"
#include "common/classlib/staticconfig.h"
#include "raru/core/corepicoservice.h"
#include "raru/machine/vaultmachinesupport.h"
#include "raru/opmachines/opstatemachine.h"
#include "raru/setview/setviewawaitingnewvaultupdatestate.h"
#include "raru/setview/setviewawaitingoldvaultcleanupstate.h"
#include "raru/setview/setviewawaitingoldvaultupdatestate.h"
#include "raru/setview/setviewawaitingrecoverystate.h"
#include "raru/setview/setviewawaitingsetviewstate.h"
#include "raru/setview/setviewfinalstate.h"
#include "raru/setview/setviewinitialstate.h"
#include "raru/vault/raruerrorcategory.h"
#include "raru/vault/recordnames.h"

namespace raru {

namespace {

using boost::system::error_code;

const char kMachineName[] = "Raru.SetViewStateMachine";
// Weight of the single random node in the view that only names a migration base vault. The vault
// itself is created with the requested view, so this weight never reaches its configuration.
constexpr std::uint32_t kMigrationWeight = 999;

// The result given when a step threw or the store could not be read, so that a state sees an
// ordinary error code instead of an exception.
error_code cancelled() {
  return error_code(ECANCELED, boost::system::system_category());
}

// A caller whose callback keeps throwing, or a store that keeps failing,
// cannot flood the log.
net::messaging::LogRateLimiter& failureLimiter() {
  // The static is built on first use and shared by all set-view machines of the process, so the
  // limit applies to them together, not to each one.
  static net::messaging::LogRateLimiter limiter(10, 60ull * 1000 * 1000);
  return limiter;
}

}  // namespace

// Members are initialised in their declaration order: event_loop_ reads the member service_, not
// the parameter, which has been moved from by then. Keep service_ declared before event_loop_. The
// old mapping is not read here; it stays empty with view id -1 until refreshOldBaseVault() finds
// an entry.
SetViewStateMachine::SetViewStateMachine(std::shared_ptr<VaultMachineHost> service,
                                         const std::string& lwVaultId, const View& view,
                                         const Callback& callback, bool isTransitionalView,
                                         std::int64_t callId)
    : ::StateMachine<SetViewState, 1>(kMachineName, SetViewInitialState::instance()),
      service_(std::move(service)),
      event_loop_(service_->getEventLoop()),
      lw_vault_id_(lwVaultId),
      view_(view),
      callback_(callback),
      is_transitional_view_(isTransitionalView),
      call_id_(callId),
      max_recovery_retries_(readMaxRecoveryRetries()) {
  if (is_transitional_view_ || view_.isMigrationView()) {
    // A node nobody runs: no ordinary view's digest names this base vault,
    // so it belongs to this operation alone.
    View migration;
    migration.insert(Guid::generate(), kMigrationWeight);
    new_base_vault_id_ = baseVaultId(migration);
    // The mapped configuration is the id without its common prefix. This short form is what the
    // records store and what is compared to decide whether data must be copied.
    new_mapped_configuration_ = new_base_vault_id_.substr(baseVaultPrefix.size());
    // This flag makes the update of the new base vault write a time marker, and it is a
    // precondition for actionPrepareToDestroy() to destroy the new base vault.
    new_base_vault_migration_ = true;
    KELDA_LOG(logger(), LogLevel::info,
              "[%1%] Constructed newBaseVaultId %2% for migration view \"%3%\" for lightweight "
              "vault %4%; isTransitionalView=%5%",
              call_id_, new_base_vault_id_, view_.toString(), renderTraceText(lw_vault_id_),
              is_transitional_view_ ? 1 : 0);
  } else {
    // The id follows from the view, so lightweight vaults with the same view share one base vault.
    // The migration flag therefore stays false, which keeps a failed operation from destroying a
    // vault that others may use.
    new_base_vault_id_ = baseVaultId(view_);
    new_mapped_configuration_ = new_base_vault_id_.substr(baseVaultPrefix.size());
    KELDA_LOG(logger(), LogLevel::debug,
              "[%1%] Constructed newBaseVaultId %2% for view \"%3%\" for lightweight vault %4%",
              call_id_, new_base_vault_id_, view_.toString(), renderTraceText(lw_vault_id_));
  }
}

SetViewStateMachine::~SetViewStateMachine() = default;

std::string SetViewStateMachine::name() const {
  return kMachineName;
}

// --- VaultMachine ------------------------------------------------------------------------

error_code SetViewStateMachine::request() {
  return onSetViewRequest();
}

// A request that was refused has already told its caller through the return value, so accepted_ is
// tested first. The exchange then makes sure that an answer given earlier is not repeated.
void SetViewStateMachine::abandon(const error_code& error) {
  // The loop has ended: nothing else touches the machine now. No base vault
  // is destroyed: the outcome is unknown.
  if (accepted_.load() && !answered_.exchange(true)) {
    try {
      complete(error, false);
    } catch (...) {
      logFailure("the completion");
    }
  }
  // makeRecovery() gives the recovery a shared pointer to this machine, so keeping it could leave
  // the two holding each other.
  recover_state_machine_.reset();
}

// --- Events ----------------------------------------------------------------------------------

error_code SetViewStateMachine::onSetViewRequest() {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] onSetViewRequest()", call_id_);
  error_code result(0, boost::system::system_category());
  // The lambda owns a reference to the machine but takes result by reference. That works because
  // the call waits: this frame is still there when the handler writes to it.
  auto self = shared_from_this();
  // EDEADLK on the loop itself, Raru 1 when the loop ends first (the
  // handler never ran; the service forgets the machine and the mark).
  const error_code ran =
      service_->runOnEventLoopAndWait([self, &result] { self->handleSetViewRequest(result); });
  // An error of the loop itself wins. In that case result still holds its initial success, and
  // returning it would report an acceptance that never took place.
  return ran ? ran : result;
}

void SetViewStateMachine::onSetViewResult(const error_code& error) {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] onSetViewResult(%2%)", call_id_, error);
  auto self = shared_from_this();
  // The error is captured by value, since the caller's reference may be gone by the time the loop
  // runs the lambda. The shared pointer keeps the machine alive until then.
  event_loop_->post([self, error] { self->handleSetViewResult(error); });
}

void SetViewStateMachine::onCompareAndExecuteExResult(const error_code& error, int mismatchIndex,
                                                      const KeyValueSet& records) {
  KELDA_LOG(logger(), LogLevel::debug,
            "[%1%] onCompareAndExecuteExResult(%2%, %3%)newBaseVault=%4% newViewId=%5% "
            "oldBaseVault=%6% oldviewId=%7%",
            call_id_, error, mismatchIndex, new_base_vault_id_, new_view_id_, old_base_vault_id_,
            old_view_id_);
  auto self = shared_from_this();
  // The records are copied into the lambda for the same reason: the reference is only good during
  // this call.
  event_loop_->post([self, error, mismatchIndex, records] {
    self->handleCompareAndExecuteExResult(error, mismatchIndex, records);
  });
}

void SetViewStateMachine::onRecoveryCompletion(const error_code& error) {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] onRecoveryCompletion(%2%)", call_id_, error);
  auto self = shared_from_this();
  event_loop_->post([self, error] { self->handleRecoveryCompletion(error); });
}

// --- Loop-side handlers --------------------------------------------------------------------

void SetViewStateMachine::handleSetViewRequest(error_code& result) {
  try {
    result = currentState().onSetViewRequest(*this);
    // Set after the state's handler has returned, so during the first step accepted_ is still
    // false. That is why finish() also treats the initial state as owing an answer.
    if (!result && currentState() != getFinalState()) accepted_.store(true);
    // A request answered with success whose operation already ended was
    // completed on the spot (an action of the first step refused): the
    // caller heard its callback.
    if (!result && currentState() == getFinalState()) answered_.store(true);
  } catch (...) {
    // The caller learns of this failure from the return value. The machine therefore goes straight
    // to its final state; finish() could call the callback as well and answer twice.
    logFailure("onSetViewRequest");
    result = cancelled();
    guarded("onSetViewRequest", [this] {
      if (currentState() != getFinalState()) transition(getFinalState());
    });
  }
}

void SetViewStateMachine::handleSetViewResult(const error_code& error) {
  guarded("onSetViewResult", [&] {
    // Counts failures that the callback reports; an immediate refusal of setView is counted in
    // actionSetNewBaseVaultView().
    if (error) service_->incrementCounter(LightWeightRaruServiceCounter::CorepicoSetViewFailures);
    currentState().onSetViewResult(*this, error);
  });
}

void SetViewStateMachine::handleCompareAndExecuteExResult(const error_code& error,
                                                          int mismatchIndex,
                                                          const KeyValueSet& records) {
  guarded("onCompareAndExecuteExResult", [&] {
    // Counted before the state sees the answer, so the count holds even when the state's handler
    // throws.
    countCompareAndExecuteAnswer(*service_, error, mismatchIndex);
    currentState().onCompareAndExecuteExResult(*this, error, mismatchIndex, records);
  });
}

void SetViewStateMachine::handleRecoveryCompletion(const error_code& error) {
  guarded("onRecoveryCompletion",
          [this, &error] { currentState().onRecoveryCompletion(*this, error); });
}

void SetViewStateMachine::guarded(const char* event, const std::function<void()>& step) {
  try {
    step();
    return;
  } catch (...) {
    logFailure(event);
  }
  // The operation ends whatever failed, so the vault's set-view mark goes:
  // a mark left behind would refuse every later set-view of the vault.
  try {
    // A second failure is swallowed, because an exception must not escape into the event loop.
    // When the handler had already finished the operation before throwing, this call changes
    // nothing.
    finish(cancelled(), false);
  } catch (...) {
  }
}

// Takes no exception as an argument: the text comes from currentExceptionText(), so call this from
// inside a catch block. Its own failures are swallowed, because callers still have to end the step
// after it returns.
void SetViewStateMachine::logFailure(const char* what) {
  try {
    const std::string text = kelda::currentExceptionText();
    const std::uint64_t now = event_loop_->clock().nowMicros();
    if (failureLimiter().allowLine(logger(), LogLevel::error, static_cast<std::int64_t>(now),
                                   "failed set-view steps")) {
      KELDA_LOG(logger(), LogLevel::error, "[%1%] %2% failed for [%3%]: %4%", call_id_, what,
                renderTraceText(lw_vault_id_), renderTraceText(text));
    }
  } catch (...) {
  }
}

// --- Mapping -----------------------------------------------------------------------------------

bool SetViewStateMachine::isNewBaseVaultKnown() {
  // The lock ends with this method, so the answer describes the moment of the look-up and not a
  // reservation of the base vault.
  VaultMachineHost& service = *service_;
  kelda::RecursiveMutexLock lock(service.getMutex());
  return service.getBaseVaults().count(new_base_vault_id_) != 0;
}

void SetViewStateMachine::registerNewBaseVault() {
  VaultMachineHost& service = *service_;
  kelda::RecursiveMutexLock lock(service.getMutex());
  service.getBaseVaults().insert(new_base_vault_id_);
}

void SetViewStateMachine::refreshOldBaseVault() {
  VaultMachineHost& service = *service_;
  kelda::RecursiveMutexLock lock(service.getMutex());
  const auto& vaults = service.getLightweightVaults();
  const auto found = vaults.find(lw_vault_id_);
  // Without an entry the old fields keep their values: an empty id and view id -1 if no earlier
  // refresh found one.
  if (found == vaults.end()) return;
  old_base_vault_id_ = found->second.baseVaultId;
  old_view_id_ = found->second.viewId;
  // Whether the old base vault is a migration one is not known from the mapping. The flag is set
  // again when its marker turns up among the records read from it.
  old_base_vault_migration_ = false;
  // substr() throws when its start lies beyond the end, so a shorter id stops here, with the id
  // and view id already taken over. An id exactly as long as the prefix passes and gives an empty
  // configuration.
  if (old_base_vault_id_.size() < baseVaultPrefix.size()) {
    KELDA_LOG(logger(), LogLevel::debug, "[%1%] unable to parse %2% for lwVaultId=%3%", call_id_,
              renderTraceText(old_base_vault_id_), renderTraceText(lw_vault_id_));
    return;
  }
  old_mapped_configuration_ = old_base_vault_id_.substr(baseVaultPrefix.size());
}

void SetViewStateMachine::updateLocalVaultMap() {
  mapVaultUnlessNewer(*service_, lw_vault_id_, new_base_vault_id_, new_view_id_);
}

// --- Steps ---------------------------------------------------------------------------------------

void SetViewStateMachine::complete(const error_code& error, bool reconfigured) {
  if (error) {
    KELDA_LOG(logger(), LogLevel::info, "[%1%] setView failed for lwvault %2% with status %3%",
              call_id_, renderTraceText(lw_vault_id_), error);
  }
  // finish() has stored the same two values before entering the final state; they are stored here
  // too because abandon() calls this method directly.
  result_ = error;
  reconfigured_ = reconfigured;
  // May throw whatever the caller's function throws, or std::bad_function_call when it is empty.
  // Both finish() and abandon() catch and log it.
  callback_(error);
}

std::string SetViewStateMachine::currentTimeSeconds() {
  return std::to_string(service_->getSecondsSinceEpoch());
}

// The reserved word comes first and the vault second, giving "_VIEW_ID+a" for vault "a".
// dataPattern() puts the vault first, so its pattern does not cover these keys and requests must
// name them one by one.
std::string SetViewStateMachine::reservedKey(const char* word) const {
  return scopeKey(word, lw_vault_id_);
}

std::string SetViewStateMachine::dataPattern() const {
  return scopeKey(lw_vault_id_, "%");
}

error_code SetViewStateMachine::send(const std::string& baseVaultId,
                                     const std::vector<Comparator>& comparators,
                                     const std::vector<Action>& actions) {
  const error_code reach =
      checkActionPatternReach(*service_, logger(), static_cast<std::uint64_t>(call_id_),
                              lw_vault_id_, baseVaultId, actions);
  // Nothing has been sent at this point, so no result event will follow; the state must act on the
  // returned error.
  if (reach) {
    // Counted as a refused compare-and-execute, as the core's own refusals.
    service_->incrementCounter(LightWeightRaruServiceCounter::CorepicoCaeFailures);
    return reach;
  }
  return sendMachineCompareAndExecute(shared_from_this(), *service_, baseVaultId, comparators,
                                      actions);
}

error_code SetViewStateMachine::sendGuarded(const char* action,
                                            const std::function<error_code()>& build) {
  // Building a request can throw before anything is sent, for instance while reading the clock for
  // the marker. The state then sees the same kind of immediate refusal as from the core.
  try {
    return build();
  } catch (...) {
    logFailure(action);
  }
  // Counted as any refused compare-and-execute.
  try {
    service_->incrementCounter(LightWeightRaruServiceCounter::CorepicoCaeFailures);
  } catch (...) {
  }
  return cancelled();
}

error_code SetViewStateMachine::actionCreateNewBaseVault() {
  error_code result(0, boost::system::system_category());
  try {
    // The base vault gets the requested view as its members even when its id was derived from the
    // random one-node view.
    result = service_->getCoreService()->createVaultWithView(new_base_vault_id_, view_);
  } catch (const std::logic_error&) {
    KELDA_LOG(logger(), LogLevel::info,
              "[%1%] actionCreateNewBaseVault: base vault %2% already exists. Treating as "
              "success.",
              call_id_, new_base_vault_id_);
    // A std::logic_error is taken to mean that the id existed before. This handler must stay ahead
    // of the catch-all, which would turn the case into ECANCELED.
    result = error_code(0, boost::system::system_category());
  } catch (...) {
    logFailure("actionCreateNewBaseVault");
    result = cancelled();
  }
  // EEXIST is passed on to the state but not counted, since an existing base vault is an expected
  // outcome. Only the number is compared, not the error category.
  if (result && result.value() != EEXIST) {
    service_->incrementCounter(LightWeightRaruServiceCounter::CorepicoCreateVaultFailures);
  }
  return result;
}

error_code SetViewStateMachine::checkNewBaseVaultMembers() {
  View members;
  switch (
      compareMembers(*service_->getCoreService(), logger(), new_base_vault_id_, view_, &members)) {
    case MembersMatch::same:
    // A base vault that this node's store does not hold cannot contradict the view, so it does not
    // block the move.
    case MembersMatch::absent:
      return error_code(0, boost::system::system_category());
    case MembersMatch::different:
      KELDA_LOG(logger(), LogLevel::warn,
                "[%1%] Base vault %2% has members %3% here, not those of view %4%: lightweight "
                "vault %5% does not move into it",
                call_id_, new_base_vault_id_, members.toString(), view_.toString(),
                renderTraceText(lw_vault_id_));
      return error_code(EEXIST, boost::system::system_category());
    case MembersMatch::unreadable:
      break;
  }
  // Reached when the store was unreadable: without a comparison the move is refused, not presumed
  // to match.
  return cancelled();
}

error_code SetViewStateMachine::actionSetNewBaseVaultView() {
  error_code result;
  try {
    auto self = shared_from_this();
    // The callback holds a shared pointer, so the machine outlives a late answer. It goes through
    // onSetViewResult(), which posts to the loop, so the state never handles it on the core's own
    // thread.
    result = service_->getCoreService()->setView(
        new_base_vault_id_, view_,
        [self](const error_code& error) { self->onSetViewResult(error); }, is_transitional_view_);
  } catch (...) {
    logFailure("actionSetNewBaseVaultView");
    result = cancelled();
  }
  if (result) service_->incrementCounter(LightWeightRaruServiceCounter::CorepicoSetViewFailures);
  return result;
}

error_code SetViewStateMachine::actionUpdateOldBaseVault() {
  return sendGuarded("actionUpdateOldBaseVault", [this] {
    KELDA_LOG(logger(), LogLevel::debug,
              "[%1%] actionUpdateOldBaseVault: lwVaultId=%2% oldBaseVaultId=%3% oldViewId=%4% "
              "newViewId=%5%",
              call_id_, renderTraceText(lw_vault_id_), renderTraceText(old_base_vault_id_),
              old_view_id_, new_view_id_);
    // The update applies only while the vault still has the view id this machine read. With old id
    // 4 and new id 5, the record must be "4"; if another set-view has already made it 5, the
    // comparator fails and nothing is written.
    const std::vector<Comparator> comparators{
        makeStringEqComparator(reservedKey(kViewIdRecord), std::to_string(old_view_id_))};
    // The reads fetch the data and the migration marker that the new base vault's update needs.
    // The writes record the new id and configuration in the old base vault, so its records already
    // name the target before the data arrives there.
    const std::vector<Action> actions{
        makeGetAction(dataPattern()), makeGetAction(reservedKey(kMigrationViewMarkerRecord)),
        makeSetAction(reservedKey(kViewIdRecord), std::to_string(new_view_id_)),
        makeSetAction(reservedKey(kMappedConfigurationRecord), new_mapped_configuration_),
        makeSetAction(reservedKey(kViewRecord), view_.toString())};
    return send(old_base_vault_id_, comparators, actions);
  });
}

error_code SetViewStateMachine::actionUpdateNewBaseVaultWithoutOldBaseVault() {
  return sendGuarded("actionUpdateNewBaseVaultWithoutOldBaseVault", [this] {
    KELDA_LOG(logger(), LogLevel::debug,
              "[%1%] actionUpdateNewBaseVaultWithoutOldBaseVault: lwVaultId=%2% "
              "newBaseVaultId=%3% newViewId=%4%",
              call_id_, renderTraceText(lw_vault_id_), new_base_vault_id_, new_view_id_);
    // For a vault with no earlier mapping: an existing view id record means that someone else has
    // set a view here, and the request must not overwrite it.
    const std::vector<Comparator> comparators{makeNotExistsComparator(reservedKey(kViewIdRecord))};
    // The first key is the bare view record, without the vault's name, so it belongs to the base
    // vault as a whole. The other keys are scoped to this lightweight vault.
    const std::vector<Action> actions{
        makeSetAction(kViewRecord, view_.toString()),
        makeSetAction(reservedKey(kViewIdRecord), std::to_string(new_view_id_)),
        makeSetAction(reservedKey(kMappedConfigurationRecord), new_mapped_configuration_),
        makeEraseAction(reservedKey(kEraseRecord))};
    return send(new_base_vault_id_, comparators, actions);
  });
}

error_code SetViewStateMachine::actionUpdateNewBaseVaultWithOldBaseVault() {
  return sendGuarded("actionUpdateNewBaseVaultWithOldBaseVault", [this] {
    KELDA_LOG(logger(), LogLevel::debug,
              "[%1%] actionUpdateNewBaseVaultWithOldBaseVault: lwVaultId=%2% newBaseVaultId=%3% "
              "newViewId=%4% oldBaseVaultId=%5% oldViewId=%6%",
              call_id_, renderTraceText(lw_vault_id_), new_base_vault_id_, new_view_id_,
              renderTraceText(old_base_vault_id_), old_view_id_);
    const std::string viewIdKey = reservedKey(kViewIdRecord);
    // The stored view id must be smaller than the new one, so an older or repeated update cannot
    // win. For new id 5, a stored 4 passes and a stored 5 fails. A missing record passes only when
    // the base vaults differ, since a vault that stays in place must already have one.
    const std::vector<Comparator> comparators{
        old_base_vault_id_ != new_base_vault_id_
            ? makeNumericLTOrNotExistsComparator(viewIdKey, new_view_id_)
            : makeNumericLTComparator(viewIdKey, new_view_id_)};
    std::vector<Action> actions{
        makeSetAction(kViewRecord, view_.toString()),
        makeSetAction(viewIdKey, std::to_string(new_view_id_)),
        makeSetAction(reservedKey(kMappedConfigurationRecord), new_mapped_configuration_)};
    if (new_base_vault_migration_) {
      actions.push_back(
          makeSetAction(reservedKey(kMigrationViewMarkerRecord), currentTimeSeconds()));
    }
    actions.push_back(makeEraseAction(reservedKey(kEraseRecord)));
    // Cleared before the records are scanned, so a repeated call does not keep the finding of an
    // earlier one.
    old_base_vault_migration_ = false;
    // With equal configurations the data is already in this base vault. Running the block then
    // would erase live records and restore only what had been read.
    if (old_mapped_configuration_ != new_mapped_configuration_) {
      actions.push_back(makeEraseAction(reservedKey(kViewRecord)));
      // Removes data left under this vault's keys before the copies are added. The erase must stay
      // ahead of the sets below, or it would delete the records just copied.
      actions.push_back(makeEraseAction(dataPattern()));
      const std::string marker = reservedKey(kMigrationViewMarkerRecord);
      for (const auto& record : old_base_vault_records_) {
        if (record.first == marker) {
          KELDA_LOG(logger(), LogLevel::debug,
                    "[%1%] actionUpdateNewBaseVaultWithOldBaseVault: Found migration view marker "
                    "lwVaultId=%2% oldBaseVaultId=%3%",
                    call_id_, renderTraceText(lw_vault_id_), renderTraceText(old_base_vault_id_));
          old_base_vault_migration_ = true;
          // The marker describes the old base vault and is not copied. Copying it would mark an
          // ordinary new base vault as a migration one, or replace the fresh time written above.
          continue;
        }
        actions.push_back(makeSetAction(record.first, record.second));
      }
    }
    return send(new_base_vault_id_, comparators, actions);
  });
}

error_code SetViewStateMachine::actionCleanupOldBaseVault() {
  return sendGuarded("actionCleanupOldBaseVault", [this] {
    KELDA_LOG(logger(), LogLevel::debug,
              "[%1%] actionCleanupOldBaseVault: lwVaultId=%2% oldBaseVaultId=%3% newViewId=%4%",
              call_id_, renderTraceText(lw_vault_id_), renderTraceText(old_base_vault_id_),
              new_view_id_);
    // Here the old base vault must hold the new view id, which actionUpdateOldBaseVault() wrote
    // there. If a later set-view has changed it, the comparator fails and the records stay.
    const std::vector<Comparator> comparators{
        makeStringEqComparator(reservedKey(kViewIdRecord), std::to_string(new_view_id_))};
    std::vector<Action> actions{makeEraseAction(reservedKey(kViewIdRecord)),
                                makeEraseAction(reservedKey(kMappedConfigurationRecord)),
                                makeEraseAction(reservedKey(kViewRecord))};
    // The marker stays: the clean-up of expired migration base vaults reads
    // it there.
    const std::string marker = reservedKey(kMigrationViewMarkerRecord);
    // Erases by exact key, not by pattern, so only records that were read from the old base vault
    // are removed.
    for (const auto& record : old_base_vault_records_) {
      if (record.first != marker) actions.push_back(makeEraseAction(record.first));
    }
    return send(old_base_vault_id_, comparators, actions);
  });
}

void SetViewStateMachine::actionPrepareToDestroy() {
  KELDA_LOG(logger(), LogLevel::debug,
            "[%1%] actionPrepareToDestroy: lwVaultId=%2% oldBaseVaultId=%3% newBaseVaultId=%4% "
            "result=%5%",
            call_id_, renderTraceText(lw_vault_id_), renderTraceText(old_base_vault_id_),
            new_base_vault_id_, result_);
  // When both ids are equal the vault still lives in that base vault, so neither branch may
  // destroy it.
  if (old_base_vault_id_ != new_base_vault_id_) {
    CoreRaruService& core = *service_->getCoreService();
    // The old base vault goes only after a reported success with the reconfigured flag set. In any
    // other outcome it may still hold the vault's only complete data.
    if (old_base_vault_migration_ && !result_ && reconfigured_) {
      KELDA_LOG(logger(), LogLevel::info,
                "[%1%] Destroying old migration base vault %2% for vault %3%", call_id_,
                renderTraceText(old_base_vault_id_), renderTraceText(lw_vault_id_));
      // A failure here is logged and counted but does not change the operation's result, since the
      // move itself has succeeded.
      const error_code destroyed = core.destroyVault(old_base_vault_id_);
      if (destroyed) {
        KELDA_LOG(logger(), LogLevel::info,
                  "[%1%] Failed to destroy old migration base vault %2%, err=%3%", call_id_,
                  renderTraceText(old_base_vault_id_), destroyed);
        service_->incrementCounter(LightWeightRaruServiceCounter::DestroyBaseVaultFailures);
      }
    }
    // The discard flag is needed as well as the migration flag: a failure alone does not prove
    // that the new base vault is unused.
    if (new_base_vault_migration_ && discard_new_base_vault_) {
      KELDA_LOG(logger(), LogLevel::info,
                "[%1%] Destroying new migration base vault %2% for vault %3%", call_id_,
                new_base_vault_id_, renderTraceText(lw_vault_id_));
      const error_code destroyed = core.destroyVault(new_base_vault_id_);
      KELDA_LOG(logger(), LogLevel::info,
                "[%1%] Destruction of new migration base vault %2% completed with %3%", call_id_,
                new_base_vault_id_, destroyed);
      if (destroyed) {
        service_->incrementCounter(LightWeightRaruServiceCounter::DestroyBaseVaultFailures);
      }
    }
  }
  // Locals are destroyed in reverse order, so declaring this ahead of the lock lets the mutex go
  // first. A machine whose last reference is dropped here is then not destroyed under it.
  VaultMachineHost::MachinePtr doomed;  // released after the lock
  VaultMachineHost& service = *service_;
  kelda::RecursiveMutexLock lock(service.getMutex());
  // The mark and the registry entry go under one lock, so code holding the mutex cannot see one
  // without the other.
  service.getSetViewsInProgress().erase(lw_vault_id_);
  auto& registry = service.getSetViewStateMachines();
  doomed = takeFromRegistry(registry, this);
}

void SetViewStateMachine::countRecoveryRetry() {
  service_->incrementCounter(LightWeightRaruServiceCounter::SetViewRecoveryRetries);
}

void SetViewStateMachine::countRetryLimitExceeded() {
  service_->incrementCounter(LightWeightRaruServiceCounter::RecoveryRetryLimitExceeded);
}

// The constructor names the initial state's instance directly, because a virtual call there would
// not reach an override. An override returning another state would make finish() misjudge whether
// the first step still owes an answer.
SetViewState& SetViewStateMachine::getInitialState() {
  return SetViewInitialState::instance();
}
SetViewState& SetViewStateMachine::getAwaitingSetViewState() {
  return SetViewAwaitingSetViewState::instance();
}
SetViewState& SetViewStateMachine::getAwaitingOldVaultUpdateState() {
  return SetViewAwaitingOldVaultUpdateState::instance();
}
SetViewState& SetViewStateMachine::getAwaitingRecoveryState() {
  return SetViewAwaitingRecoveryState::instance();
}
SetViewState& SetViewStateMachine::getAwaitingNewVaultUpdateState() {
  return SetViewAwaitingNewVaultUpdateState::instance();
}
SetViewState& SetViewStateMachine::getAwaitingOldVaultCleanupState() {
  return SetViewAwaitingOldVaultCleanupState::instance();
}
SetViewState& SetViewStateMachine::getFinalState() {
  return SetViewFinalState::instance();
}

void SetViewStateMachine::setRecoverStateMachine(std::shared_ptr<RecoverStateMachine> recovery) {
  recover_state_machine_ = std::move(recovery);
}

// Can be called again: once the answer is given and the final state entered, a further call does
// nothing. guarded() relies on this.
void SetViewStateMachine::finish(const error_code& error, bool reconfigured) {
  // On the request's own step the caller is not yet marked accepted: an
  // answer given there is its one answer as well.
  const bool owed = currentState() == getInitialState() || accepted_.load();
  // The exchange runs only when an answer is owed, so a call that owes none leaves the flag
  // untouched.
  const bool answer = owed && !answered_.exchange(true);
  // The final state reads the outcome, clears the vault's set-view mark and
  // discards what a failed move leaves, all before the caller hears: a
  // caller that sets the view again on its answer must not find the mark
  // still there. Entering it may drop the service's reference to this
  // machine.
  if (answer) {
    result_ = error;
    reconfigured_ = reconfigured;
  }
  // Keeps the machine alive through the callback, even if the final state drops the registry's
  // reference. Unlike shared_from_this(), lock() gives null instead of throwing when no shared
  // pointer owns the machine.
  const auto self = weak_from_this().lock();
  if (currentState() != getFinalState()) transition(getFinalState());
  if (answer) {
    try {
      complete(error, reconfigured);
    } catch (...) {
      // A caller's callback failing must not keep the machine from ending.
      logFailure("the completion");
    }
  }
}

void SetViewStateMachine::awaitNewVaultUpdate(const error_code& sent) {
  if (!sent) {
    // Success means only that the request was sent. Its answer is posted to the loop this code
    // runs on, so it is handled after the transition and meets the awaiting state.
    transition(getAwaitingNewVaultUpdateState());
    return;
  }
  KELDA_LOG(logger(), LogLevel::debug,
            "[%1%] compareAndExecuteEx failed base vault %2%, lwVault=%3%, err=%4%", call_id_,
            new_base_vault_id_, renderTraceText(lw_vault_id_), sent);
  finish(sent, false);
}

// The recovery is returned without being stored; abandon() can drop only the one passed to
// setRecoverStateMachine().
std::shared_ptr<RecoverStateMachine> SetViewStateMachine::makeRecovery() {
  return makeMachineRecovery(shared_from_this(), *service_, lw_vault_id_,
                             static_cast<std::uint64_t>(call_id_));
}

}  // namespace raru

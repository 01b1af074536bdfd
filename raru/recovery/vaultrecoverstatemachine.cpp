/*
 * Does the work of a recovery: it finds a vault's old and new base vaults, builds and sends the
 * compare-and-execute calls, and keeps what one step learns for the next. Events enter from
 * outside, are moved to the service's event loop and run the current state's handler inside
 * guarded(). locateBaseVaults() must come first, since the later steps use the ids and view ids it
 * copies; cacheOldBaseVaultRecords() must come before actionUpdateNewBaseVault(), which sends the
 * cached records. The service's vault map and set of running recoveries are shared, so direct
 * access to them here holds its mutex.
 */
#include "raru/recovery/vaultrecoverstatemachine.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/lexical_cast.hpp>

#include "common/classlib/exceptiontext.h"
#include "raru/core/corepicoservice.h"
#include "raru/machine/vaultmachinesupport.h"
#include "raru/opmachines/opstatemachine.h"
#include "raru/vault/raruerrorcategory.h"
#include "raru/vault/recordnames.h"
#include "raru/vault/view.h"

namespace raru {

namespace {

using boost::system::error_code;

const char kMachineName[] = "Raru.RecoverStateMachine";

// Everything the recovery reads or writes beside the data records: a
// reserved word of the base-vault key scheme, "+", the vault id.
std::string viewIdKey(const std::string& id) {
  return scopeKey(kViewIdRecord, id);
}
std::string mappedConfigurationKey(const std::string& id) {
  return scopeKey(kMappedConfigurationRecord, id);
}
std::string movingViewKey(const std::string& id) {
  return scopeKey(kViewRecord, id);
}
std::string eraseKey(const std::string& id) {
  return scopeKey(kEraseRecord, id);
}
std::string markerKey(const std::string& id) {
  return scopeKey(kMigrationViewMarkerRecord, id);
}
// Here the vault id comes first, unlike in the keys above: for "v1" the pattern is "v1+%", which
// matches the vault's data records.
std::string dataPattern(const std::string& id) {
  return scopeKey(id, "%");
}
}  // namespace

// The event loop is taken from service_, since the parameter has been moved from; service_ must
// therefore stay declared before event_loop_.
VaultRecoverStateMachine::VaultRecoverStateMachine(std::shared_ptr<VaultMachineHost> service,
                                                   std::string lwVaultId, Completion callback,
                                                   std::uint64_t ownerData)
    : ::StateMachine<RecoverState, 1>(kMachineName, RecoverInitialState::instance()),
      service_(std::move(service)),
      event_loop_(service_->getEventLoop()),
      lw_vault_id_(std::move(lwVaultId)),
      callback_(std::move(callback)),
      owner_data_(ownerData) {}

VaultRecoverStateMachine::~VaultRecoverStateMachine() = default;

std::string VaultRecoverStateMachine::name() const {
  return kMachineName;
}

// --- Events --------------------------------------------------------------------------------

void VaultRecoverStateMachine::onRecoverRequest() {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] onRecoverRequest()", owner_data_);
  // A draw of 1 to 3 delays the start by that many milliseconds; 0 posts it to the loop directly.
  const int delay = drawStartDelay();
  if (delay > 0) {
    KELDA_LOG(logger(), LogLevel::debug, "[%1%] delaying processing of onRecoverRequest by %2%ms",
              owner_data_, delay);
    // Weakly: the machine keeps its timer, and a stop drops the timer
    // unfired; a strong hold would keep the machine, and through it the
    // service, alive for good. While the delay runs the creator owns the
    // machine; a creator gone meanwhile has nobody left to recover for.
    std::weak_ptr<VaultRecoverStateMachine> weak = shared_from_this();
    delay_timer_ = kelda::FunctionTimer::create(
        [weak] {
          if (const auto self = weak.lock()) self->handleRecoverRequest();
        },
        boost::posix_time::milliseconds(delay));
    // The creator calls on the loop; from elsewhere the start is posted.
    event_loop_->startTimer(delay_timer_, false);
  } else {
    // The posted step holds the machine strongly, so the creator may let go of it before the step
    // runs.
    auto self = shared_from_this();
    event_loop_->post([self] { self->handleRecoverRequest(); });
  }
}

void VaultRecoverStateMachine::onCompareAndExecuteExResult(const error_code& ec, int mismatchIndex,
                                                           const KeyValueSet& values) {
  KELDA_LOG(logger(), LogLevel::debug, "[%1%] onCompareAndExecuteExResult(%2%, %3%)", owner_data_,
            ec, mismatchIndex);
  // ec and values are copied into the posted step because the caller's references may be gone by
  // the time it runs.
  auto self = shared_from_this();
  event_loop_->post([self, ec, mismatchIndex, values] {
    self->handleCompareAndExecuteExResult(ec, mismatchIndex, values);
  });
}

void VaultRecoverStateMachine::handleRecoverRequest() {
  // The delay is over; the timer has nothing more to do.
  delay_timer_.reset();
  guarded("onRecoverRequest", [this] { currentState().onRecoverRequest(*this); });
}

void VaultRecoverStateMachine::handleCompareAndExecuteExResult(const error_code& ec,
                                                               int mismatchIndex,
                                                               const KeyValueSet& values) {
  guarded("onCompareAndExecuteExResult", [&] {
    // Counted before the handler, which may throw or end the machine; the call thus covers answers
    // the state rejects too.
    countCompareAndExecuteAnswer(*service_, ec, mismatchIndex);
    currentState().onCompareAndExecuteExResult(*this, ec, mismatchIndex, values);
  });
}

// Both event handlers pass through here. Ordinary failures end through fail(); only an exception
// reaches the code after the first try block.
void VaultRecoverStateMachine::guarded(const char* event, const std::function<void()>& step) {
  try {
    step();
    return;
  } catch (...) {
    KELDA_LOG(logger(), LogLevel::error, "[%1%] %2% failed for [%3%] (%4%): %5%", owner_data_,
              event, renderTraceText(lw_vault_id_), toString(),
              renderTraceText(kelda::currentExceptionText()));
  }
  // An exception must not leave the loop (it would end the process) nor
  // leave the vault marked recovering with its operations held: the creator
  // hears ECANCELED unless it heard already, and the machine ends.
  try {
    // A handler may have thrown after reporting, for instance during its transition; then neither
    // the counter nor the creator is touched again.
    if (!reported_) {
      countFailedRecovery();
      reportResult(systemError(ECANCELED));
    }
    // Entering the final state twice would resume operations and possibly destroy the old base
    // vault a second time.
    if (currentState() != getFinalState()) transition(getFinalState());
  } catch (...) {
    KELDA_LOG(logger(), LogLevel::error, "[%1%] Cannot end the recovery of [%2%]: %3%", owner_data_,
              renderTraceText(lw_vault_id_), renderTraceText(kelda::currentExceptionText()));
  }
}

// --- Steps -----------------------------------------------------------------------------------

int VaultRecoverStateMachine::drawStartDelay() {
  // One generator for every recovery of the process. Several services (and
  // so several loops) share it in tests: a lock keeps the draws apart.
  static std::mutex mutex;
  static std::optional<std::mt19937> generator;
  static std::uniform_int_distribution<int> distribution(0, 3);
  std::lock_guard<std::mutex> lock(mutex);
  // Seeded on the first draw only, under the lock; the seed has a resolution of one second, so
  // seeding per draw would repeat values.
  if (!generator) generator.emplace(static_cast<std::uint32_t>(std::time(nullptr)));
  return distribution(*generator);
}

std::string VaultRecoverStateMachine::viewDigest(const View& view) {
  return view.digest();
}

// Takes a snapshot of the vault's mapping; false means the service does not know the vault. With
// view id 7 and a new base vault named, the recovery moves from 7 to 8; with none named, old and
// new are both the present base vault at 7.
bool VaultRecoverStateMachine::locateBaseVaults() {
  VaultMachineHost& service = *service_;
  // Held for the whole method, because found points into the service's map.
  kelda::RecursiveMutexLock lock(service.getMutex());
  const auto& vaults = service.getLightweightVaults();
  const auto found = vaults.find(lw_vault_id_);
  if (found == vaults.end()) return false;
  // What follows "Base+" is the mapped configuration; an id too short to
  // hold one leaves it as it was.
  const auto readMapping = [this](const std::string& baseVaultId, std::string& mapped) {
    if (baseVaultId.size() < baseVaultPrefix.size()) {
      KELDA_LOG(logger(), LogLevel::debug, "[%1%] unable to parse %2% for lwVaultId=%3%",
                owner_data_, renderTraceText(baseVaultId), renderTraceText(lw_vault_id_));
      return;
    }
    // Only the length has been checked: "Base+c1" gives "c1", and an id exactly as long as the
    // prefix gives an empty string.
    mapped = baseVaultId.substr(baseVaultPrefix.size());
  };
  old_base_vault_id_ = found->second.baseVaultId;
  old_view_id_ = found->second.viewId;
  readMapping(old_base_vault_id_, old_mapped_configuration_);
  if (!found->second.newBaseVaultId.empty()) {
    new_base_vault_id_ = found->second.newBaseVaultId;
    new_view_id_ = found->second.viewId + 1;
    readMapping(new_base_vault_id_, new_mapped_configuration_);
  } else {
    new_base_vault_id_ = old_base_vault_id_;
    new_view_id_ = old_view_id_;
    new_mapped_configuration_ = old_mapped_configuration_;
  }
  return true;
}

// Tells whether the old base vault fails to record the very move that was looked up. True also
// when a record is missing or the view id does not parse, so unreadable records do not lead to a
// write.
bool VaultRecoverStateMachine::differsFromNewMapping(const KeyValueSet& values) {
  const auto viewId = values.find(viewIdKey(lw_vault_id_));
  const auto mapped = values.find(mappedConfigurationKey(lw_vault_id_));
  std::int64_t readViewId = 0;
  if (viewId == values.end() || mapped == values.end() || parseViewId(viewId->second, readViewId)) {
    KELDA_LOG(logger(), LogLevel::debug,
              "[%1%] unable to parse data stored in %2% for lwVaultId=%3%", owner_data_,
              renderTraceText(old_base_vault_id_), renderTraceText(lw_vault_id_));
    return true;
  }
  // With new view id 8 and configuration "c1", only a stored 8 together with "c1" gives false.
  return readViewId != new_view_id_ || mapped->second != new_mapped_configuration_;
}

// Splits the answer of the first read: the view text and the migration facts go to members of
// their own, and old_base_vault_records_ is left with the data records to copy.
void VaultRecoverStateMachine::cacheOldBaseVaultRecords(const KeyValueSet& values) {
  if (&values != &old_base_vault_records_) old_base_vault_records_ = values;
  const auto moving = old_base_vault_records_.find(movingViewKey(lw_vault_id_));
  bool readable = false;
  if (moving != old_base_vault_records_.end()) {
    // Kept even if the parsing below fails; view_ then stays empty and actionUpdateNewBaseVault()
    // answers raru_not_ready.
    view_str_ = moving->second;
    try {
      const View view(view_str_);
      readable = true;
      view_ = view;
      if (view.isMigrationView()) {
        new_base_vault_is_migration_ = true;
      } else if (!new_mapped_configuration_.empty()) {
        // A view that does not call itself a migration view is still compared with the
        // configuration in the base vault's id: with digest "c2" and configuration "c1", the new
        // base vault gets a marker.
        const std::string digest = viewDigest(view);
        if (digest.empty()) {
          // Without the digest the marker cannot be decided: writing one
          // wrongly would let the base vault be collected as a migration
          // base vault. The write refuses (EOVERFLOW).
          migration_unknown_ = true;
          KELDA_LOG(logger(), LogLevel::warn, "[%1%] No digest of view %2% for lwVaultId=%3%",
                    owner_data_, renderTraceText(view_str_), renderTraceText(lw_vault_id_));
        } else if (digest != new_mapped_configuration_) {
          new_base_vault_is_migration_ = true;
        }
      }
    } catch (const std::runtime_error&) {
    } catch (const boost::bad_lexical_cast&) {
    }
  }
  if (!readable) {
    KELDA_LOG(logger(), LogLevel::debug, "[%1%] unable to get _VIEW key in %2% for lwVaultId=%3%",
              owner_data_, renderTraceText(old_base_vault_id_), renderTraceText(lw_vault_id_));
  }
  // The marker's presence is all that counts, not its value. Removing it also keeps it from being
  // copied; the new base vault's own marker is decided separately.
  if (old_base_vault_records_.erase(markerKey(lw_vault_id_)) != 0)
    old_base_vault_is_migration_ = true;
  old_base_vault_records_.erase(viewIdKey(lw_vault_id_));
  old_base_vault_records_.erase(mappedConfigurationKey(lw_vault_id_));
  old_base_vault_records_.erase(movingViewKey(lw_vault_id_));
}

std::string VaultRecoverStateMachine::getSecondsSinceEpoch() {
  // The service's clock, the one every node writes its markers with.
  return std::to_string(service_->getSecondsSinceEpoch());
}

// The creator is told once; a second result is logged and dropped, and result_ keeps the first.
void VaultRecoverStateMachine::reportResult(const error_code& ec) {
  if (reported_) {
    KELDA_LOG(logger(), LogLevel::warn,
              "[%1%] Recovery of lwVault %2% has reported %3% already; not reporting %4%",
              owner_data_, renderTraceText(lw_vault_id_), result_, ec);
    return;
  }
  // Set before the callback, so that a callback that throws or leads back here cannot cause a
  // second report.
  reported_ = true;
  result_ = ec;
  try {
    if (callback_) callback_(ec);
  } catch (...) {
    // The creator's failure is its own; the recovery still ends (mark
    // cleared, operations resumed).
    KELDA_LOG(logger(), LogLevel::error, "[%1%] Exception from the recovery completion: %2%",
              owner_data_, renderTraceText(kelda::currentExceptionText()));
  }
}

// Uses the base vault and view id copied by locateBaseVaults() at the start, not a fresh lookup of
// the mapping.
void VaultRecoverStateMachine::updateVaultMapping() {
  mapVaultUnlessNewer(*service_, lw_vault_id_, new_base_vault_id_, new_view_id_);
}

std::vector<Action> VaultRecoverStateMachine::readOldBaseVaultActions() const {
  return {makeGetAction(viewIdKey(lw_vault_id_)),
          makeGetAction(mappedConfigurationKey(lw_vault_id_)),
          makeGetAction(movingViewKey(lw_vault_id_)), makeGetAction(dataPattern(lw_vault_id_)),
          makeGetAction(markerKey(lw_vault_id_))};
}

// For new view id 8 the write goes through if the new base vault has no view id for this vault or
// one below 8; a repeated recovery thus does not overwrite a finished one.
std::vector<Comparator> VaultRecoverStateMachine::updateNewBaseVaultComparators() const {
  return {makeNumericLTOrNotExistsComparator(viewIdKey(lw_vault_id_), new_view_id_)};
}

// marker is used only for a migration base vault and may be empty otherwise. The records written
// are the base vault's view, this vault's view id and configuration and, if the configuration
// changes, its data.
std::vector<Action> VaultRecoverStateMachine::updateNewBaseVaultActions(
    const std::string& marker) const {
  std::vector<Action> actions{
      makeSetAction(kViewRecord, view_str_),
      makeSetAction(viewIdKey(lw_vault_id_), std::to_string(new_view_id_)),
      makeSetAction(mappedConfigurationKey(lw_vault_id_), new_mapped_configuration_)};
  if (new_base_vault_is_migration_)
    actions.push_back(makeSetAction(markerKey(lw_vault_id_), marker));
  actions.push_back(makeEraseAction(eraseKey(lw_vault_id_)));
  if (new_mapped_configuration_ != old_mapped_configuration_) {
    actions.push_back(makeEraseAction(movingViewKey(lw_vault_id_)));
    // Listed before the sets below because the pattern matches the same keys: erasing afterwards
    // would wipe the records just copied. It clears whatever data the new base vault still held
    // for this vault.
    actions.push_back(makeEraseAction(dataPattern(lw_vault_id_)));
    for (const auto& record : old_base_vault_records_)
      actions.push_back(makeSetAction(record.first, record.second));
  }
  return actions;
}

// The old base vault must still hold the new view id, as differsFromNewMapping() found it. If it
// was 8 and is 9 by now, the comparison fails and nothing is erased.
std::vector<Comparator> VaultRecoverStateMachine::cleanupOldBaseVaultComparators() const {
  return {makeStringEqComparator(viewIdKey(lw_vault_id_), std::to_string(new_view_id_))};
}

std::vector<Action> VaultRecoverStateMachine::cleanupOldBaseVaultActions() const {
  return {makeEraseAction(viewIdKey(lw_vault_id_)),
          makeEraseAction(mappedConfigurationKey(lw_vault_id_)),
          makeEraseAction(movingViewKey(lw_vault_id_)), makeEraseAction(dataPattern(lw_vault_id_))};
}

error_code VaultRecoverStateMachine::send(const std::string& baseVaultId,
                                          const std::vector<Comparator>& comparators,
                                          const std::vector<Action>& actions) {
  // The backend runs a GET or ERASE key holding "_" or "%" as a LIKE
  // pattern, and vault ids may hold "_": "a_b+%" also reaches "aXb+..." and
  // "A_B+...". Nothing goes out that would touch another vault's records
  // as this node holds them.
  const error_code reach =
      checkActionPatternReach(*service_, logger(), owner_data_, lw_vault_id_, baseVaultId, actions);
  if (reach) return reach;
  return sendMachineCompareAndExecute(shared_from_this(), *service_, baseVaultId, comparators,
                                      actions);
}

error_code VaultRecoverStateMachine::actionReadOldBaseVault() {
  KELDA_LOG(logger(), LogLevel::debug,
            "[%1%] actionReadOldBaseVault: lwVaultId=%2% oldBaseVaultId=%3%", owner_data_,
            renderTraceText(lw_vault_id_), renderTraceText(old_base_vault_id_));
  return send(old_base_vault_id_, {}, readOldBaseVaultActions());
}

// Checks what could make the write wrong, in this order: undecided marker, missing view, other
// members in the base vault, no usable clock. Each of these refusals comes before anything is
// sent.
error_code VaultRecoverStateMachine::actionUpdateNewBaseVault() {
  KELDA_LOG(logger(), LogLevel::debug,
            "[%1%] actionUpdateNewBaseVault: lwVaultId=%2% newBaseVaultId=%3% newViewId=%4% "
            "oldBaseVaultId=%5% oldViewId=%6% viewStr=%7%",
            owner_data_, renderTraceText(lw_vault_id_), renderTraceText(new_base_vault_id_),
            new_view_id_, renderTraceText(old_base_vault_id_), old_view_id_,
            renderTraceText(view_str_));
  if (migration_unknown_) return systemError(EOVERFLOW);
  if (!view_) return makeRaruError(raru_not_ready);
  View members;
  // The new base vault may exist already; moving in is allowed only if its members are those of
  // the view, or if it is absent.
  switch (
      compareMembers(*service_->getCoreService(), logger(), new_base_vault_id_, *view_, &members)) {
    case MembersMatch::same:
    case MembersMatch::absent:  // the write finds no vault
      break;
    case MembersMatch::different:
      KELDA_LOG(logger(), LogLevel::warn,
                "[%1%] Base vault %2% has members %3% here, not those of view %4%: lightweight "
                "vault %5% is not moved into it",
                owner_data_, renderTraceText(new_base_vault_id_), members.toString(),
                view_->toString(), renderTraceText(lw_vault_id_));
      return systemError(EEXIST);
    case MembersMatch::unreadable:
      // Members that cannot be read count neither as a match nor as absent, so the write is not
      // risked.
      return systemError(ECANCELED);
  }
  std::string marker;
  if (new_base_vault_is_migration_) {
    try {
      marker = getSecondsSinceEpoch();
    } catch (const std::runtime_error& e) {
      // A marker the clock cannot give would be a wrong one: nothing goes
      // out.
      KELDA_LOG(logger(), LogLevel::warn, "[%1%] No migration marker for lwVaultId=%2%: %3%",
                owner_data_, renderTraceText(lw_vault_id_), renderTraceText(e.what()));
      return systemError(EOVERFLOW);
    }
  }
  return send(new_base_vault_id_, updateNewBaseVaultComparators(),
              updateNewBaseVaultActions(marker));
}

error_code VaultRecoverStateMachine::actionCleanupOldBaseVault() {
  KELDA_LOG(logger(), LogLevel::debug,
            "[%1%] actionCleanupOldBaseVault: lwVaultId=%2% oldBaseVaultId=%3% newViewId=%4%",
            owner_data_, renderTraceText(lw_vault_id_), renderTraceText(old_base_vault_id_),
            new_view_id_);
  return send(old_base_vault_id_, cleanupOldBaseVaultComparators(), cleanupOldBaseVaultActions());
}

void VaultRecoverStateMachine::resumeOperations() {
  service_->resumeOperations(lw_vault_id_);
}

void VaultRecoverStateMachine::setRecoveryInProgress(bool inProgress) {
  VaultMachineHost& service = *service_;
  kelda::RecursiveMutexLock lock(service.getMutex());
  if (inProgress) {
    service.getRecoveriesInProgress().insert(lw_vault_id_);
  } else {
    service.getRecoveriesInProgress().erase(lw_vault_id_);
  }
}

void VaultRecoverStateMachine::actionPrepareToDestroy() {
  KELDA_LOG(logger(), LogLevel::debug,
            "[%1%] actionPrepareToDestroy: lwVaultId=%2% oldBaseVaultId=%3% newBaseVaultId=%4% "
            "result=%5%",
            owner_data_, renderTraceText(lw_vault_id_), renderTraceText(old_base_vault_id_),
            renderTraceText(new_base_vault_id_), result_);
  // Three conditions must hold: the vault had somewhere to move, the old base vault carried a
  // marker, and the recovery reported success. When differsFromNewMapping() ended the recovery, no
  // marker was cached, so the old base vault stays.
  if (old_base_vault_id_ == new_base_vault_id_ || !old_base_vault_is_migration_ || result_) return;
  KELDA_LOG(logger(), LogLevel::info, "[%1%] Destroying old migration base vault %2% for vault %3%",
            owner_data_, renderTraceText(old_base_vault_id_), renderTraceText(lw_vault_id_));
  // The core returns once the destruction is proposed, with the
  // replicator's code; the outcome is not awaited here.
  const error_code ec = service_->getCoreService()->destroyVault(old_base_vault_id_);
  // Only logged and counted: the result was reported before the final state was entered and cannot
  // change any more.
  if (ec) {
    KELDA_LOG(logger(), LogLevel::info,
              "[%1%] Failed to destroy old migration base vault %2%, err=%3%", owner_data_,
              renderTraceText(old_base_vault_id_), ec);
    service_->incrementCounter(LightWeightRaruServiceCounter::DestroyBaseVaultFailures);
  }
}

void VaultRecoverStateMachine::countTrivialRecovery() {
  service_->incrementCounter(LightWeightRaruServiceCounter::TrivialRecoveries);
}

void VaultRecoverStateMachine::countNonTrivialRecovery() {
  service_->incrementCounter(LightWeightRaruServiceCounter::NonTrivialRecoveries);
}

void VaultRecoverStateMachine::countFailedRecovery() {
  service_->incrementCounter(LightWeightRaruServiceCounter::FailedRecoveries);
}

// The report precedes the transition because actionPrepareToDestroy(), run on entering the final
// state, reads result_. The creator therefore hears the result while the vault is still marked and
// its operations are held.
void VaultRecoverStateMachine::fail(const error_code& ec) {
  countFailedRecovery();
  reportResult(ec);
  transition(getFinalState());
}

RecoverState& VaultRecoverStateMachine::getInitialState() {
  return RecoverInitialState::instance();
}

RecoverState& VaultRecoverStateMachine::getAwaitingOldVaultReadState() {
  return RecoverAwaitingOldVaultReadState::instance();
}

RecoverState& VaultRecoverStateMachine::getAwaitingNewVaultUpdateState() {
  return RecoverAwaitingNewVaultUpdateState::instance();
}

RecoverState& VaultRecoverStateMachine::getAwaitingOldVaultCleanupState() {
  return RecoverAwaitingOldVaultCleanupState::instance();
}

RecoverState& VaultRecoverStateMachine::getFinalState() {
  return RecoverFinalState::instance();
}

}  // namespace raru

/*
 * Runs lightweight vaults on top of CoreRaruService: several can share one base vault of the core,
 * and the registries here say which base vault holds each. start() loads the persisted vaults,
 * then starts the loop thread, the event subscriptions and the core's replicator, in that order;
 * shutDown() takes them down and abandons the machines still registered. Mappings reach
 * updateLightweightVault() judged together at start, or one by one from events. The recursive
 * mutex_ guards the registries; where the delegate's mutex is needed as well, it is taken second.
 */
#include "raru/service/lightweightraruservice.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <istream>
#include <limits>
#include <locale>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <boost/exception/diagnostic_information.hpp>

#include "common/classlib/settings.h"
#include "common/classlib/text.h"
#include "common/classlib/waitable.h"
#include "raru/conversion/convstatemachineimpl.h"
#include "raru/opmachines/caestatemachine.h"
#include "raru/opmachines/destroyvaultstatemachine.h"
#include "raru/opmachines/opstatemachine.h"
#include "raru/opmachines/readstatemachine.h"
#include "raru/opmachines/readviewstatemachine.h"
#include "raru/opmachines/vaultcleanupstatemachine.h"
#include "raru/recovery/vaultrecoverstatemachine.h"
#include "raru/service/basevaultclaims.h"
#include "raru/setview/setviewconditionalstatemachine.h"
#include "raru/setview/setviewstatemachine.h"
#include "raru/vault/raruerrorcategory.h"
#include "raru/vault/recordnames.h"
#include "raru/vault/recordnumber.h"

namespace raru {

namespace {

constexpr const char* kBaseVaultCleanupKey = settings::kBaseVaultCleanupTimeoutSeconds.key;
constexpr const char* kMigrationBaseVaultCleanupKey =
    settings::kMigrationBaseVaultCleanupTimeoutSeconds.key;
constexpr const char* kLegacyVaultCleanupKey = settings::kLegacyVaultCleanupTimeoutSeconds.key;
constexpr std::int32_t kDefaultLegacyVaultCleanupSeconds =
    settings::kLegacyVaultCleanupTimeoutSeconds.defaultValue;
constexpr std::int32_t kDefaultBaseVaultCleanupSeconds =
    settings::kBaseVaultCleanupTimeoutSeconds.defaultValue;
constexpr std::int32_t kDefaultMigrationBaseVaultCleanupSeconds =
    settings::kMigrationBaseVaultCleanupTimeoutSeconds.defaultValue;
constexpr std::int64_t kMicrosPerSecond = 1000000;

boost::system::error_code genericError(int value) {
  return boost::system::error_code(value, boost::system::generic_category());
}

// Reads a quota of the loop; an unconvertible value gives the default, and a
// negative one reaches the loop's check as an invalid one rather than as a
// huge unsigned number.
std::uint64_t quota(const settings::Setting<std::int64_t>& setting) {
  const std::int64_t value = setting.get();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// A signed 64-bit decimal number with an optional leading sign, as the
// conversion machines write their deadlines; false for anything else.
bool parseDeadline(const std::string& text, std::int64_t& value) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!parseSignedDecimal(text, negative, magnitude)) return false;
  // The two signs differ in range by one: 9223372036854775807 passes with either sign,
  // 9223372036854775808 only with a minus, and 9223372036854775809 with neither.
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > kLargest + (negative ? 1 : 0)) return false;
  // The lowest value's magnitude has no positive int64 form.
  value = negative ? (magnitude > kLargest ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude))
                   : static_cast<std::int64_t>(magnitude);
  return true;
}

}  // namespace

// --- Life ---------------------------------------------------------------------------------

LightWeightRaruService::LightWeightRaruService(CoreRaruService::ReplicatorMaker makeReplicator,
                                               const kelda::Clock& clock, CalendarTime calendar)
    : LightWeightRaruService(std::make_shared<CoreRaruService>(std::move(makeReplicator)), clock,
                             std::move(calendar)) {}

// The tests hand in their own core through this constructor; the other overload makes a plain
// CoreRaruService and delegates here. delegate_ gets the address of call_sequence_, so both number
// their calls from one sequence, and an empty `calendar` falls back to std::time(). No thread runs
// and no vault is loaded before start().
LightWeightRaruService::LightWeightRaruService(std::shared_ptr<CoreRaruService> core,
                                               const kelda::Clock& clock, CalendarTime calendar)
    : detail::RaruService("Light Weight Raru Service"),
      logger_(getLogger("raru.lightweightraruservice")),
      core_service_(std::move(core)),
      event_loop_(std::make_shared<kelda::EventLoop>("LWRaruSvc", quota(settings::kEventQuota),
                                                     quota(settings::kEventQuotaLimit), clock)),
      calendar_(calendar ? std::move(calendar) : CalendarTime([] { return std::time(nullptr); })),
      delegate_(core_service_, &call_sequence_, event_loop_.get()) {
  if (!core_service_) throw std::invalid_argument("core service");
  readConfiguration();
}

// The constructor calls this, so start() finds limits that are already checked. A clean-up value
// outside its range is replaced by its default with a warning instead of being refused; the
// conversion and drain time-outs are taken as they are.
void LightWeightRaruService::readConfiguration() {
  call_tracing_enabled_.store(settings::kCallTracingEnabled.getStrict());
  delegate_.setCallTracing(call_tracing_enabled_.load());

  // Below this level every node still creates legacy vaults; the setting
  // only counts once the whole cluster can hold lightweight ones.
  if (feature_level_->current() < kFeatureLevelLegacyCreationSetting) {
    legacy_vault_creation_enabled_.store(true);
  } else {
    legacy_vault_creation_enabled_.store(settings::kLegacyCreateVaultEnabled.getStrict());
  }

  std::int32_t legacyCleanup = settings::kLegacyVaultCleanupTimeoutSeconds.getStrict();
  if (legacyCleanup <= 0) {
    // A period of 0 would re-arm the clean-up at once for ever and keep the
    // loop spinning.
    KELDA_LOG(logger_, LogLevel::warn,
              "%1% must be set to a value above 0. Will use the default setting of %2% seconds.",
              kLegacyVaultCleanupKey, kDefaultLegacyVaultCleanupSeconds);
    legacyCleanup = kDefaultLegacyVaultCleanupSeconds;
  }
  // Widened before the multiplication: one hour is 3600000000 microseconds, more than an int32
  // holds. The period serves twice, as the timer's interval and as the grace in
  // cleanupConvertedLegacyVaults().
  legacy_vault_cleanup_period_ = static_cast<std::int64_t>(legacyCleanup) * kMicrosPerSecond;

  conversion_timeout_seconds_.store(settings::kVaultConversionTimeoutSeconds.getStrict());
  drain_timeout_seconds_.store(settings::kVaultConversionDrainTimeoutSeconds.getStrict());

  // Compared unsigned, so that every negative value counts as too large.
  const auto outside = [](std::int32_t value, std::uint32_t low, std::uint32_t high) {
    // For example, -1 becomes 4294967295 and fails the upper bound. Both bounds are inclusive: for
    // the base vault clean-up 30 and 86400 pass, 29 and 86401 do not.
    const auto unsignedValue = static_cast<std::uint32_t>(value);
    return unsignedValue < low || unsignedValue > high;
  };
  std::int32_t baseCleanup = settings::kBaseVaultCleanupTimeoutSeconds.getStrict();
  if (outside(baseCleanup, 30, 24 * 60 * 60)) {
    KELDA_LOG(logger_, LogLevel::warn,
              "%1% must be set to a value in [30, 24*60*60]. Will use the default setting of 300 "
              "seconds.",
              kBaseVaultCleanupKey);
    baseCleanup = kDefaultBaseVaultCleanupSeconds;
  }
  base_vault_cleanup_timeout_seconds_.store(baseCleanup);

  std::int32_t migrationCleanup = settings::kMigrationBaseVaultCleanupTimeoutSeconds.getStrict();
  if (outside(migrationCleanup, 30, 7 * 24 * 60 * 60)) {
    KELDA_LOG(logger_, LogLevel::warn,
              "%1% must be set to a value in [30, 7*24*60*60]. Will use the default setting of %2% "
              "seconds.",
              kMigrationBaseVaultCleanupKey, kDefaultMigrationBaseVaultCleanupSeconds);
    migrationCleanup = kDefaultMigrationBaseVaultCleanupSeconds;
  }
  migration_base_vault_cleanup_timeout_seconds_.store(migrationCleanup);
}

LightWeightRaruService::~LightWeightRaruService() {
  if (isStarted() || thread_started_) stop();
}

// Returns a copy made under the lock, since the next start() clears the text. It is empty after a
// start that only failed to enumerate the vaults.
std::string LightWeightRaruService::startFailure() const {
  kelda::MutexLock lock(start_failure_mutex_);
  return start_failure_;
}

std::exception_ptr LightWeightRaruService::startFailureCause() const {
  kelda::MutexLock lock(start_failure_mutex_);
  return start_failure_cause_;
}

// Returns 0 when the service runs with its vaults loaded, or was running already. A result of 1
// has two meanings, which isStarted() tells apart: either the start failed and was taken back, or
// the service does run but the persisted vaults could not be enumerated, and the registries begin
// without them.
int LightWeightRaruService::start() {
  if (isStarted()) return 0;
  {
    kelda::MutexLock lock(start_failure_mutex_);
    start_failure_.clear();
    start_failure_cause_ = nullptr;
  }
  // The core is opened first, because loading the vaults reads from it; its replicator waits for
  // startReplicator() below. If this fails, nothing else has been started yet and there is nothing
  // to take down.
  if (core_service_->start(false) == CoreRaruService::StartResult::failed) {
    kelda::MutexLock lock(start_failure_mutex_);
    start_failure_ = core_service_->startFailure();
    start_failure_cause_ = core_service_->startFailureCause();
    return 1;
  }
  {
    kelda::RecursiveMutexLock lock(mutex_);
    registries_closed_ = false;
  }
  try {
    // The counters come first, since incrementCounter() ignores a name that is not in counters_,
    // and the load below counts the legacy vaults it finds.
    registerCounters();
    // Done before the loop thread and the subscriptions exist, so the registries are filled while
    // no event or loop step can change them.
    const bool loadFailed = loadPersistedVaults();
    kelda::startEventLoopThread(*event_loop_, event_loop_thread_);
    thread_started_ = true;
    subscribeEvents();
    // Comes after the subscriptions and the loop, so that whatever the replicator brings in finds
    // handlers connected and a loop to work on.
    core_service_->startReplicator();
    auto timer =
        kelda::FunctionTimer::create([this] { cleanupConvertedLegacyVaults(); },
                                     boost::posix_time::microseconds(legacy_vault_cleanup_period_));
    {
      kelda::RecursiveMutexLock lock(mutex_);
      legacy_vault_cleanup_timer_ = timer;
    }
    // The loop starts it on its own thread; the first clean-up comes one
    // period later.
    event_loop_->startTimer(timer, false);
    setStarted(true);
    return loadFailed ? 1 : 0;
  } catch (const std::exception& e) {
    KELDA_LOG(logger_, LogLevel::error, "Exception during startup: %1%",
              boost::diagnostic_information(e));
    std::exception_ptr cause = std::current_exception();
    // stop() would do nothing here, because setStarted(true) is the last step of a start.
    // shutDown() copes with a start that got only part of the way, by looking at thread_started_
    // and subscribed_. The lock is taken after it, so no caller of startFailure() waits while the
    // loop thread is joined.
    shutDown();
    kelda::MutexLock lock(start_failure_mutex_);
    start_failure_ = e.what();
    start_failure_cause_ = std::move(cause);
    return 1;
  }
}

void LightWeightRaruService::subscribeEvents() {
  // Set before the first subscription, so that if one of them throws, unsubscribeEvents() still
  // undoes those already made. All five are subscribed before the first is enabled, so handling
  // begins only once each source is connected.
  subscribed_ = true;
  SynchronousEventSubscriber<AddEvent>::subscribe(
      static_cast<EventPublisher<AddEvent>&>(*core_service_));
  SynchronousEventSubscriber<EraseEvent>::subscribe(
      static_cast<EventPublisher<EraseEvent>&>(*core_service_));
  SynchronousEventSubscriber<SetEvent>::subscribe(
      static_cast<EventPublisher<SetEvent>&>(*core_service_));
  if (!sync_done_publisher_) sync_done_publisher_.emplace();
  SynchronousEventSubscriber<paxos::SyncDoneEvent>::subscribe(
      static_cast<EventPublisher<paxos::SyncDoneEvent>&>(**sync_done_publisher_));
  SynchronousEventSubscriber<FeatureLevelChangeEvent>::subscribe(feature_level_->publisher());
  SynchronousEventSubscriber<AddEvent>::enable();
  SynchronousEventSubscriber<EraseEvent>::enable();
  SynchronousEventSubscriber<SetEvent>::enable();
  SynchronousEventSubscriber<paxos::SyncDoneEvent>::enable();
  SynchronousEventSubscriber<FeatureLevelChangeEvent>::enable();
}

void LightWeightRaruService::unsubscribeEvents() {
  if (!subscribed_) return;
  // A subscriber whose subscription failed half-way is still closed: open
  // it first, so that its connections go too.
  SynchronousEventSubscriber<paxos::SyncDoneEvent>::enable();
  SynchronousEventSubscriber<SetEvent>::enable();
  SynchronousEventSubscriber<EraseEvent>::enable();
  SynchronousEventSubscriber<AddEvent>::enable();
  SynchronousEventSubscriber<FeatureLevelChangeEvent>::enable();
  SynchronousEventSubscriber<paxos::SyncDoneEvent>::unsubscribeAll();
  SynchronousEventSubscriber<SetEvent>::unsubscribeAll();
  SynchronousEventSubscriber<EraseEvent>::unsubscribeAll();
  SynchronousEventSubscriber<AddEvent>::unsubscribeAll();
  SynchronousEventSubscriber<FeatureLevelChangeEvent>::unsubscribeAll();
  subscribed_ = false;
}

int LightWeightRaruService::stop() {
  if (!isStarted()) return 0;
  // Cleared first, so that a second stop() returns 0 at once and a cleanupConvertedLegacyVaults()
  // that is just beginning on the loop turns back without arming its timer again.
  setStarted(false);
  return shutDown();
}

// Reached from stop() and from a start() that failed. The order matters: close the registries,
// join the loop, disconnect the events, abandon the machines, stop the core, drop the leftover
// closures. Abandoning before the join would let the loop step a machine that has already
// answered; dropping the queue before the core stops would miss the closures its last answers
// post.
int LightWeightRaruService::shutDown() {
  closeRegistries();
  if (thread_started_) {
    // Callers waiting for the loop end with Raru 1; timers and queued work
    // are dropped with the run.
    event_loop_->stop();
    event_loop_thread_.join();
    thread_started_ = false;
  }
  unsubscribeEvents();
  // Once the loop has ended nothing steps a machine any more: each caller
  // whose request was accepted hears "Timed out" now (its outcome is
  // unknown), and the machines, which hold this service, let go of it.
  std::vector<MachinePtr> machines = emptyRegistries();
  // The conversions too: each machine answers the calls it holds (their
  // callers would otherwise wait for good) and lets go of its vault.
  std::vector<std::shared_ptr<ConvStateMachine>> conversions = takeConversions();
  abandonEach(conversions, "Exception while abandoning a conversion: %1%");
  conversions.clear();
  abandonEach(machines, "Exception while abandoning an operation: %1%");
  // The core answers what it still owes with Raru 4; those answers reach
  // the machines, which post them to the stopped loop.
  const int result = core_service_->stop();
  // post() keeps work for a stopped loop's next run: drop it, so that no
  // closure keeps a machine (and through it this service) alive.
  event_loop_->dropQueuedWork();
  // The vector kept each machine alive up to here, because the core's last answers are still
  // delivered to them.
  machines.clear();
  return result;
}

void LightWeightRaruService::closeRegistries() {
  // First, under the registries' own lock: a registration either entered
  // before this (and is emptied below, its machine abandoned, what it
  // posted dropped) or refuses. One entering after the emptying would
  // outlive the stop.
  kelda::RecursiveMutexLock lock(mutex_);
  registries_closed_ = true;
}

// One hold of mutex_ covers it all, so no other thread sees the registries half emptied. The
// machines are moved out rather than destroyed here: abandonEach() answers their callers through
// foreign callbacks, which should run with mutex_ released. counters_ is kept, as the counters are
// shared by name and go on after a restart.
std::vector<LightWeightRaruService::MachinePtr> LightWeightRaruService::emptyRegistries() {
  std::vector<MachinePtr> machines;
  kelda::RecursiveMutexLock lock(mutex_);
  for (auto& entry : set_view_state_machines_) machines.push_back(std::move(entry.second));
  for (auto& entry : operation_state_machines_) machines.push_back(std::move(entry.second));
  set_view_state_machines_.clear();
  operation_state_machines_.clear();
  pending_operations_.clear();
  set_views_in_progress_.clear();
  recoveries_in_progress_.clear();
  lightweight_vaults_.clear();
  base_vaults_.clear();
  legacy_vaults_.clear();
  pending_mappings_.clear();
  held_back_mappings_.clear();
  converted_legacy_vaults_.clear();
  base_vault_garbage_collection_timers_.clear();
  return machines;
}

std::vector<std::shared_ptr<ConvStateMachine>> LightWeightRaruService::takeConversions() {
  // The registry is emptied under the delegate's mutex, the machines are
  // called outside it: they may take it themselves.
  std::vector<std::shared_ptr<ConvStateMachine>> conversions;
  kelda::MutexLock lock(delegate_.getMutex());
  for (auto& entry : delegate_.getConversions()) conversions.push_back(std::move(entry.second));
  delegate_.getConversions().clear();
  return conversions;
}

// The caller's container holds a reference to each machine during the loop, so one that drops its
// registration while answering is not destroyed inside its own call. The failure lines go through
// a limiter, because a stop with many open requests could otherwise write one line for each.
template <typename Machines>
void LightWeightRaruService::abandonEach(const Machines& machines, const char* failureLine) {
  for (const auto& machine : machines) {
    try {
      machine->abandon(makeRaruError(raru_timed_out));
    } catch (const std::exception& e) {
      // One caller's failing callback must not keep the others from their
      // answer, nor the stop from completing.
      if (callback_failure_limiter_.allowLine(logger_, LogLevel::error, kelda::monotonicMicros(),
                                              "exceptions from vault callbacks")) {
        KELDA_LOG(logger_, LogLevel::error, failureLine, renderTraceText(e.what()));
      }
    }
  }
}

// --- The vault service interface -----------------------------------------------------

std::filesystem::path LightWeightRaruService::getDataDirectory() {
  return core_service_->getDataDirectory();
}

boost::system::error_code LightWeightRaruService::createVaultWithView(const std::string&,
                                                                      const View&) {
  return genericError(ENOTSUP);
}

// The returned code is the whole answer; the callback is not called. On Linux ENOTSUP and
// EOPNOTSUPP are the same number, 95, so the three unsupported operations of this section look
// alike to a caller.
boost::system::error_code LightWeightRaruService::compareAndExecuteEx(
    const std::string&, const std::vector<Comparator>&, const std::vector<Action>&,
    CompareAndExecuteExCallback) {
  return genericError(ENOTSUP);
}

void LightWeightRaruService::logStats(const boost::shared_ptr<KeldaLogger>& logger,
                                      LogLevel level) {
  core_service_->logStats(logger, level);
}

boost::system::error_code LightWeightRaruService::enumerateVaults(
    std::map<std::string, KeyValueSet>&) {
  return genericError(EOPNOTSUPP);
}

// --- Flags, core, delegate ---------------------------------------------------------------

void LightWeightRaruService::setCallTracingEnabled(bool enabled) {
  call_tracing_enabled_.store(enabled);
}

bool LightWeightRaruService::isCallTracingEnabled() const {
  return call_tracing_enabled_.load();
}

// Has no effect below kFeatureLevelLegacyCreationSetting, where readConfiguration() forces
// creation on. The value is not remembered either, so the call has to be repeated once the level
// has risen.
void LightWeightRaruService::setLegacyVaultCreationEnabled(bool enabled) {
  if (feature_level_->current() >= kFeatureLevelLegacyCreationSetting)
    legacy_vault_creation_enabled_.exchange(enabled);
}

bool LightWeightRaruService::isLegacyVaultCreationEnabled() const {
  return legacy_vault_creation_enabled_.load();
}

CoreRaruService* LightWeightRaruService::getCoreService() {
  return core_service_.get();
}

RaruServiceDelegate& LightWeightRaruService::getDelegate() {
  return delegate_;
}

// --- Registries -----------------------------------------------------------------------------

std::map<std::string, LightweightVaultEntry>& LightWeightRaruService::getLightweightVaults() {
  // Like the registry accessors after it, this hands out the container itself and takes no lock:
  // the caller holds the service's mutex for as long as it uses the reference. shutDown() empties
  // the same containers, so iterators and references to single entries do not survive a stop.
  return lightweight_vaults_;
}

std::set<std::string>& LightWeightRaruService::getBaseVaults() {
  return base_vaults_;
}

std::set<std::string>& LightWeightRaruService::getLegacyVaults() {
  return legacy_vaults_;
}

LightWeightRaruService::MachineRegistry& LightWeightRaruService::getSetViewStateMachines() {
  return set_view_state_machines_;
}

std::set<std::string>& LightWeightRaruService::getSetViewsInProgress() {
  return set_views_in_progress_;
}

LightWeightRaruService::MachineRegistry& LightWeightRaruService::getOperationStateMachines() {
  return operation_state_machines_;
}

std::list<ConvertedLegacyVault>& LightWeightRaruService::getConvertedLegacyVaults() {
  return converted_legacy_vaults_;
}

std::map<std::string, PendingMapping>& LightWeightRaruService::getPendingMappings() {
  return pending_mappings_;
}

std::map<std::pair<std::string, std::string>, PendingMapping>&
LightWeightRaruService::getHeldBackMappings() {
  return held_back_mappings_;
}

std::set<std::string>& LightWeightRaruService::getRecoveriesInProgress() {
  return recoveries_in_progress_;
}

std::map<std::string, LightWeightRaruService::PendingOperationQueue>&
LightWeightRaruService::getPendingOperations() {
  return pending_operations_;
}

LightWeightRaruService::GarbageCollectionTimers&
LightWeightRaruService::getBaseVaultGarbageCollectionTimers() {
  return base_vault_garbage_collection_timers_;
}

LightWeightRaruService::CounterMap& LightWeightRaruService::getCounters() {
  return counters_;
}

// Gives true when a set-view was in progress already. insert() tests and marks in one step, so of
// two threads asking at once exactly one gets false and owns the mark until
// clearSetViewInProgress().
bool LightWeightRaruService::markSetViewInProgress(const std::string& vaultId) {
  kelda::RecursiveMutexLock lock(mutex_);
  return !set_views_in_progress_.insert(vaultId).second;
}

bool LightWeightRaruService::isRecoveryInProgress(const std::string& vaultId) {
  kelda::RecursiveMutexLock lock(mutex_);
  return recoveries_in_progress_.count(vaultId) != 0;
}

bool LightWeightRaruService::isLegacyVault(const std::string& vaultId) {
  kelda::RecursiveMutexLock lock(mutex_);
  return legacy_vaults_.count(vaultId) != 0;
}

void LightWeightRaruService::unregisterMachine(const VaultMachine* machine) {
  MachinePtr doomed;  // released after the lock
  kelda::RecursiveMutexLock lock(mutex_);
  // The pointer serves only as a key and is not dereferenced; a machine in neither registry is
  // passed over. `doomed` is declared ahead of the lock and therefore destroyed after it: it may
  // be the last reference, and the machine's destructor then runs without mutex_.
  for (MachineRegistry* registry : {&set_view_state_machines_, &operation_state_machines_}) {
    auto found = registry->find(machine);
    if (found == registry->end()) continue;
    doomed = std::move(found->second);
    registry->erase(found);
  }
}

void LightWeightRaruService::clearSetViewInProgress(const std::string& vaultId) {
  kelda::RecursiveMutexLock lock(mutex_);
  set_views_in_progress_.erase(vaultId);
}

void LightWeightRaruService::registerSetViewMachine(const MachinePtr& machine) {
  kelda::RecursiveMutexLock lock(mutex_);
  // Keyed by the machine's address, which stays unique while the registry holds the machine;
  // checkInvariants() verifies that key and pointer agree.
  set_view_state_machines_[machine.get()] = machine;
}

void LightWeightRaruService::registerOperationMachine(const MachinePtr& machine) {
  kelda::RecursiveMutexLock lock(mutex_);
  operation_state_machines_[machine.get()] = machine;
}

namespace {

// Plain ASCII ranges, so the locale has no say. '+' is not among them: it stands between a
// record's name and the vault id in keys such as _VIEW_ID+L, and an id that passes cannot bring a
// separator of its own.
bool isVaultIdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_';
}

}  // namespace

bool LightWeightRaruService::isValidVaultId(const std::string& vaultId) {
  return std::all_of(vaultId.begin(), vaultId.end(), isVaultIdCharacter);
}

// '%' is allowed in addition, because the store reads it as a wildcard in patterns such as
// _ERASE+%, so a key can stand for a group of records.
bool LightWeightRaruService::isValidKey(const std::string& key) {
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return c == '%' || isVaultIdCharacter(c); });
}

// --- Registry upkeep ------------------------------------------------------------------------

void LightWeightRaruService::updateLightweightVault(const std::string& baseVaultId,
                                                    const std::string& vaultId,
                                                    const PendingMapping& mapping) {
  // Places a vault from one complete mapping. If base vault B1 names itself with view id 7, the
  // entry becomes {B1, 7} with no next base vault. If B1 names B2 with view id 7, the vault is
  // leaving: the entry becomes {B1, 6, B2}, and the vault stays placed in B1 until a mapping from
  // B2 is taken.
  kelda::RecursiveMutexLock lock(mutex_);
  const std::string named = baseVaultPrefix + mapping.mappedConfiguration;
  LightweightVaultEntry entry{baseVaultId, mapping.viewId, std::string()};
  if (named != baseVaultId) {
    // The vault is moving to the base vault the mapping names; the view id
    // it holds here is the one before.
    if (mapping.viewId == std::numeric_limits<std::int64_t>::min()) return;
    // Subtracting from the lowest int64 would overflow, hence the return above, although
    // pairMappingRecord() already refuses such an id.
    entry.viewId = mapping.viewId - 1;
    entry.newBaseVaultId = named;
  }
  // A known entry gives way only to a higher view id, so records that are repeated or arrive late
  // change nothing: an entry at 6 takes mapping 7, an entry at 7 ignores it. An entry still in
  // nullBaseVaultId is replaced whatever its view id.
  const auto found = lightweight_vaults_.find(vaultId);
  if (found != lightweight_vaults_.end() && found->second.baseVaultId != nullBaseVaultId &&
      found->second.viewId >= mapping.viewId) {
    return;
  }
  lightweight_vaults_[vaultId] = entry;
  KELDA_LOG(logger_, LogLevel::debug, "Updated lightweight vault %1% (%2%, %3%, \"%4%\")",
            renderTraceText(vaultId), renderTraceText(entry.baseVaultId), entry.viewId,
            renderTraceText(entry.newBaseVaultId));
  if (entry.newBaseVaultId.empty()) return;
  // The vault's own base vault has named its next one now: a mapping held
  // back from there is the vault's own.
  const auto held = held_back_mappings_.find({entry.newBaseVaultId, vaultId});
  if (held == held_back_mappings_.end()) return;
  // Copied and erased before the call, because the call may itself look for a held-back mapping
  // and change the map. Each round uses one up, so a chain of moves ends. With the entry at {B1,
  // 6, B2}, a held mapping 7 from B2 that names B2 gives {B2, 7}, and nothing is left to follow.
  const PendingMapping next = held->second;
  held_back_mappings_.erase(held);
  if (next.viewId > entry.viewId) updateLightweightVault(entry.newBaseVaultId, vaultId, next);
}

void LightWeightRaruService::warnSkippedRecord(const std::string& baseVaultId,
                                               const std::string& key, const std::string& value,
                                               const char* why) {
  // The same limiter serves the other record warnings of this class, so a member that writes many
  // unreadable records costs a few lines rather than one for each.
  if (!skipped_record_limiter_.allowLine(logger_, LogLevel::warn, kelda::monotonicMicros(),
                                         "skipped mapping records")) {
    return;
  }
  KELDA_LOG(logger_, LogLevel::warn, "Skipping record %1% of base vault %2%: value \"%3%\" %4%",
            renderTraceText(key), renderTraceText(baseVaultId), renderTraceText(value), why);
}

std::optional<std::string> LightWeightRaruService::scopedVaultId(const std::string& key,
                                                                 const char* record) {
  // With an empty id, scopeKey() gives the part of a key that stands before the vault id. For a
  // record named _VIEW_ID, the key _VIEW_ID+L yields L, while a key without that prefix, such as
  // _VIEW, yields no value.
  const std::string prefix = scopeKey(record, "");
  if (!kelda::startsWith(key, prefix)) return std::nullopt;
  return key.substr(prefix.size());
}

void LightWeightRaruService::warnRefusedRecord(const std::string& baseVaultId,
                                               const std::string& key, const std::string& vaultId) {
  if (!skipped_record_limiter_.allowLine(logger_, LogLevel::warn, kelda::monotonicMicros(),
                                         "refused base vault records")) {
    return;
  }
  KELDA_LOG(logger_, LogLevel::warn,
            "Ignoring record %1% of base vault %2%: it is not the base vault of lightweight vault "
            "%3% here",
            renderTraceText(key), renderTraceText(baseVaultId), renderTraceText(vaultId));
}

// Decides whether a base vault may place lightweight vaults on this node: either its name is the
// digest of its present members, or the view it stores equals them. A failed read, by error code
// or by exception, and a stored view that does not parse both give false, so a base vault that
// cannot be judged is not recognised.
bool LightWeightRaruService::recognisesBaseVault(const std::string& baseVaultId) {
  View members;
  std::string viewText;
  try {
    if (core_service_->readMembers(baseVaultId, members)) return false;
    // A base vault named after its members: whoever made it is among them.
    const std::string digest = members.digest();
    if (!digest.empty() && baseVaultId == baseVaultPrefix + digest) return true;
    // A migration base vault is named after a view nobody runs, and records
    // the view it serves. It marks a vault moved into it from another base
    // vault, but not one whose first view it holds (a transitional first
    // view), so the view alone recognises it: its members, who alone could
    // have written it, are the ones that view names, as in a base vault
    // named after its members.
    if (core_service_->readPersistedRecord(baseVaultId, kViewRecord, viewText)) return false;
  } catch (const std::exception& e) {
    if (skipped_record_limiter_.allowLine(logger_, LogLevel::warn, kelda::monotonicMicros(),
                                          "failed reads of base vaults")) {
      KELDA_LOG(logger_, LogLevel::warn, "Unable to read base vault %1%: %2%",
                renderTraceText(baseVaultId), renderTraceText(e.what()));
    }
    return false;
  }
  const auto view = parseStoredView(viewText);
  return view && *view == members;
}

// A mapping is stored as two records, a view id and a mapped configuration, which can arrive in
// either order. The first is parked in pending_mappings_ and gives false; the second takes it out,
// fills in `vaultId` and `mapping` and gives true. View id 5 for vault L followed by configuration
// X ends as {5, X}. Callers hold mutex_, since this method takes no lock.
bool LightWeightRaruService::pairMappingRecord(const std::string& baseVaultId,
                                               const std::string& key, const std::string& value,
                                               std::string& vaultId, PendingMapping& mapping) {
  if (const auto viewed = scopedVaultId(key, kViewIdRecord)) {
    std::int64_t viewId = 0;
    // Any member (or client of the core service) may have written the
    // record: a value that is not a view id is skipped, not thrown, so that
    // it cannot stop this node's start or the event that carried it.
    if (parseViewId(value, viewId)) {
      warnSkippedRecord(baseVaultId, key, value, "is not a view id");
      return false;
    }
    // updateLightweightVault() stores the id before this one when a vault is moving, and the
    // lowest int64 has none.
    if (viewId == std::numeric_limits<std::int64_t>::min()) {
      warnSkippedRecord(baseVaultId, key, value, "has no predecessor");
      return false;
    }
    const std::string pendingKey = baseVaultId + *viewed;
    const auto found = pending_mappings_.find(pendingKey);
    if (found == pending_mappings_.end()) {
      // Until the other record comes, the configuration is the one that reads nullBaseVaultId once
      // baseVaultPrefix is put back in front.
      pending_mappings_.emplace(
          pendingKey, PendingMapping{viewId, nullBaseVaultId.substr(baseVaultPrefix.size())});
      return false;
    }
    mapping = PendingMapping{viewId, found->second.mappedConfiguration};
    pending_mappings_.erase(found);
    vaultId = *viewed;
    return true;
  }
  if (const auto mappedId = scopedVaultId(key, kMappedConfigurationRecord)) {
    const std::string pendingKey = baseVaultId + *mappedId;
    const auto found = pending_mappings_.find(pendingKey);
    if (found == pending_mappings_.end()) {
      pending_mappings_.emplace(pendingKey, PendingMapping{0, value});
      return false;
    }
    mapping = PendingMapping{found->second.viewId, value};
    pending_mappings_.erase(found);
    vaultId = *mappedId;
    return true;
  }
  return false;
}

void LightWeightRaruService::takeMapping(const std::string& baseVaultId, const std::string& vaultId,
                                         const PendingMapping& mapping) {
  // `held` points into lightweight_vaults_, so mutex_ has to stay locked from this lookup on;
  // processMappingRecord() holds it. recognisesBaseVault() is passed as a callable, which leaves
  // it to judgeMapping() whether the reads from the core are needed.
  const auto found = lightweight_vaults_.find(vaultId);
  const LightweightVaultEntry* held = found == lightweight_vaults_.end() ? nullptr : &found->second;
  switch (judgeMapping(held, baseVaultId, [&] { return recognisesBaseVault(baseVaultId); })) {
    case ClaimVerdict::counts:
      updateLightweightVault(baseVaultId, vaultId, mapping);
      return;
    case ClaimVerdict::pending: {
      const auto key = std::make_pair(baseVaultId, vaultId);
      // At the bound only new pairs are dropped. A later mapping for a pair already held back
      // replaces the earlier one, since that does not make the map grow. checkInvariants() aborts
      // if the bound is passed.
      if (held_back_mappings_.count(key) == 0 &&
          held_back_mappings_.size() >= kMaxHeldBackMappings) {
        if (skipped_record_limiter_.allowLine(logger_, LogLevel::warn, kelda::monotonicMicros(),
                                              "dropped held-back mappings")) {
          KELDA_LOG(logger_, LogLevel::warn,
                    "Dropping the mapping of lightweight vault %1% from base vault %2%: %3% "
                    "mappings are held back already",
                    renderTraceText(vaultId), renderTraceText(baseVaultId), kMaxHeldBackMappings);
        }
        return;
      }
      held_back_mappings_[key] = mapping;
      KELDA_LOG(logger_, LogLevel::debug,
                "Holding back the mapping of lightweight vault %1% from base vault %2% until its "
                "base vault names it",
                renderTraceText(vaultId), renderTraceText(baseVaultId));
      return;
    }
    case ClaimVerdict::refused:
      warnRefusedRecord(baseVaultId, scopeKey(kMappedConfigurationRecord, vaultId), vaultId);
      return;
  }
}

void LightWeightRaruService::processMappingRecord(const std::string& baseVaultId,
                                                  const std::string& key,
                                                  const std::string& value) {
  // One hold covers both pairing and placing, so two deliveries for the same vault cannot apply
  // their completed mappings in the wrong order.
  kelda::RecursiveMutexLock lock(mutex_);
  std::string vaultId;
  PendingMapping mapping;
  if (pairMappingRecord(baseVaultId, key, value, vaultId, mapping))
    takeMapping(baseVaultId, vaultId, mapping);
}

void LightWeightRaruService::dropLightweightVault(
    std::map<std::string, LightweightVaultEntry>::iterator entry) {
  // The map is ordered by base vault first and vault second, so the mappings of one vault lie
  // scattered and the whole map is walked. The vault's own entry goes last, because the loop reads
  // its key.
  for (auto it = held_back_mappings_.begin(); it != held_back_mappings_.end();) {
    if (it->first.second == entry->first) {
      it = held_back_mappings_.erase(it);
    } else {
      ++it;
    }
  }
  lightweight_vaults_.erase(entry);
}

void LightWeightRaruService::takeVaultGone(
    std::map<std::string, LightweightVaultEntry>::iterator entry) {
  // Copied, because dropLightweightVault() invalidates `entry` while the id is needed to the end.
  const std::string vaultId = entry->first;
  KELDA_LOG(logger_, LogLevel::info, "Lightweight vault %1% is no longer in base vault %2% (%3%)",
            renderTraceText(vaultId), renderTraceText(entry->second.baseVaultId),
            entry->second.viewId);
  // Collected before the drop, which erases the held-back mappings. They are the candidates for
  // the vault's next place: with its own entry gone, one of them may now count. If they contradict
  // each other, the vault is left without an entry rather than placed by a guess.
  std::vector<MappingClaim> claims;
  for (const auto& held : held_back_mappings_) {
    if (held.first.second != vaultId) continue;
    claims.push_back(
        {held.first.first, held.second.viewId, baseVaultPrefix + held.second.mappedConfiguration});
  }
  dropLightweightVault(entry);
  bool conflict = false;
  const auto chosen = chooseStartMapping(claims, conflict);
  if (conflict) {
    KELDA_LOG(logger_, LogLevel::error,
              "Lightweight vault %1% is claimed by %2% base vaults that cannot all be its own; "
              "it is not served here until one of them names it",
              renderTraceText(vaultId), claims.size());
    return;
  }
  if (!chosen) return;
  // updateLightweightVault() puts baseVaultPrefix in front again, so it comes off here. With the
  // entry dropped there is no earlier view id to compare with, and the chosen mapping is not
  // turned away as old.
  updateLightweightVault(
      chosen->from, vaultId,
      PendingMapping{chosen->viewId, chosen->named.substr(baseVaultPrefix.size())});
}

void LightWeightRaruService::warnSkippedConversionRecord(const std::string& vaultId,
                                                         const std::string& key,
                                                         const std::string& value) {
  if (!skipped_record_limiter_.allowLine(logger_, LogLevel::warn, kelda::monotonicMicros(),
                                         "skipped conversion records")) {
    return;
  }
  KELDA_LOG(logger_, LogLevel::warn,
            "Skipping record %1% of legacy vault %2%: value \"%3%\" is not a deadline",
            renderTraceText(key), renderTraceText(vaultId), renderTraceText(value));
}

void LightWeightRaruService::processPersistedLegacyVault(const std::string& vaultId,
                                                         const KeyValueSet& records) {
  // The conversion records decide what the vault is. Started and completed: it only waits for its
  // destruction and is not registered as legacy. Not started, or started and aborted: a legacy
  // vault. Started with neither end recorded: a legacy vault whose conversion is aborted now. If
  // both ends are recorded, completed wins.
  const std::int32_t now = getSecondsSinceEpoch();
  const std::string startKey = std::string(kConversionStartPrefix) + vaultId;
  const std::string completedPrefix = std::string(kConversionCompletedPrefix) + vaultId;
  const std::string abortedPrefix = std::string(kConversionAbortedPrefix) + vaultId;
  bool started = false;
  bool completed = false;
  bool aborted = false;
  std::int64_t deadline = 0;
  for (const auto& record : records) {
    // The start record has to match exactly, while the other two need only begin with the prefix
    // and the vault id, whatever follows.
    if (record.first == startKey) {
      // Any member may have written the record: without a readable
      // deadline the conversion cannot be judged, and the vault stays what
      // it was, a legacy vault.
      if (parseDeadline(record.second, deadline)) {
        started = true;
      } else {
        warnSkippedConversionRecord(vaultId, record.first, record.second);
      }
    } else if (kelda::startsWith(record.first, completedPrefix)) {
      completed = true;
    } else if (kelda::startsWith(record.first, abortedPrefix)) {
      aborted = true;
    }
  }
  KELDA_LOG(logger_, LogLevel::debug,
            "Processing persisted legacy vaultId=%1%,started=%2%, completed=%3%, aborted=%4%, "
            "deadline=%5%, sinceLastEpoch=%6%",
            renderTraceText(vaultId), started, completed, aborted, deadline, now);

  kelda::RecursiveMutexLock lock(mutex_);
  if (started && completed) {
    converted_legacy_vaults_.push_back({vaultId, deadline});
    return;
  }
  legacy_vaults_.insert(vaultId);
  incrementCounter(LightWeightRaruServiceCounter::CachedPersistedLegacyVaults);
  if (!started || aborted) return;
  KELDA_LOG(logger_, LogLevel::info, "Aborting suspected ongoing conversion for vault=%1%",
            renderTraceText(vaultId));
  // Whether this node took part or not, the conversion it finds unfinished
  // is ended; the machine judges the deadline. Before the loop thread runs
  // and any handler is connected, so nothing else reaches the registry.
  std::shared_ptr<ConvStateMachine> machine = createConvStateMachine(vaultId);
  if (!machine) return;  // conversions are not offered: the vault stays legacy
  {
    // mutex_ is held already and the delegate's mutex comes second, the same order as in
    // registerConversion(); code that took them the other way round could deadlock with these two.
    kelda::MutexLock delegateLock(delegate_.getMutex());
    delegate_.getConversions()[vaultId] = machine;
  }
  machine->onAbortRequest(deadline);
}

// The result says whether the vault is a legacy vault here after the call, not whether it was
// added. A vault in both registries, as loadLegacyVaults() allows for an unfinished conversion,
// gives true; one known only as lightweight gives false.
bool LightWeightRaruService::recordLegacyVault(const std::string& vaultId, const std::string& key) {
  kelda::RecursiveMutexLock lock(mutex_);
  if (registries_closed_) {
    // A delivery that was running when stop unsubscribed: the service it
    // would record into has stopped.
    KELDA_LOG(logger_, LogLevel::debug, "Ignoring record %1% of vault %2%: service stopped",
              renderTraceText(key), renderTraceText(vaultId));
    return false;
  }
  // A converted vault keeps its id: one known as lightweight is never
  // recorded as legacy. Another node's core vault of that id is its own,
  // not this one.
  if (lightweight_vaults_.count(vaultId) == 0 && legacy_vaults_.count(vaultId) == 0) {
    incrementCounter(LightWeightRaruServiceCounter::CachedPersistedLegacyVaults);
    legacy_vaults_.insert(vaultId);
    KELDA_LOG(logger_, LogLevel::debug, "Added legacy vault %1%", renderTraceText(vaultId));
  }
  return legacy_vaults_.count(vaultId) != 0;
}

bool LightWeightRaruService::mustAbortObservedConversion(const std::string& vaultId) {
  kelda::RecursiveMutexLock lock(mutex_);
  if (set_views_in_progress_.count(vaultId) != 0) {
    KELDA_LOG(logger_, LogLevel::info,
              "Will abort conversion for vault %1% since setView operation is in progress",
              renderTraceText(vaultId));
    return true;
  }
  // Locks mutex_ a second time, which works because it is recursive. Holding it across both checks
  // keeps either answer from going out of date before they are combined.
  if (isRecoveryInProgress(vaultId)) {
    KELDA_LOG(logger_, LogLevel::info,
              "Will abort conversion for vault %1% since failure recovery is in progress",
              renderTraceText(vaultId));
    return true;
  }
  return false;
}

void LightWeightRaruService::addLegacyVault(const std::string& vaultId, const std::string& key,
                                            const std::string& value) {
  // A conversion moves, empties and fills the lightweight vault of the
  // legacy vault's id: only a vault held here as legacy converts, never a
  // core vault of a lightweight vault's id.
  if (!recordLegacyVault(vaultId, key)) return;
  if (key != std::string(kConversionStartPrefix) + vaultId) return;

  const bool abort = mustAbortObservedConversion(vaultId);
  {
    // A first look that spares building a machine for a conversion already followed here. It does
    // not settle the matter, because the lock is let go again: registerConversion() repeats the
    // check with both mutexes held.
    kelda::MutexLock delegateLock(delegate_.getMutex());
    // This node started that conversion itself, or follows it already.
    if (delegate_.getConversions().count(vaultId) != 0) return;
  }
  std::int64_t deadline = 0;
  if (!parseDeadline(value, deadline)) {
    // Any member may write the record; the vault stays a legacy vault here
    // and the other records of the same event or sync still count.
    warnSkippedConversionRecord(vaultId, key, value);
    return;
  }
  KELDA_LOG(logger_, LogLevel::info,
            abort ? "Observed vault conversion starting for vaultId=%1% deadline=%2%. Will abort "
                    "the conversion"
                  : "Observed vault conversion starting for vaultId=%1% deadline=%2%. Will "
                    "cooperate.",
            renderTraceText(vaultId), deadline);
  std::shared_ptr<ConvStateMachine> machine = createConvStateMachine(vaultId);
  // Without conversions offered here this node does not join: the starting
  // node's drain timer ends the conversion, since this node never drains.
  if (!machine) return;
  const auto refused =
      registerConversion(vaultId, machine, [abort, deadline](ConvStateMachine& registered) {
        if (abort) {
          registered.onAbortRequest(deadline);
        } else {
          registered.onNodeConversionStarted(deadline);
        }
      });
  // Another record of the vault registered its machine meanwhile, or the
  // service stopped: this machine goes unused.
  if (refused) {
    KELDA_LOG(logger_, LogLevel::debug, "Not following the conversion of %1%: %2%",
              renderTraceText(vaultId), describeCode(refused));
  }
}

boost::system::error_code LightWeightRaruService::registerConversion(
    const std::string& vaultId, const std::shared_ptr<ConvStateMachine>& machine,
    const std::function<void(ConvStateMachine&)>& first) {
  // Gives raru_not_started after a stop, EINPROGRESS if the vault already has a machine, and an
  // empty code on success. `first` runs with both mutexes held, so the machine gets its first
  // event before another thread can find it in the registry. It must therefore not wait for the
  // loop, which may want the same mutexes.
  kelda::RecursiveMutexLock lock(mutex_);
  if (registries_closed_) return makeRaruError(raru_not_started);
  kelda::MutexLock delegateLock(delegate_.getMutex());
  auto& conversions = delegate_.getConversions();
  if (conversions.count(vaultId) != 0) return systemError(EINPROGRESS);
  conversions[vaultId] = machine;
  first(*machine);
  return {};
}

void LightWeightRaruService::resumeOperations(const std::string& vaultId) {
  KELDA_LOG(logger_, LogLevel::debug, "resuming operations for vaultId=%1%",
            renderTraceText(vaultId));
  PendingOperationQueue resumed;
  {
    kelda::RecursiveMutexLock lock(mutex_);
    if (isRecoveryInProgress(vaultId)) {
      // Another recovery of the vault started meanwhile; its end resumes
      // them.
      KELDA_LOG(logger_, LogLevel::debug,
                "Cannot resume pending ops for vault %1%: recovery is still in progress",
                renderTraceText(vaultId));
      return;
    }
    const auto found = pending_operations_.find(vaultId);
    if (found != pending_operations_.end()) {
      // The whole queue is taken out in one step. An operation queued from now on starts a new
      // queue, and one that a resumed machine puts back is not seen by the loop below, which
      // therefore ends.
      resumed = std::move(found->second);
      pending_operations_.erase(found);
    }
    KELDA_LOG(logger_, LogLevel::debug, "resuming %1% pending ops for vault %2%", resumed.size(),
              renderTraceText(vaultId));
  }
  // Outside the mutex; the queue's pointers keep each machine alive.
  for (const auto& machine : resumed) machine->onResumeRequest();
}

// Gives true on failure. start() then carries on and returns 1, so a node whose store cannot be
// enumerated still runs, without the vaults it had persisted.
bool LightWeightRaruService::loadPersistedVaults() {
  {
    kelda::RecursiveMutexLock lock(mutex_);
    base_vaults_.clear();
    legacy_vaults_.clear();
  }
  // The counter is shared by name and survives a stop, so without the reset this load would be
  // added to the one before.
  resetCounter(counterName(LightWeightRaruServiceCounter::CachedPersistedLegacyVaults));

  std::map<std::string, KeyValueSet> vaults;
  boost::system::error_code error;
  std::string failure;
  try {
    // A reported error and a thrown one end in the same string, so one branch below handles both.
    // The map is emptied after an exception because it may have been filled in part.
    error = core_service_->enumerateVaults(vaults);
    if (error) failure = describeCode(error);
  } catch (const std::exception& e) {
    // The store's failure to read is a failure to enumerate like any other.
    failure = e.what();
    vaults.clear();
  }
  if (!failure.empty()) {
    KELDA_LOG(logger_, LogLevel::error, "Failed to get persisted vault information: %1%", failure);
    incrementCounter(LightWeightRaruServiceCounter::EnumerateVaultFailures);
    return true;
  }
  KELDA_LOG(logger_, LogLevel::debug, "Found %1% persisted vaults", vaults.size());

  kelda::RecursiveMutexLock lock(mutex_);
  // The base vaults first: whether a vault of another id is another node's
  // vault of a lightweight vault's id depends on them.
  loadBaseVaults(vaults);
  loadLegacyVaults(vaults);
  return false;
}

// Works in two passes. The first pairs the records of each base vault and collects, for each
// lightweight vault, the base vaults that claim it; the second drops the claims of unrecognised
// base vaults and lets chooseStartMapping() pick among the rest. A record without its partner
// stays in pending_mappings_, where a later event can complete it.
void LightWeightRaruService::loadBaseVaults(const std::map<std::string, KeyValueSet>& vaults) {
  // Every complete mapping of each lightweight vault, judged together once
  // all are known: which base vault holds a vault must not depend on the
  // order of their ids.
  std::map<std::string, std::vector<MappingClaim>> claims;
  for (const auto& vault : vaults) {
    if (!isBaseVault(vault.first)) continue;
    base_vaults_.insert(vault.first);
    for (const auto& record : vault.second) {
      std::string vaultId;
      PendingMapping mapping;
      if (!pairMappingRecord(vault.first, record.first, record.second, vaultId, mapping)) continue;
      claims[vaultId].push_back(
          {vault.first, mapping.viewId, baseVaultPrefix + mapping.mappedConfiguration});
    }
  }
  for (const auto& vault : claims) {
    std::vector<MappingClaim> recognised;
    for (const auto& claim : vault.second) {
      // Filtered before the choice, so a claim that does not count can neither win nor cause a
      // conflict.
      if (claim.from != nullBaseVaultId && recognisesBaseVault(claim.from)) {
        recognised.push_back(claim);
      } else {
        warnRefusedRecord(claim.from, scopeKey(kMappedConfigurationRecord, vault.first),
                          vault.first);
      }
    }
    bool conflict = false;
    const auto chosen = chooseStartMapping(recognised, conflict);
    if (conflict) {
      KELDA_LOG(logger_, LogLevel::error,
                "Lightweight vault %1% is claimed by %2% base vaults that cannot all be its own; "
                "it is not served here until all but one of them are gone",
                renderTraceText(vault.first), recognised.size());
      continue;
    }
    if (!chosen) continue;
    updateLightweightVault(
        chosen->from, vault.first,
        PendingMapping{chosen->viewId, chosen->named.substr(baseVaultPrefix.size())});
  }
}

void LightWeightRaruService::loadLegacyVaults(const std::map<std::string, KeyValueSet>& vaults) {
  for (const auto& vault : vaults) {
    if (isBaseVault(vault.first)) continue;
    try {
      // A vault of this id may already be loaded as lightweight. With the same members both stay
      // registered, as an unfinished conversion leaves them; with other members only the
      // lightweight one is kept. A completed conversion skips the comparison and goes straight to
      // processPersistedLegacyVault().
      const auto lightweight = lightweight_vaults_.find(vault.first);
      const std::string completed = std::string(kConversionCompletedPrefix) + vault.first;
      const bool converted =
          vault.second.count(std::string(kConversionStartPrefix) + vault.first) != 0 &&
          std::any_of(vault.second.begin(), vault.second.end(), [&](const auto& record) {
            return kelda::startsWith(record.first, completed);
          });
      // A converted vault only waits for its destruction: it serves nothing.
      if (lightweight != lightweight_vaults_.end() && !converted) {
        // A conversion that did not complete leaves the lightweight vault
        // of its legacy vault's id in the base vault of that vault's view;
        // a core vault of the id beside a lightweight vault of other
        // members is another node's, and serving it here would hand that
        // node the lightweight vault's operations.
        View legacyMembers;
        // An error from readMembers() counts as different members, and && then skips the
        // comparison, which would otherwise look at a view that was not read.
        const bool same = !core_service_->readMembers(vault.first, legacyMembers) &&
                          compareMembers(*core_service_, logger_, lightweight->second.baseVaultId,
                                         legacyMembers) == MembersMatch::same;
        if (!same) {
          KELDA_LOG(logger_, LogLevel::warn,
                    "Not serving vault %1% as a legacy vault: lightweight vault %1% lives in "
                    "base vault %2%, of other members",
                    renderTraceText(vault.first), renderTraceText(lightweight->second.baseVaultId));
          continue;
        }
      }
      processPersistedLegacyVault(vault.first, vault.second);
    } catch (const std::exception& e) {
      // One vault that cannot be read must not keep the others, or the
      // node, from starting.
      KELDA_LOG(logger_, LogLevel::error, "Failed to load persisted vault %1%: %2%",
                renderTraceText(vault.first), renderTraceText(e.what()));
    }
  }
}

// --- Machine factories ----------------------------------------------------------------------

LightWeightRaruService::MachinePtr LightWeightRaruService::createSetViewStateMachine(
    const std::string& vaultId, const View& view, SetViewCallback callback, bool isTransitionalView,
    std::uint64_t callNumber) {
  // shared_from_this() needs the service to be owned by a shared pointer, and gives the machine a
  // reference that keeps the service alive. The machine is registered before it is handed out, so
  // a stop that follows can find and abandon it.
  MachinePtr machine = std::make_shared<SetViewStateMachine>(shared_from_this(), vaultId, view,
                                                             callback, isTransitionalView,
                                                             static_cast<std::int64_t>(callNumber));
  registerSetViewMachine(machine);
  return machine;
}

LightWeightRaruService::MachinePtr LightWeightRaruService::createSetViewConditionalStateMachine(
    const std::string& vaultId, const View& view, std::int64_t maxViewId,
    SetViewConditionalCallback callback, std::uint64_t callNumber) {
  MachinePtr machine = std::make_shared<SetViewConditionalStateMachine>(
      shared_from_this(), vaultId, view, maxViewId, callback,
      static_cast<std::int64_t>(callNumber));
  registerSetViewMachine(machine);
  return machine;
}

template <typename Machine, typename... Arguments>
LightWeightRaruService::MachinePtr LightWeightRaruService::makeOperationMachine(
    Arguments&&... arguments) {
  // Common path of the five operation machines: each gets the service first and its own arguments
  // after it, and is registered before its caller can start it. The machines for recovery and
  // conversion are made without it and returned unregistered.
  MachinePtr machine =
      std::make_shared<Machine>(shared_from_this(), std::forward<Arguments>(arguments)...);
  registerOperationMachine(machine);
  return machine;
}

LightWeightRaruService::MachinePtr LightWeightRaruService::createDestroyVaultStateMachine(
    const std::string& vaultId, ErrorPromise promise, std::uint64_t callNumber) {
  // The caller keeps the future; the machine owns the promise, so a caller
  // gone early (or a machine abandoned) never touches a dead frame.
  return makeOperationMachine<DestroyVaultStateMachine>(
      vaultId, std::make_shared<ErrorPromise>(std::move(promise)), callNumber);
}

LightWeightRaruService::MachinePtr LightWeightRaruService::createCAEStateMachine(
    const std::string& vaultId, const std::vector<Comparator>& comparators,
    const std::vector<Action>& actions, CompareAndExecuteCallback callback,
    std::uint64_t callNumber) {
  return makeOperationMachine<CAEStateMachine>(vaultId, comparators, actions, std::move(callback),
                                               callNumber);
}

LightWeightRaruService::MachinePtr LightWeightRaruService::createReadStateMachine(
    const std::string& vaultId, const std::vector<std::string>& keys,
    boost::posix_time::time_duration timeout, ReadCallback callback, std::uint64_t callNumber) {
  return makeOperationMachine<ReadStateMachine>(vaultId, keys, timeout, std::move(callback),
                                                callNumber);
}

LightWeightRaruService::MachinePtr LightWeightRaruService::createReadViewStateMachine(
    const std::string& vaultId, boost::posix_time::time_duration timeout, ReadViewCallback callback,
    std::uint64_t callNumber) {
  return makeOperationMachine<ReadViewStateMachine>(vaultId, timeout, std::move(callback),
                                                    callNumber);
}

LightWeightRaruService::MachinePtr LightWeightRaruService::createVaultCleanupStateMachine(
    const std::string& vaultId, const std::set<std::string>& baseVaultIds, ErrorPromise promise,
    std::uint64_t callNumber) {
  // The set is copied into shared ownership because the machine outlives this call, and perhaps
  // the caller's set too.
  return makeOperationMachine<VaultCleanupStateMachine>(
      vaultId, std::make_shared<std::set<std::string>>(baseVaultIds),
      std::make_shared<ErrorPromise>(std::move(promise)), callNumber);
}

std::shared_ptr<RecoverStateMachine> LightWeightRaruService::createRecoverStateMachine(
    const std::string& vaultId, RecoverStateMachine::Completion completion,
    std::uint64_t callNumber) {
  return std::make_shared<VaultRecoverStateMachine>(shared_from_this(), vaultId,
                                                    std::move(completion), callNumber);
}

std::shared_ptr<ConvStateMachine> LightWeightRaruService::createConvStateMachine(
    const std::string& vaultId) {
  return std::make_shared<ConvStateMachineImpl>(shared_from_this(), vaultId);
}

// --- Counters and status -----------------------------------------------------------------------

void LightWeightRaruService::registerCounters() {
  kelda::RecursiveMutexLock lock(mutex_);
  for (std::int32_t index = 0; index < kLightWeightRaruServiceCounters; ++index) {
    const std::string& name = counterName(static_cast<LightWeightRaruServiceCounter>(index));
    // Counters are shared by name, so a restart goes on with the existing one and its value.
    // Looking up and making are two steps, hence the second lookup when making fails; if that
    // finds nothing either, the failure had another cause and is passed on.
    boost::intrusive_ptr<Counter> counter = Counter::find(name);
    if (!counter) {
      try {
        counter = makeCounter(0, name, 0);
      } catch (const std::logic_error&) {
        // Another holder made it meanwhile: share it.
        counter = Counter::find(name);
        if (!counter) throw;
      }
    }
    counters_[name] = counter;
  }
}

void LightWeightRaruService::incrementCounter(LightWeightRaruServiceCounter id) {
  const std::string& name = counterName(id);
  kelda::RecursiveMutexLock lock(mutex_);
  const auto found = counters_.find(name);
  if (found != counters_.end()) found->second->increment();
}

void LightWeightRaruService::decrementCounter(LightWeightRaruServiceCounter id) {
  const std::string& name = counterName(id);
  kelda::RecursiveMutexLock lock(mutex_);
  const auto found = counters_.find(name);
  // Stays at 0 once there, so a decrement without a matching increment does not go below it.
  if (found != counters_.end() && found->second->get() != 0) found->second->decrement();
}

void LightWeightRaruService::resetCounter(const std::string& name) {
  kelda::RecursiveMutexLock lock(mutex_);
  const auto found = counters_.find(name);
  if (found != counters_.end()) found->second->set(0);
}

void LightWeightRaruService::resetCounters() {
  kelda::RecursiveMutexLock lock(mutex_);
  for (auto& entry : counters_) entry.second->set(0);
}

// Runs from the timer that start() made and arms it again at the end, so the next period begins
// only when this pass has finished. A pass that finds the service stopped returns early, which
// ends the cycle. The vaults are picked under mutex_ and destroyed after it is released.
void LightWeightRaruService::cleanupConvertedLegacyVaults() {
  if (!isStarted()) {
    KELDA_LOG(logger_, LogLevel::warn,
              "cleanupConvertedLegacyVaults(): service not started, ignoring.");
    return;
  }
  const std::int64_t now = getSecondsSinceEpoch();
  // Back from microseconds to seconds. With a period of 3600 and a deadline of 1000, the vault
  // stays at time 4600, where 1000 < 1000 is false, and goes at 4601.
  const std::int64_t grace = legacy_vault_cleanup_period_ / kMicrosPerSecond;
  std::vector<std::string> doomed;
  std::shared_ptr<kelda::FunctionTimer> timer;
  {
    kelda::RecursiveMutexLock lock(mutex_);
    timer = legacy_vault_cleanup_timer_;
    KELDA_LOG(logger_, LogLevel::debug,
              "cleanupConvertedLegacyVaults(): Total converted legacy vaults: %1%",
              converted_legacy_vaults_.size());
    for (auto it = converted_legacy_vaults_.begin(); it != converted_legacy_vaults_.end();) {
      // deadline + grace < now, without overflowing a huge deadline.
      if (it->deadline < now - grace) {
        doomed.push_back(it->vaultId);
        it = converted_legacy_vaults_.erase(it);
      } else {
        ++it;
      }
    }
  }
  KELDA_LOG(logger_, LogLevel::debug, "cleanupConvertedLegacyVaults(): Found %1% vaults to destroy",
            doomed.size());
  for (const auto& vaultId : doomed) {
    KELDA_LOG(logger_, LogLevel::info,
              "cleanupConvertedLegacyVaults(): Destroying converted legacy vaultId=%1%",
              renderTraceText(vaultId));
    // The vault has left converted_legacy_vaults_ by now, so a failed destruction is logged and
    // not tried again by the next pass.
    const auto error = delegate_.destroyVault(vaultId);
    if (error) {
      KELDA_LOG(
          logger_, LogLevel::warn,
          "cleanupConvertedLegacyVaults(): Failed to destroy converted legacy vaultId=%1%: %2%",
          renderTraceText(vaultId), describeCode(error));
    }
  }
  if (timer) event_loop_->startTimer(timer, false);
}

// The two mutexes are taken one after the other and not together, so the figures come from
// slightly different moments: a vault may still be counted as legacy although its conversion is no
// longer in the third figure.
std::string LightWeightRaruService::getConversionStatus() {
  std::size_t legacy = 0;
  std::size_t lightweight = 0;
  {
    kelda::RecursiveMutexLock lock(mutex_);
    legacy = legacy_vaults_.size();
    lightweight = lightweight_vaults_.size();
  }
  std::size_t conversions = 0;
  {
    kelda::MutexLock lock(delegate_.getMutex());
    conversions = delegate_.getConversions().size();
  }
  std::ostringstream text;
  text << "Number of legacy vaults:       " << legacy << "\n"
       << "Number of lightweight vaults:  " << lightweight << "\n"
       << "Number of ongoing conversions: " << conversions << "\n"
       << "Raru quiescence timeout:       " << getDrainTimeout() << " sec\n";
  return text.str();
}

// --- Time-outs and time
// ----------------------------------------------------------------------------

void LightWeightRaruService::setConversionTimeout(std::int32_t seconds) {
  conversion_timeout_seconds_.exchange(seconds);
}

std::int32_t LightWeightRaruService::getConversionTimeout() const {
  return conversion_timeout_seconds_.load();
}

void LightWeightRaruService::setDrainTimeout(std::int32_t seconds) {
  drain_timeout_seconds_.exchange(seconds);
}

std::int32_t LightWeightRaruService::getDrainTimeout() const {
  return drain_timeout_seconds_.load();
}

std::int32_t LightWeightRaruService::getSecondsSinceEpoch() {
  const std::time_t now = calendar_();
  // localtime_r() fills the caller's own struct, so threads do not share a buffer. In a zone one
  // hour ahead of UTC, 1000000 is returned as 1003600; in UTC it stays 1000000.
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr)
    throw std::runtime_error("could not convert calendar time to local time");
  // Local wall time read as if it were UTC: peers compare these numbers as
  // they were written, so the reading stays as every node makes it.
  const std::int64_t seconds = static_cast<std::int64_t>(::timegm(&local));
  // Keeps the low 32 bits: up to 2147483647 the number is unchanged, and 2147483648 comes out as
  // -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds));
}

std::int32_t LightWeightRaruService::getBaseVaultCleanupTimeout() const {
  return base_vault_cleanup_timeout_seconds_.load();
}

std::int32_t LightWeightRaruService::getMigrationBaseVaultCleanupTimeout() const {
  return migration_base_vault_cleanup_timeout_seconds_.load();
}

std::int64_t LightWeightRaruService::getLegacyVaultCleanupPeriod() const {
  return legacy_vault_cleanup_period_;
}

// --- Loop, numbering, invariants
// ---------------------------------------------------------------------

boost::system::error_code LightWeightRaruService::runOnEventLoopAndWait(
    const std::function<void()>& work) {
  // Refuses at once on the loop's own thread, which would wait for work that only it can run. The
  // result tells what became of the work: empty once it has run, EDEADLK if it was not posted,
  // raru_not_started if the loop stopped while the caller waited.
  if (kelda::EventLoop::current() == event_loop_.get())
    return boost::system::error_code(EDEADLK, boost::system::system_category());
  kelda::Waitable call(work);
  try {
    call.postTo(*event_loop_);
  } catch (const std::logic_error&) {
    // The loop's own thread, reached through a nested loop: waiting there
    // would wait for itself.
    return boost::system::error_code(EDEADLK, boost::system::system_category());
  }
  try {
    // The wait takes no time limit, so the caller must not hold a mutex the work needs. That
    // includes mutex_: being recursive does not help, since the work runs on another thread.
    call.wait();
  } catch (const kelda::EventLoopStopped&) {
    return makeRaruError(raru_not_started);
  }
  return {};
}

std::uint64_t LightWeightRaruService::nextCallNumber() {
  // The delegate was given the address of this counter, so its calls and the service's share one
  // numbering.
  return ++call_sequence_;
}

// Spells out what the registries keep between calls: a machine sits under its own address,
// mappings belong to base vaults, and the held-back ones stay within their bound. One hold of
// mutex_ covers the checks, so a change in progress on another thread is not taken for damage. The
// first broken rule aborts.
void LightWeightRaruService::checkInvariants() {
  kelda::RecursiveMutexLock lock(mutex_);
  for (const MachineRegistry* registry : {&set_view_state_machines_, &operation_state_machines_}) {
    for (const auto& entry : *registry) {
      if (!entry.second || entry.first != entry.second.get())
        KELDA_ABORT("A machine registry holds an entry under another machine's identity");
    }
  }
  for (const auto& entry : lightweight_vaults_) {
    if (!isBaseVault(entry.second.baseVaultId))
      KELDA_ABORT("Lightweight vault " + renderTraceText(entry.first) +
                  " is not in a base vault: " + renderTraceText(entry.second.baseVaultId));
  }
  for (const auto& entry : pending_mappings_) {
    // The key is the base vault id with the vault id appended, so it passes the same test as the
    // base vault id it begins with.
    if (!isBaseVault(entry.first))
      KELDA_ABORT("Pending mapping " + renderTraceText(entry.first) + " is not of a base vault");
  }
  if (held_back_mappings_.size() > kMaxHeldBackMappings)
    KELDA_ABORT("More mappings held back than their bound");
  for (const auto& entry : held_back_mappings_) {
    if (!isBaseVault(entry.first.first))
      KELDA_ABORT("A mapping held back for " + renderTraceText(entry.first.second) +
                  " is not of a base vault: " + renderTraceText(entry.first.first));
  }
  // Either no start has registered counters yet or the full number is there; anything in between
  // breaks the rule.
  if (!counters_.empty() &&
      counters_.size() != static_cast<std::size_t>(kLightWeightRaruServiceCounters))
    KELDA_ABORT("The counter map is incomplete");
}

// --- Events
// ------------------------------------------------------------------------------------------

void LightWeightRaruService::onEvent(const AddEvent& event) {
  // Each subscriber base calls the overload for its own event type; the overloads add nothing and
  // pass the event on to the handler named after it.
  onAddEvent(event);
}

void LightWeightRaruService::onEvent(const EraseEvent& event) {
  onEraseEvent(event);
}

void LightWeightRaruService::onEvent(const SetEvent& event) {
  onSetEvent(event);
}

void LightWeightRaruService::onEvent(const paxos::SyncDoneEvent& event) {
  onSyncDoneEvent(event);
}

void LightWeightRaruService::onEvent(const FeatureLevelChangeEvent& event) {
  onFeatureLevelChangeEvent(event);
}

}  // namespace raru

#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/counter.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/eventpublisher.h"
#include "common/classlib/logger.h"
#include "common/classlib/logratelimiter.h"
#include "common/classlib/mutex.h"
#include "common/classlib/recursive_mutex.h"
#include "common/classlib/singleton.h"
#include "raru/conversion/conversionhost.h"
#include "raru/core/corepicoservice.h"
#include "raru/delegate/convstatemachine.h"
#include "raru/delegate/picoservicedelegate.h"
#include "raru/machine/recoverstatemachine.h"
#include "raru/paxos/host/syncdoneevent.h"
#include "raru/vault/raruservice.h"
#include "raru/vault/vaulttypes.h"
#include "raru/vault/view.h"
#include "upgrade/featurelevel.h"

namespace raru {

class OpStateMachine;

// One half (or, joined, both halves) of a lightweight vault's mapping read
// from a base vault: its view id and the 40-digit digest naming the base
// vault of its view.
struct PendingMapping {
  std::int64_t viewId = 0;
  std::string mappedConfiguration;
};

// The vault service normally in use: many lightweight vaults kept as
// prefixed records inside shared base vaults (one per view), and legacy
// vaults (one replicated vault each) passed through the delegate to an inner
// CoreRaruService. Operations on lightweight vaults run as machines on the
// service's event loop "LWRaruSvc", which the service runs on a thread of
// its own between start and stop.
//
// Ownership: the service must be owned by a std::shared_ptr (the machines it
// builds hold it through shared_from_this). It owns its inner core service
// (shared), its loop (shared: machines keep copies) and every running
// machine through its registries; stop breaks those links. Timers refer to
// the service without owning it; they fire only while the loop runs, which
// ends before the service goes.
//
// Locks: one recursive mutex (getMutex()) guards every registry and the
// counter map; a registry accessor hands out a reference for use while the
// caller holds it. The delegate's mutex is taken after it, never before.
// Nothing holds it across a wait for another thread or a call into the core
// service or a machine, except a conversion's registration, which gives the
// new machine its first event under both (see registerConversion).
//
// Stop and registrations: stop closes the registries under the mutex before
// it empties them, and start opens them again. A registration that meets
// them closed (a vault event still being delivered, a "legacy vault
// convert", a createVault admitted just before the stop) refuses, so that
// nothing enters a registry that stop has emptied: such an entry would
// outlive the stop, and a conversion machine in it would hold the service
// for good.
//
// Threads: the owner constructs, starts, stops and destroys the service,
// one call at a time, never on "LWRaruSvc". Vault operations and queries
// from any thread; operations that wait for "LWRaruSvc" answer EDEADLK
// there. The event handlers run on the threads that publish the events
// ("RaruSvc" for the vault events).
class LightWeightRaruService : public detail::RaruService,
                               public ConversionHost,
                               public SynchronousEventSubscriber<AddEvent>,
                               public SynchronousEventSubscriber<EraseEvent>,
                               public SynchronousEventSubscriber<SetEvent>,
                               public SynchronousEventSubscriber<paxos::SyncDoneEvent>,
                               public SynchronousEventSubscriber<FeatureLevelChangeEvent>,
                               public std::enable_shared_from_this<LightWeightRaruService> {
 public:
  // The calendar time (seconds since 1970-01-01 UTC), as std::time does.
  using CalendarTime = std::function<std::time_t()>;
  using GarbageCollectionTimers = std::map<std::string, std::shared_ptr<kelda::FunctionTimer>>;
  using CounterMap = std::map<std::string, boost::intrusive_ptr<Counter>>;

  // Builds the service over a new inner core service made with
  // `makeReplicator` (or over `core`, which must not be started), its loop
  // "LWRaruSvc" reading `clock` (which must outlive the service) and
  // getSecondsSinceEpoch() reading `calendar` (std::time when empty).
  // Reads the configuration: "/Raru/EventQuota" (20) and
  // "/Raru/EventQuotaLimit" (60), an unconvertible value giving the default;
  // "/Raru/CallTracing/Enabled" (false, also the delegate's flag);
  // "/Raru/LegacyCreateVault/Enabled" (false; only at feature level 1100 or
  // above, below it legacy creation is on); and the time-outs
  // "/Raru/LegacyVaultCleanupTimeoutSeconds" (300; 0 or below gives 300 and
  // a warning), "/Raru/VaultConversionTimeoutSeconds" (60),
  // "/Raru/VaultConversionDrainTimeoutSeconds" (5),
  // "/Raru/BaseVaultCleanupTimoutSeconds" (300; outside 30..86400 gives 300
  // and a warning), "/Raru/MigrationBaseVaultCleanupTimeoutSeconds" (86400;
  // outside 30..604800 gives 86400 and a warning). Throws std::bad_cast for
  // another key whose value does not convert, std::invalid_argument when
  // the quotas do not satisfy 0 < quota < limit, and what the core service's
  // and the feature level's construction throw. Starts nothing.
  explicit LightWeightRaruService(CoreRaruService::ReplicatorMaker makeReplicator,
                                  const kelda::Clock& clock = kelda::Clock::monotonic(),
                                  CalendarTime calendar = CalendarTime());
  explicit LightWeightRaruService(std::shared_ptr<CoreRaruService> core,
                                  const kelda::Clock& clock = kelda::Clock::monotonic(),
                                  CalendarTime calendar = CalendarTime());
  // Stops a started service. A subclass that overrides the factories or
  // handlers stops the service in its own destructor.
  ~LightWeightRaruService() override;

  // --- Life ----------------------------------------------------------------

  // 0 when started (or started already). Starts the core service without
  // Paxos delivery (when that fails: returns 1, nothing else done),
  // opens the registries, registers the counters, loads the persisted vaults, starts "LWRaruSvc"
  // on a new thread, subscribes to the core's vault events, the sync-done
  // publisher and the feature level, lets Paxos messages in and arms the
  // converted-legacy-vault clean-up. Returns 1 with the service started and
  // its registries empty when the persisted vaults cannot be read
  // ("Failed to get persisted vault information: ..."). A failure after
  // the core started is logged "Exception during startup: ...", undone in
  // reverse (the core stopped too) and returns 1 with the service not
  // started; the next start runs whole. Owner's thread.
  int start() override;
  // Why the last start() returned 1 with the service not started: the
  // core's reason, or the exception of a later step; empty otherwise.
  std::string startFailure() const override EXCLUDES(start_failure_mutex_);
  std::exception_ptr startFailureCause() const override EXCLUDES(start_failure_mutex_);
  // Clears the started flag first (calls from then on answer Raru 1),
  // closes the registries (registrations still in flight refuse from then
  // on), stops "LWRaruSvc" and joins its thread, unsubscribes, empties every
  // registry, abandons each registered machine with Raru 4 "Timed out",
  // empties the delegate's conversion registry and abandons each of its
  // conversions with Raru 4 (outside the delegate's mutex), stops the core
  // service (which answers what it owes with Raru 4), then
  // drops the work that those answers posted to the stopped loop. Returns
  // the core's result; 0 on a stopped service. Owner's thread, never
  // "LWRaruSvc".
  int stop() override;

  // --- The vault service interface -------------------------------------------
  //
  // The contract is detail::RaruService's; a note here says only what this
  // service adds. Calls on legacy vaults pass through the delegate; the
  // others run as machines, whose callbacks run on "LWRaruSvc", or on the
  // stopping thread when stop abandons the machine.

  // The core service's vault directory.
  std::filesystem::path getDataDirectory() override;
  boost::system::error_code createVault(const std::string& vaultId) override;
  // ENOTSUP (generic); changes nothing.
  boost::system::error_code createVaultWithView(const std::string& vaultId,
                                                const View& view) override;
  boost::system::error_code destroyVault(const std::string& vaultId) override;
  boost::system::error_code readView(const std::string& vaultId,
                                     boost::posix_time::time_duration timeout,
                                     ReadViewCallback callback) override;
  boost::system::error_code setView(const std::string& vaultId, const View& view,
                                    SetViewCallback callback, bool isTransitionalView) override;
  boost::system::error_code setViewConditional(const std::string& vaultId, const View& view,
                                               std::int64_t maxViewId,
                                               SetViewConditionalCallback callback) override;
  boost::system::error_code read(const std::string& vaultId, const std::vector<std::string>& keys,
                                 boost::posix_time::time_duration timeout,
                                 ReadCallback callback) override;
  boost::system::error_code compareAndExecute(const std::string& vaultId,
                                              const std::vector<Comparator>& comparators,
                                              const std::vector<Action>& actions,
                                              CompareAndExecuteCallback callback) override;
  // ENOTSUP (generic); no callback.
  boost::system::error_code compareAndExecuteEx(const std::string& vaultId,
                                                const std::vector<Comparator>& comparators,
                                                const std::vector<Action>& actions,
                                                CompareAndExecuteExCallback callback) override;
  // The core service's statistics.
  void logStats(const boost::shared_ptr<KeldaLogger>& logger, LogLevel level) override;
  // The operator commands (trace, legacy creation, conversion, conversion
  // info, drain time-out, the three base-vault collections): (code, text),
  // EINVAL (system) for a line that names no command. "legacy vault
  // convert" answers EOPNOTSUPP (generic) when createConvStateMachine makes
  // no machine, and Raru 1 "Service not started" once a stop has closed the
  // registries (also when the stop comes while it runs). Never throws: ECANCELED (system) for
  // anything unforeseen. Any thread but "LWRaruSvc".
  std::pair<boost::system::error_code, std::string> executeControlCommand(
      const std::string& command) override;
  // EOPNOTSUPP (generic); `vaults` untouched.
  boost::system::error_code enumerateVaults(std::map<std::string, KeyValueSet>& vaults) override;

  // --- Flags, core, delegate -------------------------------------------------

  // This service's tracing flag (not the delegate's). Atomic, any thread.
  virtual void setCallTracingEnabled(bool enabled);
  virtual bool isCallTracingEnabled() const;
  // Stored only at feature level 1100 or above; below it the flag stays on.
  void setLegacyVaultCreationEnabled(bool enabled) override;
  bool isLegacyVaultCreationEnabled() const override;
  // The inner core service (owned by this service); never null.
  CoreRaruService* getCoreService() override;
  RaruServiceDelegate& getDelegate() override;
  detail::RaruService& lightweightService() override { return *this; }

  // --- Registries (the caller holds getMutex()) ------------------------------

  std::map<std::string, LightweightVaultEntry>& getLightweightVaults() override REQUIRES(mutex_);
  std::set<std::string>& getBaseVaults() override REQUIRES(mutex_);
  std::set<std::string>& getLegacyVaults() override REQUIRES(mutex_);
  MachineRegistry& getSetViewStateMachines() override REQUIRES(mutex_);
  std::set<std::string>& getSetViewsInProgress() override REQUIRES(mutex_);
  MachineRegistry& getOperationStateMachines() override REQUIRES(mutex_);
  std::list<ConvertedLegacyVault>& getConvertedLegacyVaults() override REQUIRES(mutex_);
  virtual std::map<std::string, PendingMapping>& getPendingMappings() REQUIRES(mutex_);
  // Complete mappings from recognised base vaults that a held vault's own
  // base vault has not named yet, by (base vault, lightweight vault); at
  // most kMaxHeldBackMappings.
  virtual std::map<std::pair<std::string, std::string>, PendingMapping>& getHeldBackMappings()
      REQUIRES(mutex_);
  std::set<std::string>& getRecoveriesInProgress() override REQUIRES(mutex_);
  std::map<std::string, PendingOperationQueue>& getPendingOperations() override REQUIRES(mutex_);
  virtual GarbageCollectionTimers& getBaseVaultGarbageCollectionTimers() REQUIRES(mutex_);
  virtual CounterMap& getCounters() REQUIRES(mutex_);

  // True when `vaultId` is in the set-view set already (unchanged);
  // otherwise inserts it and returns false. Locks the mutex.
  bool markSetViewInProgress(const std::string& vaultId) override;
  // Whether `vaultId` is under failure recovery. Locks the mutex.
  bool isRecoveryInProgress(const std::string& vaultId) override;

  // --- Registry upkeep --------------------------------------------------------

  // Applies a complete mapping read from `baseVaultId` to the lightweight
  // vault `vaultId`: {base, viewId, ""} when the mapping names `baseVaultId`
  // itself, else {base, viewId - 1, the named base vault} (the vault moves
  // there). A stored entry outside the null base vault whose view id is at
  // least `mapping.viewId` stays. A move to a base vault whose own mapping
  // of the vault was held back (getHeldBackMappings) then takes that
  // mapping too, when it is newer. Checks nothing of where the mapping
  // comes from: processMappingRecord judges that first. Locks the mutex.
  virtual void updateLightweightVault(const std::string& baseVaultId, const std::string& vaultId,
                                      const PendingMapping& mapping);
  // Takes one record of base vault `baseVaultId`: "_VIEW_ID+L" and
  // "_MAPPED_CONFIGURATION+L" are the two halves of L's mapping, held in the
  // pending map until the other half of the same base vault arrives. The
  // complete mapping is then judged (judgeMapping, basevaultclaims.h): one
  // that counts goes to updateLightweightVault; one from a recognised base
  // vault that L's own has not named yet is held back (at most
  // kMaxHeldBackMappings, a later one from the same base vault replacing
  // it); any other changes nothing, with a rate-limited warning. A
  // "_VIEW_ID+L" value that is not a view id (parseViewId; also the lowest
  // 64-bit value, which has no predecessor) is skipped with a rate-limited
  // warning. Other keys are ignored. Never throws for bad input; reads
  // this node's store (recognisesBaseVault) under the mutex, which a
  // failed read answers as not recognised. Locks the mutex.
  virtual void processMappingRecord(const std::string& baseVaultId, const std::string& key,
                                    const std::string& value);
  // Whether base vault `baseVaultId` is, by what this node's own store
  // holds, a base vault of its own view:
  // its id is baseVaultId() of its members (the configuration it decided
  // here, CoreRaruService::readMembers), or, for a migration base vault
  // (named after a view nobody runs), its "_VIEW" record is exactly its
  // members (whether or not it marks the vaults it holds: a transitional
  // first view goes there unmarked). Whoever made a base
  // vault is one of its members, so a vault that somebody made of a
  // stranger's view names that stranger. False when the store cannot be
  // read (logged, rate-limited). Any thread; the vault event handlers
  // call it.
  virtual bool recognisesBaseVault(const std::string& baseVaultId);
  // Takes a persisted legacy vault at start: a vault whose conversion
  // completed ("_C_START+V" and "_C_COMPLETED+V...") waits in the converted
  // list for its destruction; any other enters the legacy set and is
  // counted, and one whose conversion started and neither completed nor
  // aborted gets a conversion machine (registered with the delegate) told
  // to abort. A start value that is not a deadline (optional sign, decimal,
  // signed 64-bit) is skipped with a rate-limited warning. Locks the mutex,
  // then the delegate's.
  virtual void processPersistedLegacyVault(const std::string& vaultId, const KeyValueSet& records);
  // One record of a legacy vault seen after start: records the vault as
  // legacy (counted) unless it is known, as legacy or as a lightweight
  // vault. For "_C_START+V" of a vault held here as legacy (never for a
  // core vault of a lightweight vault's id, which is another node's), with
  // no conversion of V registered: a machine is made (outside the locks),
  // registered and told to follow the conversion, or to abort it while a
  // set-view or recovery of V runs here.
  // A value that is not a deadline is skipped with a rate-limited warning.
  // Once stop has closed the registries it changes nothing (a delivery
  // still running then): the machine made meanwhile is dropped. Never
  // throws for bad input. Locks the mutex, then the delegate's.
  virtual void addLegacyVault(const std::string& vaultId, const std::string& key,
                              const std::string& value);
  // Releases the operations held for `vaultId` while its recovery ran:
  // unless a recovery of the vault is in progress again (then they stay
  // queued for that one's end), takes the vault's whole queue out under the
  // mutex and, after unlocking, calls onResumeRequest on each, oldest
  // first. Called by the recovery when it ends ("LWRaruSvc").
  void resumeOperations(const std::string& vaultId) override;

  // --- Operations on lightweight vaults (defined with the operations) ---------

  // The scan a destruction runs first: adds to `staleBaseVaults` each base
  // vault other than the one `vaultId` is in whose store here still holds
  // the vault's mapping record ("_MAPPED_CONFIGURATION+<id>", read alone,
  // not with the base vault's other records), and returns whether
  // `staleBaseVaults` holds any. False with nothing added for an unknown
  // vault, and when the store cannot be read (counted as an enumeration
  // failure). Any thread but "LWRaruSvc"'s event handlers.
  virtual bool findStaleBaseVaultRecords(const std::string& vaultId,
                                         std::set<std::string>& staleBaseVaults,
                                         std::uint64_t callNumber);
  boost::system::error_code startVaultCleanup(const std::set<std::string>& baseVaultIds,
                                              const std::string& vaultId, std::uint64_t callNumber,
                                              ErrorPromise promise) override;
  // createVault's lightweight path whatever legacy creation says (a
  // conversion makes the lightweight vault of a legacy vault's id): Raru 1
  // (also when a stop closes the registries before the vault is entered),
  // EINVAL (an id createVault refuses, or one a known lightweight id matches
  // as a LIKE pattern), EEXIST (already lightweight), else success with the
  // vault in the null base vault. Any thread.
  boost::system::error_code createVaultLightWeightOnly(const std::string& vaultId) override;
  boost::system::error_code setViewLightWeightOnly(const std::string& vaultId, const View& view,
                                                   SetViewCallback callback,
                                                   bool isTransitionalView) override;
  boost::system::error_code compareAndExecuteLightWeightOnly(
      const std::string& vaultId, const std::vector<Comparator>& comparators,
      const std::vector<Action>& actions, CompareAndExecuteCallback callback) override;
  boost::system::error_code setViewInternal(const std::string& vaultId, const View& view,
                                            SetViewCallback callback, bool isTransitionalView,
                                            std::uint64_t callNumber);
  boost::system::error_code compareAndExecuteInternal(const std::string& vaultId,
                                                      const std::vector<Comparator>& comparators,
                                                      const std::vector<Action>& actions,
                                                      CompareAndExecuteCallback callback,
                                                      std::uint64_t callNumber);

  // --- Machine factories --------------------------------------------------------
  //
  // Each builds its machine outside the mutex (with shared_from_this, the
  // vault id and the arguments), registers it under the mutex in the
  // registry named, and returns it; the caller then calls its request
  // entry. This service builds every kind; an override may give null
  // (nothing registered), and the operation then answers EOPNOTSUPP
  // (generic).
  // Tests override them with scripted machines (registering them through
  // registerSetViewMachine / registerOperationMachine).

  // Set-view machines (setViewStateMachines).
  virtual MachinePtr createSetViewStateMachine(const std::string& vaultId, const View& view,
                                               SetViewCallback callback, bool isTransitionalView,
                                               std::uint64_t callNumber);
  virtual MachinePtr createSetViewConditionalStateMachine(const std::string& vaultId,
                                                          const View& view, std::int64_t maxViewId,
                                                          SetViewConditionalCallback callback,
                                                          std::uint64_t callNumber);
  // Operation machines (operationStateMachines).
  virtual MachinePtr createDestroyVaultStateMachine(const std::string& vaultId,
                                                    ErrorPromise promise, std::uint64_t callNumber);
  virtual MachinePtr createCAEStateMachine(const std::string& vaultId,
                                           const std::vector<Comparator>& comparators,
                                           const std::vector<Action>& actions,
                                           CompareAndExecuteCallback callback,
                                           std::uint64_t callNumber);
  virtual MachinePtr createReadStateMachine(const std::string& vaultId,
                                            const std::vector<std::string>& keys,
                                            boost::posix_time::time_duration timeout,
                                            ReadCallback callback, std::uint64_t callNumber);
  virtual MachinePtr createReadViewStateMachine(const std::string& vaultId,
                                                boost::posix_time::time_duration timeout,
                                                ReadViewCallback callback,
                                                std::uint64_t callNumber);
  virtual MachinePtr createVaultCleanupStateMachine(const std::string& vaultId,
                                                    const std::set<std::string>& baseVaultIds,
                                                    ErrorPromise promise, std::uint64_t callNumber);
  // The recovery of lightweight vault `vaultId` that an operation or
  // set-view machine (call `callNumber`) starts when it found the vault's
  // mapping stale; `completion` as RecoverStateMachine says. Not
  // registered; the machine that asked owns it (a VaultRecoverStateMachine,
  // holding this service).
  std::shared_ptr<RecoverStateMachine> createRecoverStateMachine(
      const std::string& vaultId, RecoverStateMachine::Completion completion,
      std::uint64_t callNumber) override;
  // The conversion machine of a legacy vault (ConvStateMachineImpl, with
  // this service); not registered here (its caller enters it in the
  // delegate's conversion registry). A subclass may give null: conversions
  // are then not offered.
  virtual std::shared_ptr<ConvStateMachine> createConvStateMachine(const std::string& vaultId);

  // Takes `machine` out of both machine registries (nothing when absent).
  // For an operation whose machine never accepted its request. Locks the
  // mutex.
  void unregisterMachine(const VaultMachine* machine) override;
  // Takes `vaultId` out of the set-view set. Locks the mutex.
  void clearSetViewInProgress(const std::string& vaultId);

  // --- Base-vault garbage collection --------------------------------------------

  // Schedules the removal of `baseVaultId`'s "_ERASE" records: unless one is
  // pending for it, a one-shot timer of "/Raru/BaseVaultCleanupTimoutSeconds"
  // on "LWRaruSvc" (holding the service weakly) runs
  // garbageCollectEraseRecords. Locks the mutex.
  void scheduleBaseVaultGarbageCollection(const std::string& baseVaultId) override;
  // Checks the "_ERASE+%" pattern against this node's copy of the base vault
  // (a selected key not beginning with "_ERASE+" sends nothing: warning,
  // entry dropped), then submits its erasure to the core; a failed
  // submission drops the entry. On "LWRaruSvc".
  virtual void garbageCollectEraseRecords(const std::string& baseVaultId);
  // The erasure's completion (logged): drops the entry. Core's thread.
  virtual void completeBaseVaultGarbageCollection(const std::string& baseVaultId,
                                                  const boost::system::error_code& error,
                                                  bool compareMatched, const KeyValueSet& values);
  // The operator collections, on the caller's thread: enumerate this node's
  // vaults, select base vaults by the collection's rule under the mutex,
  // read each candidate again just before destroying it through the core
  // (kept when no longer selected), count and log each failed destruction;
  // the last destruction's result, success without candidates, or the
  // enumeration's failure. eraseUnusedBaseVaults takes a whole node id
  // (Guid::fromString), else EINVAL (system) with nothing read, and selects
  // base vaults holding only a "_VIEW" naming the id's lower-case text.
  // Migration markers that do not parse keep their base vault.
  virtual boost::system::error_code eraseUnusedBaseVaults(const std::string& removedNodeId);
  virtual boost::system::error_code eraseOldMigrationBaseVaults();
  virtual boost::system::error_code eraseNewMigrationBaseVaults();

  // Splits an operator command line: `id` the command whose name begins the
  // line (0 when none), `arguments` the rest, trimmed and split at every
  // " " and ",". Reads no member.
  static void parseControlCommand(const std::string& line, std::uint32_t& id,
                                  std::vector<std::string>& arguments);

  // --- Counters and status ------------------------------------------------------

  // Binds the 33 counter names to the registry's counters (creating those
  // missing at 0). Locks the mutex.
  virtual void registerCounters();
  // Adds 1 to / takes 1 from (never below 0) the counter of `id`; nothing
  // before registerCounters. Throws std::range_error
  // "LightWeightRaruServiceCounter" for an id outside 0 to 32. Lock the
  // mutex.
  void incrementCounter(LightWeightRaruServiceCounter id) override;
  void decrementCounter(LightWeightRaruServiceCounter id) override;
  // Sets the counter of exactly `name` (case-sensitive) / every counter to
  // 0. Lock the mutex.
  virtual void resetCounter(const std::string& name);
  virtual void resetCounters();
  // The converted-legacy-vault clean-up (the clean-up timer's body, on
  // "LWRaruSvc"): destroys, through the delegate, the converted legacy
  // vaults whose deadline plus the clean-up period has passed, then arms
  // the timer again; on a stopped service only warns.
  virtual void cleanupConvertedLegacyVaults();
  // Four lines: the numbers of legacy vaults, lightweight vaults, ongoing
  // conversions and the drain time-out.
  virtual std::string getConversionStatus();

  // --- Time-outs and time -------------------------------------------------------

  // Atomic, any thread; no range check.
  virtual void setConversionTimeout(std::int32_t seconds);
  std::int32_t getConversionTimeout() const override;
  virtual void setDrainTimeout(std::int32_t seconds);
  std::int32_t getDrainTimeout() const override;
  // The calendar time converted to local wall-clock time, counted as if
  // that were UTC, in whole seconds since 1970-01-01 00:00:00, truncated to
  // 32 bits: peers write and compare these seconds. The only calendar read
  // of the vault service. Throws std::runtime_error "could not convert
  // calendar time to local time".
  std::int32_t getSecondsSinceEpoch() override;

  // Read once at construction.
  std::int32_t getBaseVaultCleanupTimeout() const;
  std::int32_t getMigrationBaseVaultCleanupTimeout() const;
  // Microseconds.
  std::int64_t getLegacyVaultCleanupPeriod() const;

  // --- Non-virtual operations ----------------------------------------------------

  // The loop "LWRaruSvc"; valid from construction to destruction.
  const std::shared_ptr<kelda::EventLoop>& getEventLoop() const override { return event_loop_; }
  // Whether `vaultId` is in the legacy set. Locks the mutex.
  bool isLegacyVault(const std::string& vaultId) override;
  // Every character an ASCII letter or digit or one of "-", ".", "/", ":",
  // "_"; keys also "%". The empty text passes.
  static bool isValidVaultId(const std::string& vaultId);
  static bool isValidKey(const std::string& key);

  // Rebuilds the base-vault, lightweight-vault and legacy-vault registries
  // from the core's persisted vaults; true when they could not be read (the
  // registries stay empty). Each lightweight vault's mappings from
  // recognised base vaults are judged together (chooseStartMapping); a
  // vault two base vaults claim stays out (logged at error level). A core
  // vault of a lightweight vault's id is legacy only with the members of
  // that vault's base vault. A vault whose records fail to load is logged
  // and skipped. Run by start, before the loop thread and the
  // subscriptions.
  bool loadPersistedVaults();

  // Runs `work` on "LWRaruSvc" and waits until it ran; re-throws what it
  // threw. EDEADLK (system) on "LWRaruSvc" itself (nothing runs); Raru 1
  // "Service not started" when the loop is not running or stops before
  // running it. Any thread.
  boost::system::error_code runOnEventLoopAndWait(const std::function<void()>& work) override;

  // The next call number of the sequence shared with the delegate (the
  // first is 1). Atomic, any thread.
  std::uint64_t nextCallNumber();

  // Aborts with context when a registry rule is broken: machine registries
  // keyed by their own machines, lightweight vaults in base vaults, the
  // counter map empty or complete. For tests. Locks the mutex.
  void checkInvariants() override;

  // The handlers of the subscriptions (each calls the matching handler
  // below).
  void onEvent(const AddEvent& event) override;
  void onEvent(const EraseEvent& event) override;
  void onEvent(const SetEvent& event) override;
  void onEvent(const paxos::SyncDoneEvent& event) override;
  void onEvent(const FeatureLevelChangeEvent& event) override;

 protected:
  // The registry upkeep (defined in lightweightvaultevents.cpp). Add: logged
  // only. Erase of "_MAPPED_CONFIGURATION+L" in the base vault L is held in
  // (mappingErasureCounts): drops L when it moves to a base vault not held
  // here. Set: "_ERASE+L" in the base vault L is held in or moving to
  // (eraseMarkCounts) drops L (in any other, nothing), any other record of a
  // base vault records the base vault and goes to processMappingRecord, a
  // record of another vault to addLegacyVault. SyncDone: re-reads the vault
  // from this node's store (under the mutex) and applies each record alone
  // by the same rules; a base vault without records here drops the vaults
  // held in it (the null base vault's id holds none). FeatureLevelChange: re-reads
  // "/Raru/LegacyCreateVault/Enabled" when the level reaches 1100 (a value
  // that does not convert gives false). Bad record values are skipped with
  // a rate-limited warning; what the store read throws leaves the handler.
  // A set or sync delivered after stop has closed the registries (it was
  // running when stop unsubscribed) enters nothing.
  // On the publishers' threads ("RaruSvc" for the vault events).
  virtual void onAddEvent(const AddEvent& event);
  virtual void onEraseEvent(const EraseEvent& event);
  virtual void onSetEvent(const SetEvent& event);
  virtual void onSyncDoneEvent(const paxos::SyncDoneEvent& event);
  virtual void onFeatureLevelChangeEvent(const FeatureLevelChangeEvent& event);

  // Enter a built machine in its registry (replacing an entry of the same
  // identity). Lock the mutex.
  void registerSetViewMachine(const MachinePtr& machine);
  void registerOperationMachine(const MachinePtr& machine);

 private:
  // Read both by the service and by its event handlers: the feature level
  // from which legacy creation is a setting.
  static constexpr std::uint32_t kFeatureLevelLegacyCreationSetting = 1100;
  // How many mappings are held back at most: beyond, a new one is dropped
  // (a member that lags on the old base vault then finds the vault by a
  // recovery or after a restart).
  static constexpr std::size_t kMaxHeldBackMappings = 1024;

  // The lightweight vault id that `key` scopes `record` by
  // (scopeKey(record, id): "_ERASE+L" for kEraseRecord gives "L"), or
  // nothing when `key` is no such record. Reads no member.
  static std::optional<std::string> scopedVaultId(const std::string& key, const char* record);

  // Helpers of the operations, defined beside them: admission and tracing,
  // a machine's start, the callers' completions.
  class OperationEntry;
  class MachineStart;
  class CallerCompletion;

  void readConfiguration();
  // Builds a `Machine` with this service and `arguments`, registers it.
  template <typename Machine, typename... Arguments>
  MachinePtr makeOperationMachine(Arguments&&... arguments);
  // Undoes what start did, in reverse: subscriptions, loop thread,
  // registries (abandoning machines), core service, work left on the loop.
  // Returns the core's stop result.
  int shutDown();
  // shutDown's steps. Closes the registries: registrations refuse from then
  // on. Locks the mutex.
  void closeRegistries();
  // Empties every registry and returns the machines they held. Locks the
  // mutex.
  std::vector<MachinePtr> emptyRegistries();
  // Empties the delegate's conversion registry and returns its machines.
  // Locks the delegate's mutex.
  std::vector<std::shared_ptr<ConvStateMachine>> takeConversions();
  // Abandons each of `machines` with Raru 4; what one throws is logged
  // (rate-limited) with `failureLine` and the next goes on. No lock held.
  template <typename Machines>
  void abandonEach(const Machines& machines, const char* failureLine);
  void subscribeEvents();
  void unsubscribeEvents();
  // The rate-limited warning about a conversion record that is skipped.
  void warnSkippedConversionRecord(const std::string& vaultId, const std::string& key,
                                   const std::string& value);
  struct BaseVaultCollection;
  boost::system::error_code collectBaseVaults(const BaseVaultCollection& collection);
  // Drops a pending _ERASE collection's entry (its timer released after
  // the lock).
  void dropGarbageCollection(const std::string& baseVaultId);
  // A stored "_VIEW" text as a view; nothing (debug line) when it does not
  // parse.
  std::optional<View> parseStoredView(const std::string& text);
  std::pair<boost::system::error_code, std::string> runControlCommand(const std::string& line);
  // "legacy vault conversion info": logs the status on one line, returns it.
  std::string reportConversionStatus();
  // "legacy vault drain timeout set": EINVAL (system) for an argument that
  // is no number of seconds in 1..60 (logged), else sets the time-out.
  boost::system::error_code setDrainTimeoutCommand(const std::string& argument);
  // "unused base vaults erase": EINVAL (system) without a node argument,
  // else eraseUnusedBaseVaults.
  boost::system::error_code eraseUnusedBaseVaultsCommand(const std::string& removedNodeId);
  // createVault's lightweight path, after the admission and id checks.
  boost::system::error_code createLightweightVault(const std::string& vaultId,
                                                   std::uint64_t callNumber);
  // "legacy vault convert": checks, then registers and starts the machine.
  boost::system::error_code startConversion(const std::string& vaultId);
  // Enters `machine` as the conversion of `vaultId` and, under the same
  // locks (the mutex, then the delegate's), gives it its first event
  // `first`: the event is posted before a stop can drop the loop's queued
  // work, and before a diverted operation can find the machine. Raru 1
  // "Service not started" when stop has closed the registries, EINPROGRESS
  // (system) when a conversion of the vault is registered already; nothing
  // entered, `first` not called. Any thread.
  boost::system::error_code registerConversion(const std::string& vaultId,
                                               const std::shared_ptr<ConvStateMachine>& machine,
                                               const std::function<void(ConvStateMachine&)>& first);
  // addLegacyVault's steps. Records `vaultId` as legacy unless it is known;
  // returns whether it is held as legacy now: false for an id held as a
  // lightweight vault only (another node's core vault of the same id), and
  // false, with nothing recorded, once stop has closed the registries.
  // Locks the mutex.
  bool recordLegacyVault(const std::string& vaultId, const std::string& key);
  // Whether a conversion of `vaultId` that this node observes must abort: a
  // set-view or a recovery of the vault runs here (logged). Locks the mutex.
  bool mustAbortObservedConversion(const std::string& vaultId);
  // The "_ERASE+<vaultId>" record of base vault `baseVaultId`: drops
  // `vaultId` from lightweightVaults (logged) when that is the base vault
  // it is held in or moving to (eraseMarkCounts); nothing when absent,
  // a warning for another base vault's record.
  void takeEraseMark(const std::string& baseVaultId, const std::string& vaultId);
  // findStaleBaseVaultRecords's reads: adds to `stale` each base vault of
  // `ids` but `currentBaseVault` whose store here holds `vaultId`'s mapping
  // record. Nothing when every read succeeded, else the failure's text
  // (the vaults found before it stay in `stale`).
  std::optional<std::string> findStaleMappings(const std::deque<std::string>& ids,
                                               const std::string& vaultId,
                                               const std::string& currentBaseVault,
                                               std::uint64_t callNumber,
                                               std::set<std::string>& stale);
  // The rate-limited warning about a mapping record that is skipped.
  void warnSkippedRecord(const std::string& baseVaultId, const std::string& key,
                         const std::string& value, const char* why);
  // The rate-limited warning about a record of a base vault that is not
  // the lightweight vault's own.
  void warnRefusedRecord(const std::string& baseVaultId, const std::string& key,
                         const std::string& vaultId);
  // processMappingRecord's first step: pairs the record with the other
  // half of its mapping; true with `vaultId` and `mapping` once complete.
  bool pairMappingRecord(const std::string& baseVaultId, const std::string& key,
                         const std::string& value, std::string& vaultId, PendingMapping& mapping)
      REQUIRES(mutex_);
  // processMappingRecord's second step on a complete mapping.
  void takeMapping(const std::string& baseVaultId, const std::string& vaultId,
                   const PendingMapping& mapping) REQUIRES(mutex_);
  // Drops `vaultId`'s entry and the mappings held back for it.
  void dropLightweightVault(std::map<std::string, LightweightVaultEntry>::iterator entry)
      REQUIRES(mutex_);
  // A sync showed that the base vault `entry` holds its vault in no longer
  // holds its mapping: the vault left it while this node was behind.
  // Drops the entry; the vault then goes where the mappings held back for
  // it lead (chooseStartMapping), or nowhere when none does or they
  // disagree (logged).
  void takeVaultGone(std::map<std::string, LightweightVaultEntry>::iterator entry) REQUIRES(mutex_);
  // loadPersistedVaults' steps: the base vaults' mappings, judged together
  // for each lightweight vault (chooseStartMapping), then the legacy
  // vaults, of which one whose id is held as a lightweight vault in a base
  // vault of other members is another node's vault and is not taken.
  void loadBaseVaults(const std::map<std::string, KeyValueSet>& vaults) REQUIRES(mutex_);
  void loadLegacyVaults(const std::map<std::string, KeyValueSet>& vaults) REQUIRES(mutex_);

  const boost::shared_ptr<KeldaLogger> logger_;
  // Held for the service's life: the feature level's publisher must outlive
  // the subscription to it.
  SingletonWrapper<FeatureLevel const> feature_level_;
  const std::shared_ptr<CoreRaruService> core_service_;
  const std::shared_ptr<kelda::EventLoop> event_loop_;
  const CalendarTime calendar_;
  boost::thread event_loop_thread_;  // owner's thread only
  bool thread_started_ = false;      // owner's thread only
  bool subscribed_ = false;          // owner's thread only
  mutable kelda::Mutex start_failure_mutex_;
  std::string start_failure_ GUARDED_BY(start_failure_mutex_);
  std::exception_ptr start_failure_cause_ GUARDED_BY(start_failure_mutex_);
  std::atomic<bool> call_tracing_enabled_{false};
  std::atomic<std::uint64_t> call_sequence_{0};

  // The registries' mutex (VaultMachineHost's; another base also names a
  // mutex_).
  using VaultMachineHost::mutex_;

  // Closed by stop before it empties the registries, opened by start: what
  // would register meets it closed and refuses (see the class comment).
  // Open before the first start.
  bool registries_closed_ GUARDED_BY(mutex_) = false;
  std::map<std::string, LightweightVaultEntry> lightweight_vaults_ GUARDED_BY(mutex_);
  std::set<std::string> base_vaults_ GUARDED_BY(mutex_);
  std::set<std::string> legacy_vaults_ GUARDED_BY(mutex_);
  MachineRegistry set_view_state_machines_ GUARDED_BY(mutex_);
  std::set<std::string> set_views_in_progress_ GUARDED_BY(mutex_);
  // Key: base vault id followed directly by the lightweight vault id.
  std::map<std::string, PendingMapping> pending_mappings_ GUARDED_BY(mutex_);
  std::map<std::pair<std::string, std::string>, PendingMapping> held_back_mappings_
      GUARDED_BY(mutex_);
  RaruServiceDelegate delegate_;
  std::atomic<bool> legacy_vault_creation_enabled_{false};
  std::optional<SingletonWrapper<paxos::SyncDoneEventPublisher>> sync_done_publisher_;
  std::set<std::string> recoveries_in_progress_ GUARDED_BY(mutex_);
  MachineRegistry operation_state_machines_ GUARDED_BY(mutex_);
  std::map<std::string, PendingOperationQueue> pending_operations_ GUARDED_BY(mutex_);
  CounterMap counters_ GUARDED_BY(mutex_);
  std::list<ConvertedLegacyVault> converted_legacy_vaults_ GUARDED_BY(mutex_);
  std::int64_t legacy_vault_cleanup_period_ = 0;  // microseconds; set by the constructor
  std::shared_ptr<kelda::FunctionTimer> legacy_vault_cleanup_timer_ GUARDED_BY(mutex_);
  std::atomic<std::int32_t> conversion_timeout_seconds_{0};
  std::atomic<std::int32_t> drain_timeout_seconds_{0};
  GarbageCollectionTimers base_vault_garbage_collection_timers_ GUARDED_BY(mutex_);
  std::atomic<std::int32_t> base_vault_cleanup_timeout_seconds_{0};
  std::atomic<std::int32_t> migration_base_vault_cleanup_timeout_seconds_{0};
  // Mapping and conversion records skipped for bad values; a member may
  // write them again and again.
  net::messaging::LogRateLimiter skipped_record_limiter_{10, 60ull * 1000 * 1000};
  // Exceptions from callers' callbacks, which the operations log.
  net::messaging::LogRateLimiter callback_failure_limiter_{10, 60ull * 1000 * 1000};
};

}  // namespace raru

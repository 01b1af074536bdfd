#pragma once

// The lightweight vault service as its machines see it: the counters they
// count on, the registry entries they read, and the calls they make back
// into the service. The operation, set-view and recovery machines include
// this header, never the service's own, so that they build below it; the
// conversion machine asks a little more (conversion/conversionhost.h).

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/system/error_code.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/mutex.h"
#include "common/classlib/recursive_mutex.h"
#include "raru/machine/recoverstatemachine.h"

namespace raru {

class CoreRaruService;
class OpStateMachine;

// The named counters of the lightweight vault service, 0 to 32. The text
// form of each id is its counter name ("lwpico-total-cae-calls", ...).
enum class LightWeightRaruServiceCounter : std::int32_t {
  VaultConversionAbortFailed = 0,
  VaultConversionAbortedAsyncCaeMismatch = 1,
  VaultConversionAbortedAsyncCaeFailed = 2,
  VaultConversionAbortedLegacyReadViewFailed = 3,
  VaultConversionAbortedLwpicoCaeFailed = 4,
  VaultConversionAbortedLegacyCaeFailed = 5,
  VaultConversionAbortedTimedOut = 6,
  VaultConversionAborted = 7,
  VaultConversionSuccess = 8,
  TotalCaeCalls = 9,
  TotalSetViewCondCalls = 10,
  TotalSetViewCalls = 11,
  TotalReadViewCalls = 12,
  TotalReadCalls = 13,
  TotalDestroyVaultCalls = 14,
  RecoveryRetryLimitExceeded = 15,
  FailedRecoveries = 16,
  NonTrivialRecoveries = 17,
  TrivialRecoveries = 18,
  CorepicoCaeFirstIndexMismatches = 19,
  CorepicoCaeFailures = 20,
  CorepicoSetViewFailures = 21,
  CorepicoReadFailures = 22,
  CorepicoCreateVaultFailures = 23,
  CaeRecoveryRetries = 24,
  SetViewCondRecoveryRetries = 25,
  SetViewRecoveryRetries = 26,
  ReadViewRecoveryRetries = 27,
  ReadRecoveryRetries = 28,
  DestroyVaultRecoveryRetries = 29,
  CachedPersistedLegacyVaults = 30,
  DestroyBaseVaultFailures = 31,
  EnumerateVaultFailures = 32,
};

// How many ids there are.
constexpr std::int32_t kLightWeightRaruServiceCounters = 33;

// The counter name of `id`. Throws std::range_error
// "LightWeightRaruServiceCounter" for an id outside 0 to 32.
const std::string& counterName(LightWeightRaruServiceCounter id);

// Writes the counter name; throws as counterName().
std::ostream& operator<<(std::ostream& out, LightWeightRaruServiceCounter id);
// Reads one whitespace-delimited word and takes the first id whose name
// equals it ignoring case (the stream's locale); throws std::range_error
// "LightWeightRaruServiceCounter" when none does (`id` unchanged).
std::istream& operator>>(std::istream& in, LightWeightRaruServiceCounter& id);

// Where a lightweight vault lives: the base vault that holds its records,
// the view id of its mapping, and the base vault it is moving to (empty when
// settled).
struct LightweightVaultEntry {
  std::string baseVaultId;
  std::int64_t viewId = 0;
  std::string newBaseVaultId;

  friend bool operator==(const LightweightVaultEntry& a, const LightweightVaultEntry& b) {
    return a.baseVaultId == b.baseVaultId && a.viewId == b.viewId &&
           a.newBaseVaultId == b.newBaseVaultId;
  }
};

// A running operation or set-view machine as the service's registries hold
// it. The registries own the machine from its factory call until it ends
// (it then erases its own entry under the service mutex) or the service
// stops (which abandons it).
class VaultMachine {
 public:
  virtual ~VaultMachine() = default;

  // The request entry: hands the request to the machine's first step on
  // "LWRaruSvc" (through runOnEventLoopAndWait) and returns that step's
  // decision. Success: the request is accepted and the caller hears the
  // outcome once, through its callback or promise. An error: nothing was
  // accepted and the caller hears nothing more. Any thread but
  // "LWRaruSvc"; at most once per machine.
  virtual boost::system::error_code request() = 0;

  // Completes the caller once with `error` when its request was accepted
  // and its outcome has not been delivered; does nothing otherwise (also on
  // a second call). Called by stop, on the stopping thread, once
  // "LWRaruSvc" has ended, with vault error 4 "Timed out" (the outcome is
  // unknown). Must not wait for the loop.
  virtual void abandon(const boost::system::error_code& error) = 0;
};

// What the machines ask of the service that registers them
// (VaultMachineHost). The service's mutex (getMutex()) guards every
// registry; a registry accessor hands out a reference for use while the
// caller holds it.
//
// Threads: as the service says of each call; the machines make them on
// "LWRaruSvc" unless a call says otherwise.
class VaultMachineHost {
 public:
  using MachinePtr = std::shared_ptr<VaultMachine>;
  // The operations held back while a recovery of their vault runs, in
  // arrival order.
  using PendingOperationQueue = std::deque<std::shared_ptr<OpStateMachine>>;
  // Machine identity (its address) -> the owning pointer.
  using MachineRegistry = std::map<const VaultMachine*, MachinePtr>;
  using ErrorPromise = std::promise<boost::system::error_code>;

  virtual ~VaultMachineHost() = default;

  kelda::RecursiveMutex& getMutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

  // The loop "LWRaruSvc"; valid from construction to destruction.
  virtual const std::shared_ptr<kelda::EventLoop>& getEventLoop() const = 0;
  // The inner core service; never null.
  virtual CoreRaruService* getCoreService() = 0;
  // Runs `work` on "LWRaruSvc" and waits until it ran; re-throws what it
  // threw. EDEADLK (system) on "LWRaruSvc" itself (nothing runs); Raru 1
  // "Service not started" when the loop is not running or stops before
  // running it. Any thread.
  virtual boost::system::error_code runOnEventLoopAndWait(const std::function<void()>& work) = 0;
  // Adds 1 to the counter of `id`; nothing before the service registered
  // its counters. Throws std::range_error "LightWeightRaruServiceCounter"
  // for an id outside 0 to 32. Locks the mutex.
  virtual void incrementCounter(LightWeightRaruServiceCounter id) = 0;
  // The seconds peers write and compare (see
  // VaultMachineHost::getSecondsSinceEpoch).
  virtual std::int32_t getSecondsSinceEpoch() = 0;

  // --- Registries (the caller holds getMutex()) ------------------------------

  virtual std::map<std::string, LightweightVaultEntry>& getLightweightVaults() REQUIRES(mutex_) = 0;
  virtual std::set<std::string>& getBaseVaults() REQUIRES(mutex_) = 0;
  virtual MachineRegistry& getSetViewStateMachines() REQUIRES(mutex_) = 0;
  virtual std::set<std::string>& getSetViewsInProgress() REQUIRES(mutex_) = 0;
  virtual MachineRegistry& getOperationStateMachines() REQUIRES(mutex_) = 0;
  virtual std::set<std::string>& getRecoveriesInProgress() REQUIRES(mutex_) = 0;
  virtual std::map<std::string, PendingOperationQueue>& getPendingOperations() REQUIRES(mutex_) = 0;

  // True when `vaultId` is in the set-view set already (unchanged);
  // otherwise inserts it and returns false. Locks the mutex.
  virtual bool markSetViewInProgress(const std::string& vaultId) = 0;
  // Whether `vaultId` is under failure recovery. Locks the mutex.
  virtual bool isRecoveryInProgress(const std::string& vaultId) = 0;
  // Takes `machine` out of both machine registries (nothing when absent).
  // For an operation whose machine never accepted its request. Locks the
  // mutex.
  virtual void unregisterMachine(const VaultMachine* machine) = 0;
  // Releases the operations held for `vaultId` while its recovery ran (see
  // VaultMachineHost::resumeOperations). "LWRaruSvc".
  virtual void resumeOperations(const std::string& vaultId) = 0;
  // Schedules the removal of `baseVaultId`'s "_ERASE" records. Locks the
  // mutex.
  virtual void scheduleBaseVaultGarbageCollection(const std::string& baseVaultId) = 0;
  // Starts the clean-up of `vaultId`'s records left in `baseVaultIds`
  // (a VaultCleanupStateMachine) whose outcome `promise` receives.
  virtual boost::system::error_code startVaultCleanup(const std::set<std::string>& baseVaultIds,
                                                      const std::string& vaultId,
                                                      std::uint64_t callNumber,
                                                      ErrorPromise promise) = 0;
  // The recovery of lightweight vault `vaultId` that a machine (call
  // `callNumber`) starts when it found the vault's mapping stale;
  // `completion` as RecoverStateMachine says. Not registered; the machine
  // that asked owns it.
  virtual std::shared_ptr<RecoverStateMachine> createRecoverStateMachine(
      const std::string& vaultId, RecoverStateMachine::Completion completion,
      std::uint64_t callNumber) = 0;
  // Aborts with context when a registry rule is broken. For tests. Locks
  // the mutex.
  virtual void checkInvariants() = 0;

 protected:
  // Guards the service's registries and counters (the service's own members
  // say which).
  kelda::RecursiveMutex mutex_;
};

}  // namespace raru

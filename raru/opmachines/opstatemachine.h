#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/logger.h"
#include "raru/core/corepicoservice.h"
#include "raru/machine/recoverstatemachine.h"
#include "raru/machine/vaultmachinehost.h"
#include "raru/opmachines/opstate.h"
#include "raru/vault/statemachine.h"
#include "raru/vault/vaulttypes.h"

namespace raru {

// The base of the one-shot operation machines of the lightweight vault
// service (destroy, clean-up, read view, read, compare-and-execute). The
// service builds one per API call on a lightweight vault, registers it and
// calls request() (onOpRequest) on the caller's thread; the machine sends
// one request to the base vault that holds the vault, judges the answer,
// has the vault recovered and retries when its mapping was stale, and
// answers the caller once. The life cycle's decisions are the OpStates';
// this class is what they act on.
//
// Results come in two steps: onOpRequest returns an error (the machine has
// ended, the caller hears nothing more) or success (the caller hears the
// outcome once, through complete(), on "LWRaruSvc", or through abandon()).
//
// Threads: the public events may be called on any thread; they log and
// post their loop-side handler (handleXxx) to "LWRaruSvc", holding the
// machine. onOpRequest also waits for its handler, through the service's
// runOnEventLoopAndWait: EDEADLK on "LWRaruSvc" itself, Raru 1 when the
// loop does not run it. Every state change and field change happens in a
// handler on "LWRaruSvc"; a handler catches whatever its step throws (a
// store read, an allocation) and ends the operation with ECANCELED
// (system): returned by onOpRequest, else through complete(). The machine
// takes the service mutex only around the service's registries and counts.
//
// Ownership: the service's registry owns the machine while it runs; every
// posted handler and every callback handed to the core holds it too. It
// owns its recovery; the recovery's completion holds it weakly, so a
// completion after the machine is gone is dropped.
class OpStateMachine : public ::StateMachine<OpState, 1>,
                       public VaultMachine,
                       public std::enable_shared_from_this<OpStateMachine> {
 public:
  ~OpStateMachine() override;

  // "Raru.OpStateMachine".
  std::string name() const override;

  // VaultMachine: request() is onOpRequest(). abandon() answers the caller
  // once with `error` when its request was accepted and not yet answered,
  // and drops the recovery. Called by the service's stop once "LWRaruSvc"
  // has ended.
  boost::system::error_code request() override;
  void abandon(const boost::system::error_code& error) override;

  // --- Events (any thread) -----------------------------------------------------

  // Hands the request to the current state on "LWRaruSvc" and returns its
  // decision. Never on "LWRaruSvc" (EDEADLK).
  virtual boost::system::error_code onOpRequest();
  // The callback of the core's compareAndExecuteEx.
  virtual void onCompareAndExecuteExResult(const boost::system::error_code& error,
                                           int mismatchIndex, const KeyValueSet& values);
  // The callback of the core's read, with the time that remained and the
  // mapping's view id when the read was issued.
  virtual void onReadResult(boost::posix_time::time_duration remaining, std::int64_t viewId,
                            const boost::system::error_code& error, KeyValueSet& values);
  // Called by the service's resumeOperations.
  virtual void onResumeRequest();
  // The recovery's completion.
  virtual void onRecoveryCompletion(const boost::system::error_code& error);

  // --- What the states call ("LWRaruSvc") ----------------------------------------

  // When a recovery of the vault runs: queues the machine at the service
  // (pending operations, in arrival order) and returns true.
  virtual bool suspendIfRecovering();
  // Sends the operation's request; success means an answer will come as an
  // event. The base warns and answers EOPNOTSUPP (generic).
  virtual boost::system::error_code actionOp();
  // Hands the final result to the caller. Called through finish() only,
  // at most once per machine, never for a machine whose onOpRequest failed.
  virtual void complete(const boost::system::error_code& error);
  // Takes the machine out of the service's operation registry.
  virtual void unregister();
  virtual void countRecoveryRetry();
  // "lwpico-recovery-retry-limit-exceeded" + 1.
  virtual void countRetryLimitExceeded();

  virtual OpState& getInitialState();
  virtual OpState& getSuspendedState();
  virtual OpState& getAwaitingResultState();
  virtual OpState& getAwaitingRecoveryState();
  virtual OpState& getFinalState();

  const std::string& getLwVaultId() const { return lw_vault_id_; }
  std::shared_ptr<VaultMachineHost>& getService() { return service_; }
  std::shared_ptr<kelda::EventLoop>& getEventLoop() { return event_loop_; }
  std::shared_ptr<RecoverStateMachine>& getRecoverStateMachine() { return recover_state_machine_; }
  void setRecoverStateMachine(std::shared_ptr<RecoverStateMachine> recovery);
  std::uint64_t getCallId() const { return call_id_; }
  std::uint32_t getMaxRecoveryRetries() const { return max_recovery_retries_; }
  std::uint32_t& getRecoveryRetries() { return recovery_retries_; }
  const boost::shared_ptr<KeldaLogger>& getLogger() const { return logger(); }

  // Completes the caller once with `error` (when its request was accepted
  // and it has not been answered; what complete() throws is logged,
  // rate-limited) and enters the final state.
  void finish(const boost::system::error_code& error);
  // Builds the recovery of the vault through the service's maker, with a
  // completion that reaches this machine only while it lives, and stores
  // it; the caller starts it. Throws std::logic_error when the service
  // makes none.
  std::shared_ptr<RecoverStateMachine> makeRecovery();
  // The service loop's clock, as a signed count of microseconds.
  std::int64_t nowMicros() const;

 protected:
  // Names the machine, copies the service and its loop, reads
  // "/Raru/MaxRecoveryRetries" (unsigned, 10; above 1000 gives 1000).
  OpStateMachine(std::shared_ptr<VaultMachineHost> service, std::string lwVaultId,
                 std::uint64_t callId);

  // Loop-side handlers.
  virtual void handleOpRequest(boost::system::error_code& result);
  virtual void handleCompareAndExecuteExResult(const boost::system::error_code& error,
                                               int mismatchIndex, const KeyValueSet& values);
  virtual void handleReadResult(boost::posix_time::time_duration remaining, std::int64_t viewId,
                                const boost::system::error_code& error, KeyValueSet& values);
  virtual void handleResumeRequest();
  virtual void handleRecoveryCompletion(const boost::system::error_code& error);

  // checkActionPatternReach (below) for this machine's call and vault: a
  // record that another member holds and this node's copy lacks is not
  // seen.
  boost::system::error_code checkPatternReach(const std::string& baseVaultId,
                                              const std::vector<Action>& actions);

  // Sends a compare-and-execute to `baseVaultId`; its answer comes as
  // onCompareAndExecuteExResult. A refusal at once is counted
  // ("corepico-cae-failures") and returned.
  boost::system::error_code sendCompareAndExecute(const std::string& baseVaultId,
                                                  const std::vector<Comparator>& comparators,
                                                  const std::vector<Action>& actions);

  // Sends a read of `keys` from `baseVaultId` with the time left before
  // `deadline`; its answer comes as onReadResult with that time and the
  // mapping's `viewId`. A refusal at once is counted
  // ("corepico-read-failures") and returned.
  boost::system::error_code sendRead(const std::string& baseVaultId,
                                     const std::vector<std::string>& keys, std::int64_t viewId,
                                     std::int64_t deadline);

  // Judges the vault's "_VIEW_ID" record in a read's answer against the
  // mapping's `expectedViewId`: false when they differ and `deadline` is
  // still ahead (the mapping was stale: recover); otherwise true, with
  // `outcome` EBADMSG for a value that is no view id (parseReadViewId),
  // Raru 4 "Timed out" when they differ past the deadline, success when
  // they match. Throws NoSuchKeyException when the record is missing.
  bool checkReadViewId(const KeyValueSet& values, std::int64_t expectedViewId,
                       std::int64_t deadline, boost::system::error_code& outcome);

  // The vault's mapping as the service's registry holds it now (under the
  // service mutex): false when the vault is not known.
  bool lookupMapping(std::string& baseVaultId, std::int64_t& viewId);
  // lookupMapping for a read: "Raru" 2 when the vault is unknown, "Raru" 5
  // while it lives in the null base vault (nothing to read there); each
  // logged at debug.
  boost::system::error_code lookupReadableMapping(std::string& baseVaultId, std::int64_t& viewId);

  // Parses the "_VIEW_ID" value read for the vault. Any member may write
  // that record: a value that is no view id (parseViewId) gives EBADMSG
  // (system) and a rate-limited warning.
  boost::system::error_code parseReadViewId(const std::string& value, std::int64_t& viewId);

 private:
  // Runs a loop-side step; what it throws ends the operation with
  // ECANCELED.
  void guarded(const char* event, const std::function<void()>& step);
  // Completes the caller with `error` when its request was accepted and it
  // has not been answered yet; what complete() throws is logged,
  // rate-limited. Once a machine has answered, later calls do nothing.
  void answerOnce(const boost::system::error_code& error);

  std::shared_ptr<VaultMachineHost> service_;
  std::shared_ptr<kelda::EventLoop> event_loop_;
  std::string lw_vault_id_;
  std::shared_ptr<RecoverStateMachine> recover_state_machine_;
  const std::uint64_t call_id_;
  std::uint32_t recovery_retries_ = 0;
  std::uint32_t max_recovery_retries_;
  // Set on "LWRaruSvc" when onOpRequest's decision is success; read there
  // and by abandon() once the loop has ended.
  std::atomic<bool> accepted_{false};
  std::atomic<bool> answered_{false};
};

// Time for the read operations, in microseconds of the loop's clock, with
// three special values: not-a-time (the largest value less one), plus and
// minus infinity (the largest and the smallest). Finite sums saturate at
// the finite range, so no time-out overflows.
constexpr std::int64_t kOpTimePlusInfinity = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kOpTimeNotATime = kOpTimePlusInfinity - 1;
constexpr std::int64_t kOpTimeMinusInfinity = std::numeric_limits<std::int64_t>::min();

// `now` plus `timeout`: a special time-out gives its special value.
std::int64_t opDeadline(std::int64_t now, boost::posix_time::time_duration timeout);
// The time left before `deadline` at `now`: zero once now >= deadline;
// before an infinite (or not-a-time) deadline the longest finite duration,
// since the core's timers take no special time.
boost::posix_time::time_duration opRemaining(std::int64_t deadline, std::int64_t now);

// Counts the core's answer to a compare-and-execute that a vault machine
// sent: a failure as "corepico-cae-failures", a mismatch of comparator 0
// (the guard on the vault's view id) as
// "corepico-cae-first-index-mismatches". Locks the service mutex (through
// incrementCounter).
void countCompareAndExecuteAnswer(VaultMachineHost& service, const boost::system::error_code& error,
                                  int mismatchIndex);

// Sends a compare-and-execute that `machine` built to `baseVaultId` through
// `service`'s core; the answer comes as machine->onCompareAndExecuteExResult,
// the callback holding the machine. A refusal at once is counted
// ("corepico-cae-failures") and returned. Runs no pattern check.
template <typename Machine>
boost::system::error_code sendMachineCompareAndExecute(const std::shared_ptr<Machine>& machine,
                                                       VaultMachineHost& service,
                                                       const std::string& baseVaultId,
                                                       const std::vector<Comparator>& comparators,
                                                       const std::vector<Action>& actions) {
  const boost::system::error_code result = service.getCoreService()->compareAndExecuteEx(
      baseVaultId, comparators, actions,
      [machine](const boost::system::error_code& error, int mismatchIndex, KeyValueSet& values) {
        machine->onCompareAndExecuteExResult(error, mismatchIndex, values);
      });
  if (result) service.incrementCounter(LightWeightRaruServiceCounter::CorepicoCaeFailures);
  return result;
}

// Maps lightweight vault `vaultId` to `baseVaultId` at `viewId` in the
// service's registry, unless the registry maps it at a greater view id
// already (a later move won). Locks the service mutex.
void mapVaultUnlessNewer(VaultMachineHost& service, const std::string& vaultId,
                         const std::string& baseVaultId, std::int64_t viewId);

// How the members this node's store holds for a vault
// (CoreRaruService::readMembers: what the vault decided here) compare with a
// view.
enum class MembersMatch {
  same,        // exactly the view's members and weights
  different,   // another membership (`found` says which)
  absent,      // this node holds no configuration of the vault
  unreadable,  // the core is not started, or its store failed (logged)
};

// Reads `vaultId`'s members through `core` and compares them with `view`;
// `found` (when given) receives them on same and different. Never throws:
// a failing store read is unreadable, with one rate-limited warning on
// `logger`. Any thread, also a vault event handler; no lock needed.
MembersMatch compareMembers(CoreRaruService& core, const boost::shared_ptr<KeldaLogger>& logger,
                            const std::string& vaultId, const View& view, View* found = nullptr);

// The actions that take lightweight vault `vaultId` out of a base vault, in
// the order peers expect: erase its "_VIEW_ID" and "_MAPPED_CONFIGURATION"
// records, then its "_ERASE" record set to "" (`markErased`, a destroy:
// every node learns the vault is gone) or erased (a clean-up), then its data
// records ("<id>+%").
std::vector<Action> vaultRemovalActions(const std::string& vaultId, bool markErased);

// Whether a GET or ERASE of `patternKey` (a key the backend runs as a LIKE
// pattern) means to select `selectedKey`: a key ending in "%" means every
// key that begins, byte for byte, with what precedes that "%"; any other
// key means only itself.
bool patternSelectionIsMeant(const std::string& patternKey, const std::string& selectedKey);

// Before a machine sends a compare-and-execute it built itself: each GET or
// ERASE key of `actions` that the backend runs as a pattern is run against
// this node's copy of `baseVaultId`; when it selects a key beyond what it
// means (patternSelectionIsMeant), EINVAL (system) and one warning naming
// both keys (prefixed with the call id and naming `lwVaultId`). This
// node's copy only. Throws what the store read throws. Never under the
// service mutex.
boost::system::error_code checkActionPatternReach(VaultMachineHost& service,
                                                  const boost::shared_ptr<KeldaLogger>& logger,
                                                  std::uint64_t callId,
                                                  const std::string& lwVaultId,
                                                  const std::string& baseVaultId,
                                                  const std::vector<Action>& actions);

}  // namespace raru

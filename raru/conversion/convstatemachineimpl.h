#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <boost/system/error_code.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/eventpublisher.h"
#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"
#include "common/classlib/timerqueue.h"
#include "raru/conversion/convstate.h"
#include "raru/delegate/convstatemachine.h"
#include "raru/delegate/opdrainedevent.h"
#include "raru/vault/raruservice.h"
#include "raru/vault/statemachine.h"
#include "raru/vault/vaulttypes.h"
#include "raru/vault/view.h"

namespace raru {

class ConversionHost;
class RaruOperation;

// One node's share of converting legacy vault `vaultId` into a lightweight
// vault of the same id, together with the other members of its view. The
// members agree through records in the legacy vault: "_C_START+v" (the
// deadline d), "_C_OP_DRAINED+v+n" and "_C_NEW_VAULT_INITIALIZED+v+n" per
// member n (d), "_C_COMPLETED+v+d" or "_C_ABORTED+v". The machine holds the
// data and offers the steps as actions; the ConvStates decide.
//
// Threads: the public events may be called on any thread; they log, count
// where they must and post their dispatcher to "LWRaruSvc", holding the
// machine. onVaultOperation waits for its dispatcher through the service's
// runOnEventLoopAndWait: EDEADLK on "LWRaruSvc" itself, Raru 1 "Service not
// started" when the loop does not run it, ECANCELED (system) when the
// state's handler throws (logged; the operation is not kept). The
// dispatchers, states and actions run on "LWRaruSvc" only and every field
// but the reissue queue changes there. Three kinds of detached worker
// thread exist, each holding the machine: the creation and set-view of the
// new vault, the write of its records, and the reissue of held operations.
// What still escapes a state's handler is logged with toString(), fails
// every held operation with ECANCELED (system) and ends the machine.
//
// Held operations: each diverted operation the machine answers with
// EWOULDBLOCK (generic) gets exactly one outcome later: its reissued call's
// callback, or fail() (also when the reissued call is refused at once, or
// by abandon() at the service's stop).
//
// Ownership: the delegate's registry owns the machine until ConvFinalState
// takes it out; posted events, callbacks handed to the vault services and
// running workers hold it too. The drain timer holds it weakly.
class ConvStateMachineImpl : public ::StateMachine<ConvState, 1>,
                             public ConvStateMachine,
                             public SynchronousEventSubscriber<OpDrainedEvent>,
                             public SynchronousEventSubscriber<SetEvent>,
                             public std::enable_shared_from_this<ConvStateMachineImpl> {
 public:
  // Copies the service's loop and reads its two time-outs (later changes
  // do not reach this machine). Subscribes to nothing, starts nothing, logs
  // nothing. Must be owned by a std::shared_ptr before any event.
  ConvStateMachineImpl(std::shared_ptr<ConversionHost> service, const std::string& vaultId);
  ~ConvStateMachineImpl() override;

  // "Raru.ConvStateMachine".
  std::string name() const override;

  // --- Public events (ConvStateMachine) ----------------------------------------------

  void onConversionRequest() override;
  void onNodeConversionStarted(std::int64_t deadline) override;
  void onAbortRequest(std::int64_t deadline) override;
  boost::system::error_code onVaultOperation(
      const std::shared_ptr<RaruOperation>& operation) override;
  void onOpDrainedEvent(const OpDrainedEvent& event) override;
  // Waits for the running workers (after stop their calls answer at once),
  // then fails every held operation with `error`, unsubscribes and drops
  // the timer. Once; after "LWRaruSvc" has ended.
  void abandon(const boost::system::error_code& error) override;

  // Results of the calls the actions make; any thread.
  virtual void onCompareAndExecuteResult(const boost::system::error_code& error,
                                         bool compareMatched, const KeyValueSet& values);
  virtual void onTimeout();
  virtual void onReadViewResult(const boost::system::error_code& error, const View& view,
                                std::int64_t viewId);
  virtual void onSetViewResult(const boost::system::error_code& error);
  // The abort retry timer's expiry (see actionRetryAbortLater).
  virtual void onAbortRetry();

  // The subscriptions' filters (publishing threads).
  void onEvent(const OpDrainedEvent& event) override;
  void onEvent(const SetEvent& event) override;

  // --- Accessors (loop) -------------------------------------------------------------

  const std::string& vaultId() const { return vault_id_; }
  ConversionHost& service() { return *service_; }
  detail::RaruService& coreService();
  // The vault's calls in flight as the delegate counts them.
  std::uint32_t opCount();
  const std::shared_ptr<kelda::EventLoop>& eventLoop() const { return event_loop_; }
  std::set<std::string>& nodesToDrain() { return nodes_to_drain_; }
  std::set<std::string>& nodesDrainedEarly() { return nodes_drained_early_; }
  std::set<std::string>& nodesToInit() { return nodes_to_init_; }
  std::int64_t& deadline() { return deadline_; }
  const View& view() const { return view_; }
  const std::string& viewSha1() const { return view_sha1_; }
  const std::string& baseVaultId() const { return base_vault_id_; }
  bool isLocalQuiescenceComplete() const { return local_quiescence_complete_; }
  bool isLocalNewVaultInitComplete() const { return local_new_vault_init_complete_; }
  bool& timedOut() { return timed_out_; }
  std::int64_t conversionTimeout() const { return conversion_timeout_; }
  std::int64_t drainTimeout() const { return drain_timeout_; }
  bool hasTimer() const { return timer_ != nullptr; }
  std::list<std::shared_ptr<RaruOperation>>& pendingOperations() { return pending_operations_; }

  // --- Actions (loop) ---------------------------------------------------------------
  //
  // Those that send a call return its immediate code; its outcome comes as
  // an event. A pattern key (GET or ERASE with "%" or "_") that would
  // select, in this node's copy, a record beyond what it means is refused
  // with EINVAL (system) and nothing is sent. A failure of this node's
  // environment (clock, store read, digest) is a refusal with ECANCELED
  // (system); a worker that cannot start, EAGAIN (system).

  // deadline = now + the conversion time-out; ERASE "_C_START+v", ERASE
  // "_C_ABORTED+v", SET "_C_START+v" to d if the start record is absent or
  // below now.
  virtual boost::system::error_code actionStartConversion();
  virtual boost::system::error_code actionCompleteConversion();
  virtual boost::system::error_code actionAbortConversion();
  virtual void actionStartTimer();
  virtual void actionStopTimer();
  virtual boost::system::error_code actionReadOldVaultView();
  virtual boost::system::error_code actionPrepareNewVault();
  virtual boost::system::error_code actionReadOldVault();
  virtual boost::system::error_code actionWriteNewVault(const KeyValueSet& records);
  // Keeps `op` (oldest first) and answers EWOULDBLOCK (generic).
  virtual boost::system::error_code actionPendOperation(const std::shared_ptr<RaruOperation>& op);
  // Hands every held operation, oldest first, to the reissue worker with
  // `target`. When no worker can start they fail with EAGAIN (system).
  virtual void actionReissuePendingOperations(detail::RaruService& target);
  // Fails every held operation with `error`, oldest first; a callback's
  // exception is logged and the next one still runs.
  virtual void actionCompletePendingOperations(const boost::system::error_code& error);

  virtual void subscribeToEvents();
  virtual void unsubscribeFromEvents();
  // Under the service mutex: out of the legacy set, the cached-legacy
  // counter down, (vaultId, deadline) appended to the converted list.
  virtual void registerConvertedVault();

  virtual void actionTrackNodeThatDrainedEarly(const std::string& nodeId);
  // A joining node subscribes when the loop runs its start, which may be
  // well after "_C_START+v" reached its copy: faster members' drained
  // records written in between came before the subscription. Once
  // subscribed, counts (as drained early) every "_C_OP_DRAINED+v+n" record
  // in this node's copy whose value is this conversion's deadline; an
  // earlier attempt's records and look-alike keys are skipped. A copy that
  // cannot be read (Raru 2 "No such vault": none drained yet) adds nothing.
  virtual void actionTrackRecordedDrains();
  virtual void actionRemoveNodeFromNodesToDrain(const std::string& nodeId);
  virtual boost::system::error_code actionMarkLocalNodeDrained();
  virtual void actionCompleteLocalNodeQuiescence();
  // Fills the node sets from the view and names the new base vault; an
  // error (nothing cached) when the view's digest cannot be formed, and
  // EINVAL (system, logged) when the view is not the legacy vault's members
  // as this node's store holds them (what the vault decided here, not a
  // configuration a peer proposed): the lightweight vault keeps exactly
  // the members who held the legacy vault.
  virtual boost::system::error_code actionCacheViewInformation(const View& view);
  // Whether this node holds a lightweight vault of the legacy vault's id
  // that is not this conversion's: one in a base vault whose members (as
  // this node's store holds them) are not the conversion's view. Such a
  // vault is another vault of the same id; the conversion must not move,
  // empty or fill it. One with no view set yet, or already in a base vault
  // of the view (an earlier attempt, or a faster member), is this one's.
  // Logged. "LWRaruSvc" or the conversion's worker.
  virtual bool holdsOtherLightweightVault();

  bool isLightweightVault();

  virtual void actionRemoveNodeFromNodesToInit(const std::string& nodeId);
  virtual boost::system::error_code actionMarkLocalNodeNewVaultInitialized();
  virtual void actionCompleteLocalNodeNewVaultInit();
  virtual void actionCleanupAfterAbortError(const boost::system::error_code& error);
  virtual void actionPrepareToDestroy();
  // An abort refused at once with Raru 2 "No such vault": right after a
  // start this node's copy has no configuration and no local replica until
  // a peer's heartbeat makes it rejoin. Arms the retry timer (100 ms,
  // doubling to 1 s), whose expiry comes as onAbortRetry; false, with
  // nothing armed, once the waits add up to the conversion time-out.
  virtual bool actionRetryAbortLater();
  bool isAbortRetryArmed() const { return retry_timer_ != nullptr; }

  // Whether this node's copy of the legacy vault holds a "_C_COMPLETED+v+"
  // record: a conversion of the vault completed already. `error` is set
  // when the copy cannot be read.
  virtual bool isConvertedHere(boost::system::error_code& error);

  // A diverted operation that reached ConvFinalState: to the reissue worker
  // (lightweight service); EWOULDBLOCK, or EAGAIN (system) with the
  // operation not kept when no worker can start.
  virtual boost::system::error_code reissueLateOperation(const std::shared_ptr<RaruOperation>& op);

  virtual void countConversionSuccess();
  virtual void countConversionAborted();
  virtual void countConversionAbortedTimedOut();
  virtual void countConversionAbortedLegacyCaeFailed();
  virtual void countConversionAbortedLwpicoCaeFailed();
  virtual void countConversionAbortedAsyncCaeFailed();
  virtual void countConversionAbortedAsyncCaeMismatch();
  virtual void countConversionAbortedLegacyReadViewFailed();
  virtual void countConversionAbortFailed();

  // --- State getters ----------------------------------------------------------------

  virtual ConvState& getInitialState();
  virtual ConvState& getAwaitingStartState();
  virtual ConvState& getQuiescingLocallyState();
  virtual ConvState& getQuiescingGloballyState();
  virtual ConvState& getAwaitingOldVaultReadViewState();
  virtual ConvState& getAwaitingNewVaultSetViewState();
  virtual ConvState& getAwaitingOldVaultReadState();
  virtual ConvState& getAwaitingNewVaultWriteState();
  virtual ConvState& getAwaitingGlobalNewVaultInitState();
  virtual ConvState& getAwaitingCompleteState();
  virtual ConvState& getAwaitingAbortState();
  virtual ConvState& getFinalState();

  using ::StateMachine<ConvState, 1>::logger;

 protected:
  // Test seams, the ways production uses. Starts a detached thread running
  // `body`; throws boost::thread_resource_error when none can be made.
  virtual void startThread(std::function<void()> body);
  // The base vault of `view` (raru::baseVaultId); throws when the digest
  // cannot be formed.
  virtual std::string makeBaseVaultId(const View& view);

  // Worker bodies.
  void prepareNewVaultAsync();
  void writeNewVaultAsync(KeyValueSet records);
  void reissuePendingOperationsAsync();

  // Dispatchers (loop).
  void handleConversionRequest();
  void handleCompareAndExecuteResult(const boost::system::error_code& error, bool compareMatched,
                                     const KeyValueSet& values);
  void handleVaultOperation(const std::shared_ptr<RaruOperation>& op,
                            boost::system::error_code& result);
  void handleVaultOpDrained();
  void handleTimeout();
  void handleReadViewResult(const boost::system::error_code& error, const View& view,
                            std::int64_t viewId);
  void handleSetViewResult(const boost::system::error_code& error);
  void handleNodeDrained(const std::string& nodeId);
  void handleNodeLightweightVaultInit(const std::string& nodeId);
  void handleNodeConversionStarted(std::int64_t deadline);
  void handleAbortRequest(std::int64_t deadline);
  void handleAbortRetry();

 private:
  struct Reissue {
    std::shared_ptr<RaruOperation> op;
    detail::RaruService* target;
  };

  // Runs a dispatcher's step; what escapes it ends the machine.
  void guarded(const char* event, const std::function<void()>& step);
  // Fails every held operation with ECANCELED (system) and moves to
  // ConvFinalState; logs what fails on the way.
  void endAfterFailure();
  // Posts `step` (bound to this machine) to the loop.
  void post(std::function<void(ConvStateMachineImpl&)> step);
  // Sends a compare-and-execute on the legacy vault through the core,
  // after the pattern check; its answer comes as onCompareAndExecuteResult.
  boost::system::error_code sendLegacy(const std::vector<Comparator>& comparators,
                                       const std::vector<Action>& actions);
  // Starts `body` as a counted worker (abandon waits for it); EAGAIN
  // (system) when it cannot start.
  boost::system::error_code startWorker(std::function<void()> body);
  // Appends to the reissue queue and starts its worker unless one runs;
  // false when none could start (the entries added stay queued).
  bool queueForReissue(std::list<Reissue> entries) EXCLUDES(queue_mutex_);
  // What follows when queueForReissue found no worker: every queued
  // operation but `answered` (null: none) fails with EAGAIN (system), oldest
  // first, and the queue is left empty. `answered` is the caller's to answer.
  void failQueuedReissues(const std::shared_ptr<RaruOperation>& answered) EXCLUDES(queue_mutex_);
  // Fails one operation, logging what its callback throws.
  void failOperation(const std::shared_ptr<RaruOperation>& op,
                     const boost::system::error_code& error);
  void logFailure(const char* what);
  // "_C_START+v", "_C_ABORTED+v" and "_C_COMPLETED+v+d" of this vault v
  // and this conversion's deadline d.
  std::string startKey() const;
  std::string abortedKey() const;
  std::string completedKey() const;
  // `kind` (a per-node record's prefix, or the completed one's), the
  // vault's id and "+": what those records of this vault begin with.
  std::string recordPrefix(const char* kind) const;
  std::string deadlineText() const;
  void stopRetryTimer();

  const std::shared_ptr<ConversionHost> service_;
  const std::shared_ptr<kelda::EventLoop> event_loop_;
  const std::string vault_id_;
  std::list<std::shared_ptr<RaruOperation>> pending_operations_;
  std::set<std::string> nodes_to_drain_;
  std::set<std::string> nodes_drained_early_;
  std::set<std::string> nodes_to_init_;
  std::int64_t deadline_ = 0;
  std::shared_ptr<kelda::FunctionTimer> timer_;
  View view_;
  std::string view_sha1_;
  std::string base_vault_id_;
  bool local_quiescence_complete_ = false;
  bool local_new_vault_init_complete_ = false;
  bool timed_out_ = false;
  const std::int64_t conversion_timeout_;  // microseconds
  const std::int64_t drain_timeout_;       // microseconds
  // The abort's retry timer while armed, the next wait and the waits so far
  // (microseconds).
  std::shared_ptr<kelda::FunctionTimer> retry_timer_;
  std::int64_t retry_delay_;
  std::int64_t retry_waited_ = 0;

  // The reissue queue, its worker and the count of running workers.
  kelda::Mutex queue_mutex_;
  kelda::CondVar workers_done_;
  std::list<Reissue> reissue_queue_ GUARDED_BY(queue_mutex_);
  bool reissuing_ GUARDED_BY(queue_mutex_) = false;
  int workers_ GUARDED_BY(queue_mutex_) = 0;
  bool abandoned_ GUARDED_BY(queue_mutex_) = false;
};

}  // namespace raru

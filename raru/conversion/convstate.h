#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/system/error_code.hpp>

#include "common/classlib/logger.h"
#include "raru/vault/statemachine.h"
#include "raru/vault/vaulttypes.h"
#include "raru/vault/view.h"

namespace raru {

class ConvStateMachineImpl;
class RaruOperation;

// The states of a legacy vault's conversion (ConvStateMachineImpl). The
// base class answers every event it is given with one line naming the
// state, the event and the vault (warn; debug for onVaultOpDrained and
// onAbortRetry) and changes nothing; its onVaultOperation refuses the
// operation with EOPNOTSUPP (generic). A concrete state overrides the
// events valid in it (some through the shared bases ConvDrainedPhaseState
// and ConvAwaitingEveryNodeState), calls the machine's actions and moves
// the machine only through the machine's state getters, at most once per
// event and as its last step.
//
// Each concrete state has one process-wide instance (instance()), built
// during static initialisation; states hold no per-machine data. Handlers
// run on "LWRaruSvc", called by the machine's dispatchers.
class ConvState : public State {
 public:
  virtual void onConversionRequest(ConvStateMachineImpl& m);
  virtual void onNodeConversionStarted(ConvStateMachineImpl& m, std::int64_t deadline);
  virtual void onAbortRequest(ConvStateMachineImpl& m, std::int64_t deadline);
  virtual void onCompareAndExecuteResult(ConvStateMachineImpl& m,
                                         const boost::system::error_code& error,
                                         bool compareMatched, const KeyValueSet& values);
  virtual boost::system::error_code onVaultOperation(ConvStateMachineImpl& m,
                                                     const std::shared_ptr<RaruOperation>& op);
  virtual void onVaultOpDrained(ConvStateMachineImpl& m);
  virtual void onTimeout(ConvStateMachineImpl& m);
  virtual void onReadViewResult(ConvStateMachineImpl& m, const boost::system::error_code& error,
                                const View& view, std::int64_t viewId);
  virtual void onSetViewResult(ConvStateMachineImpl& m, const boost::system::error_code& error);
  virtual void onNodeDrained(ConvStateMachineImpl& m, const std::string& nodeId);
  virtual void onNodeLightweightVaultInit(ConvStateMachineImpl& m, const std::string& nodeId);
  // The abort retry timer expired (ConvStateMachineImpl::actionRetryAbortLater).
  virtual void onAbortRetry(ConvStateMachineImpl& m);

 protected:
  explicit ConvState(std::string name) : State(std::move(name)) {}

  // The abort after a failure, once this node has joined: the abort's
  // compare-and-execute, then ConvAwaitingAbortState; when it cannot be
  // issued, the error line, every held operation failed with its error and
  // ConvFinalState.
  static void abortStep(ConvStateMachineImpl& m);
  // The abort before this node has marked itself drained: as abortStep,
  // except that a refused abort hands the held operations back to the
  // legacy vault (they ran nowhere yet).
  static void abortReturningOperations(ConvStateMachineImpl& m);
  // The two ends of a settled conversion: the held operations go to the
  // lightweight vault (completed) or back to the legacy vault (aborted),
  // then ConvFinalState.
  static void completionEnding(ConvStateMachineImpl& m);
  static void abortEnding(ConvStateMachineImpl& m);

  // Sends the abort's compare-and-execute and returns its immediate code;
  // the caller moves the machine. A refusal logs the warning "conversion
  // abort for vault ... failed with error ...", except that with `retryAt`
  // a refusal that only says this node does not serve the vault yet (see
  // legacyVaultGone) arms the abort's retry instead, logged at that level,
  // and counts as sent while the retries stay within the conversion
  // time-out.
  static boost::system::error_code sendAbort(ConvStateMachineImpl& m,
                                             std::optional<LogLevel> retryAt = std::nullopt);
  // The held operations go back to the legacy vault, where they never ran,
  // then ConvFinalState.
  static void endReturningOperations(ConvStateMachineImpl& m);
  // An abort that failed after this node joined: the error line, every held
  // operation failed with `error`, then ConvFinalState.
  static void endAfterAbortError(ConvStateMachineImpl& m, const boost::system::error_code& error);
  // Only Raru 2 "No such vault" says the legacy vault is gone; a 2 of
  // another category (ENOENT, a messaging code) is a failure like any other.
  static bool legacyVaultGone(const boost::system::error_code& error);
};

// The states from this node's drained record up to the completion record
// share three answers: a diverted operation is held until the conversion
// ends, a time-out is remembered until the step under way answers, and
// another node's initialised record is counted. A state that does more on
// the last two calls these first.
class ConvDrainedPhaseState : public ConvState {
 public:
  boost::system::error_code onVaultOperation(ConvStateMachineImpl& m,
                                             const std::shared_ptr<RaruOperation>& op) override;
  void onTimeout(ConvStateMachineImpl& m) override;
  void onNodeLightweightVaultInit(ConvStateMachineImpl& m, const std::string& nodeId) override;

 protected:
  using ConvState::ConvState;
};

// The two states that wait for every member's record, this node's own
// among them (drained, then initialised). This node's write answers as
// onCompareAndExecuteResult; a time-out before that answer is judged by
// it. Once this node's record is written and every member's has come
// before the time-out, the next step starts; a time-out after this node's
// write, or a next step refused at once, fails the conversion (abortStep).
class ConvAwaitingEveryNodeState : public ConvDrainedPhaseState {
 public:
  void onCompareAndExecuteResult(ConvStateMachineImpl& m, const boost::system::error_code& error,
                                 bool compareMatched, const KeyValueSet& values) override;
  void onTimeout(ConvStateMachineImpl& m) override;

  // Starts the next step, fails the conversion or keeps waiting, as above.
  void checkEveryNode(ConvStateMachineImpl& m);
  void failConversion(ConvStateMachineImpl& m);

 protected:
  using ConvDrainedPhaseState::ConvDrainedPhaseState;

  // This node's own record: notes in the machine that it is written, and
  // whether it is.
  virtual void completeOwnRecord(ConvStateMachineImpl& m) = 0;
  virtual bool isOwnRecordComplete(ConvStateMachineImpl& m) = 0;
  // The members whose record has not come yet.
  virtual const std::set<std::string>& nodesAwaited(ConvStateMachineImpl& m) = 0;
  // Starts the next step: when it is under way, moves the machine, as its
  // last step, and returns no error; otherwise returns the refusal.
  virtual boost::system::error_code startNextStep(ConvStateMachineImpl& m) = 0;
};

// Waits for the request, another node's start or an abort request.
class ConvInitialState : public ConvState {
 public:
  void onConversionRequest(ConvStateMachineImpl& m) override;
  void onNodeConversionStarted(ConvStateMachineImpl& m, std::int64_t deadline) override;
  void onAbortRequest(ConvStateMachineImpl& m, std::int64_t deadline) override;
  static ConvInitialState& instance();

 private:
  ConvInitialState() : ConvState("ConvInitialState") {}
  static ConvInitialState instance_;
};

// This node's start record is being written.
class ConvAwaitingStartState : public ConvState {
 public:
  void onCompareAndExecuteResult(ConvStateMachineImpl& m, const boost::system::error_code& error,
                                 bool compareMatched, const KeyValueSet& values) override;
  boost::system::error_code onVaultOperation(ConvStateMachineImpl& m,
                                             const std::shared_ptr<RaruOperation>& op) override;
  void onNodeDrained(ConvStateMachineImpl& m, const std::string& nodeId) override;
  static ConvAwaitingStartState& instance();

 private:
  ConvAwaitingStartState() : ConvState("ConvAwaitingStartState") {}
  static ConvAwaitingStartState instance_;
};

// Waits until this node has no call in flight on the legacy vault.
class ConvQuiescingLocallyState : public ConvState {
 public:
  void onEntry(BaseStateMachine& machine, State& previous) override;
  boost::system::error_code onVaultOperation(ConvStateMachineImpl& m,
                                             const std::shared_ptr<RaruOperation>& op) override;
  void onVaultOpDrained(ConvStateMachineImpl& m) override;
  void onTimeout(ConvStateMachineImpl& m) override;
  void onNodeDrained(ConvStateMachineImpl& m, const std::string& nodeId) override;
  static ConvQuiescingLocallyState& instance();

  void completeLocalQuiesce(ConvStateMachineImpl& m);

 private:
  ConvQuiescingLocallyState() : ConvState("ConvQuiescingLocallyState") {}
  static ConvQuiescingLocallyState instance_;
};

// This node's drained record is being written; every node's arrives.
class ConvQuiescingGloballyState : public ConvAwaitingEveryNodeState {
 public:
  void onNodeDrained(ConvStateMachineImpl& m, const std::string& nodeId) override;
  static ConvQuiescingGloballyState& instance();

 protected:
  void completeOwnRecord(ConvStateMachineImpl& m) override;
  bool isOwnRecordComplete(ConvStateMachineImpl& m) override;
  const std::set<std::string>& nodesAwaited(ConvStateMachineImpl& m) override;
  // Prepares the lightweight vault: ConvAwaitingNewVaultSetViewState.
  boost::system::error_code startNextStep(ConvStateMachineImpl& m) override;

 private:
  ConvQuiescingGloballyState() : ConvAwaitingEveryNodeState("ConvQuiescingGloballyState") {}
  static ConvQuiescingGloballyState instance_;
};

// The legacy vault's view is being read.
class ConvAwaitingOldVaultReadViewState : public ConvState {
 public:
  boost::system::error_code onVaultOperation(ConvStateMachineImpl& m,
                                             const std::shared_ptr<RaruOperation>& op) override;
  void onTimeout(ConvStateMachineImpl& m) override;
  void onReadViewResult(ConvStateMachineImpl& m, const boost::system::error_code& error,
                        const View& view, std::int64_t viewId) override;
  void onNodeDrained(ConvStateMachineImpl& m, const std::string& nodeId) override;
  static ConvAwaitingOldVaultReadViewState& instance();

 private:
  ConvAwaitingOldVaultReadViewState() : ConvState("ConvAwaitingOldVaultReadViewState") {}
  static ConvAwaitingOldVaultReadViewState instance_;
};

// A worker creates the lightweight vault and gives it the view.
class ConvAwaitingNewVaultSetViewState : public ConvDrainedPhaseState {
 public:
  void onSetViewResult(ConvStateMachineImpl& m, const boost::system::error_code& error) override;
  static ConvAwaitingNewVaultSetViewState& instance();

 private:
  ConvAwaitingNewVaultSetViewState() : ConvDrainedPhaseState("ConvAwaitingNewVaultSetViewState") {}
  static ConvAwaitingNewVaultSetViewState instance_;
};

// Every record of the legacy vault is being read.
class ConvAwaitingOldVaultReadState : public ConvDrainedPhaseState {
 public:
  void onCompareAndExecuteResult(ConvStateMachineImpl& m, const boost::system::error_code& error,
                                 bool compareMatched, const KeyValueSet& values) override;
  static ConvAwaitingOldVaultReadState& instance();

 private:
  ConvAwaitingOldVaultReadState() : ConvDrainedPhaseState("ConvAwaitingOldVaultReadState") {}
  static ConvAwaitingOldVaultReadState instance_;
};

// A worker writes those records into the lightweight vault.
class ConvAwaitingNewVaultWriteState : public ConvDrainedPhaseState {
 public:
  void onCompareAndExecuteResult(ConvStateMachineImpl& m, const boost::system::error_code& error,
                                 bool compareMatched, const KeyValueSet& values) override;
  static ConvAwaitingNewVaultWriteState& instance();

 private:
  ConvAwaitingNewVaultWriteState() : ConvDrainedPhaseState("ConvAwaitingNewVaultWriteState") {}
  static ConvAwaitingNewVaultWriteState instance_;
};

// This node's initialised record is being written; every node's arrives.
class ConvAwaitingGlobalNewVaultInitState : public ConvAwaitingEveryNodeState {
 public:
  void onNodeLightweightVaultInit(ConvStateMachineImpl& m, const std::string& nodeId) override;
  static ConvAwaitingGlobalNewVaultInitState& instance();

 protected:
  void completeOwnRecord(ConvStateMachineImpl& m) override;
  bool isOwnRecordComplete(ConvStateMachineImpl& m) override;
  const std::set<std::string>& nodesAwaited(ConvStateMachineImpl& m) override;
  // Writes the completed record: ConvAwaitingCompleteState.
  boost::system::error_code startNextStep(ConvStateMachineImpl& m) override;

 private:
  ConvAwaitingGlobalNewVaultInitState()
      : ConvAwaitingEveryNodeState("ConvAwaitingGlobalNewVaultInitState") {}
  static ConvAwaitingGlobalNewVaultInitState instance_;
};

// The completed record is being written.
class ConvAwaitingCompleteState : public ConvState {
 public:
  void onCompareAndExecuteResult(ConvStateMachineImpl& m, const boost::system::error_code& error,
                                 bool compareMatched, const KeyValueSet& values) override;
  boost::system::error_code onVaultOperation(ConvStateMachineImpl& m,
                                             const std::shared_ptr<RaruOperation>& op) override;
  void onTimeout(ConvStateMachineImpl& m) override;
  static ConvAwaitingCompleteState& instance();

 private:
  ConvAwaitingCompleteState() : ConvState("ConvAwaitingCompleteState") {}
  static ConvAwaitingCompleteState instance_;
};

// The aborted record is being written, or is to be sent again once the
// retry timer expires.
class ConvAwaitingAbortState : public ConvState {
 public:
  void onAbortRetry(ConvStateMachineImpl& m) override;
  void onCompareAndExecuteResult(ConvStateMachineImpl& m, const boost::system::error_code& error,
                                 bool compareMatched, const KeyValueSet& values) override;
  boost::system::error_code onVaultOperation(ConvStateMachineImpl& m,
                                             const std::shared_ptr<RaruOperation>& op) override;
  void onTimeout(ConvStateMachineImpl& m) override;
  static ConvAwaitingAbortState& instance();

 private:
  ConvAwaitingAbortState() : ConvState("ConvAwaitingAbortState") {}
  static ConvAwaitingAbortState instance_;
};

// Where every conversion ends: its entry leaves the delegate's registry. A
// call diverted before that goes to a reissue worker (to the lightweight
// service, which routes it as the vault now is).
class ConvFinalState : public ConvState {
 public:
  void onEntry(BaseStateMachine& machine, State& previous) override;
  boost::system::error_code onVaultOperation(ConvStateMachineImpl& m,
                                             const std::shared_ptr<RaruOperation>& op) override;
  void onTimeout(ConvStateMachineImpl& m) override;
  static ConvFinalState& instance();

 private:
  ConvFinalState() : ConvState("ConvFinalState") {}
  static ConvFinalState instance_;
};

}  // namespace raru

#pragma once

#include <string>

#include <boost/system/error_code.hpp>

#include "raru/vault/statemachine.h"
#include "raru/vault/vaulttypes.h"

namespace raru {

class VaultRecoverStateMachine;

// The states of a recovery (VaultRecoverStateMachine). The machine does the
// work; a state only decides what comes next. The base class rejects both
// events: one warn line naming the event, the state and the vault, nothing
// else (a result that arrives late is dropped, the state stays).
//
// Each concrete state has one process-wide instance (its class's
// instance()), built during static initialisation; states hold no
// per-machine data. Handlers run on "LWRaruSvc", called by the machine's
// dispatchers; they may throw what the machine's steps throw (the
// dispatcher catches it). A handler changes state only through the
// machine's state getters, at most once, as its last step.
class RecoverState : public State {
 public:
  virtual void onRecoverRequest(VaultRecoverStateMachine& machine);
  virtual void onCompareAndExecuteExResult(VaultRecoverStateMachine& machine,
                                           const boost::system::error_code& ec, int mismatchIndex,
                                           const KeyValueSet& values);

 protected:
  explicit RecoverState(std::string name) : State(std::move(name)) {}
};

// Waits for the request: marks the vault recovering, finds its base vaults
// and reads the old one (or ends: unknown vault, nothing to move).
class RecoverInitialState : public RecoverState {
 public:
  void onRecoverRequest(VaultRecoverStateMachine& machine) override;
  static RecoverInitialState& instance();

 private:
  RecoverInitialState() : RecoverState("RecoverInitialState") {}
  static RecoverInitialState instance_;
};

// Waits for the read of the old base vault; writes the new one when the old
// one still records the move.
class RecoverAwaitingOldVaultReadState : public RecoverState {
 public:
  void onCompareAndExecuteExResult(VaultRecoverStateMachine& machine,
                                   const boost::system::error_code& ec, int mismatchIndex,
                                   const KeyValueSet& values) override;
  static RecoverAwaitingOldVaultReadState& instance();

 private:
  RecoverAwaitingOldVaultReadState() : RecoverState("RecoverAwaitingOldVaultReadState") {}
  static RecoverAwaitingOldVaultReadState instance_;
};

// Waits for the write of the new base vault; then cleans the old one.
class RecoverAwaitingNewVaultUpdateState : public RecoverState {
 public:
  void onCompareAndExecuteExResult(VaultRecoverStateMachine& machine,
                                   const boost::system::error_code& ec, int mismatchIndex,
                                   const KeyValueSet& values) override;
  static RecoverAwaitingNewVaultUpdateState& instance();

 private:
  RecoverAwaitingNewVaultUpdateState() : RecoverState("RecoverAwaitingNewVaultUpdateState") {}
  static RecoverAwaitingNewVaultUpdateState instance_;
};

// Waits for the clean-up of the old base vault; then maps the vault to the
// new one, whatever the clean-up's outcome.
class RecoverAwaitingOldVaultCleanupState : public RecoverState {
 public:
  void onCompareAndExecuteExResult(VaultRecoverStateMachine& machine,
                                   const boost::system::error_code& ec, int mismatchIndex,
                                   const KeyValueSet& values) override;
  static RecoverAwaitingOldVaultCleanupState& instance();

 private:
  RecoverAwaitingOldVaultCleanupState() : RecoverState("RecoverAwaitingOldVaultCleanupState") {}
  static RecoverAwaitingOldVaultCleanupState instance_;
};

// The end: entering it clears the vault's recovering mark, resumes the
// operations held for the vault and destroys an old migration base vault
// when due. Every later event is rejected.
class RecoverFinalState : public RecoverState {
 public:
  void onEntry(BaseStateMachine& machine, State& previous) override;
  static RecoverFinalState& instance();

 private:
  RecoverFinalState() : RecoverState("RecoverFinalState") {}
  static RecoverFinalState instance_;
};

}  // namespace raru

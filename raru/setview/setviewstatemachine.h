#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/logger.h"
#include "raru/machine/recoverstatemachine.h"
#include "raru/machine/vaultmachinehost.h"
#include "raru/setview/setviewstate.h"
#include "raru/vault/statemachine.h"
#include "raru/vault/vaulttypes.h"
#include "raru/vault/view.h"

namespace raru {

// One set-view of one lightweight vault: moves the vault from the base
// vault it maps to now (the old base vault, or the null base vault when it
// has no view yet) into the base vault of the requested view (the new base
// vault), creating and configuring that base vault first when the service
// does not know it. The machine holds the operation's data and offers its
// steps as actions; the SetViewStates decide which step follows.
//
// Every vault of every node reads the records written here: the layout of
// each request (the guard on "_VIEW_ID+<vault>" at comparator 0, then the
// actions in their order), the keys and their values are fixed.
//
// Results, threads and ownership as OpStateMachine says, with
// onSetViewRequest in place of onOpRequest. Besides: an action that throws
// (the store read of the pattern check, the calendar of the migration
// marker) answers ECANCELED (system), which its state handles as a step
// refused at once; anything else a handler throws ends the operation with
// ECANCELED, as there. Whatever ends the operation, it reaches
// SetViewFinalState, which drops the vault's set-view mark and the
// registry's entry.
class SetViewStateMachine : public ::StateMachine<SetViewState, 1>,
                            public VaultMachine,
                            public std::enable_shared_from_this<SetViewStateMachine> {
 public:
  using Callback = std::function<void(const boost::system::error_code&)>;

  // Chooses the new base vault: for a transitional view, or a migration
  // view (View::isMigrationView), the base vault named by a one-member view
  // of a fresh random node with weight 999 (a base vault of this operation
  // alone); otherwise baseVaultId(view). Reads "/Raru/MaxRecoveryRetries"
  // (unsigned, 10; above 1000 gives 1000). Throws std::runtime_error when
  // the view's digest fails (baseVaultId). Any thread; the service's
  // factory registers the machine afterwards.
  SetViewStateMachine(std::shared_ptr<VaultMachineHost> service, const std::string& lwVaultId,
                      const View& view, const Callback& callback, bool isTransitionalView,
                      std::int64_t callId);
  ~SetViewStateMachine() override;

  // "Raru.SetViewStateMachine".
  std::string name() const override;

  // VaultMachine: request() is onSetViewRequest(). abandon() answers the
  // caller once with `error` (reconfigured false) when its request was
  // accepted and not yet answered, and drops the recovery; it destroys no
  // base vault. Called by the service's stop once "LWRaruSvc" has ended.
  boost::system::error_code request() override;
  void abandon(const boost::system::error_code& error) override;

  // --- Events (any thread) -----------------------------------------------------

  // Hands the request to the current state on "LWRaruSvc" and returns its
  // decision. Never on "LWRaruSvc" (EDEADLK).
  virtual boost::system::error_code onSetViewRequest();
  // The callback of the core's setView on the new base vault.
  virtual void onSetViewResult(const boost::system::error_code& error);
  // The callback of the core's compareAndExecuteEx.
  virtual void onCompareAndExecuteExResult(const boost::system::error_code& error,
                                           int mismatchIndex, const KeyValueSet& records);
  // The recovery's completion.
  virtual void onRecoveryCompletion(const boost::system::error_code& error);

  // --- Data ("LWRaruSvc") ---------------------------------------------------------

  const std::string& getLwVaultId() const { return lw_vault_id_; }
  const View& getView() const { return view_; }
  const Callback& getCallback() const { return callback_; }
  const std::string& getNullBaseVaultId() const { return nullBaseVaultId; }
  const std::string& getOldBaseVaultId() const { return old_base_vault_id_; }
  std::int64_t getOldViewId() const { return old_view_id_; }
  const std::string& getOldMappedConfiguration() const { return old_mapped_configuration_; }
  const std::string& getNewBaseVaultId() const { return new_base_vault_id_; }
  std::int64_t& getNewViewId() { return new_view_id_; }
  const std::string& getNewMappedConfiguration() const { return new_mapped_configuration_; }
  KeyValueSet& getOldBaseVaultRecords() { return old_base_vault_records_; }
  std::int64_t getCallId() const { return call_id_; }
  std::uint32_t getMaxRecoveryRetries() const { return max_recovery_retries_; }
  std::uint32_t& getRecoveryRetries() { return recovery_retries_; }
  bool& isNewBaseVaultMigration() { return new_base_vault_migration_; }
  bool& isOldBaseVaultMigration() { return old_base_vault_migration_; }
  boost::system::error_code& getResult() { return result_; }
  bool& getReconfigured() { return reconfigured_; }
  bool& getDiscardNewBaseVault() { return discard_new_base_vault_; }
  const boost::shared_ptr<KeldaLogger>& getLogger() const { return logger(); }
  std::shared_ptr<VaultMachineHost>& getService() { return service_; }
  std::shared_ptr<kelda::EventLoop>& getEventLoop() { return event_loop_; }
  std::shared_ptr<RecoverStateMachine> getRecoverStateMachine() { return recover_state_machine_; }
  void setRecoverStateMachine(std::shared_ptr<RecoverStateMachine> recovery);

  // The migration marker: the service's getSecondsSinceEpoch() in decimal.
  // Throws what that throws.
  virtual std::string currentTimeSeconds();

  // --- Mapping (each locks the service mutex) -----------------------------------

  // Whether the service knows the new base vault / makes it known.
  virtual bool isNewBaseVaultKnown();
  virtual void registerNewBaseVault();
  // Reloads the old mapping from the service's map (nothing when the vault
  // has no entry).
  virtual void refreshOldBaseVault();
  // Maps the vault to (new base vault, newViewId) unless its entry holds a
  // greater view id.
  virtual void updateLocalVaultMap();

  // --- Steps ("LWRaruSvc") ----------------------------------------------------------

  // Reports the outcome: stores it and calls the callback. Called through
  // finish() only, at most once.
  virtual void complete(const boost::system::error_code& error, bool reconfigured);
  // Synchronous; EEXIST (17) when the base vault exists, and an id that
  // existed before counts as existing. Never throws.
  virtual boost::system::error_code actionCreateNewBaseVault();
  // Whether the vault may move into the new base vault as this node's store
  // holds it: success when its members (what it decided here) are exactly
  // the view's, or when this node holds no configuration of it (it is
  // created, or a later step finds it missing); EEXIST (system) when it
  // has other members (logged): anyone may make a core vault of a base
  // vault's id ahead, with members of its own; ECANCELED (system) when the
  // store cannot be read. Never throws.
  virtual boost::system::error_code checkNewBaseVaultMembers();
  // The others start a step whose event follows on success. Each returns
  // the core's immediate result, EINVAL (system) when a GET or ERASE would
  // reach records of another vault, or ECANCELED (system) when building the
  // request threw. Never throw.
  virtual boost::system::error_code actionSetNewBaseVaultView();
  virtual boost::system::error_code actionUpdateOldBaseVault();
  virtual boost::system::error_code actionUpdateNewBaseVaultWithoutOldBaseVault();
  virtual boost::system::error_code actionUpdateNewBaseVaultWithOldBaseVault();
  virtual boost::system::error_code actionCleanupOldBaseVault();
  // Destroys a migration base vault that is no longer needed, then drops
  // the vault's set-view mark and the registry's entry.
  virtual void actionPrepareToDestroy();
  virtual void countRecoveryRetry();
  virtual void countRetryLimitExceeded();

  virtual SetViewState& getInitialState();
  virtual SetViewState& getAwaitingSetViewState();
  virtual SetViewState& getAwaitingOldVaultUpdateState();
  virtual SetViewState& getAwaitingRecoveryState();
  virtual SetViewState& getAwaitingNewVaultUpdateState();
  virtual SetViewState& getAwaitingOldVaultCleanupState();
  virtual SetViewState& getFinalState();

  // Completes the caller once with (error, reconfigured) when its request
  // was accepted and not yet answered (what complete() throws is logged)
  // and enters the final state.
  void finish(const boost::system::error_code& error, bool reconfigured);
  // Once the update of the new base vault was sent (`sent` success) the
  // machine awaits its answer; a refused send ends the operation with the
  // refusal. Runs on "LWRaruSvc", from a state's handler.
  void awaitNewVaultUpdate(const boost::system::error_code& sent);
  // As OpStateMachine::makeRecovery.
  std::shared_ptr<RecoverStateMachine> makeRecovery();

 protected:
  // Loop-side handlers.
  virtual void handleSetViewRequest(boost::system::error_code& result);
  virtual void handleSetViewResult(const boost::system::error_code& error);
  virtual void handleCompareAndExecuteExResult(const boost::system::error_code& error,
                                               int mismatchIndex, const KeyValueSet& records);
  virtual void handleRecoveryCompletion(const boost::system::error_code& error);

  // Sends one compare-and-execute built here to `baseVaultId` after the
  // pattern check; counts a refusal.
  boost::system::error_code send(const std::string& baseVaultId,
                                 const std::vector<Comparator>& comparators,
                                 const std::vector<Action>& actions);
  // Runs `build` (which fills and sends a request); what it throws becomes
  // ECANCELED and a rate-limited error line naming `action`.
  boost::system::error_code sendGuarded(const char* action,
                                        const std::function<boost::system::error_code()>& build);
  // The keys of the vault's reserved records and its data pattern.
  std::string reservedKey(const char* word) const;
  std::string dataPattern() const;

 private:
  void guarded(const char* event, const std::function<void()>& step);
  void logFailure(const char* what);

  std::shared_ptr<VaultMachineHost> service_;
  std::shared_ptr<kelda::EventLoop> event_loop_;
  std::shared_ptr<RecoverStateMachine> recover_state_machine_;
  const std::string lw_vault_id_;
  const View view_;
  const Callback callback_;
  const bool is_transitional_view_;
  std::string old_base_vault_id_;
  std::int64_t old_view_id_ = -1;
  std::string old_mapped_configuration_;
  std::string new_base_vault_id_;
  std::int64_t new_view_id_ = -1;
  std::string new_mapped_configuration_;
  KeyValueSet old_base_vault_records_;
  const std::int64_t call_id_;
  std::uint32_t recovery_retries_ = 0;
  std::uint32_t max_recovery_retries_;
  bool new_base_vault_migration_ = false;
  bool old_base_vault_migration_ = false;
  boost::system::error_code result_{0, boost::system::system_category()};
  bool reconfigured_ = false;
  bool discard_new_base_vault_ = false;
  // Set on "LWRaruSvc" when onSetViewRequest's decision is success; read
  // there and by abandon() once the loop has ended.
  std::atomic<bool> accepted_{false};
  std::atomic<bool> answered_{false};
};

}  // namespace raru

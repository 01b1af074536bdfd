#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/logger.h"
#include "common/classlib/timerqueue.h"
#include "raru/machine/recoverstatemachine.h"
#include "raru/machine/vaultmachinehost.h"
#include "raru/recovery/recoverstate.h"
#include "raru/vault/statemachine.h"
#include "raru/vault/vaulttypes.h"
#include "raru/vault/view.h"

namespace raru {

// The recovery the lightweight vault service makes (createRecoverStateMachine)
// when an operation or set-view machine finds a vault's mapping stale: the
// registry names a base vault the vault is moving to, and the move was not
// finished. One pass: read the vault's records from the old base vault, write
// them (with the mapping records) into the new one, erase them from the old
// one, map the vault to the new base vault. The decisions are the
// RecoverStates'; this class holds the data and does the steps.
//
// Runs on "LWRaruSvc": onRecoverRequest (called there by the creator) posts
// the start after a random delay of 0 to 3 ms; onCompareAndExecuteExResult
// runs on the core's thread and only posts. Every state handler runs inside
// a dispatcher (handleXxx) that catches what a step throws: logged with
// toString(), the creator answered ECANCELED (system) unless answered
// already, and the machine ends in RecoverFinalState.
//
// Outcome (RecoverStateMachine's contract): the completion is called exactly
// once, on "LWRaruSvc", before the vault's recovering mark is cleared and its
// held operations resumed, with
// - success: nothing to move, the old base vault no longer records the move,
//   or the new base vault was written;
// - Raru 2 "No such vault": the vault is not in the registry;
// - Raru 5 "Not ready": the old base vault holds no view text for the vault;
// - EOPNOTSUPP (generic): the read of the old base vault reported a
//   comparator mismatch;
// - EINVAL (system): a GET or ERASE pattern of a step would also reach
//   records of another vault in this node's copy of the base vault (nothing
//   sent);
// - EOVERFLOW (system): the marker's time or the view's digest could not be
//   formed (nothing sent);
// - the error of a failed read of the old or write of the new base vault.
// A completion that throws is logged; the recovery goes on to its end.
//
// Ownership: the creator owns the machine; each posted step and core
// callback holds it too, so it lives until its last outstanding step has
// run. The start-delay timer holds it weakly (a stop drops the timer
// unfired, and the machine keeps the timer). It holds the service.
class VaultRecoverStateMachine : public ::StateMachine<RecoverState, 1>,
                                 public RecoverStateMachine,
                                 public std::enable_shared_from_this<VaultRecoverStateMachine> {
 public:
  // Keeps the service and copies its loop. Logs nothing, calls nothing.
  VaultRecoverStateMachine(std::shared_ptr<VaultMachineHost> service, std::string lwVaultId,
                           Completion callback, std::uint64_t ownerData);
  ~VaultRecoverStateMachine() override;

  // "Raru.RecoverStateMachine".
  std::string name() const override;

  // --- Events -----------------------------------------------------------------

  // Posts handleRecoverRequest to the loop after a delay of 0 to 3 ms
  // (drawn from one generator shared by every recovery). A machine that its
  // creator drops during the delay never starts. "LWRaruSvc".
  void onRecoverRequest() override;
  // The callback of every compare-and-execute the machine sends: copies the
  // result and posts handleCompareAndExecuteExResult. Any thread.
  virtual void onCompareAndExecuteExResult(const boost::system::error_code& ec, int mismatchIndex,
                                           const KeyValueSet& values);

  // --- Data ("LWRaruSvc") -----------------------------------------------------------

  const std::string& getLwVaultId() const { return lw_vault_id_; }
  const std::string& getViewStr() const { return view_str_; }
  const Completion& getCallback() const { return callback_; }
  const std::string& getOldBaseVaultId() const { return old_base_vault_id_; }
  const std::int64_t& getOldViewId() const { return old_view_id_; }
  const std::string& getOldMappedConfiguration() const { return old_mapped_configuration_; }
  const std::string& getNewBaseVaultId() const { return new_base_vault_id_; }
  const std::int64_t& getNewViewId() const { return new_view_id_; }
  const std::string& getNewMappedConfiguration() const { return new_mapped_configuration_; }
  KeyValueSet& getOldBaseVaultRecords() { return old_base_vault_records_; }
  std::uint64_t getOwnerData() const { return owner_data_; }
  bool& getOldBaseVaultIsMigration() { return old_base_vault_is_migration_; }
  bool& getNewBaseVaultIsMigration() { return new_base_vault_is_migration_; }
  boost::system::error_code& getResult() { return result_; }
  std::shared_ptr<VaultMachineHost>& getService() { return service_; }
  std::shared_ptr<kelda::EventLoop>& getEventLoop() { return event_loop_; }
  const boost::shared_ptr<KeldaLogger>& getLogger() const { return logger(); }

  // --- Steps the states call ("LWRaruSvc") --------------------------------------

  // Takes the read of the old base vault: keeps the vault's data records,
  // its view text (and whether the new base vault is a migration base
  // vault: the view is a migration view or its digest is not the new
  // mapping) and whether the old one is (it holds the marker).
  virtual void cacheOldBaseVaultRecords(const KeyValueSet& values);
  // The marker value: the service's getSecondsSinceEpoch() in decimal.
  // Throws what that throws.
  virtual std::string getSecondsSinceEpoch();
  // Fills the old and new base vault fields from the registry (service
  // mutex); false, nothing changed, for a vault it does not hold.
  virtual bool locateBaseVaults();
  // Stores `ec` and calls the completion with it, the first time only; a
  // second call only warns. What the completion throws is logged.
  virtual void reportResult(const boost::system::error_code& ec);
  // Maps the vault to the new base vault at the new view id, unless the
  // registry holds it at a higher view id already (service mutex).
  virtual void updateVaultMapping();
  // Whether `values` fail to show the vault at the new view id and mapping.
  virtual bool differsFromNewMapping(const KeyValueSet& values);
  // The three compare-and-execute steps. Each checks its GET and ERASE
  // patterns against this node's copy of the base vault first (EINVAL,
  // nothing sent); the write also fails with EOVERFLOW, nothing sent, when
  // the marker's time or the view's digest could not be formed, and,
  // nothing sent, with EEXIST (system) when this node holds the new base
  // vault with members other than the view read from the old one (a core
  // vault of that id made by somebody else: the vault's records would go
  // to its members), Raru 5 "Not ready" when that view text does not parse,
  // ECANCELED (system) when the members cannot be read. Otherwise
  // the core's immediate result (a failure counted as
  // "corepico-cae-failures"); on success the result comes as
  // onCompareAndExecuteExResult. Throw what the store read throws.
  virtual boost::system::error_code actionReadOldBaseVault();
  virtual boost::system::error_code actionUpdateNewBaseVault();
  virtual boost::system::error_code actionCleanupOldBaseVault();
  virtual void resumeOperations();
  // Inserts / removes the vault in the service's recovering set (service
  // mutex); a set, not a count.
  virtual void setRecoveryInProgress(bool inProgress);
  // The last line and, when the recovery succeeded out of an old migration
  // base vault, the proposal to destroy that base vault through the core
  // (the core returns once it is proposed; a refusal is logged and counted
  // "lwpico-destroy-base-vault-failures").
  virtual void actionPrepareToDestroy();
  virtual void countTrivialRecovery();
  virtual void countNonTrivialRecovery();
  virtual void countFailedRecovery();
  // countFailedRecovery, reportResult(ec), then RecoverFinalState.
  void fail(const boost::system::error_code& ec);

  virtual RecoverState& getInitialState();
  virtual RecoverState& getAwaitingOldVaultReadState();
  virtual RecoverState& getAwaitingNewVaultUpdateState();
  virtual RecoverState& getAwaitingOldVaultCleanupState();
  virtual RecoverState& getFinalState();

  // The three requests as the steps send them (for their log and tests).
  std::vector<Action> readOldBaseVaultActions() const;
  std::vector<Comparator> updateNewBaseVaultComparators() const;
  std::vector<Action> updateNewBaseVaultActions(const std::string& marker) const;
  std::vector<Comparator> cleanupOldBaseVaultComparators() const;
  std::vector<Action> cleanupOldBaseVaultActions() const;

 protected:
  // The dispatchers, on "LWRaruSvc".
  virtual void handleRecoverRequest();
  virtual void handleCompareAndExecuteExResult(const boost::system::error_code& ec,
                                               int mismatchIndex, const KeyValueSet& values);
  // The digest of `view` (its 40 digits; empty when the engine fails).
  virtual std::string viewDigest(const View& view);
  // The start delay in milliseconds, 0 to 3.
  virtual int drawStartDelay();

 private:
  // Runs a state handler; what it throws ends the recovery (see the class
  // comment).
  void guarded(const char* event, const std::function<void()>& step);
  // Checks the patterns of `actions`, then sends them to `baseVaultId`.
  boost::system::error_code send(const std::string& baseVaultId,
                                 const std::vector<Comparator>& comparators,
                                 const std::vector<Action>& actions);

  std::shared_ptr<VaultMachineHost> service_;
  std::shared_ptr<kelda::EventLoop> event_loop_;
  std::string lw_vault_id_;
  std::string view_str_;
  Completion callback_;
  std::string old_base_vault_id_;
  std::int64_t old_view_id_ = -1;
  std::string old_mapped_configuration_;
  std::string new_base_vault_id_;
  std::int64_t new_view_id_ = -1;
  std::string new_mapped_configuration_;
  KeyValueSet old_base_vault_records_;
  std::uint64_t owner_data_;
  std::shared_ptr<kelda::FunctionTimer> delay_timer_;
  bool old_base_vault_is_migration_ = false;
  bool new_base_vault_is_migration_ = false;
  // The view text was read but its digest could not be formed: whether the
  // new base vault is a migration base vault is unknown.
  bool migration_unknown_ = false;
  // The view the old base vault names for the vault, once its text parsed.
  std::optional<View> view_;
  boost::system::error_code result_{0, boost::system::system_category()};
  bool reported_ = false;
};

}  // namespace raru

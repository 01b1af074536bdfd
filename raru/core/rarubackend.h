#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/classlib/eventpublisher.h"
#include "common/classlib/logger.h"
#include "raru/paxos/roles/statemachine.h"
#include "raru/persistence/keyvaluestore.h"
#include "raru/vault/statemachineerror.h"
#include "raru/vault/vaulttypes.h"

namespace raru {

namespace persistence {
class SqliteStoreImporter;
}

class PerformTurn;

// The replicated state machine of one vault: every decided proposal of the
// vault's Paxos replicas is performed here, on the node's single vault store
// under the vault id. Compare-and-execute is the only operation that changes
// keys and the only one that publishes change events, synchronously, after
// its commit and while the store's shared mutex is still held exclusively:
// subscribers must not call a backend or the store.
//
// A request no replica can perform (bytes that do not decode, an unknown
// request, comparator or action type, a pattern SQLite refuses) makes
// execute() throw CommandRefused, the vault's UnperformableCommand, as on
// every replica, after one error line naming the vault, the slot and the
// cause; nothing of it is stored. That is the only failure of a perform
// that is the command's: every other one is this node's own.
//
// With a PerformTurn that groups, the performs of a loop turn share its
// transaction (each in a savepoint of its own) and the change events wait
// for the turn's commit, as do the replication's reports (whenDurable());
// every other call that reads or writes the store ends the turn first.
//
// Runs on the core vault service's event loop ("RaruSvc"): every call comes
// from that thread. getLastExecuted() reads the cache without a lock.
class RaruBackend : public EventPublisher<AddEvent>,
                    public EventPublisher<EraseEvent>,
                    public EventPublisher<SetEvent>,
                    public paxos::StateMachine {
 public:
  // Reads the vault's last executed slot from the store (0 without one).
  // Throws what the store throws. `turn`: shared by the backends of the
  // store, or null (every perform commits on its own).
  RaruBackend(std::string id, std::shared_ptr<persistence::KeyValueStore> store,
              std::shared_ptr<PerformTurn> turn = nullptr);
  ~RaruBackend() override;

  std::int64_t getLastExecuted() override;
  std::string getId() override;

  // Performs a compare-and-execute decided for `slot` in one transaction
  // with the slot and the operation-log entry, whether the comparators held
  // or not; returns the encoded CompareAndExecuteResult. Throws
  // CommandRefused where the command's own contents refuse it: before
  // anything is locked for bytes that do not decode or an unknown
  // operation type, after a rollback for an unknown comparator or action
  // type or a pattern longer than LIKE takes. Any other failure, the begin
  // of the transaction or savepoint included, throws StateMachineError
  // with the failure nested, after a rollback, carrying
  // errinfo_fatal_storage_failure: the node's own.
  std::string execute(const paxos::ProposalId& id, std::int64_t slot,
                      const std::string& request) override;
  // Stores `configuration` when the youngest stored one's first slot is
  // <= `maxConfigurationId`; records the slot and the encoded
  // ConditionalReconfigureResult either way. Throws StateMachineError,
  // marked with errinfo_fatal_storage_failure: no command is refused here.
  bool executeConditionalConfigurationChange(const paxos::ProposalId& id, std::int64_t slot,
                                             std::int64_t maxConfigurationId,
                                             const paxos::Configuration& configuration,
                                             std::string& result) override;
  // Records `slot` as executed. Throws StateMachineError, marked as above.
  void executeNoOps(std::int64_t slot) override;
  // Answers a READ_VALUES request from the committed state; `lastExecuted`
  // receives the slot it reflects. Throws CommandRefused for bytes that do
  // not decode or an unknown operation type, and the store's failures.
  std::string executeRead(const std::string& request, std::int64_t& lastExecuted) const override;

  // Forwarded to the store under the vault id, without lock or
  // transaction; the store's failures pass unchanged.
  void getOperationResult(const std::string& clientId, std::int64_t fromSlot, std::int64_t toSlot,
                          std::vector<paxos::OperationLogEntry>& entries) override;
  // Reads in the open turn, if any: what the turn's performs wrote counts.
  // The store's failures pass unchanged: the replica takes every failure
  // of this lookup for the node's own.
  std::optional<paxos::OperationLogEntry> findPerformed(const paxos::ProposalId& id,
                                                        std::int64_t fromSlot) override;
  void pruneOperationLog(const std::string& clientId, std::int64_t slot) override;
  void getConfigurations(std::deque<paxos::Configuration>& configurations) override;
  void pruneConfigurations(std::int64_t defunctConfigurationId) override;
  // Ends an open turn (its commit, then what it held), then erases the
  // vault's rows in one step, under the store's exclusive lock;
  // getLastExecuted() keeps its value. Throws StateMachineError, the
  // store's failure nested, marked with errinfo_fatal_storage_failure
  // (slot 0): a destroy refuses nothing.
  void eraseAll() override;
  boost::shared_ptr<paxos::StateExporter> getStateExporter() override;
  // An importer whose finish() reloads getLastExecuted() from the store.
  boost::shared_ptr<paxos::StateImporter> getStateImporter() override;
  // Held by the turn when it is open, else at once. A turn whose commit
  // fails has set getLastExecuted() back to what the store holds before
  // `failed` runs.
  void whenDurable(std::function<void()> done, DurableFailure failed) override;

  // Whether `keyName` holds a "%" or "_" not preceded by a backslash.
  static bool isPattern(const std::string& keyName);

  // Installs a received state through the store's importer. A stream whose
  // FINI slot is at or below the backend's last executed slot would undo
  // performed slots: it is refused (warning, nothing installed, false).
  class ImporterWrapper : public paxos::StateImporter {
   public:
    ImporterWrapper(RaruBackend& backend, boost::shared_ptr<paxos::StateImporter> importer);
    void write(const std::uint8_t* data, std::uint32_t length) override;
    // The wrapped finish(); once it installed the state, getLastExecuted()
    // is the installed slot (for the store's own importer, the slot it
    // received: nothing is read back after the commit). Throws what the
    // wrapped one throws, having installed nothing; the memory agrees with
    // the store then as before.
    bool finish() override;

   private:
    RaruBackend& backend_;
    boost::shared_ptr<paxos::StateImporter> importer_;
    // importer_ as the store's own importer, which tells the received slot
    // before installing; null for another kind (nothing to check then).
    const persistence::SqliteStoreImporter* vault_importer_;
  };

 private:
  using Publication = std::function<void()>;

  void runCompareAndExecute(std::int64_t slot, const msg::CompareAndExecuteRequest& request,
                            std::vector<Publication>& publications,
                            msg::CompareAndExecuteResult& result);
  bool checkComparator(const Comparator& comparator);
  void runAction(const Action& action, std::vector<Publication>& publications,
                 msg::CompareAndExecuteResult& result);
  void readValues(const msg::ReadValuesRequest& request, msg::ReadValuesResult& result,
                  std::int64_t& lastExecuted) const;
  // The frame of every write: exclusive lock, transaction, `body`, slot,
  // commit, `lastExecuted`, then the publications (each one's failure
  // logged). A failure before the commit rolls back and raises
  // StateMachineError with it nested. In a grouping turn: a savepoint
  // instead of the transaction, the publications held for the turn's
  // commit.
  void guardedWrite(std::int64_t slot, const std::function<void()>& body,
                    std::vector<Publication>* publications);
  // Logs that `slot` cannot be performed and why.
  void logUnperformable(std::int64_t slot, const std::string& cause) const;
  // Runs the publications, each one's failure logged.
  void publish(std::int64_t slot, const std::vector<Publication>& publications);
  // Ends the open turn, if any, before a use of the store outside a
  // perform.
  void settleTurn() const;

  const boost::shared_ptr<KeldaLogger> logger_;
  const std::string id_;
  std::int64_t last_executed_;
  const std::shared_ptr<persistence::KeyValueStore> store_;
  const std::shared_ptr<PerformTurn> turn_;
  // Lives exactly as long as the backend: held publications check it.
  const std::shared_ptr<const void> lifetime_ = std::make_shared<int>(0);
};

// Makes and reopens the vault backends for the replication host. The core
// vault service hands each new backend to `subscribeTo`, which connects its
// relays to the backend's three publishers.
//
// Runs on "RaruSvc", as the replication host calls it.
class RaruBackendFactory : public paxos::StateMachineFactory {
 public:
  using SubscribeTo = std::function<void(RaruBackend&)>;

  RaruBackendFactory(std::shared_ptr<persistence::KeyValueStore> store, SubscribeTo subscribeTo);

  // Stores `initialConfiguration` (outside any transaction: an open turn
  // ends first), then open(); when open() fails, erases what it stored
  // before it passes the failure on. Throws the store's failures; one of
  // memory (SQLite's out of memory), or an erase that failed, as
  // StateMachineError marked with errinfo_fatal_storage_failure: the node's
  // own.
  boost::shared_ptr<paxos::StateMachine> create(
      const std::string& id, const paxos::Configuration& initialConfiguration) override;
  // A new backend over the store, subscribed to. Throws as create().
  boost::shared_ptr<paxos::StateMachine> open(const std::string& id) override;
  // The backends' performs of a loop turn share one transaction of the
  // store, committed with the group.
  void useCommitGroup(const std::shared_ptr<paxos::sqlite::CommitGroup>& group) override;

 private:
  const std::shared_ptr<persistence::KeyValueStore> store_;
  const SubscribeTo subscribe_to_;
  const std::shared_ptr<PerformTurn> turn_;
};

}  // namespace raru

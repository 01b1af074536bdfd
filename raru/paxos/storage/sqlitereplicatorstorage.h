#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/perfstats.h"
#include "raru/paxos/roles/replicatorstorage.h"
#include "raru/paxos/storage/sqlite/statement.h"

namespace raru::paxos {

class PaxosStats;

namespace sqlite {
class Connection;
}

// The records of the node's replicated state machines in "paxos.db": one row
// per state machine in replicated_state_machines (id, epoch, deleted,
// highest defunct configuration) and, from schema version 4, one tombstone
// per state machine whose row the clean-up erased (left_state_machines: its
// epoch and highest defunct configuration), so that a later row of the same
// id neither hands out command ids again nor votes in a configuration this
// node already left.
//
// Every call finishes its commit before it returns and throws StorageError
// (ConstraintViolation where stated) on any SQLite result it did not expect;
// reads require the end of their rows, and the reads of one row (a
// generator's epoch, wasDeleted, exists) require that row or count. The
// timed calls record their duration on the storage-latency point.
//
// Must be owned by a boost::shared_ptr (makeIdGenerator hands the generators
// a reference to it). Used on the replication's event loop, or by the thread
// that makes the Replicator before the loop runs; shares its connection with
// the acceptor storages it makes (no locks: one thread).
class SqliteReplicatorStorage : public ReplicatorStorage,
                                public boost::enable_shared_from_this<SqliteReplicatorStorage> {
 public:
  // Hands out (epoch << 32) | counter for one state machine; when the
  // counter is used up, raises the row's epoch (bumpEpoch) and goes on from
  // the new epoch with counter 0. Throws StorageError when that raise
  // fails, and then hands out nothing until a raise succeeds.
  class IdGen : public IdGenerator {
   public:
    // `counter`: the low half already handed out (0 for a fresh epoch;
    // tests start near the end of one).
    IdGen(std::string id, std::uint32_t epoch, boost::shared_ptr<SqliteReplicatorStorage> storage,
          std::uint32_t counter = 0);
    std::int64_t next() override;

   private:
    std::int64_t base_;
    std::uint32_t counter_;
    const std::string id_;
    const boost::shared_ptr<SqliteReplicatorStorage> storage_;
  };

  // Prepares the statements, then runs upgradeSchema(). `featureLevel` reads
  // the node's committed current feature level (FeatureLevel::current in
  // production). `stats` (may be null) gives the storage-latency point and is
  // handed to the acceptor storages made later: it must outlive every
  // makeAcceptorStorage call (the Replicator owns both). Throws StorageError.
  SqliteReplicatorStorage(std::shared_ptr<sqlite::Connection> connection, PaxosStats* stats,
                          std::function<std::uint32_t()> featureLevel);
  ~SqliteReplicatorStorage() override;

  SqliteReplicatorStorage(const SqliteReplicatorStorage&) = delete;
  SqliteReplicatorStorage& operator=(const SqliteReplicatorStorage&) = delete;

  void restoreAll(std::vector<LiveRow>& rows) override;
  void insert(const std::string& id, std::int64_t highestDefunct) override;
  bool exists(const std::string& id) override;
  void markDeleted(const std::string& id) override;
  bool wasDeleted(const std::string& id) override;
  void erase(const std::string& id) override;
  void eraseAcceptorStateAndRow(const std::string& id) override;
  boost::optional<std::int64_t> leftHighestDefunct(const std::string& id) override;
  void setHighestDefunctConfiguration(const std::string& id, std::int64_t configurationId) override;
  void recordLeftOut(const std::string& id, const std::vector<LeftOutMember>& members) override;
  boost::optional<LeftOutMember> leftOut(const std::string& id, const std::string& node) override;
  void forgetLeftOut(const std::string& id, const std::vector<std::string>& nodes) override;
  void upgradeSchema() override;
  // Reads the row's epoch (the row must exist) and makes the generator.
  boost::shared_ptr<IdGenerator> makeIdGenerator(const std::string& id) override;
  // Brings the schema up to date, then makes a SqliteAcceptorStorage.
  boost::shared_ptr<Acceptor::Storage> makeAcceptorStorage(const std::string& id) override;
  // A CommitGroup on the shared connection, kept for the storage's life.
  std::shared_ptr<sqlite::CommitGroup> enableGroupCommit(
      std::function<void(std::function<void()>)> post) override;

  // Raises the epoch of the row of `id` and returns the new epoch shifted
  // left by 32 bits. Throws StorageError, also when there is no such row.
  std::int64_t bumpEpoch(const std::string& id);

 private:
  // The row's epoch; throws StorageError when there is no row.
  std::uint32_t readEpoch(const std::string& id);

  std::shared_ptr<sqlite::Connection> connection_;
  std::shared_ptr<sqlite::CommitGroup> group_;
  PaxosStats* const stats_;  // handed to acceptor storages while they are made
  kelda::PerfStats::CollectionPoint* const latency_;
  const std::function<std::uint32_t()> feature_level_;
  sqlite::Statement insert_;        // S1
  sqlite::Statement raise_all_;     // S2
  sqlite::Statement raise_one_;     // S3, first half
  sqlite::Statement read_epoch_;    // S3, second half
  sqlite::Statement mark_deleted_;  // S4
  sqlite::Statement erase_;         // S5
  sqlite::Statement live_;          // S6
  sqlite::Statement set_defunct_;   // S7
  sqlite::Statement was_deleted_;   // S8
  sqlite::Statement exists_;
  sqlite::Statement erase_accepted_;  // the acceptor state's erase, for the one-step clean-up
  sqlite::Statement erase_ballots_;
  // Schema version 4 and later: the tombstones.
  bool tombstones_ = false;
  std::unique_ptr<sqlite::Statement> read_tombstone_;
  std::unique_ptr<sqlite::Statement> write_tombstone_;
  std::unique_ptr<sqlite::Statement> delete_tombstone_;
  std::unique_ptr<sqlite::Statement> insert_after_tombstone_;
  // Schema version 5 and later: the left-out members.
  bool left_out_ = false;
  std::unique_ptr<sqlite::Statement> record_left_out_;
  std::unique_ptr<sqlite::Statement> read_left_out_;
  std::unique_ptr<sqlite::Statement> forget_left_out_;
  std::unique_ptr<sqlite::Statement> forget_all_left_out_;
};

}  // namespace raru::paxos

#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/classlib/perfstats.h"
#include "raru/paxos/roles/acceptor.h"
#include "raru/paxos/storage/sqlite/statement.h"

namespace raru::paxos {

class PaxosStats;

namespace sqlite {
class Connection;
}

// The promises and accepted values of one replicated state machine in
// "paxos.db" (tables ballot_numbers and accepted), for the acceptors of all
// its configurations: one promise per configuration, one accepted value per
// slot. Made by SqliteReplicatorStorage::makeAcceptorStorage, which first
// brings the schema up to date.
//
// Every call runs to the end of its statements' commit before it returns,
// except inside begin_reply()/end_reply() when the connection has a
// CommitGroup: there the writes join the turn's group, and the acceptor's
// reply is held by the node's send gate until the group's commit. Throws
// StorageError / ConstraintViolation on any SQLite result it did not
// expect, and records its duration on the storage-latency point, also when
// it fails. Reads
// require the end of their rows: an I/O error or corruption while reading
// throws instead of passing for "no promise" or "nothing accepted".
//
// Used on the replication's event loop only; shares the connection with the
// provider's other storage objects (no locks: one thread).
class SqliteAcceptorStorage : public Acceptor::Storage {
 public:
  // Prepares A1 to A7 for state machine `stateMachineId` on `connection`.
  // `stats` (may be null; not kept) gives the storage-latency point, which
  // lives as long as the process. Throws StorageError when a statement does
  // not compile (a schema older than version 2).
  SqliteAcceptorStorage(std::shared_ptr<sqlite::Connection> connection, PaxosStats* stats,
                        const std::string& stateMachineId);
  ~SqliteAcceptorStorage() override;

  SqliteAcceptorStorage(const SqliteAcceptorStorage&) = delete;
  SqliteAcceptorStorage& operator=(const SqliteAcceptorStorage&) = delete;

  BallotNumber get_ballot_number(std::int64_t configurationId) override;
  void set_ballot_number(std::int64_t configurationId, const BallotNumber& ballot) override;
  std::int64_t last_promised_configuration() override;
  // One DEFERRED transaction for the batch; rolled back whole on a failure.
  void accept(const std::vector<PValue>& batch) override;
  void accepted_after(std::int64_t slot, std::set<PValue>& values) override;
  // The accepted values, then the promises, in one transaction.
  void erase_all() override;
  std::int64_t min_accepted_slot() override;
  void prune(std::int64_t slot) override;
  // A Scope of the connection's CommitGroup, when it has one: the answer's
  // statements join the turn's group and the node's sends wait for its
  // commit.
  void begin_reply() override;
  void end_reply(bool failed) override;
  // Held by the open group, if any.
  void when_durable(std::function<void()> action) override;

 private:
  std::shared_ptr<sqlite::Connection> connection_;
  kelda::PerfStats::CollectionPoint* const latency_;
  const std::string state_machine_id_;
  sqlite::Statement get_ballot_;      // A1
  sqlite::Statement set_ballot_;      // A2
  sqlite::Statement accept_;          // A3
  sqlite::Statement accepted_after_;  // A4
  sqlite::Statement last_promised_;
  sqlite::Statement min_accepted_;    // A5
  sqlite::Statement prune_;           // A6
  sqlite::Statement erase_accepted_;  // A7, first half
  sqlite::Statement erase_ballots_;   // A7, second half
};

}  // namespace raru::paxos

/*
 * Stores one state machine's ballot number per configuration and its accepted proposals by slot,
 * in the SQLite tables ballot_numbers and accepted. The constructor compiles each statement once;
 * the methods then bind parameters by name and run them, so an object serves one call at a time.
 * Every statement is keyed by the state machine's id, which lets several state machines share the
 * tables. Writes of more than one row or table run in a transaction, and each call is timed into
 * the storage latency histogram.
 */
#include "raru/paxos/sqliteacceptorstorage.h"

#include <iterator>
#include <utility>

#include "raru/paxos/sqlite/connection.h"
#include "raru/paxos/sqlitemappers.h"
#include "raru/paxos/statscollector.h"

namespace raru::paxos {

namespace {

using Sample = kelda::PerfStats::ScopedSample;

const char* const kGetBallot =
    "SELECT number FROM ballot_numbers  WHERE state_machine_id = :state_machine_id    AND        "
    "config_id = :config_id";
// The values go in by position, so their order here must match the column order of the table.
// REPLACE overwrites a row with the same key instead of failing on it.
const char* const kSetBallot =
    "REPLACE INTO ballot_numbers      VALUES (:state_machine_id, :config_id, :ballot_number)";
const char* const kAccept =
    "REPLACE INTO accepted       VALUES (:state_machine_id, :slot_number,               "
    ":ballot_number, :proposal)";
// The bound is exclusive here and inclusive in kPrune, so one slot number splits the table
// cleanly: with 5, this reads from 6 on and the prune deletes up to 5.
const char* const kAcceptedAfter =
    "SELECT ballot_number, slot_number, proposal   FROM accepted  WHERE state_machine_id = "
    ":state_machine_id    AND slot_number > :slot";
const char* const kMinAccepted =
    "SELECT min(slot_number)   FROM accepted  WHERE state_machine_id = :state_machine_id ";
const char* const kPrune =
    "DELETE   FROM accepted  WHERE state_machine_id = :state_machine_id    AND slot_number <= "
    ":slot";
// The erase is two statements; a compiled statement holds one, so each half
// is compiled on its own (the halves exactly as they stand in the pair).
const char* const kEraseAccepted =
    "DELETE FROM accepted       WHERE state_machine_id = :state_machine_id;";
const char* const kEraseBallots =
    "DELETE FROM ballot_numbers       WHERE state_machine_id = :state_machine_id;";

}  // namespace

// The statements are built from the member connection_, since the parameter has been moved from by
// then. Members initialise in declaration order, so the class must declare connection_ ahead of
// them.
SqliteAcceptorStorage::SqliteAcceptorStorage(std::shared_ptr<sqlite::Connection> connection,
                                             StatsCollector* stats,
                                             const std::string& stateMachineId)
    : connection_(std::move(connection)),
      latency_(stats == nullptr ? nullptr : stats->storageLatencyHistogram()),
      stateMachineId_(stateMachineId),
      getBallot_(connection_, kGetBallot),
      setBallot_(connection_, kSetBallot),
      accept_(connection_, kAccept),
      acceptedAfter_(connection_, kAcceptedAfter),
      minAccepted_(connection_, kMinAccepted),
      prune_(connection_, kPrune),
      eraseAccepted_(connection_, kEraseAccepted),
      eraseBallots_(connection_, kEraseBallots) {}

SqliteAcceptorStorage::~SqliteAcceptorStorage() = default;

BallotNumber SqliteAcceptorStorage::get_ballot_number(std::int64_t configurationId) {
  Sample sample(latency_);
  getBallot_.bind(":state_machine_id", stateMachineId_);
  getBallot_.bind(":config_id", configurationId);
  // The primary key allows one row at most; none is the null ballot.
  BNMapper mapper;
  std::vector<BallotNumber> rows;
  getBallot_.query(mapper, std::back_inserter(rows));
  return rows.empty() ? nullBallot : rows.back();
}

// The stored ballot is not compared with the new one: a lower ballot overwrites a higher one, so
// the caller must keep the order.
void SqliteAcceptorStorage::set_ballot_number(std::int64_t configurationId,
                                              const BallotNumber& ballot) {
  Sample sample(latency_);
  setBallot_.bind(":state_machine_id", stateMachineId_);
  setBallot_.bind(":ballot_number", ballot);
  setBallot_.bind(":config_id", configurationId);
  setBallot_.execute();
}

// The commit is reached only after every row has been written, so a batch is stored as a whole. An
// empty batch still begins and commits a transaction.
void SqliteAcceptorStorage::accept(const std::vector<PValue>& batch) {
  Sample sample(latency_);
  sqlite::Transaction transaction(*connection_, sqlite::TransactionMode::DEFERRED);
  for (const auto& value : batch) {
    // Rows and the whole call are sampled into the same histogram: a batch of 3 takes four
    // samples, the outer one spanning the commit too.
    Sample row(latency_);
    accept_.bind(":state_machine_id", stateMachineId_);
    accept_.bind(":ballot_number", value.ballot_number);
    accept_.bind(":slot_number", value.slot_number);
    accept_.bind(":proposal", value.proposal);
    accept_.execute();
  }
  transaction.commit();
}

void SqliteAcceptorStorage::accepted_after(std::int64_t slot, std::set<PValue>& values) {
  Sample sample(latency_);
  acceptedAfter_.bind(":state_machine_id", stateMachineId_);
  acceptedAfter_.bind(":slot", slot);
  PValueMapper mapper;
  // Into a set of our own first: a read that fails half way adds nothing to
  // the caller's.
  std::set<PValue> read;
  acceptedAfter_.query(mapper, std::inserter(read, read.end()));
  // Merges into what the caller already has; an element equal to one in the set is not replaced.
  values.insert(read.begin(), read.end());
}

void SqliteAcceptorStorage::erase_all() {
  Sample sample(latency_);
  // One transaction, so that a failure leaves both tables as they were.
  sqlite::Transaction transaction(*connection_, sqlite::TransactionMode::DEFERRED);
  eraseAccepted_.bind(":state_machine_id", stateMachineId_);
  eraseAccepted_.execute();
  eraseBallots_.bind(":state_machine_id", stateMachineId_);
  eraseBallots_.execute();
  transaction.commit();
}

// A result of 0 can mean no accepted rows or a lowest slot of 0; the caller cannot tell them
// apart.
std::int64_t SqliteAcceptorStorage::min_accepted_slot() {
  Sample sample(latency_);
  minAccepted_.bind(":state_machine_id", stateMachineId_);
  // An aggregate always gives its one row; min() of no rows is NULL, read
  // as 0.
  return minAccepted_.queryOne([](sqlite3_stmt* row) { return sqlite3_column_int64(row, 0); });
}

// Deletes the given slot too: prune(10) leaves 11 as the lowest slot that can remain. A single
// statement needs no transaction of its own.
void SqliteAcceptorStorage::prune(std::int64_t slot) {
  Sample sample(latency_);
  prune_.bind(":state_machine_id", stateMachineId_);
  prune_.bind(":slot", slot);
  prune_.execute();
}

}  // namespace raru::paxos

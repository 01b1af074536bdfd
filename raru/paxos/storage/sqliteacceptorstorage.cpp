/*
 * Keeps one state machine's promises and accepted values by binding and running prepared
 * statements on a shared connection. Each storage call starts a latency sample, binds the state
 * machine id with its other parameters and runs its statement; the id in every statement is what
 * keeps storages on the same tables apart. Calls that run several statements wrap them in a
 * transaction, which takes effect only at its commit. The reply methods touch no table: they pass
 * the bounds of a reply, and actions that must wait for durability, to the connection's commit
 * group when there is one.
 */
#include "raru/paxos/storage/sqliteacceptorstorage.h"

#include <iterator>
#include <utility>

#include "raru/paxos/roles/paxosstats.h"
#include "raru/paxos/storage/sqlite/commitgroup.h"
#include "raru/paxos/storage/sqlite/connection.h"
#include "raru/paxos/storage/sqlitemappers.h"

namespace raru::paxos {

namespace {

using Sample = kelda::PerfStats::ScopedSample;

const char* const kGetBallot =
    "SELECT number FROM ballot_numbers  WHERE state_machine_id = :state_machine_id    AND        "
    "config_id = :config_id";
// Overwrites whatever promise the configuration has, without comparing ballots, so a lower ballot
// would replace a higher one: the comparison is the caller's. The values carry no column list and
// must follow the table's column order.
const char* const kSetBallot =
    "REPLACE INTO ballot_numbers      VALUES (:state_machine_id, :config_id, :ballot_number)";
const char* const kAccept =
    "REPLACE INTO accepted       VALUES (:state_machine_id, :slot_number,               "
    ":ballot_number, :proposal)";
// Strictly above the slot, while the prune below includes it: after a prune at 4, asking for
// values after 4 gives all that remain.
const char* const kAcceptedAfter =
    "SELECT ballot_number, slot_number, proposal   FROM accepted  WHERE state_machine_id = "
    ":state_machine_id    AND slot_number > :slot";
const char* const kLastPromised =
    "SELECT max(config_id) FROM ballot_numbers WHERE state_machine_id = :state_machine_id";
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

// The statements take the member connection_, not the parameter, which has been moved from by
// then. This needs connection_ to stay declared before them in the class.
SqliteAcceptorStorage::SqliteAcceptorStorage(std::shared_ptr<sqlite::Connection> connection,
                                             PaxosStats* stats, const std::string& stateMachineId)
    : connection_(std::move(connection)),
      latency_(stats == nullptr ? nullptr : stats->storageLatencyHistogram()),
      state_machine_id_(stateMachineId),
      get_ballot_(connection_, kGetBallot),
      set_ballot_(connection_, kSetBallot),
      accept_(connection_, kAccept),
      accepted_after_(connection_, kAcceptedAfter),
      last_promised_(connection_, kLastPromised),
      min_accepted_(connection_, kMinAccepted),
      prune_(connection_, kPrune),
      erase_accepted_(connection_, kEraseAccepted),
      erase_ballots_(connection_, kEraseBallots) {}

// Members go in reverse order, so the statements are destroyed before this storage gives up its
// share of the connection.
SqliteAcceptorStorage::~SqliteAcceptorStorage() = default;

BallotNumber SqliteAcceptorStorage::get_ballot_number(std::int64_t configurationId) {
  Sample sample(latency_);
  get_ballot_.bind(":state_machine_id", state_machine_id_);
  get_ballot_.bind(":config_id", configurationId);
  // The primary key allows one row at most; none is the null ballot.
  BNMapper mapper;
  std::vector<BallotNumber> rows;
  get_ballot_.query(mapper, std::back_inserter(rows));
  return rows.empty() ? nullBallot : rows.back();
}

void SqliteAcceptorStorage::set_ballot_number(std::int64_t configurationId,
                                              const BallotNumber& ballot) {
  Sample sample(latency_);
  set_ballot_.bind(":state_machine_id", state_machine_id_);
  set_ballot_.bind(":ballot_number", ballot);
  set_ballot_.bind(":config_id", configurationId);
  set_ballot_.execute();
}

std::int64_t SqliteAcceptorStorage::last_promised_configuration() {
  Sample sample(latency_);
  last_promised_.bind(":state_machine_id", state_machine_id_);
  // max() of no rows is NULL, read as 0.
  return last_promised_.queryOne([](sqlite3_stmt* row) { return sqlite3_column_int64(row, 0); });
}

void SqliteAcceptorStorage::accept(const std::vector<PValue>& batch) {
  // Declared before the transaction and so destroyed after it: the commit, or the rollback of a
  // failed batch, counts in the time.
  Sample sample(latency_);
  sqlite::Transaction transaction(*connection_, sqlite::TransactionMode::DEFERRED);
  for (const auto& value : batch) {
    // A second sample for each row, inside the batch's own: three values record four samples, an
    // empty batch one.
    Sample row(latency_);
    accept_.bind(":state_machine_id", state_machine_id_);
    accept_.bind(":ballot_number", value.ballot_number);
    accept_.bind(":slot_number", value.slot_number);
    accept_.bind(":proposal", value.proposal);
    accept_.execute();
  }
  transaction.commit();
}

void SqliteAcceptorStorage::accepted_after(std::int64_t slot, std::set<PValue>& values) {
  Sample sample(latency_);
  accepted_after_.bind(":state_machine_id", state_machine_id_);
  accepted_after_.bind(":slot", slot);
  PValueMapper mapper;
  // Into a set of our own first: a read that fails half way adds nothing to
  // the caller's.
  std::set<PValue> read;
  accepted_after_.query(mapper, std::inserter(read, read.end()));
  // A value equal to one the caller already holds is not added again.
  values.insert(read.begin(), read.end());
}

void SqliteAcceptorStorage::erase_all() {
  Sample sample(latency_);
  // One transaction, so that a failure leaves both tables as they were.
  sqlite::Transaction transaction(*connection_, sqlite::TransactionMode::DEFERRED);
  erase_accepted_.bind(":state_machine_id", state_machine_id_);
  erase_accepted_.execute();
  erase_ballots_.bind(":state_machine_id", state_machine_id_);
  erase_ballots_.execute();
  transaction.commit();
}

// A stored slot 0 and no stored slot at all give the same answer, 0.
std::int64_t SqliteAcceptorStorage::min_accepted_slot() {
  Sample sample(latency_);
  min_accepted_.bind(":state_machine_id", state_machine_id_);
  // An aggregate always gives its one row; min() of no rows is NULL, read
  // as 0.
  return min_accepted_.queryOne([](sqlite3_stmt* row) { return sqlite3_column_int64(row, 0); });
}

void SqliteAcceptorStorage::prune(std::int64_t slot) {
  Sample sample(latency_);
  prune_.bind(":state_machine_id", state_machine_id_);
  prune_.bind(":slot", slot);
  prune_.execute();
}

// Without a group this does nothing, and each write commits on its own as usual.
void SqliteAcceptorStorage::begin_reply() {
  if (sqlite::CommitGroup* group = connection_->group()) group->beginScope();
}

void SqliteAcceptorStorage::end_reply(bool failed) {
  if (sqlite::CommitGroup* group = connection_->group()) group->endScope(failed);
}

void SqliteAcceptorStorage::when_durable(std::function<void()> action) {
  sqlite::CommitGroup* group = connection_->group();
  // The action is not moved into the group, since a refusal leaves it to be run here, before this
  // call returns.
  if (group != nullptr && group->hold(action)) return;
  action();
}

}  // namespace raru::paxos

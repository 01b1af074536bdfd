/*
 * Keeps one SQLite row per replicated state machine and builds command ids from the epoch stored
 * in it. At start restoreAll raises the epochs before the rows are handed back, so generators made
 * afterwards work in a range the previous run did not use. A row goes through insert, markDeleted
 * and eraseAcceptorStateAndRow; from level 4 the last step leaves a tombstone from which insert
 * takes up the epoch again. The tombstone and left-out calls depend on flags that upgradeSchema
 * sets, so it has to run again after the feature level rises. Changes that span several statements
 * and must hold together share one transaction.
 */
#include "raru/paxos/storage/sqlitereplicatorstorage.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <boost/make_shared.hpp>

#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/roles/paxosstats.h"
#include "raru/paxos/storage/sqlite/commitgroup.h"
#include "raru/paxos/storage/sqlite/connection.h"
#include "raru/paxos/storage/sqlite/schema.h"
#include "raru/paxos/storage/sqliteacceptorstorage.h"
#include "raru/paxos/storage/sqlitemappers.h"

namespace raru::paxos {

namespace {

using Sample = kelda::PerfStats::ScopedSample;

const char* const kInsert =
    "INSERT INTO replicated_state_machines             (id, epoch, deleted)     VALUES (:id, 0, "
    "NULL)";
// Without a WHERE clause this also raises rows that are marked deleted but not yet erased.
const char* const kRaiseAll = "UPDATE replicated_state_machines    SET epoch = epoch + 1 ";
// The raise and its read-back are two statements; each is compiled on its
// own (the halves exactly as they stand in the pair).
const char* const kRaiseOne =
    "UPDATE replicated_state_machines    SET epoch = epoch + 1  WHERE    id = :id ;";
const char* const kReadEpoch = " SELECT epoch   FROM replicated_state_machines  WHERE id = :id ";
const char* const kMarkDeleted =
    "UPDATE replicated_state_machines    SET deleted = datetime('now')  WHERE      id = :id";
const char* const kErase = "DELETE from replicated_state_machines  WHERE      id = :id";
// The constant 0 stands in for the column that schema version 3 adds, so restoreAll can read
// column 2 with either statement.
const char* const kLiveV2 =
    "SELECT id, epoch, 0   FROM replicated_state_machines  WHERE deleted is NULL";
const char* const kLiveV3 =
    "SELECT id, epoch, highest_defunct_configuration_id   FROM replicated_state_machines  WHERE "
    "deleted is NULL";
// Changes nothing, since 1 = 0 is false for each row. It names the same two parameters as the V3
// statement, so setHighestDefunctConfiguration binds alike at either level.
const char* const kSetDefunctV2 =
    "UPDATE replicated_state_machines    SET id = id WHERE :configuration_id = :state_machine_id   "
    " AND 1 = 0";
const char* const kSetDefunctV3 =
    "UPDATE replicated_state_machines    SET highest_defunct_configuration_id = :configuration_id  "
    "WHERE id = :state_machine_id";
const char* const kWasDeleted =
    "SELECT COUNT(id)    FROM replicated_state_machines  WHERE id = :id    AND deleted IS NOT NULL";
const char* const kExists = "SELECT COUNT(id) FROM replicated_state_machines WHERE id = :id";
const char* const kEraseMachineAccepted =
    "DELETE FROM accepted       WHERE state_machine_id = :state_machine_id;";
const char* const kEraseMachineBallots =
    "DELETE FROM ballot_numbers       WHERE state_machine_id = :state_machine_id;";
const char* const kReadTombstone =
    "SELECT epoch, highest_defunct_configuration_id FROM left_state_machines WHERE id = :id";
// Copies straight from the live row. When the id has no row, the SELECT yields nothing and no
// tombstone is written.
const char* const kWriteTombstone =
    "REPLACE INTO left_state_machines (id, epoch, highest_defunct_configuration_id) SELECT id, "
    "epoch, highest_defunct_configuration_id FROM replicated_state_machines WHERE id = :id";
const char* const kDeleteTombstone = "DELETE FROM left_state_machines WHERE id = :id";
const char* const kInsertAfterTombstone =
    "INSERT INTO replicated_state_machines (id, epoch, deleted, "
    "highest_defunct_configuration_id) VALUES (:id, :epoch, NULL, :highest_defunct)";

// A record of an older configuration never replaces a newer one: the node
// was a member again after it.
const char* const kRecordLeftOut =
    "INSERT INTO left_out_members (state_machine_id, node, configuration_id, end_slot) VALUES "
    "(:id, :node, :configuration_id, :end_slot) ON CONFLICT (state_machine_id, node) DO UPDATE "
    "SET configuration_id = excluded.configuration_id, end_slot = excluded.end_slot WHERE "
    "excluded.configuration_id >= left_out_members.configuration_id";
const char* const kReadLeftOut =
    "SELECT configuration_id, end_slot FROM left_out_members WHERE state_machine_id = :id AND "
    "node = :node";
const char* const kForgetLeftOut =
    "DELETE FROM left_out_members WHERE state_machine_id = :id AND node = :node";
const char* const kForgetAllLeftOut = "DELETE FROM left_out_members WHERE state_machine_id = :id";

// Puts the epoch in the high 32 bits: epoch 3 gives 12884901888 (3 * 2^32). The shift is done
// unsigned, after widening, so no bits of the epoch are lost.
std::int64_t shifted(std::uint32_t epoch) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(epoch) << 32);
}

// The epoch is a 32-bit value: the high half of the command ids.
std::uint32_t epochOf(sqlite3_stmt* row, int column) {
  return static_cast<std::uint32_t>(sqlite3_column_int64(row, column));
}

struct Tombstone {
  std::uint32_t epoch = 0;
  std::int64_t highestDefunct = 0;
};

}  // namespace

// --- IdGen ----------------------------------------------------------------------

SqliteReplicatorStorage::IdGen::IdGen(std::string id, std::uint32_t epoch,
                                      boost::shared_ptr<SqliteReplicatorStorage> storage,
                                      std::uint32_t counter)
    : base_(shifted(epoch)), counter_(counter), id_(std::move(id)), storage_(std::move(storage)) {}

// A generator made with epoch 3 and counter 0 returns 12884901889 first, because counter 0 counts
// as handed out. After counter 4294967295 the row is raised to epoch 4 and the next id is
// 17179869184, this time with counter 0 itself, then 17179869185.
std::int64_t SqliteReplicatorStorage::IdGen::next() {
  if (counter_ == UINT32_MAX) {
    // The counter stays used up until a raise succeeds: a failed one hands
    // out nothing, and the next call tries again.
    base_ = storage_->bumpEpoch(id_);
    counter_ = 0;
    return base_;
  }
  ++counter_;
  // The low half of base_ is zero, so the OR acts as an addition and cannot carry into the epoch.
  return base_ | static_cast<std::int64_t>(counter_);
}

// --- Storage -----------------------------------------------------------------------

SqliteReplicatorStorage::SqliteReplicatorStorage(std::shared_ptr<sqlite::Connection> connection,
                                                 PaxosStats* stats,
                                                 std::function<std::uint32_t()> featureLevel)
    : connection_(std::move(connection)),
      stats_(stats),
      latency_(stats == nullptr ? nullptr : stats->storageLatencyHistogram()),
      feature_level_(std::move(featureLevel)),
      insert_(connection_, kInsert),
      raise_all_(connection_, kRaiseAll),
      raise_one_(connection_, kRaiseOne),
      read_epoch_(connection_, kReadEpoch),
      mark_deleted_(connection_, kMarkDeleted),
      erase_(connection_, kErase),
      live_(connection_, kLiveV2),
      set_defunct_(connection_, kSetDefunctV2),
      was_deleted_(connection_, kWasDeleted),
      exists_(connection_, kExists),
      erase_accepted_(connection_, kEraseMachineAccepted),
      erase_ballots_(connection_, kEraseMachineBallots) {
  // A virtual call inside a constructor runs this class's own version, even if a derived class
  // overrides it.
  upgradeSchema();
}

SqliteReplicatorStorage::~SqliteReplicatorStorage() = default;

// May be called again whenever the level has risen, and a jump over several levels is handled in
// one call. The level is read once, so the schema scripts and the statements chosen below go by
// the same number. Each step builds on the one before: 3 swaps two statements, 4 adds the
// tombstones, 5 the left-out members.
void SqliteReplicatorStorage::upgradeSchema() {
  const std::uint32_t level = feature_level_();
  update_schema(*connection_, schema_scripts, level);
  if (level <= 2) return;
  // These two replace the V2 texts in place, and are prepared anew on each call from level 3 on.
  live_.prepare(kLiveV3);
  set_defunct_.prepare(kSetDefunctV3);
  if (level < 4) return;
  if (!tombstones_) {
    read_tombstone_ = std::make_unique<sqlite::Statement>(connection_, kReadTombstone);
    write_tombstone_ = std::make_unique<sqlite::Statement>(connection_, kWriteTombstone);
    delete_tombstone_ = std::make_unique<sqlite::Statement>(connection_, kDeleteTombstone);
    insert_after_tombstone_ =
        std::make_unique<sqlite::Statement>(connection_, kInsertAfterTombstone);
    // Set only once all four statements exist. If one fails to prepare, the other methods keep to
    // the path without tombstones and the next call starts this block over.
    tombstones_ = true;
  }
  if (level < 5 || left_out_) return;
  record_left_out_ = std::make_unique<sqlite::Statement>(connection_, kRecordLeftOut);
  read_left_out_ = std::make_unique<sqlite::Statement>(connection_, kReadLeftOut);
  forget_left_out_ = std::make_unique<sqlite::Statement>(connection_, kForgetLeftOut);
  forget_all_left_out_ = std::make_unique<sqlite::Statement>(connection_, kForgetAllLeftOut);
  left_out_ = true;
}

void SqliteReplicatorStorage::restoreAll(std::vector<LiveRow>& rows) {
  {
    Sample sample(latency_);
    // Must come before a generator is made from these rows, since the counters of the last run are
    // not stored. If epoch 3 had reached counter 500, the row now says 4 and new ids start at (4
    // << 32) | 1, clear of the old ones.
    raise_all_.execute();
  }
  Sample sample(latency_);
  // Rows are collected here first, so a row that does not decode leaves the caller's vector
  // untouched, and the sort covers just the rows read now.
  std::vector<LiveRow> read;
  net::messaging::ThriftDeserializer reader;
  live_.query(
      [&reader](sqlite3_stmt* row) {
        LiveRow live;
        live.id = readStateMachineId(reader, row, 0);
        live.highestDefunctConfiguration = sqlite3_column_int64(row, 2);
        return live;
      },
      std::back_inserter(read));
  // The stored ids are length-prefixed, so SQLite's order is not theirs.
  std::sort(read.begin(), read.end(),
            [](const LiveRow& a, const LiveRow& b) { return a.id < b.id; });
  rows.insert(rows.end(), read.begin(), read.end());
}

void SqliteReplicatorStorage::insert(const std::string& id, std::int64_t highestDefunct) {
  Sample sample(latency_);
  // Below level 4 a new row starts at epoch 0 and `highestDefunct` is not stored.
  if (!tombstones_) {
    insert_.bind(":id", id);
    insert_.execute();
    return;
  }
  // The tombstone is read, replaced by the row and deleted in one step: a
  // crash leaves either the tombstone or the row, each with the epoch.
  sqlite::Transaction transaction(*connection_, sqlite::TransactionMode::DEFERRED);
  read_tombstone_->bind(":id", id);
  std::vector<Tombstone> found;
  read_tombstone_->query(
      [](sqlite3_stmt* row) {
        return Tombstone{epochOf(row, 0), sqlite3_column_int64(row, 1)};
      },
      std::back_inserter(found));
  if (found.empty()) {
    // An id without a tombstone starts at epoch 0 here too, and again `highestDefunct` is not
    // written.
    insert_.bind(":id", id);
    insert_.execute();
  } else {
    insert_after_tombstone_->bind(":id", id);
    // restoreAll does not raise tombstones, so the step to an unused epoch is made here: a
    // tombstone with epoch 3 gives a row with epoch 4. Taking 3 over unchanged would let a new
    // generator repeat ids of the erased row.
    insert_after_tombstone_->bind(":epoch", static_cast<std::int64_t>(found.back().epoch + 1u));
    // The caller's value is stored, not the tombstone's; leftHighestDefunct is how a caller learns
    // the old one before inserting.
    insert_after_tombstone_->bind(":highest_defunct", highestDefunct);
    insert_after_tombstone_->execute();
    delete_tombstone_->bind(":id", id);
    delete_tombstone_->execute();
  }
  transaction.commit();
}

bool SqliteReplicatorStorage::exists(const std::string& id) {
  exists_.bind(":id", id);
  // COUNT yields one row even for an unknown id, so queryOne has its row and the answer is 0. Rows
  // marked deleted count as existing.
  return exists_.queryOne([](sqlite3_stmt* row) { return sqlite3_column_int64(row, 0); }) != 0;
}

// The row stays, with a deletion time: restoreAll no longer lists it, while exists and wasDeleted
// both answer true until it is erased. From level 5 the left-out records of the id go in the same
// transaction, so none outlive the mark.
void SqliteReplicatorStorage::markDeleted(const std::string& id) {
  Sample sample(latency_);
  if (!left_out_) {
    mark_deleted_.bind(":id", id);
    mark_deleted_.execute();
    return;
  }
  sqlite::Transaction transaction(*connection_, sqlite::TransactionMode::DEFERRED);
  mark_deleted_.bind(":id", id);
  mark_deleted_.execute();
  forget_all_left_out_->bind(":id", id);
  forget_all_left_out_->execute();
  transaction.commit();
}

// False both for a live row and for an id without a row; exists tells the two apart.
bool SqliteReplicatorStorage::wasDeleted(const std::string& id) {
  Sample sample(latency_);
  was_deleted_.bind(":id", id);
  return was_deleted_.queryOne([](sqlite3_stmt* row) { return sqlite3_column_int64(row, 0); }) != 0;
}

// Removes the row alone: no tombstone is written and the acceptor's tables stay as they are,
// unlike in eraseAcceptorStateAndRow.
void SqliteReplicatorStorage::erase(const std::string& id) {
  Sample sample(latency_);
  erase_.bind(":id", id);
  erase_.execute();
}

// One transaction, so a crash cannot leave accepted values or ballots without their row, or a
// missing row without its tombstone.
void SqliteReplicatorStorage::eraseAcceptorStateAndRow(const std::string& id) {
  Sample sample(latency_);
  sqlite::Transaction transaction(*connection_, sqlite::TransactionMode::DEFERRED);
  erase_accepted_.bind(":state_machine_id", id);
  erase_accepted_.execute();
  erase_ballots_.bind(":state_machine_id", id);
  erase_ballots_.execute();
  if (tombstones_) {
    // From the row itself, before it goes: its epoch and highest defunct
    // configuration are what a later row of the id must continue from.
    write_tombstone_->bind(":id", id);
    write_tombstone_->execute();
  }
  erase_.bind(":id", id);
  erase_.execute();
  transaction.commit();
}

// None means that there is no tombstone or that the level is still below 4. A stored 0 is returned
// as a value, so callers must test the optional and not the number.
boost::optional<std::int64_t> SqliteReplicatorStorage::leftHighestDefunct(const std::string& id) {
  if (!tombstones_) return boost::none;
  Sample sample(latency_);
  read_tombstone_->bind(":id", id);
  std::vector<std::int64_t> found;
  read_tombstone_->query([](sqlite3_stmt* row) { return sqlite3_column_int64(row, 1); },
                         std::back_inserter(found));
  if (found.empty()) return boost::none;
  return found.back();
}

void SqliteReplicatorStorage::setHighestDefunctConfiguration(const std::string& id,
                                                             std::int64_t configurationId) {
  Sample sample(latency_);
  set_defunct_.bind(":state_machine_id", id);
  set_defunct_.bind(":configuration_id", configurationId);
  set_defunct_.execute();
}

// With configuration 7 stored for a node, a record for 5 changes nothing, while 7 or 8 overwrites
// both the configuration and the end slot. The members are committed together.
void SqliteReplicatorStorage::recordLeftOut(const std::string& id,
                                            const std::vector<LeftOutMember>& members) {
  // An empty list returns before a transaction is opened.
  if (!left_out_ || members.empty()) return;
  Sample sample(latency_);
  sqlite::Transaction transaction(*connection_, sqlite::TransactionMode::DEFERRED);
  for (const LeftOutMember& member : members) {
    record_left_out_->bind(":id", id);
    record_left_out_->bind(":node", member.node);
    record_left_out_->bind(":configuration_id", member.configurationId);
    record_left_out_->bind(":end_slot", member.endSlot);
    record_left_out_->execute();
  }
  transaction.commit();
}

boost::optional<ReplicatorStorage::LeftOutMember> SqliteReplicatorStorage::leftOut(
    const std::string& id, const std::string& node) {
  if (!left_out_) return boost::none;
  Sample sample(latency_);
  read_left_out_->bind(":id", id);
  read_left_out_->bind(":node", node);
  std::vector<LeftOutMember> found;
  read_left_out_->query(
      [&node](sqlite3_stmt* row) {
        // The query selects just the two numbers, so the node is filled in from the argument.
        return LeftOutMember{node, sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1)};
      },
      std::back_inserter(found));
  if (found.empty()) return boost::none;
  return found.back();
}

// Nodes without a record are no error: their DELETE matches nothing.
void SqliteReplicatorStorage::forgetLeftOut(const std::string& id,
                                            const std::vector<std::string>& nodes) {
  if (!left_out_ || nodes.empty()) return;
  Sample sample(latency_);
  sqlite::Transaction transaction(*connection_, sqlite::TransactionMode::DEFERRED);
  for (const std::string& node : nodes) {
    forget_left_out_->bind(":id", id);
    forget_left_out_->bind(":node", node);
    forget_left_out_->execute();
  }
  transaction.commit();
}

std::uint32_t SqliteReplicatorStorage::readEpoch(const std::string& id) {
  read_epoch_.bind(":id", id);
  return read_epoch_.queryOne([](sqlite3_stmt* row) { return epochOf(row, 0); });
}

boost::shared_ptr<IdGenerator> SqliteReplicatorStorage::makeIdGenerator(const std::string& id) {
  // Each generator starts at counter 0 of the row's current epoch, so two made for one id without
  // a raise between them would hand out the same ids. The shared pointer keeps this storage alive
  // for the generator's later raises.
  return boost::make_shared<IdGen>(id, readEpoch(id), shared_from_this());
}

boost::shared_ptr<Acceptor::Storage> SqliteReplicatorStorage::makeAcceptorStorage(
    const std::string& id) {
  // Runs the schema scripts only; the statements and flags of this class change in upgradeSchema
  // alone.
  update_schema(*connection_, schema_scripts, feature_level_());
  return boost::make_shared<SqliteAcceptorStorage>(connection_, stats_, id);
}

std::shared_ptr<sqlite::CommitGroup> SqliteReplicatorStorage::enableGroupCommit(
    std::function<void(std::function<void()>)> post) {
  // The group is made once. A later call swaps the poster and returns the same group, so earlier
  // holders see the new poster too.
  if (!group_) group_ = std::make_shared<sqlite::CommitGroup>(connection_);
  group_->setPoster(std::move(post));
  return group_;
}

std::int64_t SqliteReplicatorStorage::bumpEpoch(const std::string& id) {
  Sample sample(latency_);
  raise_one_.bind(":id", id);
  // An UPDATE that matches no row still succeeds in SQLite, so a missing id shows up only in the
  // read below. If that read fails after the raise, the next attempt raises again: 3 becomes 4,
  // then 5, and epoch 4 is skipped, which leaves a gap but repeats no id.
  raise_one_.execute();
  // The raised epoch must be read back: a missing row or a failed read
  // gives no epoch at all rather than epoch 0, whose ids were handed out.
  return shifted(readEpoch(id));
}

}  // namespace raru::paxos

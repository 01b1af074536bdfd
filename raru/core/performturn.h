#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/classlib/logger.h"
#include "raru/persistence/keyvaluestore.h"

namespace raru {

namespace paxos::sqlite {
class CommitGroup;
}

// Group commit of the vault store: the performs that one turn of the
// replication's event loop makes, every vault of the node, share one
// transaction of the store, committed at the end of the turn by the
// consensus database's CommitGroup right after that database's own commit
// (see paxos/sqlite/commitgroup.h); what the performs owe (change events,
// callbacks, msg_performed) is held by the group and runs only after both
// commits. Each perform is a savepoint inside the transaction, so that one
// that fails is undone alone, as its own transaction was undone before.
//
// A commit that fails fails every perform it held: the group runs their
// failure actions (the replicas stop, their callers hear the error) and
// nothing they owed is sent. A failed perform whose savepoint cannot be
// rolled back (SQLite ended the whole transaction) fails the group alike.
//
// Every use of the store outside a perform that could see or build on the
// turn's writes ends the turn first: settle(). Readers on other threads
// read through a connection of their own (SqliteStore::openReader), which
// sees only committed writes.
//
// Without a group, or with a group whose grouping is off, grouping() is
// false and the caller writes each perform in a transaction of its own.
//
// Thread-safety: the replication's event loop only (where the group lives);
// no lock. Owned through std::shared_ptr (the group holds a weak handle).
class PerformTurn : public std::enable_shared_from_this<PerformTurn> {
 public:
  using Action = std::function<void()>;
  // Told why the turn failed (see CommitGroup::FailureAction).
  using FailureAction = std::function<void(const std::string& reason)>;

  explicit PerformTurn(std::shared_ptr<persistence::KeyValueStore> store);
  // Rolls back an open transaction. Never throws.
  ~PerformTurn();

  PerformTurn(const PerformTurn&) = delete;
  PerformTurn& operator=(const PerformTurn&) = delete;

  // Joins `group` as its partner database (not kept alive by the turn).
  // Call once, on the loop, before the first perform.
  void attach(std::shared_ptr<paxos::sqlite::CommitGroup> group);

  // Whether performs share the turn's transaction.
  bool grouping() const;

  // The frame of one perform: begin() opens the turn (the group, then the
  // store's transaction) when none is open and begins a savepoint; end()
  // keeps the perform's writes in the turn; undo() rolls them back alone,
  // or fails the whole turn when SQLite ended the transaction. begin() and
  // end() throw the store's failure; a begin() that throws leaves no
  // savepoint (undo() must not follow), and fails the turn when the
  // transaction was open already. undo() never throws; it returns false
  // when it failed the whole turn rather than undo the perform alone.
  // REQUIRES: grouping().
  void begin();
  void end();
  bool undo() noexcept;

  // Holds `action` for the end of the turn, `onFailure` for a failed one
  // (see CommitGroup::hold); runs `action` at once when no turn is open.
  void hold(Action action, FailureAction onFailure);

  // Ends an open turn now: both commits, then the held actions. A failure
  // is handled as at the turn's end (logged, failure actions run), and not
  // thrown: the caller goes on over what is committed. Nothing when no
  // turn transaction is open.
  void settle() noexcept;

 private:
  // The group's partner ends: commit (throws), rollback (never throws).
  void commit();
  void abandon() noexcept;

  const boost::shared_ptr<KeldaLogger> logger_;
  const std::shared_ptr<persistence::KeyValueStore> store_;
  // Weak: the group lives with the consensus storage, and goes with it.
  std::weak_ptr<paxos::sqlite::CommitGroup> group_;
  bool open_ = false;  // the store's transaction of the turn
};

}  // namespace raru

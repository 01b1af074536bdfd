#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "raru/paxos/storage/sqlite/storageerror.h"

struct sqlite3;
struct sqlite3_stmt;

namespace raru::paxos::sqlite {
class CommitGroup;
}

// The thin layer through which the Paxos storage talks to SQLite: a
// Connection to one database file, compiled Statements bound by parameter
// name (statement.h), scoped Transactions, and `check`, which turns every
// unexpected SQLite result into StorageError or ConstraintViolation
// (storageerror.h). It knows no tables and takes no locks: a Connection with
// its statements and transactions is used by one thread at a time (the
// replication host's event loop); the last owner may release it on another
// thread once nothing else uses it.
namespace raru::paxos::sqlite {

enum class TransactionMode : int { DEFERRED = 0, IMMEDIATE = 1, EXCLUSIVE = 2 };

// Writes "DEFERRED", "IMMEDIATE" or "EXCLUSIVE"; any other value as
// "<<unknown value: N>>".
std::ostream& operator<<(std::ostream& out, TransactionMode mode);

// One open database. Statements share its ownership (they hold a
// std::shared_ptr to it), so it is closed only after the last statement made
// on it is finalized, whichever object is released last.
//
// A rollback that fails and leaves the connection inside its transaction
// (sqlite3_get_autocommit still 0) would make every later single-statement
// write succeed without being committed. Such a connection refuses every
// later call (exec, user_version, begin, commit, rollback and the calls of
// its statements) with StorageError; the failure is logged once at error
// level ("paxos.sqlite.connection"). Only a new Connection serves the
// database again. A rollback that fails because SQLite already ended the
// transaction itself (after a full disk or an I/O error) is no such failure.
class Connection {
 public:
  // Opens `path` for reading and writing, creating the file when missing
  // (not its directory), with sqlite::openDatabase
  // (common/sqlite/opendatabase.h): WAL, synchronous FULL read back, the
  // common setup statements, the directory synced after creating the file.
  // `path` is kept exactly as given; ":memory:" selects a private in-memory
  // database, any other text names a file (also one beginning with "file:").
  // `vfsName`: a registered VFS to open through (tests), or null.
  // Throws StorageError with the failing connection's own code and message;
  // nothing stays open then.
  explicit Connection(std::string path, const char* vfsName = nullptr);

  // Closes the handle with sqlite3_close. When that fails (statements made on
  // the raw handle() outside this layer are still alive), logs "Unable to
  // close database: %1%" at error level to "paxos.sqlite.connection" and
  // leaves the handle to SQLite's deferred close, which releases it with the
  // last of those statements. Never throws.
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more SQL statements, in order, with sqlite3_exec.
  // Throws StorageError / ConstraintViolation.
  void exec(const std::string& sql);

  // The database's user_version ("pragma user_version;"; 0 for a new one).
  // Throws StorageError also when SQLite gives no row or no number.
  int user_version();

  // "BEGIN <mode> TRANSACTION;", "COMMIT TRANSACTION;", "ROLLBACK
  // TRANSACTION;". Throw StorageError. A rollback that fails inside the
  // transaction leaves the connection refusing every later call (above).
  // Begin and commit keep their statements prepared from their first use to
  // the connection's close.
  void begin(TransactionMode mode);
  void commit();
  void rollback();

  // sqlite3_errmsg of the connection.
  std::string errmsg() const;

  // The path as given to the constructor.
  std::string path() const { return path_; }

  // The raw handle, owned by the connection, for `check` and Statement.
  sqlite3* handle() const { return handle_; }

  // Throws StorageError when a failed rollback left the connection inside
  // its transaction; returns otherwise. Every call that reaches SQLite
  // through the connection or one of its statements starts with it.
  void ensureUsable() const;

  // ensureUsable(), then, when a CommitGroup is open and the caller is not
  // inside one of its Scopes, commits the group first (see commitgroup.h;
  // throws what its settle() throws). Every call that runs SQL through the
  // connection or one of its statements starts with it.
  void enter();

  // The group attached to the connection, or null.
  CommitGroup* group() const { return group_; }

 private:
  friend class Transaction;
  friend class CommitGroup;

  // Ends a transaction that is not to be committed: runs the rollback and
  // never throws. A failure that leaves the connection in the transaction
  // makes it refuse every later call.
  void abandonTransaction() noexcept;

  // After a failed "ROLLBACK TRANSACTION;" (result `code`): when the
  // connection is still in its transaction, records it, logs it once and
  // returns true.
  bool noteFailedRollback(int code) noexcept;

  // enter(), then runs the kept statement of `sql`, preparing it into
  // `statement` on first use, as exec(sql) would run it: the same results
  // and errors. Throws StorageError / ConstraintViolation.
  struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const noexcept;
  };
  using KeptStatement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;
  void runKept(KeptStatement& statement, const char* sql);

  const std::string path_;
  sqlite3* handle_ = nullptr;
  // Finalized before the handle is closed. Indexed by TransactionMode.
  KeptStatement begin_[3];
  KeptStatement commit_;
  bool stuck_in_transaction_ = false;
  int stuck_code_ = 0;
  std::string stuck_message_;
  CommitGroup* group_ = nullptr;  // set and cleared by the group itself
};

// A transaction for the life of a scope: begun by the constructor, committed
// by commit(), rolled back by the destructor when not committed (an early
// return, an exception, a failed commit). The destructor never throws; when
// its rollback fails the connection refuses further calls if it is still in
// the transaction (see Connection). Same thread as its connection.
//
// Inside a Scope of an open CommitGroup the transaction joins the group
// instead: no BEGIN, commit() only marks it committed, and an end without a
// commit fails the whole group (its writes and held actions).
class Transaction {
 public:
  // "BEGIN <mode> TRANSACTION;". Throws StorageError (then there is no
  // transaction to end).
  Transaction(Connection& connection, TransactionMode mode);

  ~Transaction();

  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // "COMMIT TRANSACTION;", then marks the transaction committed. Throws
  // StorageError; the destructor then rolls back.
  void commit();

 private:
  Connection& connection_;
  bool committed_ = false;
  bool joined_ = false;  // part of an open CommitGroup
};

}  // namespace raru::paxos::sqlite

#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"
#include "raru/persistence/keyvaluestore.h"
#include "raru/persistence/sqlitestatement.h"

struct sqlite3;

namespace raru::persistence {

// Owns one SQLite connection handle (null until given one). The destructor
// closes it; a close that fails (statements still alive) is logged at error
// level to "raru.persistence.autoconnection" as "Unable to close database
// connection: <message>" and the handle is left to SQLite's deferred close,
// which releases it with its last statement.
class AutoConnection {
 public:
  AutoConnection() = default;
  ~AutoConnection();
  AutoConnection(const AutoConnection&) = delete;
  AutoConnection& operator=(const AutoConnection&) = delete;

  // Takes ownership of `handle`, closing one held before.
  void reset(sqlite3* handle);
  sqlite3* get() const { return handle_; }

 private:
  sqlite3* handle_ = nullptr;
};

// The vault store on one SQLite file ("raru.db") through one connection.
// Failures are logged at fatal level to "raru.persistence.SqliteStore" and
// thrown as PersistenceException with the operation's text and SQLite's
// message; the store rolls nothing back by itself, except that eraseAll()
// undoes its own deletes.
//
// A rollback that fails while the connection is still inside its
// transaction would let every later begin fail and every later single
// write report success without being committed. From then on the store
// refuses every call with PersistenceException; only a new store (a reopen)
// serves the file again.
//
// Thread-safety: any thread; connection_mutex_ serialises the calls on the
// connection. See KeyValueStore for the shared mutex.
class SqliteStore : public KeyValueStore {
 public:
  // Keeps `path`; opens nothing. `vfsName`: a registered SQLite VFS that
  // this store's connection and its exporters' and importers' connections
  // open through (tests inject faults so); null for the default.
  explicit SqliteStore(std::string path, const char* vfsName = nullptr);
  // Finalizes the statements and closes the connection. No call may run.
  ~SqliteStore() override;

  // Opens the file (created when missing, not its directory) through
  // sqlite::openDatabase (WAL, synchronous FULL, journal size limit, no
  // secure delete, VACUUM, ANALYZE), creates the missing tables and prepares
  // the cached statements. Returns false after logging the failure at fatal
  // level (openFailure() then says why); never throws. Call once, before
  // anything else.
  bool open() EXCLUDES(connection_mutex_);
  // Opens a second connection on a file that a store open()ed already, for
  // reads from other threads than the writer's: it sees only what the
  // writer's connection committed, never a transaction still open there.
  // Runs no setup (the file keeps its settings). Returns false after logging
  // the failure, as open(). Call once, before anything else, instead of
  // open(); only get() and getMatching() are meant to be used then.
  bool openReader() EXCLUDES(connection_mutex_);
  // Why the last open() or openReader() failed, as logged (SQLite's message,
  // such as "database or disk is full"); empty when none failed.
  std::string openFailure() const EXCLUDES(connection_mutex_);
  // The exception that failed the last open() or openReader() when opening
  // the file failed (a sqlite::OpenError, which says whether the file
  // system refused it), for the owner to tell the cause; null otherwise.
  std::exception_ptr openFailureCause() const EXCLUDES(connection_mutex_);

  void beginTransaction() override EXCLUDES(connection_mutex_);
  void commitTransaction() override EXCLUDES(connection_mutex_);
  void rollbackTransaction() override EXCLUDES(connection_mutex_);
  void beginSavepoint() override EXCLUDES(connection_mutex_);
  void releaseSavepoint() override EXCLUDES(connection_mutex_);
  void rollbackToSavepoint() override EXCLUDES(connection_mutex_);
  bool get(const std::string& inst, const std::string& name, std::string& value) override
      EXCLUDES(connection_mutex_);
  bool getMatching(const std::string& inst, const std::string& pattern,
                   std::map<std::string, std::string>& result) override EXCLUDES(connection_mutex_);
  void set(const std::string& inst, const std::string& name, const std::string& value) override
      EXCLUDES(connection_mutex_);
  void erase(const std::string& inst, const std::string& name) override EXCLUDES(connection_mutex_);
  void eraseAll(const std::string& inst) override EXCLUDES(connection_mutex_);
  std::int64_t getExecuted(const std::string& inst) override EXCLUDES(connection_mutex_);
  void setExecuted(const std::string& inst, std::int64_t seqno) override
      EXCLUDES(connection_mutex_);
  paxos::Configuration getConfig(const std::string& inst, std::int64_t slot) override
      EXCLUDES(connection_mutex_);
  void addConfig(const std::string& inst, const paxos::Configuration& configuration) override
      EXCLUDES(connection_mutex_);
  void getAllConfigs(const std::string& inst, std::deque<paxos::Configuration>& result) override
      EXCLUDES(connection_mutex_);
  void getYoungestConfig(const std::string& inst, paxos::Configuration& configuration) override
      EXCLUDES(connection_mutex_);
  void pruneConfigurations(const std::string& inst, std::int64_t defunctConfigId) override
      EXCLUDES(connection_mutex_);
  void appendToOperationLog(const std::string& inst, const paxos::ProposalId& id, std::int64_t slot,
                            const std::string& result) override EXCLUDES(connection_mutex_);
  void readOperationLog(const std::string& inst, const std::string& clientId, std::int64_t fromSlot,
                        std::int64_t toSlot, std::vector<paxos::OperationLogEntry>& result) override
      EXCLUDES(connection_mutex_);
  std::optional<paxos::OperationLogEntry> findInOperationLog(const std::string& inst,
                                                             const paxos::ProposalId& id) override
      EXCLUDES(connection_mutex_);
  void pruneOperationLog(const std::string& inst, const std::string& clientId,
                         std::int64_t slot) override EXCLUDES(connection_mutex_);
  boost::shared_ptr<paxos::StateExporter> createExporter(const std::string& inst) override;
  boost::shared_ptr<paxos::StateImporter> createImporter(const std::string& inst) override;

 private:
  friend class SqliteStoreTestPeer;

  // open() or openReader().
  bool openConnection(bool reader) EXCLUDES(connection_mutex_);
  // Runs `sql` with sqlite3_exec; on failure logs "Unable to %1%: %2%" with
  // `description` at `level` and returns false.
  bool execute(const char* sql, const char* description, LogLevel level)
      REQUIRES(connection_mutex_);
  // Throws PersistenceException once a failed rollback left the connection
  // inside its transaction.
  void ensureUsable() const REQUIRES(connection_mutex_);
  // Runs one of the kept transaction statements on the usable connection;
  // throws "Unable to <what>: <error>" when it fails.
  void runOrFail(sqlite3_stmt* statement, const char* what) REQUIRES(connection_mutex_);
  // Logs `message` at fatal level and throws it, with the connection's
  // extended result code (the failure just reported).
  [[noreturn]] void fail(const std::string& message) const REQUIRES(connection_mutex_);
  // `prefix` and the connection's error message, logged and thrown.
  [[noreturn]] void failWithConnection(const char* prefix) const REQUIRES(connection_mutex_);
  // Runs "ROLLBACK TRANSACTION" when the connection is inside a transaction.
  // Returns 0, or the failing result with SQLite's message in `error`; the
  // connection is then marked unusable when it is still inside the
  // transaction.
  int rollbackIfInTransaction(std::string& error) REQUIRES(connection_mutex_);
  // One step of a cached write; throws with `prefix` unless it is done.
  void stepWrite(sqlite3_stmt* statement, const char* prefix) REQUIRES(connection_mutex_);

  const boost::shared_ptr<KeldaLogger> logger_;
  mutable kelda::Mutex connection_mutex_;
  const std::string path_;
  const std::string vfs_name_;  // empty: the default VFS
  const bool has_vfs_;
  AutoConnection connection_ GUARDED_BY(connection_mutex_);
  StatementFinalizer get_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer get_matching_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer set_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer erase_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer set_executed_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer get_config_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer get_all_config_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer get_youngest_config_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer prune_configurations_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer append_to_operation_log_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer prune_operation_log_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer read_operation_log_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer find_in_operation_log_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer begin_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer commit_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer savepoint_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer release_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer erase_properties_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer erase_meta_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer erase_configurations_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer erase_operation_log_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer erase_all_savepoint_stmt_ GUARDED_BY(connection_mutex_);
  StatementFinalizer erase_all_release_stmt_ GUARDED_BY(connection_mutex_);
  bool unusable_ GUARDED_BY(connection_mutex_) = false;
  std::string unusable_reason_ GUARDED_BY(connection_mutex_);
  std::string open_failure_ GUARDED_BY(connection_mutex_);
  std::exception_ptr open_failure_cause_ GUARDED_BY(connection_mutex_);
};

}  // namespace raru::persistence

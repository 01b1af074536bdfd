/*
 * Keeps the vaults' rows in one SQLite database, reached through a single connection. An open sets
 * up the tables (not for a reader) and compiles the statements that later calls reuse. A data call
 * takes connection_mutex_, refuses to run once unusable_ is set, then binds, steps and reads; a
 * failed step is logged and thrown. Transactions and savepoints span several calls, so that lock
 * does not hold them together: callers do, with the store's shared mutex. Exporters and importers
 * work on the same path and share that mutex, not this connection.
 */
#include "raru/persistence/sqlitestore.h"

#include <utility>

#include <sqlite3.h>

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/perfstats.h"
#include "common/sqlite/opendatabase.h"
#include "common/thriftio/buffer.h"
#include "raru/paxos/roles/fatalstoragefailure.h"
#include "raru/persistence/sqlitestoreexporter.h"
#include "raru/persistence/sqlitestoreimporter.h"

namespace raru::persistence {

namespace {

// IF NOT EXISTS leaves a table found in the file as it is, whatever its columns. Changing one of
// these four texts therefore has no effect on databases that already have the table.
const char* const kCreateProperties =
    "CREATE TABLE IF NOT EXISTS properties (inst TEXT NOT NULL, name TEXT NOT NULL, value BLOB "
    "NOT NULL, PRIMARY KEY(inst, name) )";
const char* const kCreateMeta =
    "CREATE TABLE IF NOT EXISTS meta (inst TEXT NOT NULL, seqno INTEGER, PRIMARY KEY(inst) )";
const char* const kCreateConfigurations =
    "CREATE TABLE IF NOT EXISTS configurations (inst TEXT NOT NULL, firstslot INTEGER NOT NULL, "
    "data BLOB, PRIMARY KEY(inst, firstslot) )";
// The order of the columns matters: kAppendToOperationLog names none and fills the five by
// position. The primary key allows one row per client command within an `inst`.
const char* const kCreateOperationLog =
    "CREATE TABLE IF NOT EXISTS operation_log (inst TEXT NOT NULL, client_id BLOB NOT NULL, "
    "client_proposal_id INTEGER NOT NULL, slot_number INTEGER NOT NULL, result BLOB NOT NULL, "
    "PRIMARY KEY(inst, client_id, client_proposal_id) )";

const char* const kGet = "SELECT value FROM properties WHERE inst=? AND name=?";
const char* const kGetMatching = "SELECT name, value FROM properties WHERE inst=? AND name like ?";
const char* const kSet = "REPLACE INTO properties (inst, name, value) VALUES (?, ?, ?)";
const char* const kErase = "DELETE FROM properties WHERE inst=? AND name=?";
const char* const kEraseProperties = "DELETE FROM properties WHERE inst=?";
const char* const kEraseMeta = "DELETE FROM meta WHERE inst=?";
const char* const kEraseConfigurations = "DELETE FROM configurations WHERE inst=?";
const char* const kEraseOperationLog = "DELETE FROM operation_log WHERE inst=?";
const char* const kGetExecuted = "SELECT seqno FROM meta WHERE inst=?";
const char* const kSetExecuted = "REPLACE INTO meta (inst, seqno) VALUES (?, ?)";
// With configurations at first slots 1, 10 and 20, slot 15 selects the one at 10: the descending
// order puts it ahead of 1, and LIMIT 1 keeps it alone.
const char* const kGetConfig =
    "SELECT data FROM configurations WHERE inst=? AND firstslot <= ? ORDER BY firstslot DESC "
    "LIMIT 1";
const char* const kAddConfig =
    "REPLACE INTO configurations (inst, firstslot, data) VALUES (?, ?, ?)";
const char* const kGetAllConfigs =
    "SELECT data FROM configurations WHERE inst=? ORDER BY firstslot";
const char* const kGetYoungestConfig =
    "SELECT data FROM configurations WHERE inst=? ORDER BY firstslot DESC LIMIT 1";
const char* const kPruneConfigurations =
    "DELETE FROM configurations WHERE inst=? and firstslot <= ?";
// A command performed again, past the horizon within which a repeat is
// passed over, replaces its entry: whether the first one was pruned yet
// differs between replicas, and the perform must not.
const char* const kAppendToOperationLog = "REPLACE INTO operation_log VALUES (?, ?, ?, ?, ?)";
const char* const kFindInOperationLog =
    "SELECT slot_number, result FROM operation_log WHERE inst = ? AND client_id = ? AND "
    "client_proposal_id = ?";
// BETWEEN includes both ends, so fromSlot 5 and toSlot 8 return the entries of slots 5 and 8 too.
const char* const kReadOperationLog =
    "SELECT client_proposal_id, slot_number, result   FROM operation_log  WHERE inst = ?    AND "
    "client_id = ?   AND slot_number BETWEEN ? AND ? ORDER BY slot_number";
// The transaction statements of every write, kept prepared: compiling them
// from text on every call cost more than running them.
const char* const kBegin = "BEGIN TRANSACTION";
const char* const kCommit = "COMMIT TRANSACTION";
// rollbackToSavepoint() spells the name "part" out in its own texts, so a new name has to be
// changed there as well.
const char* const kSavepoint = "SAVEPOINT part";
const char* const kRelease = "RELEASE SAVEPOINT part";
const char* const kPruneOperationLog =
    "DELETE FROM operation_log WHERE inst=?    AND client_id=? AND slot_number <= ?";

// eraseAll's own nesting level: its deletes are undone together whether or
// not the caller has a transaction open.
const char* const kEraseAllSavepoint = "SAVEPOINT eraseAll";
const char* const kEraseAllRelease = "RELEASE eraseAll";
// Run as text by eraseAll's failure path, unlike the savepoint and its release, which are kept
// prepared.
const char* const kEraseAllRollbackTo = "ROLLBACK TO eraseAll";

// The three functions below hold the result in a function-local static, so create() runs once per
// label, at the first use, even when several threads arrive together.
kelda::PerfStats::CollectionPoint* point(const char* label) {
  return kelda::PerfStats::instance().create(label, kelda::PerfStats::kDetailed);
}

kelda::PerfStats::CollectionPoint* commitPoint() {
  static kelda::PerfStats::CollectionPoint* const p = point("SqliteStore::commitTransaction");
  return p;
}
kelda::PerfStats::CollectionPoint* addConfigPoint() {
  static kelda::PerfStats::CollectionPoint* const p = point("SqliteStore::addConfig");
  return p;
}
kelda::PerfStats::CollectionPoint* executePoint() {
  static kelda::PerfStats::CollectionPoint* const p = point("SqliteStore::execute");
  return p;
}

// Runs `sql`; returns 0 or SQLite's result with its message in `error`.
int exec(sqlite3* connection, const char* sql, std::string& error) {
  char* message = nullptr;
  const int result = sqlite3_exec(connection, sql, nullptr, nullptr, &message);
  if (result != SQLITE_OK) {
    // SQLite may report a failure without a message, for example when it has no memory for one;
    // the general text for the result code then stands in. `error` is left alone on success.
    error = message != nullptr ? message : sqlite3_errstr(result);
  }
  sqlite3_free(message);
  return result;
}

// Runs a kept statement that returns no rows as sqlite3_exec would run its
// text: 0, or the same result and message exec reports (the reset hands the
// step's failure on to the connection). Leaves it reset for its next use.
// A store that was never opened has no statement: misuse, as exec on no
// connection says.
int runKept(sqlite3* connection, sqlite3_stmt* statement, std::string& error) {
  if (statement == nullptr) {
    error = sqlite3_errstr(SQLITE_MISUSE);
    return SQLITE_MISUSE;
  }
  if (sqlite3_step(statement) == SQLITE_DONE) {
    sqlite3_reset(statement);
    return SQLITE_OK;
  }
  // Resetting returns the code of the failed step and makes the statement ready for its next use.
  // The message is read straight after, before another call on the connection can replace it.
  const int result = sqlite3_reset(statement);
  if (result != SQLITE_OK) error = sqlite3_errmsg(connection);
  return result;
}

// Autocommit is off from a BEGIN, or an outermost SAVEPOINT, until the transaction ends. Asking
// SQLite, and not a flag of the store, also notices a transaction that SQLite ended by itself
// after a failure.
bool inTransaction(sqlite3* connection) {
  return sqlite3_get_autocommit(connection) == 0;
}

}  // namespace

// --- AutoConnection ----------------------------------------------------------

AutoConnection::~AutoConnection() {
  reset(nullptr);
}

void AutoConnection::reset(sqlite3* handle) {
  // The new handle is in place before the old one is closed, so handle_ does not point at a closed
  // connection. `handle` must not be the one already held, which would be closed while still kept.
  sqlite3* old = std::exchange(handle_, handle);
  if (old == nullptr) return;
  // sqlite3_close refuses while a statement of the connection is not finalized, and leaves the
  // connection open; that is why its message can still be read below.
  if (sqlite3_close(old) != SQLITE_OK) {
    auto logger = getLogger("raru.persistence.autoconnection");
    KELDA_LOG(logger, LogLevel::error, "%1%",
              std::string("Unable to close database connection: ") + sqlite3_errmsg(old));
    // Released with the last statement still alive instead of leaking.
    sqlite3_close_v2(old);
  }
}

// --- SqliteStore -------------------------------------------------------------

SqliteStore::SqliteStore(std::string path, const char* vfsName)
    : logger_(getLogger("raru.persistence.SqliteStore")),
      path_(std::move(path)),
      vfs_name_(vfsName != nullptr ? vfsName : ""),
      has_vfs_(vfsName != nullptr) {}

SqliteStore::~SqliteStore() {
  // The statements go before the connection (member order); nothing else
  // may run now, so the lock is only for the analysis.
  kelda::MutexLock lock(connection_mutex_);
  // A statement missing from this list would be finalized only after this body, as a member, and
  // the close at the end would find it alive and refuse. Add new kept statements here too.
  get_stmt_.reset();
  get_matching_stmt_.reset();
  set_stmt_.reset();
  erase_stmt_.reset();
  set_executed_stmt_.reset();
  get_config_stmt_.reset();
  get_all_config_stmt_.reset();
  get_youngest_config_stmt_.reset();
  prune_configurations_stmt_.reset();
  append_to_operation_log_stmt_.reset();
  prune_operation_log_stmt_.reset();
  read_operation_log_stmt_.reset();
  find_in_operation_log_stmt_.reset();
  begin_stmt_.reset();
  commit_stmt_.reset();
  savepoint_stmt_.reset();
  release_stmt_.reset();
  erase_properties_stmt_.reset();
  erase_meta_stmt_.reset();
  erase_configurations_stmt_.reset();
  erase_operation_log_stmt_.reset();
  erase_all_savepoint_stmt_.reset();
  erase_all_release_stmt_.reset();
  connection_.reset(nullptr);
}

bool SqliteStore::open() {
  return openConnection(false);
}

// Creates no tables: on a file without them the first prepare that names one fails, and this
// returns false.
bool SqliteStore::openReader() {
  return openConnection(true);
}

std::string SqliteStore::openFailure() const {
  kelda::MutexLock lock(connection_mutex_);
  return open_failure_;
}

// Set only when opening the database itself threw. After a failure to create a table or to prepare
// a statement it is null, while openFailure() holds the text.
std::exception_ptr SqliteStore::openFailureCause() const {
  kelda::MutexLock lock(connection_mutex_);
  return open_failure_cause_;
}

// Opens the connection, creates the tables unless `reader` is set, then prepares the kept
// statements. The order is fixed: SQLite resolves table names when it prepares. Failures are
// returned as false with the reason in open_failure_, not thrown, and a later attempt starts with
// both failure fields cleared.
bool SqliteStore::openConnection(bool reader) {
  kelda::MutexLock lock(connection_mutex_);
  open_failure_.clear();
  open_failure_cause_ = nullptr;
  try {
    // has_vfs_ tells a null VFS name from an empty one, so openDatabase gets null exactly when the
    // constructor did. release() hands the handle over to connection_, which closes it from now
    // on.
    connection_.reset(
        sqlite::openDatabase(path_, has_vfs_ ? vfs_name_.c_str() : nullptr,
                             reader ? sqlite::OpenSetup::none : sqlite::OpenSetup::storeSequence)
            .release());
  } catch (const std::exception& e) {
    KELDA_LOG(logger_, LogLevel::fatal, "Unable to open database: %1%", e.what());
    open_failure_ = std::string("Unable to open database: ") + e.what();
    open_failure_cause_ = std::current_exception();
    return false;
  }

  // A reader meets the writer's locks only in the short moments WAL needs
  // them (a checkpoint's end, a recovery): it waits them out.
  if (reader) sqlite3_busy_timeout(connection_.get(), 10000);
  // The chain stops at the first table that fails, so the connection's message read below still
  // belongs to that statement.
  if (!reader && (!execute(kCreateProperties, "create properties table", LogLevel::fatal) ||
                  !execute(kCreateMeta, "create meta table", LogLevel::fatal) ||
                  !execute(kCreateConfigurations, "create configurations table", LogLevel::fatal) ||
                  !execute(kCreateOperationLog, "create operation_log table", LogLevel::fatal))) {
    open_failure_ =
        std::string("Unable to create the tables: ") + sqlite3_errmsg(connection_.get());
    return false;
  }

  // Ties a statement member to its SQL and to the text reported when it does not compile. The
  // member is held by reference, so the loop below fills the store's own fields.
  struct Cached {
    StatementFinalizer& statement;
    const char* sql;
    const char* failure;
  };
  // The kept statements. kGetExecuted and kAddConfig are not among them: getExecuted() and
  // addConfig() prepare theirs at the call. A statement added here also needs its reset in the
  // destructor, ahead of the connection's.
  const Cached cached[] = {
      {get_stmt_, kGet, "Unable to prepare get stmt: "},
      {get_matching_stmt_, kGetMatching, "Unable to prepare getMatching stmt: "},
      {set_stmt_, kSet, "Unable to prepare set stmt: "},
      {erase_stmt_, kErase, "Unable to prepare erase stmt: "},
      {set_executed_stmt_, kSetExecuted, "Unable to prepare setExecuted stmt: "},
      {get_all_config_stmt_, kGetAllConfigs, "Unable to prepare getAllConfig stmt: "},
      {get_youngest_config_stmt_, kGetYoungestConfig, "Unable to prepare getYoungestConfig stmt: "},
      {get_config_stmt_, kGetConfig, "Unable to prepare getConfig stmt: "},
      {prune_configurations_stmt_, kPruneConfigurations,
       "Unable to prepare pruneConfigurations stmt: "},
      {append_to_operation_log_stmt_, kAppendToOperationLog,
       "Unable to prepare appendToOperationLog stmt: "},
      {prune_operation_log_stmt_, kPruneOperationLog, "Unable to prepare pruneOperationLog stmt: "},
      {read_operation_log_stmt_, kReadOperationLog, "Unable to prepare readOperationLog stmt: "},
      {find_in_operation_log_stmt_, kFindInOperationLog,
       "Unable to prepare findInOperationLog stmt: "},
      {begin_stmt_, kBegin, "Unable to prepare begin transaction stmt: "},
      {commit_stmt_, kCommit, "Unable to prepare commit transaction stmt: "},
      {savepoint_stmt_, kSavepoint, "Unable to prepare begin savepoint stmt: "},
      {release_stmt_, kRelease, "Unable to prepare release savepoint stmt: "},
      {erase_properties_stmt_, kEraseProperties, "Unable to prepare eraseAll stmt: "},
      {erase_meta_stmt_, kEraseMeta, "Unable to prepare eraseAll stmt: "},
      {erase_configurations_stmt_, kEraseConfigurations, "Unable to prepare eraseAll stmt: "},
      {erase_operation_log_stmt_, kEraseOperationLog, "Unable to prepare eraseAll stmt: "},
      {erase_all_savepoint_stmt_, kEraseAllSavepoint, "Unable to prepare eraseAll stmt: "},
      {erase_all_release_stmt_, kEraseAllRelease, "Unable to prepare eraseAll stmt: "},
  };
  for (const Cached& entry : cached) {
    sqlite3_stmt* raw = nullptr;
    const int result = sqlite3_prepare_v2(connection_.get(), entry.sql, -1, &raw, nullptr);
    // Stored before the check: when the prepare failed `raw` is null, and the member then holds
    // null and not a statement left from an earlier open.
    entry.statement.reset(raw);
    if (result != SQLITE_OK) {
      open_failure_ = std::string(entry.failure) + sqlite3_errmsg(connection_.get());
      KELDA_LOG(logger_, LogLevel::fatal, "%1%", open_failure_);
      return false;
    }
  }
  return true;
}

// Runs one statement from its text and reports failure as false after logging it, where the other
// helpers throw; openConnection() turns that into its own result. The caller holds
// connection_mutex_.
bool SqliteStore::execute(const char* sql, const char* description, LogLevel level) {
  kelda::PerfStats::ScopedSample sample(executePoint());
  std::string error;
  if (exec(connection_.get(), sql, error) == SQLITE_OK) return true;
  KELDA_LOG(logger_, level, "Unable to %1%: %2%", description, error);
  return false;
}

// After a rollback that failed, the old transaction is still open on the connection. A further
// write would join it and could be committed together with what was meant to be undone, so the
// operations call this before they touch a statement.
void SqliteStore::ensureUsable() const {
  if (unusable_) {
    throw PersistenceException("Database connection unusable after a failed rollback: " +
                               unusable_reason_);
  }
}

void SqliteStore::fail(const std::string& message) const {
  // Tells a full disk or an I/O error apart from a command SQLite refuses.
  const int code = connection_.get() != nullptr ? sqlite3_extended_errcode(connection_.get()) : 0;
  KELDA_LOG(logger_, LogLevel::fatal, "%1%", message);
  throw PersistenceException(message, code);
}

// Call it directly after the failing step: the message is the connection's latest, and another
// call on the connection could replace it.
void SqliteStore::failWithConnection(const char* prefix) const {
  fail(std::string(prefix) + sqlite3_errmsg(connection_.get()));
}

// Ends the open transaction, if there is one. Returns SQLITE_OK with `error` untouched when none
// is open, so it can follow a failure after which SQLite may have rolled back by itself. The
// caller holds connection_mutex_.
int SqliteStore::rollbackIfInTransaction(std::string& error) {
  if (!inTransaction(connection_.get())) return SQLITE_OK;
  const int result = exec(connection_.get(), "ROLLBACK TRANSACTION", error);
  // Both conditions count. A ROLLBACK that reports an error but leaves no transaction open has
  // reached its goal, and the connection can go on; only a transaction still open makes later
  // calls wrong.
  if (result != SQLITE_OK && inTransaction(connection_.get())) {
    unusable_ = true;
    unusable_reason_ = error;
    KELDA_LOG(logger_, LogLevel::fatal,
              "Rollback failed inside the transaction; the connection refuses every later call "
              "until the store is reopened: %1%",
              error);
    // Nothing reopens it while the node runs: its vaults could never perform
    // again. The process's handler ends it, to start again from what is
    // stored.
    paxos::reportFatalStorageFailure({"the vault store " + path_, 0, error});
  }
  // If the handler returns, the caller still gets the failed result and reports it in its own way.
  return result;
}

// For statements that return no rows: anything but SQLITE_DONE, a row included, counts as failure.
// The caller's StatementResetter resets the statement while the exception passes through.
void SqliteStore::stepWrite(sqlite3_stmt* statement, const char* prefix) {
  if (sqlite3_step(statement) != SQLITE_DONE) failWithConnection(prefix);
}

// --- Transactions ------------------------------------------------------------

void SqliteStore::runOrFail(sqlite3_stmt* statement, const char* what) {
  ensureUsable();
  std::string error;
  // runKept leaves the failure on the connection as its latest error, which is where fail() then
  // finds the code to put into the exception.
  if (runKept(connection_.get(), statement, error) != SQLITE_OK) {
    fail(std::string("Unable to ") + what + ": " + error);
  }
}

// connection_mutex_ is released on return, so a set() from another thread could still land inside
// this transaction and be undone or committed with it. Holding mutex() exclusively until the
// commit or rollback is what prevents that.
void SqliteStore::beginTransaction() {
  kelda::MutexLock lock(connection_mutex_);
  runOrFail(begin_stmt_.get(), "begin transaction");
}

// The sample starts before the lock, so its time includes waiting for other calls on the
// connection. A commit that fails, for instance because the database is busy, may leave the
// transaction open; the caller has to follow it with rollbackTransaction().
void SqliteStore::commitTransaction() {
  kelda::PerfStats::ScopedSample sample(commitPoint());
  kelda::MutexLock lock(connection_mutex_);
  runOrFail(commit_stmt_.get(), "commit transaction");
}

void SqliteStore::rollbackTransaction() {
  kelda::MutexLock lock(connection_mutex_);
  ensureUsable();
  // After some failures (a full disk, an I/O error) SQLite has already
  // ended the transaction itself; a ROLLBACK then would fail with "no
  // transaction is active" and hide the failure the caller is handling.
  std::string error;
  if (rollbackIfInTransaction(error) != SQLITE_OK) fail("Unable to rollback transaction: " + error);
}

// Outside a transaction SQLite accepts a SAVEPOINT by starting a transaction, which the matching
// release then commits. The caller must therefore have begun its own first, or the part becomes
// durable by itself.
void SqliteStore::beginSavepoint() {
  kelda::MutexLock lock(connection_mutex_);
  runOrFail(savepoint_stmt_.get(), "begin savepoint");
}

void SqliteStore::releaseSavepoint() {
  kelda::MutexLock lock(connection_mutex_);
  runOrFail(release_stmt_.get(), "release savepoint");
}

void SqliteStore::rollbackToSavepoint() {
  kelda::MutexLock lock(connection_mutex_);
  ensureUsable();
  // When SQLite has ended the transaction the savepoint is gone with it, and ROLLBACK TO would
  // complain about an unknown savepoint. Checking first gives the caller the real reason.
  if (!inTransaction(connection_.get())) {
    fail("Unable to roll back to savepoint: the transaction ended after a failure");
  }
  std::string error;
  // ROLLBACK TO undoes the writes but keeps the savepoint itself; the RELEASE then removes it.
  // Without the second step the next beginSavepoint() would open a level inside this one.
  if (exec(connection_.get(), "ROLLBACK TO SAVEPOINT part", error) != SQLITE_OK ||
      exec(connection_.get(), "RELEASE SAVEPOINT part", error) != SQLITE_OK) {
    fail("Unable to roll back to savepoint: " + error);
  }
}

// --- Properties --------------------------------------------------------------

bool SqliteStore::get(const std::string& inst, const std::string& name, std::string& value) {
  kelda::MutexLock lock(connection_mutex_);
  ensureUsable();
  sqlite3_stmt* statement = get_stmt_.get();
  // Made before the binds, so a failed bind resets the statement as well, and after the lock, so
  // the reset runs while connection_mutex_ is still held: destructors run in reverse order. The
  // other methods with kept statements keep this order.
  StatementResetter resetter(statement);
  bindText(statement, 1, inst);
  bindText(statement, 2, name);
  const int result = sqlite3_step(statement);
  if (result == SQLITE_ROW) {
    // Copied out here, because the column's memory belongs to the statement and is gone once the
    // resetter runs.
    value = columnBytes(statement, 0);
    return true;
  }
  // SQLITE_DONE without a row means that the name does not exist, which is an answer and no
  // failure; `value` has not been touched.
  if (result != SQLITE_DONE) failWithConnection("Error executing get statement: ");
  return false;
}

bool SqliteStore::getMatching(const std::string& inst, const std::string& pattern,
                              std::map<std::string, std::string>& result) {
  kelda::MutexLock lock(connection_mutex_);
  ensureUsable();
  sqlite3_stmt* statement = get_matching_stmt_.get();
  StatementResetter resetter(statement);
  bindText(statement, 1, inst);
  bindText(statement, 2, pattern);
  // Cleared after the binds, so a failed bind leaves the caller's map as it was. A step that fails
  // later throws with the rows read so far in it.
  result.clear();
  int step;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    // The query needs no ORDER BY: the map sorts the names, and the primary key yields a name once
    // per `inst`, so no row overwrites another.
    result[columnBytes(statement, 0)] = columnBytes(statement, 1);
  }
  if (step != SQLITE_DONE) failWithConnection("Error executing getMatching statement: ");
  return !result.empty();
}

void SqliteStore::set(const std::string& inst, const std::string& name, const std::string& value) {
  kelda::MutexLock lock(connection_mutex_);
  ensureUsable();
  sqlite3_stmt* statement = set_stmt_.get();
  StatementResetter resetter(statement);
  bindText(statement, 1, inst);
  bindText(statement, 2, name);
  // Bound as a blob with its length, so zero bytes inside the value are kept. An empty value is
  // stored as a zero-length blob, which the NOT NULL column accepts.
  bindBlob(statement, 3, value.data(), value.size());
  stepWrite(statement, "Error executing set statement: ");
}

void SqliteStore::erase(const std::string& inst, const std::string& name) {
  kelda::MutexLock lock(connection_mutex_);
  ensureUsable();
  sqlite3_stmt* statement = erase_stmt_.get();
  StatementResetter resetter(statement);
  bindText(statement, 1, inst);
  bindText(statement, 2, name);
  // A DELETE that matches no row also ends with SQLITE_DONE, so erasing a missing name passes here
  // like a real erase.
  stepWrite(statement, "Error executing erase statement: ");
}

void SqliteStore::eraseAll(const std::string& inst) {
  kelda::MutexLock lock(connection_mutex_);
  ensureUsable();
  sqlite3* connection = connection_.get();
  // Compiled at the open: the erase that takes back a failed creation must
  // not need the memory whose lack may have failed it.
  sqlite3_stmt* const properties = erase_properties_stmt_.get();
  sqlite3_stmt* const meta = erase_meta_stmt_.get();
  sqlite3_stmt* const configurations = erase_configurations_stmt_.get();
  sqlite3_stmt* const operationLog = erase_operation_log_stmt_.get();
  // Bound before the savepoint opens: a bind that fails then throws with nothing to undo. No
  // StatementResetter is needed, as runKept resets a statement after its step, whether that worked
  // or not.
  for (sqlite3_stmt* statement : {properties, meta, configurations, operationLog}) {
    bindText(statement, 1, inst);
  }
  KELDA_LOG(logger_, LogLevel::debug, "Erase configuration: instId=%1%", inst);

  // Four deletes that must not leave a vault half erased (a failure or a
  // crash between them would): they run under a savepoint, which is a
  // transaction of its own when the caller has none and a nested level of
  // the caller's otherwise.
  const char* const prefix = "Error executing eraseAll statements: ";
  // Has to be asked before the savepoint is opened, since an outermost SAVEPOINT starts a
  // transaction and the answer would then be false in both cases.
  const bool ownTransaction = !inTransaction(connection);
  std::string error;
  if (runKept(connection, erase_all_savepoint_stmt_.get(), error) != SQLITE_OK) {
    fail(prefix + error);
  }
  // Takes the deletes back after a failure, without throwing, so that the first error can still be
  // reported. What it ends depends on who opened the transaction: its own is rolled back whole,
  // the caller's only down to the savepoint.
  auto undo = [&] {
    connection_mutex_.assertHeld();          // called below, under the lock
    if (!inTransaction(connection)) return;  // SQLite ended it itself
    if (ownTransaction) {
      std::string ignored;  // the first failure is the one reported
      rollbackIfInTransaction(ignored);
    } else {
      // The caller's transaction stays open with none of the deletes; when
      // even this fails, the caller's own rollback ends it.
      std::string ignored;
      // Release only after the rollback has worked. Released without it, the savepoint would merge
      // the deletes already done into the caller's transaction, and a later commit would store a
      // vault half erased.
      if (exec(connection, kEraseAllRollbackTo, ignored) == SQLITE_OK) {
        exec(connection, kEraseAllRelease, ignored);
      }
    }
  };
  // The first failure ends the loop. With meta and configurations deleted and properties failing,
  // undo() brings the first two back and operationLog is not run.
  for (sqlite3_stmt* statement : {meta, configurations, properties, operationLog}) {
    if (runKept(connection, statement, error) != SQLITE_OK) {
      const std::string message = prefix + error;
      undo();
      fail(message);
    }
  }
  // When the savepoint is the outermost one, releasing it is the commit, so the disk is involved
  // and this step can fail like a commit. The deletes are then undone as after a failed one.
  // Inside the caller's transaction the release only merges them, and the caller's commit makes
  // them durable.
  if (runKept(connection, erase_all_release_stmt_.get(), error) != SQLITE_OK) {
    const std::string message = prefix + error;
    undo();
    fail(message);
  }
}

// --- Executed slot -----------------------------------------------------------

std::int64_t SqliteStore::getExecuted(const std::string& inst) {
  kelda::MutexLock lock(connection_mutex_);
  ensureUsable();
  // Prepared for this call alone. Declared after the lock, so it is finalized while
  // connection_mutex_ is still held, also when a bind or the step fails.
  StatementFinalizer statement;
  prepareStatement(statement, connection_.get(), kGetExecuted);
  bindText(statement.get(), 1, inst);
  const int result = sqlite3_step(statement.get());
  // The column may hold NULL, which SQLite reads as 0, so that case and a missing row give the
  // same answer.
  if (result == SQLITE_ROW) return sqlite3_column_int64(statement.get(), 0);
  if (result != SQLITE_DONE) failWithConnection("Error executing getexecuted statement: ");
  return 0;
}

void SqliteStore::setExecuted(const std::string& inst, std::int64_t seqno) {
  kelda::MutexLock lock(connection_mutex_);
  ensureUsable();
  // The statement replaces the row without comparing, so a `seqno` below the stored one is taken
  // too. Keeping the slot from going back is up to the caller.
  sqlite3_stmt* statement = set_executed_stmt_.get();
  StatementResetter resetter(statement);
  bindText(statement, 1, inst);
  bindInt64(statement, 2, seqno);
  stepWrite(statement, "Error executing setExecutedStmt: ");
}

// --- Configurations ----------------------------------------------------------

paxos::Configuration SqliteStore::getConfig(const std::string& inst, std::int64_t slot) {
  kelda::MutexLock lock(connection_mutex_);
  ensureUsable();
  sqlite3_stmt* statement = get_config_stmt_.get();
  StatementResetter resetter(statement);
  bindText(statement, 1, inst);
  bindInt64(statement, 2, slot);
  const int result = sqlite3_step(statement);
  // The configuration is decoded into an object of its own before the resetter runs. When the
  // bytes do not decode, the exception passes through the resetter and the statement can be used
  // again.
  if (result == SQLITE_ROW) return columnConfiguration(statement, 0);
  if (result != SQLITE_DONE) failWithConnection("Error executing getConfigStmt: ");
  // Reached when `slot` lies below the lowest first slot stored: with only 20 left after a prune,
  // slot 15 ends here. Thrown directly, so nothing is logged and the code stays 0.
  throw PersistenceException("No such configuration");
}

void SqliteStore::addConfig(const std::string& inst, const paxos::Configuration& configuration) {
  kelda::PerfStats::ScopedSample sample(addConfigPoint());
  // Encoded before the lock is taken, so other calls do not wait for it. The buffer must live
  // until the step, because bindBlob does not copy; declared ahead of `statement`, it also
  // outlives it.
  net::messaging::ThriftSerializer encoded;
  configuration.write(&encoded.protocol());
  kelda::MutexLock lock(connection_mutex_);
  ensureUsable();
  StatementFinalizer statement;
  prepareStatement(statement, connection_.get(), kAddConfig);
  bindText(statement.get(), 1, inst);
  // The first slot is kept in a column besides the encoded bytes, so that lookups, ordering and
  // pruning work in SQL without decoding.
  bindInt64(statement.get(), 2, configuration.first_slot);
  bindBlob(statement.get(), 3, encoded.data(), encoded.size());
  KELDA_LOG(logger_, LogLevel::debug, "Adding configuration: instId=%1%, config=%2%", inst,
            configuration);
  if (sqlite3_step(statement.get()) != SQLITE_DONE) {
    failWithConnection("Error executing insertConfigStmt: ");
  }
}

void SqliteStore::getAllConfigs(const std::string& inst, std::deque<paxos::Configuration>& result) {
  kelda::MutexLock lock(connection_mutex_);
  ensureUsable();
  sqlite3_stmt* statement = get_all_config_stmt_.get();
  StatementResetter resetter(statement);
  bindText(statement, 1, inst);
  int step;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    // Added row by row in ascending first slot. If a later row fails to read or decode, the
    // exception leaves the earlier ones in `result`.
    result.push_back(columnConfiguration(statement, 0));
  }
  if (step != SQLITE_DONE) failWithConnection("Error reading configurations: ");
}

void SqliteStore::getYoungestConfig(const std::string& inst, paxos::Configuration& configuration) {
  kelda::MutexLock lock(connection_mutex_);
  ensureUsable();
  sqlite3_stmt* statement = get_youngest_config_stmt_.get();
  StatementResetter resetter(statement);
  bindText(statement, 1, inst);
  const int result = sqlite3_step(statement);
  if (result == SQLITE_ROW) {
    // Decoded into a temporary and then assigned, so bytes that do not decode leave the caller's
    // object unchanged.
    configuration = columnConfiguration(statement, 0);
  } else if (result != SQLITE_DONE) {
    failWithConnection("Error reading configurations: ");
  }
}

void SqliteStore::pruneConfigurations(const std::string& inst, std::int64_t defunctConfigId) {
  kelda::MutexLock lock(connection_mutex_);
  ensureUsable();
  sqlite3_stmt* statement = prune_configurations_stmt_.get();
  StatementResetter resetter(statement);
  bindText(statement, 1, inst);
  // The bound is inclusive: with first slots 1, 10 and 20, a value of 10 leaves 20. A value of 20
  // would leave none, and getConfig() would then throw for this `inst`, so the caller has to pass
  // one below the configuration still in force.
  bindInt64(statement, 2, defunctConfigId);
  KELDA_LOG(logger_, LogLevel::debug, "Pruning configuration: instId=%1%, defunctConfigId=%2%",
            inst, defunctConfigId);
  stepWrite(statement, "Error pruning configurations: ");
}

// --- Operation log -----------------------------------------------------------

void SqliteStore::appendToOperationLog(const std::string& inst, const paxos::ProposalId& id,
                                       std::int64_t slot, const std::string& result) {
  kelda::MutexLock lock(connection_mutex_);
  ensureUsable();
  sqlite3_stmt* statement = append_to_operation_log_stmt_.get();
  StatementResetter resetter(statement);
  bindText(statement, 1, inst);
  // Client ids are bound as blobs here and in the read, find and prune methods alike. SQLite does
  // not treat a TEXT and a BLOB with the same bytes as equal, so binding one of them as text would
  // silently miss the rows.
  bindBlob(statement, 2, id.client_id.data(), id.client_id.size());
  bindInt64(statement, 3, id.client_command_id);
  bindInt64(statement, 4, slot);
  bindBlob(statement, 5, result.data(), result.size());
  stepWrite(statement, "Error appending to operation log: ");
}

void SqliteStore::readOperationLog(const std::string& inst, const std::string& clientId,
                                   std::int64_t fromSlot, std::int64_t toSlot,
                                   std::vector<paxos::OperationLogEntry>& result) {
  kelda::MutexLock lock(connection_mutex_);
  ensureUsable();
  sqlite3_stmt* statement = read_operation_log_stmt_.get();
  StatementResetter resetter(statement);
  bindText(statement, 1, inst);
  bindBlob(statement, 2, clientId.data(), clientId.size());
  // A fromSlot above toSlot is no error: BETWEEN then matches nothing and `result` stays as it
  // was.
  bindInt64(statement, 3, fromSlot);
  bindInt64(statement, 4, toSlot);
  int step;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    paxos::OperationLogEntry entry;
    // The query does not select the client id; it is the same for the whole result and comes from
    // the argument. The selected columns therefore start with the command id at 0.
    entry.id = paxos::makeProposalId(clientId, sqlite3_column_int64(statement, 0));
    entry.slot = sqlite3_column_int64(statement, 1);
    entry.result = columnBytes(statement, 2);
    result.push_back(std::move(entry));
  }
  if (step != SQLITE_DONE) failWithConnection("Error reading from operation log: ");
}

std::optional<paxos::OperationLogEntry> SqliteStore::findInOperationLog(
    const std::string& inst, const paxos::ProposalId& id) {
  kelda::MutexLock lock(connection_mutex_);
  ensureUsable();
  sqlite3_stmt* statement = find_in_operation_log_stmt_.get();
  StatementResetter resetter(statement);
  bindText(statement, 1, inst);
  bindBlob(statement, 2, id.client_id.data(), id.client_id.size());
  bindInt64(statement, 3, id.client_command_id);
  std::optional<paxos::OperationLogEntry> found;
  int step = sqlite3_step(statement);
  if (step == SQLITE_ROW) {
    // The entry is copied before the second step, which makes the current row's columns invalid.
    found =
        paxos::OperationLogEntry{id, sqlite3_column_int64(statement, 0), columnBytes(statement, 1)};
    step = sqlite3_step(statement);  // the primary key allows one row
  }
  // After a hit this checks the second step: SQLITE_DONE confirms that the search ended normally,
  // and an error there is thrown in place of returning the entry.
  if (step != SQLITE_DONE) failWithConnection("Error reading from operation log: ");
  return found;
}

void SqliteStore::pruneOperationLog(const std::string& inst, const std::string& clientId,
                                    std::int64_t slot) {
  kelda::MutexLock lock(connection_mutex_);
  ensureUsable();
  sqlite3_stmt* statement = prune_operation_log_stmt_.get();
  StatementResetter resetter(statement);
  bindText(statement, 1, inst);
  bindBlob(statement, 2, clientId.data(), clientId.size());
  // Inclusive: for a client with entries in slots 3, 5 and 8, a slot of 5 leaves the one in 8.
  // Entries of other clients are not touched.
  bindInt64(statement, 3, slot);
  stepWrite(statement, "Error pruning operation log: ");
}

// --- State transfer ----------------------------------------------------------

boost::shared_ptr<paxos::StateExporter> SqliteStore::createExporter(const std::string& inst) {
  // Works from the path, the mutex and the VFS name given to it, not from connection_, so
  // connection_mutex_ is not taken here.
  auto exporter =
      boost::make_shared<SqliteStoreExporter>(inst, mutex_, has_vfs_ ? vfs_name_.c_str() : nullptr);
  // If the open throws, the local pointer destroys the exporter and the caller gets nothing to
  // clean up.
  exporter->open(path_);
  return exporter;
}

boost::shared_ptr<paxos::StateImporter> SqliteStore::createImporter(const std::string& inst) {
  // Gets the same VFS as the store, so that its own connection reaches the database in the same
  // way.
  auto importer =
      boost::make_shared<SqliteStoreImporter>(inst, mutex_, has_vfs_ ? vfs_name_.c_str() : nullptr);
  importer->open(path_);
  return importer;
}

}  // namespace raru::persistence

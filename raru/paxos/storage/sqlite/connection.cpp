#include "raru/paxos/storage/sqlite/connection.h"

#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <utility>

#include <sqlite3.h>

#include "common/classlib/logger.h"
#include "common/sqlite/opendatabase.h"
#include "raru/paxos/roles/fatalstoragefailure.h"
#include "raru/paxos/storage/sqlite/commitgroup.h"

namespace raru::paxos::sqlite {

namespace {

const char* const kLoggerName = "paxos.sqlite.connection";
const char* const kRollback = "ROLLBACK TRANSACTION;";

// Logs one error line; never throws (callers are destructors and the
// clean-up of failed transactions).
template <typename... Args>
void logError(const char* format, const Args&... args) noexcept {
  try {
    auto logger = getLogger(kLoggerName);
    KELDA_LOG(logger, LogLevel::error, format, args...);
  } catch (...) {
    // Without logging (no logging service in this process) there is no one
    // to tell; the caller's outcome stands.
  }
}

// Collects the rows of "pragma user_version;". A C callback: must not throw.
struct UserVersionRows {
  int rows = 0;
  bool number = false;
  int value = 0;

  static int onRow(void* context, int columns, char** values, char**) noexcept {
    auto* self = static_cast<UserVersionRows*>(context);
    ++self->rows;
    if (columns < 1 || values[0] == nullptr) return 0;
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(values[0], &end, 10);
    self->number = end != values[0] && *end == '\0' && errno == 0 && parsed >= INT32_MIN &&
                   parsed <= INT32_MAX;
    self->value = static_cast<int>(parsed);
    return 0;
  }
};

}  // namespace

std::ostream& operator<<(std::ostream& out, TransactionMode mode) {
  switch (mode) {
    case TransactionMode::DEFERRED:
      return out << "DEFERRED";
    case TransactionMode::IMMEDIATE:
      return out << "IMMEDIATE";
    case TransactionMode::EXCLUSIVE:
      return out << "EXCLUSIVE";
  }
  return out << "<<unknown value: " << static_cast<int>(mode) << ">>";
}

Connection::Connection(std::string path, const char* vfsName) : path_(std::move(path)) {
  try {
    handle_ = ::sqlite::openDatabase(path_, vfsName).release();
  } catch (const ::sqlite::OpenError& error) {
    raiseStorageError(error.code(), error.what(), error.systemError());
  }
}

Connection::~Connection() {
  // SQLite refuses to close a connection whose statements live on.
  for (KeptStatement& statement : begin_) statement.reset();
  commit_.reset();
  if (handle_ == nullptr) return;
  if (sqlite3_close(handle_) != SQLITE_OK) {
    logError("Unable to close database: %1%", errmsg());
    // The statements that hold it open were made outside this layer; the
    // deferred close frees the handle when the last of them is finalized
    // instead of leaking it.
    sqlite3_close_v2(handle_);
  }
  handle_ = nullptr;
}

void Connection::exec(const std::string& sql) {
  enter();
  check(sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, nullptr), handle_);
}

int Connection::user_version() {
  enter();
  static const char* const kSql = "pragma user_version;";
  UserVersionRows rows;
  check(sqlite3_exec(handle_, kSql, &UserVersionRows::onRow, &rows, nullptr), handle_);
  // A version that cannot be read must not pass for 0: the schema would be
  // created again over the existing tables.
  if (rows.rows != 1) raiseStorageError(SQLITE_DONE, std::string(kSql) + " returned no row");
  if (!rows.number) raiseStorageError(SQLITE_MISMATCH, std::string(kSql) + " returned no number");
  return rows.value;
}

void Connection::begin(TransactionMode mode) {
  static const char* const kBegin[] = {"BEGIN DEFERRED TRANSACTION;",
                                       "BEGIN IMMEDIATE TRANSACTION;",
                                       "BEGIN EXCLUSIVE TRANSACTION;"};
  const int index = static_cast<int>(mode);
  if (index >= 0 && index < 3) {
    runKept(begin_[index], kBegin[index]);
    return;
  }
  std::ostringstream sql;  // a value outside the enum: SQLite refuses the text
  sql << "BEGIN " << mode << " TRANSACTION;";
  exec(sql.str());
}

void Connection::commit() {
  runKept(commit_, "COMMIT TRANSACTION;");
}

void Connection::FinalizeStatement::operator()(sqlite3_stmt* statement) const noexcept {
  sqlite3_finalize(statement);
}

void Connection::runKept(KeptStatement& statement, const char* sql) {
  // Compiling these from text on every transaction cost more than running
  // them. enter() first: settling an open group commits through here too.
  enter();
  if (!statement) {
    sqlite3_stmt* prepared = nullptr;
    check(sqlite3_prepare_v2(handle_, sql, -1, &prepared, nullptr), handle_);
    statement.reset(prepared);
  }
  if (sqlite3_step(statement.get()) == SQLITE_DONE) {
    sqlite3_reset(statement.get());
    return;
  }
  // The reset hands the step's failure on to the connection, as exec's
  // finalize does: the same result and message.
  check(sqlite3_reset(statement.get()), handle_);
}

void Connection::rollback() {
  ensureUsable();
  const int result = sqlite3_exec(handle_, kRollback, nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) noteFailedRollback(result);
  check(result, handle_);
}

std::string Connection::errmsg() const {
  return sqlite3_errmsg(handle_);
}

void Connection::ensureUsable() const {
  if (stuck_in_transaction_) {
    raiseStorageError(stuck_code_, "connection left inside a transaction by a failed rollback: " +
                                       stuck_message_);
  }
}

void Connection::enter() {
  ensureUsable();
  // A write outside the acceptors' replies must not join their group (its
  // caller expects it durable on return), nor a read see the group's votes
  // before they are: the group ends first. (Again if an action it ran
  // opened another.)
  while (group_ != nullptr && group_->open() && !group_->inScope()) group_->settle();
}

void Connection::abandonTransaction() noexcept {
  if (stuck_in_transaction_) return;
  const int result = sqlite3_exec(handle_, kRollback, nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) noteFailedRollback(result);
}

bool Connection::noteFailedRollback(int code) noexcept {
  // SQLite ends a transaction by itself after some failures (a full disk, an
  // I/O error during commit); the rollback then finds none, which is the
  // state it was meant to reach.
  if (sqlite3_get_autocommit(handle_) != 0) return false;
  try {
    stuck_message_ = sqlite3_errmsg(handle_);
  } catch (...) {
    stuck_message_.clear();
  }
  stuck_code_ = sqlite3_errcode(handle_);
  if (stuck_code_ == SQLITE_OK) stuck_code_ = code;
  stuck_in_transaction_ = true;
  logError(
      "Rollback failed and the connection to %1% is still inside its transaction; "
      "it refuses every further call: %2% (%3%)",
      path_, stuck_message_, stuck_code_);
  // The node's acceptors and replicas can never store a vote again: the
  // process's handler ends it, to start again from what is stored.
  try {
    reportFatalStorageFailure(
        {"the consensus database " + path_, 0,
         stuck_message_ + " (SQLite code " + std::to_string(stuck_code_) + ")"});
  } catch (...) {
    // Out of memory: the connection refuses every call all the same.
  }
  return true;
}

Transaction::Transaction(Connection& connection, TransactionMode mode) : connection_(connection) {
  if (connection_.group_ != nullptr && connection_.group_->inScope()) {
    connection_.ensureUsable();
    joined_ = true;
    return;
  }
  connection_.begin(mode);
}

Transaction::~Transaction() {
  if (committed_) return;
  if (joined_) {
    // Part of the group failed: none of it may be committed.
    if (connection_.group_ != nullptr) connection_.group_->fail("a write inside it failed");
    return;
  }
  connection_.abandonTransaction();
}

void Transaction::commit() {
  if (!joined_) connection_.commit();
  committed_ = true;
}

}  // namespace raru::paxos::sqlite

#include "raru/paxos/storage/sqlite/statement.h"

#include <utility>

#include "common/classlib/logger.h"

namespace raru::paxos::sqlite {

namespace {

struct Finalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Compiled = std::unique_ptr<sqlite3_stmt, Finalizer>;

// Compiles the one statement of `sql`; refuses a text with a second one.
sqlite3_stmt* compile(Connection& connection, const std::string& sql) {
  sqlite3* db = connection.handle();
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // The length with the terminating NUL lets SQLite compile the text in place.
  const int result =
      sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &raw, &tail);
  Compiled first(raw);
  check(result, db);
  if (!first) raiseStorageError(SQLITE_MISUSE, "no SQL statement in: " + sql);
  if (tail != nullptr && *tail != '\0') {
    // SQLite compiles only the first statement and hands back the rest; the
    // rest must hold nothing but blanks, comments and semicolons.
    sqlite3_stmt* rawRest = nullptr;
    const int restResult = sqlite3_prepare_v2(db, tail, -1, &rawRest, nullptr);
    Compiled rest(rawRest);
    if (restResult != SQLITE_OK || rest) {
      raiseStorageError(SQLITE_MISUSE, "more than one SQL statement in: " + sql);
    }
  }
  return first.release();
}

void finalize(Connection& connection, sqlite3_stmt* statement) noexcept {
  if (sqlite3_finalize(statement) == SQLITE_OK) return;
  try {
    auto logger = getLogger("paxos.sqlite.statement");
    KELDA_LOG(logger, LogLevel::error, "Unable to finalize sqlite3 statement: %1%",
              connection.errmsg());
  } catch (...) {
    // No logging service in this process: nothing more to do.
  }
}

}  // namespace

Statement::Statement(std::shared_ptr<Connection> connection, const std::string& sql)
    : connection_(std::move(connection)) {
  connection_->ensureUsable();
  handle_ = compile(*connection_, sql);
}

Statement::~Statement() {
  finalize(*connection_, handle_);
}

void Statement::prepare(const std::string& sql) {
  connection_->ensureUsable();
  sqlite3_stmt* replacement = compile(*connection_, sql);
  finalize(*connection_, handle_);
  handle_ = replacement;
}

void Statement::bind(const std::string& name, std::int64_t value) {
  connection_->ensureUsable();
  check(sqlite3_bind_int64(handle_, sqlite3_bind_parameter_index(handle_, name.c_str()), value),
        connection_->handle());
}

void Statement::bind(const std::string& name, const std::string& value) {
  net::messaging::ThriftSerializer serializer;
  serializer.writeString(value);
  bindBlob(name, serializer.data(), serializer.size());
}

void Statement::bindBlob(const std::string& name, const void* data, std::uint64_t size) {
  connection_->ensureUsable();
  // The 64-bit form: a length beyond int is refused (SQLITE_TOOBIG) instead
  // of being cut.
  check(sqlite3_bind_blob64(handle_, sqlite3_bind_parameter_index(handle_, name.c_str()), data,
                            size, SQLITE_TRANSIENT),
        connection_->handle());
}

void Statement::execute() {
  connection_->enter();
  const int result = sqlite3_step(handle_);
  finishRun(result, SQLITE_DONE);
}

void Statement::finishRun(int result, int expected) {
  sqlite3_reset(handle_);
  sqlite3_clear_bindings(handle_);
  if (result == SQLITE_ROW || result == SQLITE_DONE) {
    if (result == expected) return;
    // Not an error to SQLite, so the connection has no message for it.
    raiseStorageError(
        result, std::string(result == SQLITE_ROW ? "unexpected row from: " : "no row from: ") +
                    sqlite3_sql(handle_));
  }
  check(result, connection_->handle(), expected);
}

}  // namespace raru::paxos::sqlite

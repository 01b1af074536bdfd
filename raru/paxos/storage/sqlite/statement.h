#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <sqlite3.h>
#include <thrift/protocol/TProtocol.h>

#include "common/thriftio/buffer.h"
#include "raru/paxos/storage/sqlite/connection.h"

namespace raru::paxos::sqlite {

// One compiled SQL statement, bound by parameter name and run many times.
// It shares the ownership of its connection, so the connection stays open
// until this statement is finalized, whichever is released last.
//
// Every call below first refuses with StorageError when the connection was
// left inside a transaction by a failed rollback (see Connection). After each
// execute() and query(), successful or not, the statement is reset and
// unbound, ready for the next binding.
//
// Same thread as the connection's other users.
class Statement {
 public:
  // Compiles `sql`, which must hold exactly one SQL statement (trailing
  // blanks, comments and semicolons are allowed). A text with a second
  // statement, or with none, is refused with StorageError (SQLITE_MISUSE):
  // SQLite would compile only the first and silently drop the rest. Run
  // several statements through a Statement each, or through
  // Connection::exec. Throws StorageError when the text does not compile.
  // REQUIRES: `connection` is not null.
  Statement(std::shared_ptr<Connection> connection, const std::string& sql);

  // Finalizes. A failure is logged at error level to "paxos.sqlite.statement"
  // ("Unable to finalize sqlite3 statement: %1%"); never throws.
  ~Statement();

  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Replaces the statement with `sql`, compiled as the constructor does (used
  // after a schema change). When the new text is refused the old statement
  // stays. Throws as the constructor.
  void prepare(const std::string& sql);

  // Binds `value` to the parameter `name` (with its colon: ":id"). Throws
  // StorageError, also for a name the statement does not have (SQLite's
  // range error, 25).
  void bind(const std::string& name, std::int64_t value);

  // Binds the Thrift binary-protocol encoding of `value` (4-byte big-endian
  // length, then the bytes) as a BLOB.
  void bind(const std::string& name, const std::string& value);

  // Binds a Thrift struct's binary-protocol encoding as a BLOB.
  template <typename Struct, typename = decltype(std::declval<const Struct&>().write(
                                 std::declval<apache::thrift::protocol::TProtocol*>()))>
  void bind(const std::string& name, const Struct& value) {
    net::messaging::ThriftSerializer serializer;
    value.write(&serializer.protocol());
    bindBlob(name, serializer.data(), serializer.size());
  }

  // Runs a statement that gives no rows: one step, which must end it
  // (SQLITE_DONE). Throws ConstraintViolation for a constraint failure,
  // StorageError for anything else (a row, a busy database, an I/O error).
  void execute();

  // Runs a statement that gives rows: for each row, writes `mapper(handle)`
  // to `output` and advances it; returns the output position after the last
  // row. The reading must end with SQLITE_DONE: any other step result (an
  // I/O error, corruption, a busy database) throws StorageError rather than
  // passing the rows read so far off as all of them (those may already have
  // been written to `output`). An exception from the mapper propagates.
  // `mapper`: callable taking the sqlite3_stmt* positioned on a row.
  template <typename Mapper, typename Output>
  Output query(Mapper&& mapper, Output output) {
    connection_->enter();
    RunGuard run(handle_);
    int result;
    while ((result = sqlite3_step(handle_)) == SQLITE_ROW) {
      *output = mapper(handle_);
      ++output;
    }
    run.dismiss();
    finishRun(result, SQLITE_DONE);
    return output;
  }

  // Runs a statement that gives exactly one row and returns `mapper`'s value
  // for it. No row, a second row, or a step that fails throws StorageError
  // (no row: code SQLITE_DONE; a second row: SQLITE_ROW).
  template <typename Mapper>
  auto queryOne(Mapper&& mapper) -> std::decay_t<decltype(mapper(std::declval<sqlite3_stmt*>()))> {
    connection_->enter();
    RunGuard run(handle_);
    int result = sqlite3_step(handle_);
    if (result != SQLITE_ROW) {
      run.dismiss();
      finishRun(result, SQLITE_ROW);
    }
    auto value = mapper(handle_);
    result = sqlite3_step(handle_);
    run.dismiss();
    finishRun(result, SQLITE_DONE);
    return value;
  }

  // The compiled statement, owned by this object.
  sqlite3_stmt* handle() const { return handle_; }

 private:
  // Resets and unbinds the statement when a run is left by an exception.
  class RunGuard {
   public:
    explicit RunGuard(sqlite3_stmt* statement) : statement_(statement) {}
    ~RunGuard() {
      if (statement_ != nullptr) {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
      }
    }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;
    void dismiss() { statement_ = nullptr; }

   private:
    sqlite3_stmt* statement_;
  };

  void bindBlob(const std::string& name, const void* data, std::uint64_t size);

  // Resets and unbinds, then raises unless the last step gave `expected`.
  void finishRun(int result, int expected);

  std::shared_ptr<Connection> connection_;
  sqlite3_stmt* handle_ = nullptr;
};

}  // namespace raru::paxos::sqlite

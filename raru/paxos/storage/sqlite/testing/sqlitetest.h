#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/exception/get_error_info.hpp>

#include "common/sqlite/testing/faultvfs.h"
#include "raru/paxos/storage/sqlite/storageerror.h"

// Helpers of the Paxos SQLite layer's tests.
namespace raru::paxos::sqlite::testing {

// The details a StorageError carries.
struct ErrorDetails {
  bool raised = false;
  bool constraint = false;
  int code = -1;
  std::string message;
};

// Runs `call` and reports the StorageError it raised, if any.
inline ErrorDetails storageErrorOf(const std::function<void()>& call) {
  ErrorDetails details;
  try {
    call();
  } catch (const StorageError& error) {
    details.raised = true;
    details.constraint = dynamic_cast<const ConstraintViolation*>(&error) != nullptr;
    if (const int* code = boost::get_error_info<tag_sqlite_errcode>(error)) details.code = *code;
    if (const std::string* message = boost::get_error_info<tag_sqlite_errmsg>(error)) {
      details.message = *message;
    }
  }
  return details;
}

// Runs `read` once with nothing of `db` cached, counting the reads it makes
// through `vfs` (at least one), then once for each of them with that read
// failing (SQLITE_IOERR_READ): every such run must raise a StorageError.
// Fails the calling test with gtest assertions; check HasFatalFailure().
inline void expectAFaultAtAnyReadStepRaises(::sqlite::testing::FaultVfs& vfs, sqlite3* db,
                                            const std::function<void()>& read) {
  using ::sqlite::testing::FaultVfs;
  sqlite3_db_release_memory(db);
  vfs.resetCounts();
  read();
  const auto steps = vfs.count(FaultVfs::Operation::read);
  ASSERT_GE(steps, 1u);
  for (std::uint64_t k = 1; k <= steps; ++k) {
    SCOPED_TRACE(k);
    sqlite3_db_release_memory(db);
    vfs.failAt(FaultVfs::Operation::read, k, SQLITE_IOERR_READ);
    const auto failed = storageErrorOf(read);
    vfs.disarm();
    EXPECT_TRUE(failed.raised);
  }
}

// The first column of every row of `sql`, as text ("NULL" for NULL), read on
// a raw handle so that the layer under test is not involved.
inline std::vector<std::string> column(sqlite3* db, const std::string& sql) {
  std::vector<std::string> values;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db);
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    values.emplace_back(text == nullptr ? "NULL" : text);
  }
  sqlite3_finalize(statement);
  return values;
}

// Opens `path` on a raw handle for the duration of a check; closes it after.
class RawDatabase {
 public:
  explicit RawDatabase(const std::string& path) {
    EXPECT_EQ(
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
  }
  ~RawDatabase() { sqlite3_close(db_); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  sqlite3* get() const { return db_; }
  std::vector<std::string> column(const std::string& sql) const {
    return testing::column(db_, sql);
  }
  void exec(const std::string& sql) const {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace raru::paxos::sqlite::testing

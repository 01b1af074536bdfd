#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "raru/paxos/roles/types.h"

struct sqlite3;
struct sqlite3_stmt;

// Statement helpers shared by the SQLite vault store and the state transfer
// (exporter, importer). They throw PersistenceException
// (raru/persistence/keyvaluestore.h) and log nothing. Same thread as the
// statement's connection.
namespace raru::persistence {

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const noexcept;
};

// Owns a statement prepared for one use (or for the life of its owner) and
// finalizes it on every path.
using StatementFinalizer = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Resets a statement kept for reuse when the scope ends, on every path; the
// next use binds every parameter again.
class StatementResetter {
 public:
  explicit StatementResetter(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementResetter();
  StatementResetter(const StatementResetter&) = delete;
  StatementResetter& operator=(const StatementResetter&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// Prepares the whole NUL-terminated `sql` on `connection` into `owner`
// (replacing what it held). Throws PersistenceException "Failed to prepare
// SQL: %1%" with the connection's error message.
void prepareStatement(StatementFinalizer& owner, sqlite3* connection, const char* sql);

// Bind without copying: the bytes must stay unchanged until the statement
// has been stepped. Each throws PersistenceException "Failed to bind
// parameter %1%" with the 1-based index. Text is bound as TEXT (so that LIKE
// sees it), bytes as BLOB; an empty value is bound as an empty value, never
// as NULL.
void bindText(sqlite3_stmt* statement, int index, const std::string& text);
void bindInt64(sqlite3_stmt* statement, int index, std::int64_t value);
void bindBlob(sqlite3_stmt* statement, int index, const void* bytes, std::size_t length);

// Column `index` of the current row as bytes, whatever its stored type.
std::string columnBytes(sqlite3_stmt* statement, int index);

// Column `index` of the current row decoded as a stored configuration.
// Bytes that do not decode are a failure of the store (it wrote them):
// PersistenceException "Stored configuration does not decode: %1%".
paxos::Configuration columnConfiguration(sqlite3_stmt* statement, int index);

}  // namespace raru::persistence

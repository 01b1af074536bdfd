/*
 * Wraps SQLite's calls for preparing statements, binding parameters and reading columns, and turns
 * their failures into PersistenceException. A caller prepares into an owner, binds, steps the
 * statement itself and then reads the current row; nothing here steps, so the result of the step
 * is the caller's to check. Columns come back as copies or decoded objects, which stay valid once
 * the statement moves on or is reset.
 */
#include "raru/persistence/sqlitestatement.h"

#include <sqlite3.h>

#include <thrift/Thrift.h>
#include <boost/format.hpp>

#include "common/thriftio/thriftdeserializer.h"
#include "raru/persistence/keyvaluestore.h"

namespace raru::persistence {

namespace {

// SQLite binds a null pointer as NULL, whatever the length; an empty value
// needs a pointer of its own.
const char kEmpty[1] = {0};

[[noreturn]] void failToBind(int index) {
  throw PersistenceException((boost::format("Failed to bind parameter %1%") % index).str());
}

}  // namespace

void FinalizeStatement::operator()(sqlite3_stmt* statement) const noexcept {
  sqlite3_finalize(statement);
}

StatementResetter::~StatementResetter() {
  // A failed step reports its error again here; the caller has already
  // taken it from the step.
  sqlite3_reset(statement_);
}

void prepareStatement(StatementFinalizer& owner, sqlite3* connection, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  const int result = sqlite3_prepare_v2(connection, sql, -1, &raw, nullptr);
  // Before the check on purpose of ownership: a failed prepare leaves `raw` null, so the owner
  // then holds nothing and its former statement is finalized.
  owner.reset(raw);
  if (result != SQLITE_OK) {
    // With SQLite's code: a heap that ran out is the node's own failure.
    throw PersistenceException(
        (boost::format("Failed to prepare SQL: %1%") % sqlite3_errmsg(connection)).str(), result);
  }
}

void bindText(sqlite3_stmt* statement, int index, const std::string& text) {
  if (sqlite3_bind_text64(statement, index, text.empty() ? kEmpty : text.data(), text.size(),
                          SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
    failToBind(index);
  }
}

void bindInt64(sqlite3_stmt* statement, int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement, index, value) != SQLITE_OK) failToBind(index);
}

void bindBlob(sqlite3_stmt* statement, int index, const void* bytes, std::size_t length) {
  if (sqlite3_bind_blob64(statement, index, length == 0 ? kEmpty : bytes, length, SQLITE_STATIC) !=
      SQLITE_OK) {
    failToBind(index);
  }
}

std::string columnBytes(sqlite3_stmt* statement, int index) {
  // The blob is asked for before its length, since this call may convert the value: an INTEGER 12
  // becomes the text "12" and then counts 2 bytes. NULL gives a null pointer and ends as an empty
  // string, like a zero-length value.
  const void* bytes = sqlite3_column_blob(statement, index);
  const int length = sqlite3_column_bytes(statement, index);
  if (bytes == nullptr || length <= 0) return std::string();
  return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

paxos::Configuration columnConfiguration(sqlite3_stmt* statement, int index) {
  static const std::uint8_t kNoBytes[1] = {0};
  const void* bytes = sqlite3_column_blob(statement, index);
  const int length = sqlite3_column_bytes(statement, index);
  net::messaging::ThriftDeserializer reader;
  // A NULL or zero-length column reaches the reader as length 0 with a valid pointer, not as a
  // null address.
  reader.reset(bytes != nullptr ? static_cast<const std::uint8_t*>(bytes) : kNoBytes,
               length > 0 ? static_cast<std::uint64_t>(length) : 0);
  paxos::Configuration configuration;
  try {
    reader.read(configuration);
  } catch (const apache::thrift::TException& e) {
    throw PersistenceException(
        (boost::format("Stored configuration does not decode: %1%") % e.what()).str());
  }
  return configuration;
}

}  // namespace raru::persistence

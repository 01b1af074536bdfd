/*
 * Gives a state export or import its own SQLite connection and manages it from opening to closing.
 * open() has to come first and run once, since it stores the raw handle that the other methods use
 * and the destructor closes. Failures while opening are logged and thrown as PersistenceException,
 * while a TransactionGuard throws without logging.
 */
#include "raru/persistence/sqlitestoreshadow.h"

#include <utility>

#include <sqlite3.h>

#include "common/sqlite/opendatabase.h"
#include "raru/persistence/keyvaluestore.h"

namespace raru::persistence {

// std::string cannot be built from a null pointer, so has_vfs_ remembers that no name was given
// and open() can pass null again.
SqliteStoreShadow::SqliteStoreShadow(boost::shared_ptr<KeldaLogger> logger, std::string inst,
                                     std::shared_ptr<kelda::SharedMutex> storeMutex,
                                     const char* vfsName)
    : logger_(std::move(logger)),
      inst_(std::move(inst)),
      store_mutex_(std::move(storeMutex)),
      vfs_name_(vfsName != nullptr ? vfsName : ""),
      has_vfs_(vfsName != nullptr) {}

SqliteStoreShadow::~SqliteStoreShadow() {
  if (connection_ == nullptr) return;
  // sqlite3_close refuses while a statement is unfinalized and leaves the connection open, so its
  // error message can still be read below.
  if (sqlite3_close(connection_) != SQLITE_OK) {
    KELDA_LOG(logger_, LogLevel::error, "Unable to close database connection: %1%",
              sqlite3_errmsg(connection_));
    // Released, and its transaction and temporary database discarded, with
    // the last statement still alive.
    sqlite3_close_v2(connection_);
  }
}

void SqliteStoreShadow::open(const std::string& path) {
  try {
    // release() makes the destructor responsible for the handle. It is stored before the tables
    // are created, so a failure there still gets it closed.
    connection_ =
        sqlite::openDatabase(path, has_vfs_ ? vfs_name_.c_str() : nullptr, sqlite::OpenSetup::none)
            .release();
  } catch (const std::exception& e) {
    const std::string message = std::string("Failed to open database: ") + e.what();
    KELDA_LOG(logger_, LogLevel::fatal, "%1%", message);
    throw PersistenceException(message);
  }
  createShadowTables();
}

void SqliteStoreShadow::createShadowTables() {
  // The order matters: both tables live in the schema that the ATTACH creates.
  static const char* const kTexts[] = {
      "ATTACH DATABASE '' as shadow",
      "CREATE TABLE shadow.properties (name TEXT, value BLOB, PRIMARY KEY (name))",
      ("CREATE TABLE shadow.operation_log (client_id BLOB NOT NULL, client_proposal_id INTEGER "
       "NOT NULL, slot_number INTEGER NOT NULL, result BLOB NOT NULL)"),
  };
  for (const char* text : kTexts) {
    if (sqlite3_exec(connection_, text, nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail("createShadowTables failed");
    }
  }
}

void SqliteStoreShadow::fail(const std::string& text) const {
  const std::string message = text + ": " + sqlite3_errmsg(connection_);
  KELDA_LOG(logger_, LogLevel::fatal, "%1%", message);
  throw PersistenceException(message);
}

SqliteStoreShadow::TransactionGuard::~TransactionGuard() {
  // Autocommit is off while a transaction is open; SQLite may have ended it already after an
  // error, and then there is nothing to roll back.
  if (active_ && sqlite3_get_autocommit(connection_) == 0) {
    sqlite3_exec(connection_, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
  }
}

void SqliteStoreShadow::TransactionGuard::begin() {
  if (sqlite3_exec(connection_, "BEGIN TRANSACTION", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw PersistenceException(std::string("begin txn failed: ") + sqlite3_errmsg(connection_));
  }
  // Set after BEGIN succeeds, so that a failed begin() never rolls back a transaction this guard
  // did not start.
  active_ = true;
}

void SqliteStoreShadow::TransactionGuard::commit() {
  if (sqlite3_exec(connection_, "COMMIT TRANSACTION", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // Copied before the ROLLBACK, which would replace the connection's message.
    const std::string message = std::string("commit txn failed: ") + sqlite3_errmsg(connection_);
    // A commit that failed may leave the transaction open, with the write
    // lock on the store's file; SQLite ends some by itself.
    active_ = false;
    if (sqlite3_get_autocommit(connection_) == 0) {
      sqlite3_exec(connection_, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
    }
    throw PersistenceException(message);
  }
  active_ = false;
}

}  // namespace raru::persistence

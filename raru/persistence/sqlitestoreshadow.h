#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"
#include "raru/paxos/roles/types.h"

struct sqlite3;

namespace raru::persistence {

// The common base of the state exporter and importer: a connection of its
// own on the store's file, with a private temporary database "shadow"
// attached that holds one state machine's properties and operation log
// while they are exported or imported. The derived classes touch the
// store's tables only in short transactions under the store's shared mutex,
// held exclusively; the shadow tables and the in-memory fields need no lock.
//
// Thread-safety: one thread at a time.
class SqliteStoreShadow {
 public:
  virtual ~SqliteStoreShadow();
  SqliteStoreShadow(const SqliteStoreShadow&) = delete;
  SqliteStoreShadow& operator=(const SqliteStoreShadow&) = delete;

  // Opens the connection on `path` (no setup statements: the store has
  // already set the file up; no busy timeout) and creates the shadow tables.
  // Throws PersistenceException "Failed to open database: <message>" or
  // "createShadowTables failed: <message>", logged at fatal level. Derived
  // classes call it first from their own open.
  virtual void open(const std::string& path);

 protected:
  // `vfsName`: the VFS the store's connection uses, or null.
  SqliteStoreShadow(boost::shared_ptr<KeldaLogger> logger, std::string inst,
                    std::shared_ptr<kelda::SharedMutex> storeMutex, const char* vfsName);

  // Logs "<text>: <connection's message>" at fatal level and throws it as
  // PersistenceException.
  [[noreturn]] void fail(const std::string& text) const;

  // A transaction on the shadow's connection for one scope: rolled back by
  // the destructor unless committed. A commit that fails is rolled back at
  // once (when SQLite has not ended the transaction itself), so the store's
  // file is never left write-locked by an importer that stays alive.
  class TransactionGuard {
   public:
    explicit TransactionGuard(sqlite3* connection) : connection_(connection) {}
    ~TransactionGuard();
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;

    // "BEGIN TRANSACTION". Throws PersistenceException "begin txn failed:
    // <message>" (not logged).
    void begin();
    // "COMMIT TRANSACTION". Throws PersistenceException "commit txn failed:
    // <message>" (not logged) after rolling back.
    void commit();

   private:
    sqlite3* connection_;
    bool active_ = false;
  };

  const boost::shared_ptr<KeldaLogger> logger_;
  const std::string inst_;
  // Keeps the store's mutex alive as long as the shadow.
  const std::shared_ptr<kelda::SharedMutex> store_mutex_;
  sqlite3* connection_ = nullptr;  // owned; null until open
  std::int64_t seqno_ = 0;
  std::vector<paxos::Configuration> configurations_;

 private:
  void createShadowTables();

  const std::string vfs_name_;
  const bool has_vfs_;
};

}  // namespace raru::persistence

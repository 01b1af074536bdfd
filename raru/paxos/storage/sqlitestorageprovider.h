#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "raru/paxos/roles/replicatorstorage.h"

namespace raru::paxos {

class PaxosStats;

namespace sqlite {
class Connection;
}

// The consensus storage of a replication host on SQLite: owns the one
// connection to "paxos.db" that the replicator storage and every acceptor
// storage it makes share. Made by the thread that makes the Replicator;
// the storage objects are then used on the replication's event loop.
class SqliteStorageProvider : public StorageProvider {
 public:
  // The node's committed current feature level (FeatureLevel::current).
  static std::uint32_t currentFeatureLevel();

  // Opens "paxos.db" in the directory `location` (not created), or a private
  // in-memory database when `location` is exactly ":memory:" (any other
  // text, also one that only begins or ends so, is a directory). The
  // connection runs in WAL mode with synchronous FULL, so every commit is on
  // disk before the call that made it returns.
  // `stats` (may be null) gives the storage-latency point; it must outlive
  // the storage objects' construction (the Replicator owns both).
  // `featureLevel` reads the feature level the schema is brought to;
  // `vfsName` names a registered SQLite VFS (tests), or null.
  // Throws StorageError when the database cannot be opened.
  SqliteStorageProvider(const std::string& location, PaxosStats* stats,
                        std::function<std::uint32_t()> featureLevel = &currentFeatureLevel,
                        const char* vfsName = nullptr);
  ~SqliteStorageProvider() override;

  SqliteStorageProvider(const SqliteStorageProvider&) = delete;
  SqliteStorageProvider& operator=(const SqliteStorageProvider&) = delete;

  // Brings the schema to the feature level and makes a new
  // SqliteReplicatorStorage on the connection. Throws StorageError.
  boost::shared_ptr<ReplicatorStorage> makeReplicatorStorage() override;

  // The full path of the database (or ":memory:").
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  std::shared_ptr<sqlite::Connection> connection_;
  PaxosStats* const stats_;
  const std::function<std::uint32_t()> feature_level_;
};

}  // namespace raru::paxos

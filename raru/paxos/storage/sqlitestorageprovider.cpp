/*
 * Opens the SQLite database of a replication host and makes the storage objects that work on it.
 * Construction only opens the connection; the schema is updated when a storage is requested.
 */
#include "raru/paxos/storage/sqlitestorageprovider.h"

#include <filesystem>
#include <utility>

#include <boost/make_shared.hpp>

#include "common/classlib/singleton.h"
#include "raru/paxos/storage/sqlite/connection.h"
#include "raru/paxos/storage/sqlite/schema.h"
#include "raru/paxos/storage/sqlitereplicatorstorage.h"
#include "upgrade/featurelevel.h"

namespace raru::paxos {

namespace {

std::string databasePath(const std::string& location) {
  // SQLite's own name for an in-memory database must be passed on unchanged; joined with a file
  // name it would be a path.
  if (location == ":memory:") return location;
  return (std::filesystem::path(location) / "paxos.db").string();
}

}  // namespace

std::uint32_t SqliteStorageProvider::currentFeatureLevel() {
  SingletonWrapper<FeatureLevel const> level;
  return level->current();
}

SqliteStorageProvider::SqliteStorageProvider(const std::string& location, PaxosStats* stats,
                                             std::function<std::uint32_t()> featureLevel,
                                             const char* vfsName)
    : path_(databasePath(location)),
      connection_(std::make_shared<sqlite::Connection>(path_, vfsName)),
      stats_(stats),
      feature_level_(std::move(featureLevel)) {}

SqliteStorageProvider::~SqliteStorageProvider() = default;

boost::shared_ptr<ReplicatorStorage> SqliteStorageProvider::makeReplicatorStorage() {
  // Runs before the storage is made, so that it finds its tables. The level is read afresh on each
  // call.
  update_schema(*connection_, schema_scripts, feature_level_());
  return boost::make_shared<SqliteReplicatorStorage>(connection_, stats_, feature_level_);
}

}  // namespace raru::paxos

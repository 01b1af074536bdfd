/*
 * Holds the SQL that builds the paxos tables and moves a database from its stored version towards
 * the feature level. The version is read first, and a database that is too new is refused before a
 * transaction exists; then the ordered map is walked and the chosen scripts run inside one
 * transaction. The scripts store the new version themselves, so update_schema never writes it.
 */
#include "raru/paxos/storage/sqlite/schema.h"

#include <boost/format.hpp>
#include <boost/throw_exception.hpp>

#include "raru/paxos/storage/sqlite/connection.h"
#include "raru/paxos/storage/sqlite/storageerror.h"

namespace raru::paxos {

const SchemaScripts schema_scripts = {
    {1,
     "CREATE TABLE IF NOT EXISTS replicated_state_machines    (id BLOB PRIMARY KEY,    epoch "
     "INTEGER NOT NULL,     deleted DATETIME);CREATE TABLE IF NOT EXISTS ballot_numbers    "
     "(state_machine_id BLOB NOT NULL,     config_id INTEGER,     number BLOB NOT NULL,     "
     "PRIMARY KEY (state_machine_id, config_id));CREATE TABLE IF NOT EXISTS accepted    "
     "(state_machine_id BLOB NOT NULL,     slot_number INTEGER NOT NULL,     ballot_number BLOB "
     "NOT NULL,     proposal BLOB NOT NULL,     PRIMARY KEY(state_machine_id, "
     "slot_number));PRAGMA user_version = 2;"},
    {3,
     "ALTER TABLE replicated_state_machines  ADD COLUMN highest_defunct_configuration_id "
     "INTEGER DEFAULT 0;PRAGMA user_version = 3"},
    {4,
     "CREATE TABLE IF NOT EXISTS left_state_machines (id BLOB PRIMARY KEY, epoch INTEGER NOT "
     "NULL, highest_defunct_configuration_id INTEGER NOT NULL);PRAGMA user_version = 4"},
    {5,
     "CREATE TABLE IF NOT EXISTS left_out_members (state_machine_id BLOB NOT NULL, node BLOB NOT "
     "NULL, configuration_id INTEGER NOT NULL, end_slot INTEGER NOT NULL, PRIMARY KEY "
     "(state_machine_id, node));PRAGMA user_version = 5"},
};

void update_schema(sqlite::Connection& connection, SchemaScripts scripts,
                   std::uint32_t featureLevel) {
  const int stored = connection.user_version();
  // A negative stored version wraps to a large number, -1 to 4294967295, and is refused at a level
  // such as 4; the message prints the signed value.
  const auto version = static_cast<std::uint32_t>(stored);
  if (version > featureLevel) {
    BOOST_THROW_EXCEPTION(
        NewerSchema() << sqlite::tag_sqlite_errmsg(
            (boost::format("Version of %1% is greater than the current feature level(%2% > %3%)") %
             connection.path() % stored % featureLevel)
                .str()));
  }
  sqlite::Transaction transaction(connection, sqlite::TransactionMode::DEFERRED);
  // Walking the map visits the same scripts as counting from V + 1 up to the
  // feature level, without counting through every level in between.
  for (auto script = scripts.upper_bound(version);
       script != scripts.end() && script->first <= featureLevel; ++script) {
    // With version 2 stored and level 4, the walk starts at key 3, runs key 4 and stops at key 5.
    connection.exec(script->second);
  }
  transaction.commit();
}

}  // namespace raru::paxos

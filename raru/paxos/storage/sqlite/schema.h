#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace raru::paxos {

namespace sqlite {
class Connection;
}

// The schema of "paxos.db": a map from schema version to the script that
// brings a database to it, each run whole with Connection::exec (its
// statements in order, the user_version PRAGMA last). Versions share the
// number space of the feature levels.
//   1: the tables replicated_state_machines, ballot_numbers and accepted;
//      leaves user_version 2 (there is no script 2);
//   3: replicated_state_machines gains highest_defunct_configuration_id
//      (existing rows read 0);
//   4: the table left_state_machines, which keeps the epoch and the highest
//      defunct configuration of a state machine whose record was erased, so
//      that a state machine made again under the same id neither restarts
//      its command ids nor votes in a configuration it already left;
//   5: the table left_out_members, which keeps, per state machine, each
//      former member left out of every configuration this node knew (the
//      configuration it was left out after and that one's last slot), so
//      that such a member coming back is told so, also after restarts and
//      after this node's own clean-up.
// Built before main runs; never changed; any thread may read it.
using SchemaScripts = std::map<unsigned, std::string>;
extern const SchemaScripts schema_scripts;

// Brings the database of `connection` forward to `featureLevel` (the node's
// committed current feature level, FeatureLevel::current, compared as an
// unsigned number): reads user_version V; when V (as unsigned) is above the
// feature level, throws NewerSchema (a StorageError) whose message
// (tag_sqlite_errmsg, its what()) is
// "Version of <path> is greater than the current feature level(V > F)" and
// changes nothing; otherwise runs, in one DEFERRED transaction, every script
// of `scripts` whose version is above V and not above the feature level, in
// ascending order, and commits. A failing script throws the access layer's
// StorageError and the whole call is rolled back (tables and version stay).
// `scripts` is taken by value: callers hand over a copy of schema_scripts.
// Thread: the one using the connection.
void update_schema(sqlite::Connection& connection, SchemaScripts scripts,
                   std::uint32_t featureLevel);

}  // namespace raru::paxos

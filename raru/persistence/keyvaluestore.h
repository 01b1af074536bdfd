#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/classlib/mutex.h"
#include "raru/paxos/roles/statemachine.h"
#include "raru/paxos/roles/types.h"

// The durable state of every vault of a node: properties (key-value pairs),
// last executed slot, Paxos configurations and operation log, each row keyed
// by the vault's state machine id (`inst`). Tables of "raru.db":
//   properties     (inst, name) -> value
//   meta           inst -> seqno (the last executed slot)
//   configurations (inst, firstslot) -> the Thrift binary Configuration
//   operation_log  (inst, client_id, client_proposal_id) -> slot_number, result
namespace raru::persistence {

// A failure of the vault store or of state transfer. what() is the whole
// message, built by the thrower; sqliteCode() is SQLite's extended result
// code behind it, 0 when the thrower had none.
class PersistenceException : public std::runtime_error {
 public:
  explicit PersistenceException(const std::string& message, int sqliteCode = 0)
      : std::runtime_error(message), sqlite_code_(sqliteCode) {}
  int sqliteCode() const noexcept { return sqlite_code_; }

 private:
  int sqlite_code_;
};

// The vault store. Every operation but mutex(), createExporter() and
// createImporter() throws PersistenceException when the database fails
// (a stored configuration that does not decode included); none returns an
// error code. Any failure of the store is the node's own: a perform or the
// handling of a peer's message that meets one ends the process (see
// raru/paxos/roles/statemachine.h).
//
// Thread-safety: any thread. The implementation serialises single calls on
// its connection, but groups of calls (a transaction) are kept apart only by
// the store's shared mutex, which the store hands out and never locks
// itself: a writer holds it exclusively from beginTransaction() to its
// commit or rollback, readers hold it shared; the exporter and the importer
// take it themselves around their work on the store's tables.
class KeyValueStore {
 public:
  KeyValueStore() : mutex_(std::make_shared<kelda::SharedMutex>()) {}
  virtual ~KeyValueStore() = default;
  KeyValueStore(const KeyValueStore&) = delete;
  KeyValueStore& operator=(const KeyValueStore&) = delete;

  // The store's shared mutex (see above). Lives as long as the store or any
  // exporter or importer it made.
  virtual kelda::SharedMutex& mutex() RETURN_CAPABILITY(*mutex_) { return *mutex_; }

  // One transaction level on the store's connection; a begin while one is
  // open fails. rollbackTransaction() with no transaction open (SQLite ends
  // some by itself after a failure) does nothing.
  virtual void beginTransaction() = 0;
  virtual void commitTransaction() = 0;
  virtual void rollbackTransaction() = 0;
  // One nested level inside the open transaction, so that a part of it can
  // be undone alone: begin, then release (keeps its writes in the
  // transaction) or rollback (undoes them and ends the level). A rollback
  // throws when the transaction is no longer open (SQLite ends it by itself
  // after some failures): everything since its begin is gone then.
  // REQUIRES: a transaction is open; levels do not nest.
  virtual void beginSavepoint() = 0;
  virtual void releaseSavepoint() = 0;
  virtual void rollbackToSavepoint() = 0;

  // True and `value` set when `name` exists; false and `value` untouched
  // otherwise.
  virtual bool get(const std::string& inst, const std::string& name, std::string& value) = 0;
  // Clears `result`, fills it with every key of `inst` matching the SQL LIKE
  // `pattern` ("%" any run, "_" one character, ASCII case folded, no
  // escape), returns whether it is non-empty.
  virtual bool getMatching(const std::string& inst, const std::string& pattern,
                           std::map<std::string, std::string>& result) = 0;
  // Inserts or replaces.
  virtual void set(const std::string& inst, const std::string& name, const std::string& value) = 0;
  // Deletes; a missing key is no error.
  virtual void erase(const std::string& inst, const std::string& name) = 0;
  // Deletes every row of `inst` from all four tables, all or nothing: inside
  // the caller's transaction or on its own.
  // REQUIRES: the caller holds mutex() exclusively.
  virtual void eraseAll(const std::string& inst) = 0;
  // The last executed slot; 0 without a meta row.
  virtual std::int64_t getExecuted(const std::string& inst) = 0;
  virtual void setExecuted(const std::string& inst, std::int64_t seqno) = 0;
  // The configuration in force at `slot` (highest first slot <= slot).
  // Throws PersistenceException "No such configuration" when there is none.
  virtual paxos::Configuration getConfig(const std::string& inst, std::int64_t slot) = 0;
  // Stores under its first slot, replacing one stored there.
  virtual void addConfig(const std::string& inst, const paxos::Configuration& configuration) = 0;
  // Appends every configuration in ascending first slot; `result` is not
  // cleared.
  virtual void getAllConfigs(const std::string& inst, std::deque<paxos::Configuration>& result) = 0;
  // Overwrites `configuration` with the youngest one; untouched when there
  // is none.
  virtual void getYoungestConfig(const std::string& inst, paxos::Configuration& configuration) = 0;
  // Deletes every configuration whose first slot is <= `defunctConfigId`.
  virtual void pruneConfigurations(const std::string& inst, std::int64_t defunctConfigId) = 0;
  // Stores one entry, replacing an entry of the same client command (one
  // performed again: see paxos::kRepeatedCommandHorizon).
  virtual void appendToOperationLog(const std::string& inst, const paxos::ProposalId& id,
                                    std::int64_t slot, const std::string& result) = 0;
  // The entry of client command `id`, if one is stored.
  virtual std::optional<paxos::OperationLogEntry> findInOperationLog(
      const std::string& inst, const paxos::ProposalId& id) = 0;
  // Appends the client's entries with fromSlot <= slot <= toSlot in slot
  // order; `result` is not cleared.
  virtual void readOperationLog(const std::string& inst, const std::string& clientId,
                                std::int64_t fromSlot, std::int64_t toSlot,
                                std::vector<paxos::OperationLogEntry>& result) = 0;
  // Deletes the client's entries with slot <= `slot`.
  virtual void pruneOperationLog(const std::string& inst, const std::string& clientId,
                                 std::int64_t slot) = 0;
  // A new exporter holding a snapshot of `inst`, or a new importer for it;
  // each on a connection of its own. Throw what their open throws.
  virtual boost::shared_ptr<paxos::StateExporter> createExporter(const std::string& inst) = 0;
  virtual boost::shared_ptr<paxos::StateImporter> createImporter(const std::string& inst) = 0;

 protected:
  // Shared with the exporters and importers, which may outlive the store.
  std::shared_ptr<kelda::SharedMutex> mutex_;
};

}  // namespace raru::persistence

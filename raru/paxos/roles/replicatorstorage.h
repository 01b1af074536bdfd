#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "raru/paxos/roles/acceptor.h"
#include "raru/paxos/roles/storageerror.h"

// The durable records of the replication host: one row per replicated state
// machine (its id, whether it was destroyed, its highest defunct
// configuration), the former members it left out, and the per-state-machine
// stores the host hands to its roles. Every call runs on the replication's event loop (or on the
// thread that creates the Replicator, before the loop runs) and throws StorageError on a storage
// failure (ConstraintViolation where stated); a call that throws changed nothing.
namespace raru {
namespace paxos {

namespace sqlite {
class CommitGroup;
}

// Source of client command ids and spy ids of one state machine: never the
// same value twice for that state machine, across restarts.
class IdGenerator {
 public:
  virtual ~IdGenerator() = default;
  virtual std::int64_t next() = 0;
};

class ReplicatorStorage {
 public:
  // A row not marked deleted.
  struct LiveRow {
    std::string id;
    std::int64_t highestDefunctConfiguration = 0;
  };

  // A node that was a member of configuration `configurationId` of a state
  // machine, which ended at `endSlot`, and of no later configuration that
  // this node knew when it pruned that one: what this node tells it when it
  // comes back for the state.
  struct LeftOutMember {
    std::string node;  // the member's host address (its node Guid's bytes)
    std::int64_t configurationId = 0;
    std::int64_t endSlot = 0;

    bool operator==(const LeftOutMember& other) const {
      return node == other.node && configurationId == other.configurationId &&
             endSlot == other.endSlot;
    }
  };

  virtual ~ReplicatorStorage() = default;

  // Raises the epoch of every row (ids drawn after this never repeat one
  // drawn before) and appends the rows not marked deleted, ascending by id.
  virtual void restoreAll(std::vector<LiveRow>& rows) = 0;
  // Inserts the row of `id`, not deleted. When the id has no tombstone:
  // epoch 0, highest defunct 0. When it has one (its state machine was
  // cleaned up here before): the epoch continues at the tombstone's + 1, so
  // no command id drawn before comes again, the highest defunct
  // configuration is `highestDefunct`, and the tombstone is deleted in the
  // same step. Throws ConstraintViolation when a row for the id exists,
  // deleted or not.
  virtual void insert(const std::string& id, std::int64_t highestDefunct) = 0;
  // Whether any row (deleted or not) holds `id`.
  virtual bool exists(const std::string& id) = 0;
  // Marks the row deleted (the row stays) and drops the state machine's
  // left-out members in one step: a destroyed id answers every node alike.
  // Nothing when there is no row.
  virtual void markDeleted(const std::string& id) = 0;
  // True when the row of `id` exists and is marked deleted.
  virtual bool wasDeleted(const std::string& id) = 0;
  // Deletes the row of `id`.
  virtual void erase(const std::string& id) = 0;
  // In one step: deletes the promises and accepted values of `id` and its
  // row, and leaves a tombstone holding the row's epoch and highest defunct
  // configuration, so that no crash leaves the row without the acceptor
  // state or the acceptor state without the row, and a later row of the id
  // continues from the tombstone.
  virtual void eraseAcceptorStateAndRow(const std::string& id) = 0;
  // The highest defunct configuration that the tombstone of `id` keeps, or
  // none when the id has no tombstone.
  virtual boost::optional<std::int64_t> leftHighestDefunct(const std::string& id) = 0;
  virtual void setHighestDefunctConfiguration(const std::string& id,
                                              std::int64_t configurationId) = 0;
  // Records `members` as left out of state machine `id`, in one step. A
  // node's record is replaced only by one of the same or a later
  // configuration. The records outlive the row: the clean-up's tombstone
  // keeps them (and a later row of the id finds them), only markDeleted
  // drops them. Nothing below the schema that has them.
  virtual void recordLeftOut(const std::string& id, const std::vector<LeftOutMember>& members) = 0;
  // The record of `node` (host address bytes) for state machine `id`, or
  // none.
  virtual boost::optional<LeftOutMember> leftOut(const std::string& id,
                                                 const std::string& node) = 0;
  // Drops the records of `nodes` for state machine `id`, in one step: they
  // are members again of a configuration this node holds.
  virtual void forgetLeftOut(const std::string& id, const std::vector<std::string>& nodes) = 0;
  // Brings the stored schema to the committed feature level.
  virtual void upgradeSchema() = 0;
  // The stores of state machine `id`, shared with its roles.
  virtual boost::shared_ptr<IdGenerator> makeIdGenerator(const std::string& id) = 0;
  virtual boost::shared_ptr<Acceptor::Storage> makeAcceptorStorage(const std::string& id) = 0;
  // Turns on the group commit of the acceptors' answers (see
  // Acceptor::Storage::begin_reply) and returns the group, whose hold() the
  // node's sends must pass; `post` runs a task after the work queued on the
  // replication's loop. Null (the default) for a store that commits every
  // write on its own. Call once, before the loop runs.
  virtual std::shared_ptr<sqlite::CommitGroup> enableGroupCommit(
      std::function<void(std::function<void()>)> post) {
    static_cast<void>(post);
    return nullptr;
  }
};

// Opens the consensus database; the Replicator takes its ReplicatorStorage
// from it once, in its constructor.
class StorageProvider {
 public:
  virtual ~StorageProvider() = default;
  virtual boost::shared_ptr<ReplicatorStorage> makeReplicatorStorage() = 0;
};

}  // namespace paxos
}  // namespace raru

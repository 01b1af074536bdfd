#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "raru/paxos/types.h"

namespace raru {
namespace paxos {

// The acceptor role of one configuration of a replicated state machine.
class Acceptor {
 public:
  // The promised ballots and accepted values of one replicated state machine
  // (every configuration of it). One instance per state machine, shared by
  // all of its Acceptors and owned by the host. Used on the replication's
  // event loop only; every call is synchronous and throws StorageError (or
  // whatever the store's own failure is) on a storage failure, having
  // changed nothing that the failing call was to change.
  class Storage {
   public:
    virtual ~Storage() = default;
    // The promise stored for `configurationId`; nullBallot when none is.
    virtual BallotNumber get_ballot_number(std::int64_t configurationId) = 0;
    // Replaces the promise of `configurationId`.
    virtual void set_ballot_number(std::int64_t configurationId, const BallotNumber& ballot) = 0;
    // Stores the whole batch in one transaction, one value per slot_number,
    // each replacing whatever its slot held (whatever configuration wrote it).
    virtual void accept(const std::vector<PValue>& batch) = 0;
    // Adds to `values` every stored value whose slot_number is above `slot`,
    // of any configuration.
    virtual void accepted_after(std::int64_t slot, std::set<PValue>& values) = 0;
    // Deletes every accepted value and every promised ballot of the state
    // machine.
    virtual void erase_all() = 0;
    // The lowest stored slot_number; 0 when nothing is stored.
    virtual std::int64_t min_accepted_slot() = 0;
    // Deletes the values with slot_number at or below `slot`.
    virtual void prune(std::int64_t slot) = 0;
  };
};

}  // namespace paxos
}  // namespace raru

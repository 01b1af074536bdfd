#pragma once

namespace raru {
namespace paxos {

// The acceptor role of one configuration of a replicated state machine.
// Declared here for its persistence interface, which the host uses when it
// erases a state machine.
class Acceptor {
 public:
  // The promised ballots and accepted values of one replicated state machine
  // (every configuration of it). Used on the replication's event loop only;
  // calls throw StorageError on a storage failure.
  class Storage {
   public:
    virtual ~Storage() = default;
    // Deletes every accepted value and every promised ballot of the state
    // machine.
    virtual void erase_all() = 0;
  };
};

}  // namespace paxos
}  // namespace raru

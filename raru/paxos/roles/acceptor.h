#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/classlib/logger.h"
#include "common/classlib/logratelimiter.h"
#include "raru/paxos/roles/types.h"

namespace kelda {
class TraceBuffer;
}
namespace net {
namespace messaging {
class ThriftDeserializer;
}
}  // namespace net

namespace raru {
namespace paxos {

class CrossReplicaSharedState;
class SendStrategy;

// The acceptor of one configuration as the host sees it: the host only makes
// it and hands it to the configuration's replica.
class AcceptorRole {
 public:
  virtual ~AcceptorRole() = default;
};

// The voting memory of one replica of one configuration: answers a scout's
// msg_p1a with a promise and the values it has accepted, and a commander's
// msg_p2a with an acceptance or a refusal. Every promise and accepted value
// is written to Storage before the reply leaves; nothing is kept in memory,
// so a new Acceptor of the same configuration (after a restart) carries on
// from what is stored.
//
// Runs on the replication's event loop ("RaruSvc"): every call on that
// thread, none takes a lock. Failures of Storage and of the send pass to the
// caller as exceptions, after what was written before them stays written and
// with no reply sent after a failed storage step.
//
// Requests whose ballot does not name their sender as leader (an honest
// scout or commander always names its own node) and NOOPs whose slot count
// is refused (see noopcount.h) are dropped with a rate-limited warning:
// nothing is read or written and nothing is answered.
class Acceptor : public AcceptorRole {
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
    // The highest configuration id with a stored promise; 0 when none is.
    // A promise is stored only by an acceptor of a configuration that lists
    // this node, so it shows which configurations this node voted in.
    virtual std::int64_t last_promised_configuration() = 0;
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
    // Bracket the storage calls of one answer to a msg_p1a or msg_p2a. A
    // store may hold the writes made between them in a group commit with
    // the other answers of the loop's turn, provided that what the node
    // sends meanwhile (the answers first) leaves only after that commit and
    // that a failed commit fails every write it held (SqliteAcceptorStorage:
    // see sqlite/commitgroup.h). `failed`: the answer ended in an exception.
    // Every begin_reply() is followed by one end_reply(). Defaults: nothing.
    virtual void begin_reply() {}
    virtual void end_reply(bool failed) { static_cast<void>(failed); }
    // Runs `action` once everything written so far is durable: at once for
    // a store that commits every write on its own (the default), after the
    // group's commit for one holding writes in a group, never when that
    // commit fails. For observers that must see only what is on disk.
    virtual void when_durable(std::function<void()> action) { action(); }
  };

  // Keeps its arguments; reads and sends nothing. `sender` puts the
  // configuration id in front of every reply. `storage` is shared with the
  // state machine's other acceptors; `sharedState` (its gc_out is read) must
  // outlive the Acceptor. REQUIRES: no argument is empty.
  Acceptor(const Address& localAddress, std::int64_t configurationId,
           boost::shared_ptr<SendStrategy> sender, boost::shared_ptr<Storage> storage,
           CrossReplicaSharedState& sharedState, std::shared_ptr<kelda::TraceBuffer> traceBuffer);

  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // A msg_p1a of this configuration: `body` stands after the configuration
  // id. An unreadable body is dropped with "Error reading <field>: <error>".
  void handle_p1a(const Address& from, net::messaging::ThriftDeserializer& body);
  // Phase 1: promises `ballot` unless a higher one is promised, and answers
  // `from` with msg_p1b: the promise, the values accepted above the greater
  // of `highestKnownSlot` and gc_out, and gc_out; or, refusing, the higher
  // promise and no values.
  void handle_p1a(const Address& from, const BallotNumber& ballot, std::int64_t highestKnownSlot);

  // A msg_p2a of this configuration: `body` stands after the configuration
  // id. An unreadable body is dropped with "Error reading pvalue: <error>".
  void handle_p2a(const Address& from, net::messaging::ThriftDeserializer& body);
  // Phase 2: a value for a slot above gc_out is accepted (a NOOP of n slots
  // as n values of one slot each) unless its ballot is below the promise,
  // and `from` is answered with msg_p2b: the slot, the promise after the
  // request and whether it was stored. A slot at or below gc_out is ignored
  // without an answer.
  void handle_p2a(const Address& from, const PValue& pvalue);

  // The lowest accepted slot in storage (0 when none is).
  std::int64_t min_accepted_slot();
  // Deletes the accepted values at or below `slot`. Raising gc_out is the
  // caller's step.
  void prune(std::int64_t slot);

  // The promise stored for this configuration (nullBallot when none is).
  BallotNumber promised_ballot();
  // For the local leader: raises the stored promise to `ballot` as its own
  // msg_p1a would (nothing is written when the promise is that high already)
  // and returns the promise after the call.
  BallotNumber promise_own(const BallotNumber& ballot);

 private:
  void trace(const char* label);
  // Whether `ballot` names `from` as its leader; logs the refusal when not.
  bool sentByLeader(const Address& from, const BallotNumber& ballot, const char* type);
  // Writes a warning about a peer's message, at most 20 a minute.
  void warnPeerFault(const std::string& line);

  const boost::shared_ptr<KeldaLogger> logger_;
  const std::int64_t configuration_id_;
  const Address local_address_;
  const boost::shared_ptr<Storage> storage_;
  const boost::shared_ptr<SendStrategy> sender_;
  CrossReplicaSharedState& shared_state_;
  const std::shared_ptr<kelda::TraceBuffer> trace_buffer_;
  net::messaging::LogRateLimiter fault_limiter_{20, 60ull * 1000 * 1000};
};

}  // namespace paxos
}  // namespace raru

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/tracebuffer.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/roles/acceptor.h"
#include "raru/paxos/roles/errorcode.h"
#include "raru/paxos/roles/messagetype.h"
#include "raru/paxos/roles/replicatorstorage.h"
#include "raru/paxos/roles/types.h"

// The consensus roles as the replicated state machine sees them: exactly the
// calls it makes of each. The roles' own classes implement these; a
// RoleFactory makes them, so that tests and simulations can put roles of
// their own in. Every call runs on the replication's event loop.
namespace raru {
namespace paxos {

class HeartbeatMonitor;
class PeerLinks;
class SendStrategy;
class StateMachine;
class PaxosStats;

// Completion of a client command: (paxos error code, result bytes).
using ProposalCallback = std::function<void(const boost::system::error_code&, const std::string&)>;

// What the roles may ask of their replicated state machine.
class RsmServices {
 public:
  virtual ~RsmServices() = default;
  virtual const Address& local_address() const = 0;
  // The state transfer installed a newer snapshot.
  virtual void on_sync_complete() = 0;
  // Whether `sender` is this node or a member of a configuration the state
  // machine knows (of its replicas, or stored): the only senders whose
  // messages may erase, prune, complete callbacks or read data.
  virtual bool isKnownSender(const Address& sender) = 0;
  // `sender`, which is no known sender, asked for the state: when this node
  // keeps a record that it was left out (a member of a configuration, and
  // of none after it that this node knew), tells it so, with the
  // configuration and its last slot, and returns true. The state itself
  // never goes to it. Default: false.
  virtual bool tellLeftOut(const Address& sender) {
    static_cast<void>(sender);
    return false;
  }
};

// The client callbacks of one state machine.
class CallbackManagerRole {
 public:
  virtual ~CallbackManagerRole() = default;
  // Runs and forgets the callback of `id` with (error, ""); nothing for an
  // unknown id.
  virtual void clear_callback(const ProposalId& id, const boost::system::error_code& error) = 0;
  // Runs and forgets every callback with (error, "").
  virtual void clear_callbacks(const boost::system::error_code& error) = 0;
  // No callback registered and none waiting for a quorum of performs.
  virtual bool is_empty() = 0;
  // Completes with success and its local result every command performed
  // here that still waits for a quorum of performs: for a node left out of
  // every newer configuration, whose old configurations are all defunct
  // (their successors hold the state), or once the state machine is
  // destroyed, no report can reach it any more.
  virtual void release_performed() = 0;
  virtual void performed_remotely(const Address& sender, const ProposalId& id,
                                  std::int64_t slot) = 0;
};

class SergeantRole;

// The state shared by every replica of one state machine.
class SharedStateRole {
 public:
  virtual ~SharedStateRole() = default;
  virtual CallbackManagerRole& callbackManager() = 0;
  // The peers' last executed slots, as they reported them.
  virtual const std::map<Address, std::int64_t>& lastExecutedByPeer() = 0;
  // `peer` performed slot `slot` (its msg_performed): it has every decision
  // up to that slot, since a replica performs in slot order. Spares the peer
  // re-sent decisions it has; changes nothing else known of it.
  virtual void notePeerPerformed(const Address& peer, std::int64_t slot) = 0;
  virtual void setSergeant(boost::shared_ptr<SergeantRole> sergeant) = 0;
  virtual void setHistoryPreservationLength(std::int64_t length) = 0;
  // Takes every proposal out of the proposal queue and completes its
  // callback with (error, ""): no replica of this node will place them.
  virtual void dropQueuedProposals(const boost::system::error_code& error) = 0;
};

// AcceptorRole, the acceptor as the host sees it, is declared with the
// Acceptor in acceptor.h.

// The replica of one configuration.
class ReplicaRole {
 public:
  virtual ~ReplicaRole() = default;
  virtual void start() = 0;
  // A routed message; `reader` stands after the routing fields.
  virtual void handle_message(const Address& sender, MessageType type,
                              net::messaging::ThriftDeserializer& reader) = 0;
  // A msg_heartbeat of this configuration from `sender`. False when it was
  // refused (the sender does not lead the ballot it names): nothing else
  // may act on it then.
  virtual bool handle_heartbeat(const Address& sender, std::int64_t leaderLastExecuted,
                                const BallotNumber& ballot) = 0;
  virtual const Configuration& configuration() const = 0;
  virtual void set_successor_configuration(const Configuration& successor) = 0;
  // Some slot of the replica holds a proposal of this node: it is kept when
  // its configuration becomes defunct.
  virtual bool contains_local_replica() = 0;
  virtual bool is_done() = 0;
  virtual void catch_up() = 0;
  // 0 proposed or queued (the callback registered), 1 no room, 7 this
  // configuration takes no new slots.
  virtual ErrorCode submit(const std::string& request, ProposalCallback callback) = 0;
  virtual ErrorCode submit_reconfigure(const std::set<WeightedReplica>& replicas,
                                       std::int64_t maxConfigurationId,
                                       ProposalCallback callback) = 0;
  virtual ErrorCode submit_destroy(ProposalCallback callback) = 0;
  // Proposes an existing proposal again; registers nothing. 0, 1 or 7.
  virtual ErrorCode propose(const Proposal& proposal) = 0;
  // The replica its current ballot names as leader (this one included); a
  // nil Address without a ballot. For tools that report who leads.
  virtual Address current_leader() const { return Address(); }
  // Campaigns now unless its current ballot names this replica; for tools
  // that want a given node to lead. Does nothing by default.
  virtual void campaign() {}
};

// The state-transfer role of one state machine.
class SergeantRole {
 public:
  virtual ~SergeantRole() = default;
  virtual void handle_message(const Address& sender, MessageType type,
                              net::messaging::ThriftDeserializer& reader) = 0;
  virtual void check_leader_progress(const Configuration& newest,
                                     const std::map<Address, std::int64_t>& lastExecutedByPeer,
                                     const Address& sender, std::int64_t leaderLastExecuted) = 0;
  // After a peer's msg_slot_status of `configuration`: asks for a snapshot
  // when a replica of it has reported a slot above the local one for a
  // while and nothing was executed meanwhile. Does nothing by default.
  virtual void check_peer_progress(const Configuration& /*configuration*/,
                                   const std::map<Address, std::int64_t>& /*lastExecutedByPeer*/,
                                   const Address& /*sender*/) {}
  // Asks a replica of `configuration` for a snapshot, `preferred` first
  // (the leader that is ahead), unless a request is outstanding already.
  virtual void request_sync(const Configuration& configuration,
                            const std::map<Address, std::int64_t>& lastExecutedByPeer,
                            const Address& preferred) = 0;
  // Whether a request for a snapshot is outstanding and `peer` is a replica
  // that one of the requests still answered was sent to: what `peer` says
  // of the state is then an answer this node asked for.
  virtual bool awaits_answer_from(const Address& peer) const = 0;
};

// One quorum read in flight.
class SpyRole {
 public:
  virtual ~SpyRole() = default;
  virtual void handle_message(const Address& sender, MessageType type,
                              net::messaging::ThriftDeserializer& reader) = 0;
  // Cancels the time-out; the spy then completes no more by time-out.
  virtual void stop() = 0;
};

// Makes the roles of one state machine. Shared by every state machine of a
// Replicator; called on the loop (makeSharedState and makeSergeant also from
// the constructor of a state machine).
class RoleFactory {
 public:
  using ReproposalHook = std::function<void(const Proposal&)>;
  using SpyCompletion = std::function<void(const boost::system::error_code&, const std::string&)>;

  virtual ~RoleFactory() = default;
  // `stateMachine` and `peers` outlive the shared state.
  virtual boost::shared_ptr<SharedStateRole> makeSharedState(
      const Address& local, StateMachine& stateMachine, boost::shared_ptr<IdGenerator> ids,
      ReproposalHook repropose, std::int64_t historyPreservationLength, PeerLinks& peers) = 0;
  virtual boost::shared_ptr<AcceptorRole> makeAcceptor(
      std::int64_t configurationId, const Address& local,
      boost::shared_ptr<Acceptor::Storage> storage, boost::shared_ptr<SendStrategy> sender,
      SharedStateRole& sharedState, std::shared_ptr<kelda::TraceBuffer> trace) = 0;
  // Does nothing observable until start().
  virtual boost::shared_ptr<ReplicaRole> makeReplica(
      SharedStateRole& sharedState, const Configuration& configuration,
      boost::shared_ptr<SendStrategy> sender, boost::shared_ptr<AcceptorRole> acceptor,
      PaxosStats& stats, boost::shared_ptr<HeartbeatMonitor> heartbeats,
      std::shared_ptr<kelda::TraceBuffer> trace, const Configuration& successor,
      std::uint32_t alpha) = 0;
  virtual boost::shared_ptr<SergeantRole> makeSergeant(
      RsmServices& rsm, StateMachine& stateMachine, SharedStateRole& sharedState,
      boost::shared_ptr<SendStrategy> sender, boost::posix_time::time_duration retryInterval) = 0;
  // Started: it has sent msg_read to every replica and armed its time-out,
  // and calls `completion` once.
  virtual boost::shared_ptr<SpyRole> makeSpy(const Address& local, const std::string& request,
                                             const Configuration& configuration,
                                             boost::shared_ptr<SendStrategy> sender,
                                             SpyCompletion completion,
                                             boost::posix_time::time_duration timeout) = 0;
};

}  // namespace paxos
}  // namespace raru

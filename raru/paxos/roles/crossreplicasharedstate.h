#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/guid.h"
#include "raru/paxos/roles/callbackmanager.h"
#include "raru/paxos/roles/replicatorstorage.h"
#include "raru/paxos/roles/roles.h"
#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

class PeerLinks;
class StateMachine;

// Client proposals waiting for a replica that can take them, oldest first,
// up to a fixed number.
class ProposalQueue {
 public:
  explicit ProposalQueue(std::size_t capacity) : capacity_(capacity) {}

  // Appends `proposal` and returns true while fewer than the capacity are
  // queued; otherwise returns false and leaves the queue as it was.
  bool push(const Proposal& proposal);
  // The oldest proposal. REQUIRES: size() > 0.
  const Proposal& front() const { return queue_.front(); }
  // Removes the oldest proposal. REQUIRES: size() > 0.
  void pop() { queue_.pop_front(); }
  std::size_t size() const { return queue_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  std::deque<Proposal> queue_;
};

// The one object that every role of one replicated state machine shares,
// across all of its configurations: the local identity, the state machine
// and command ids, the client callbacks, the queue of proposals waiting for a
// replica, the re-proposal hook, the Sergeant, the garbage-collection marks
// and what is known of every peer's progress (its last executed slot, and
// what it knows of ours).
//
// Runs on the replication's event loop ("RaruSvc"); no lock. The host makes
// it right after its local Address and state machine and it lives exactly as
// long as the host's replicated state machine.
//
// Invariants: gc_out, max_gc_out and every value of known_by_peer never
// decrease; no entry ever leaves either peer map. Slots are signed 64-bit
// and compared signed. Weights count as in replicaweight.h (64-bit sums, a
// negative weight as 0).
class CrossReplicaSharedState : private boost::noncopyable, public SharedStateRole {
 public:
  using ReproposalHook = RoleFactory::ReproposalHook;

  // The number of client proposals the queue holds.
  static constexpr std::size_t kProposalQueueCapacity = 256;
  // The slots one garbage collection prunes.
  static constexpr std::int64_t kBatchSize = 100;

  // `stateMachine` and `peers` (asked whether peers are connected) must
  // outlive the object. `repropose` offers a displaced proposal of this node
  // to the replicas again.
  CrossReplicaSharedState(const Address& localAddress, StateMachine& stateMachine,
                          boost::shared_ptr<IdGenerator> idGenerator, ReproposalHook repropose,
                          std::int64_t historyPreservationLength, PeerLinks& peers);
  ~CrossReplicaSharedState() override;

  // The peer's last executed slot as it announced it; 0 when never heard.
  virtual std::int64_t peer_last_executed(const Address& peer) const;
  // Stores `slot` as the peer's last executed slot (callers pass only higher
  // values).
  virtual void set_peer_last_executed(const Address& peer, std::int64_t slot);
  // Appends to `out`, in the configuration's order, every replica whose last
  // executed slot is below `slot` and whose node is connected. A slot the
  // replica reported performing (notePeerPerformed) counts as executed here.
  virtual void need_to_know(std::int64_t slot, const Configuration& configuration,
                            std::list<Address>& out) const;
  // What the peer last told us it knows of our last executed slot; 0 when
  // never heard.
  virtual std::int64_t peer_knows_my_last_executed(const Address& peer) const;
  // Raises that value to `slot` (a lower `slot` changes nothing).
  virtual void update_peer_knows_my_last_executed(const Address& peer, std::int64_t slot);
  // The highest slot L such that the replicas that executed L or more hold
  // at least half of the configuration's weight ((total + 1) / 2); a replica
  // never heard from counts as at 0. 0 for an empty configuration and for
  // one whose weights sum to 0 or less.
  virtual std::int64_t majority_last_executed(const Configuration& configuration) const;
  // majority_last_executed, and in `lagging` (by node) the replicas behind
  // it: at their last executed slot, or at the configuration's first slot
  // when never heard from.
  virtual std::int64_t lagging_replicas(const Configuration& configuration,
                                        std::map<Guid, std::int64_t>& lagging) const;
  // The lowest peer_knows_my_last_executed over the configuration's
  // replicas; 0 for an empty configuration.
  virtual std::int64_t min_peer_knows_my_last_executed(const Configuration& configuration) const;
  // Raise the mark to `value` when that is higher; return the mark.
  virtual std::int64_t raise_max_gc_out(std::int64_t value);
  virtual std::int64_t raise_gc_out(std::int64_t value);

  // The slot up to which this node's acceptors have pruned accepted values.
  std::int64_t gc_out() const { return gc_out_; }
  // The highest gc_out an acceptor reported to one of this node's scouts.
  std::int64_t max_gc_out() const { return max_gc_out_; }
  const std::map<Address, std::int64_t>& last_executed_by_peer() const {
    return last_executed_by_peer_;
  }
  const std::map<Address, std::int64_t>& known_by_peer() const { return known_by_peer_; }

  // --- SharedStateRole (the host's view) ------------------------------------
  CallbackManagerRole& callbackManager() override { return callback_manager; }
  const std::map<Address, std::int64_t>& lastExecutedByPeer() override {
    return last_executed_by_peer_;
  }
  void notePeerPerformed(const Address& peer, std::int64_t slot) override;
  void setSergeant(boost::shared_ptr<SergeantRole> sergeant) override;
  void setHistoryPreservationLength(std::int64_t length) override;
  void dropQueuedProposals(const boost::system::error_code& error) override;

  // --- What the roles use directly ------------------------------------------
  const Address local_address;
  StateMachine& state_machine;
  const boost::shared_ptr<IdGenerator> id_generator;

 private:
  std::map<Address, std::int64_t> last_executed_by_peer_;
  // The highest slot each peer reported performing. Apart from the announced
  // slots above: those also prune the peer's operation log when they rise,
  // and the majority they give decides garbage collection.
  std::map<Address, std::int64_t> performed_by_peer_;

 public:
  CallbackManager callback_manager;
  ProposalQueue proposal_queue;
  ReproposalHook repropose;
  // Set by the host once it has made the Sergeant.
  boost::shared_ptr<SergeantRole> sergeant;

 private:
  std::int64_t max_gc_out_ = 0;

 public:
  // Executed slots kept below the last executed one, and the lag beyond
  // which a replica asks for state transfer.
  std::int64_t history_preservation_length;

 private:
  std::int64_t gc_out_ = 0;

 public:
  std::int64_t batch_size = kBatchSize;
  // Set when two values were decided for one slot: the state machine has
  // left the protocol, and its replicas perform and propose nothing more.
  bool decision_conflict = false;
  // Set when a decided request could not be performed (the state machine
  // threw): every replica stops at that slot, so this one performs,
  // retries and proposes nothing more either.
  bool perform_failed = false;
  // Set beside perform_failed when the request itself failed, as it fails
  // on every replica, rather than the node's own store: its slot and the
  // request. The replicas' votes and announcements go on, and a peer below
  // the slot is told its decision, so that a peer that missed decisions
  // before it still learns them (from a quorum of acceptors, or by state
  // transfer) and stops at the same slot.
  struct UnperformableRequest {
    std::int64_t slot = 0;
    Proposal request;
  };
  std::optional<UnperformableRequest> unperformable;
  // Lives exactly as long as the object: what a perform owes, held until
  // its commit, checks it first.
  const std::shared_ptr<const void> lifetime = std::make_shared<int>(0);

 private:
  std::map<Address, std::int64_t> known_by_peer_;
  PeerLinks& peers_;
};

}  // namespace paxos
}  // namespace raru

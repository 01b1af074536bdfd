#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/logger.h"
#include "raru/paxos/roles/invariant.h"
#include "raru/paxos/roles/roles.h"
#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

// The completion callbacks of the client commands of one replicated state
// machine issued on this node, and when each one runs: exactly once, with
// the command's local result or with an error.
//
// A command registered in local mode completes when this node performs it.
// One registered in quorum mode completes when this node has performed it and
// the replicas that have performed it (this node, peers that sent
// msg_performed, peers whose announced last executed slot reached the
// command's slot) hold a weighted majority of the performing replica's
// configuration.
//
// Runs on the replication's event loop ("RaruSvc"), like every consensus
// role; no lock. Callbacks run synchronously inside the call that completes
// them, after their entry has left the manager: a callback may register,
// report, clear or destroy the state machine (and with it the manager)
// without disturbing the call that runs it. Destroying the manager destroys
// the callbacks it holds without running them.
class CallbackManager : public CallbackManagerRole {
 public:
  // `lastExecutedByPeer`, the shared state's map of the peers' announced last
  // executed slots, is read only and must outlive the manager.
  CallbackManager(const Address& localAddress,
                  const std::map<Address, std::int64_t>* lastExecutedByPeer);
  ~CallbackManager() override;

  CallbackManager(const CallbackManager&) = delete;
  CallbackManager& operator=(const CallbackManager&) = delete;

  // Holds `callback` for the command `id` until it is performed (quorum mode
  // when `quorumMode` is not 0). When `id` is held already, the earlier
  // registration stays and the new callback runs at once with
  // err_no_buffer_space and an empty result: its command can never complete
  // through this id, and its caller must not wait for ever.
  void register_callback(ProposalCallback callback, const ProposalId& id, std::int32_t quorumMode);

  // This node performed `id` at `slot` with `result`, as a replica of
  // `configuration`. Commands issued by other nodes are ignored.
  void performed_locally(const ProposalId& id, std::int64_t slot, const std::string& result,
                         const Configuration& configuration);

  // `peer` reports that it performed `id` at `slot` (msg_performed). Counts
  // only for a quorum-mode command; never completes a command before the
  // local perform, and never touches the entry of another command that
  // awaits its quorum at that slot.
  void performed_remotely(const Address& peer, const ProposalId& id, std::int64_t slot) override;

  // `peer` announced a new last executed slot (already in the shared map):
  // it counts for every awaited slot up to it.
  void performed_remotely_upto(const Address& peer);

  // Runs the callback of a registered, not yet performed `id` with `error`
  // and an empty result; nothing for any other id.
  void clear_callback(const ProposalId& id, const boost::system::error_code& error) override;
  // Runs every held callback with `error` and an empty result, registered
  // ones in ProposalId order, then awaited ones in slot order. Both maps are
  // emptied before the first callback runs; callbacks registered meanwhile
  // stay.
  void clear_callbacks(const boost::system::error_code& error) override;
  // Runs every registered callback whose command is not performed here with
  // `error` and an empty result, in ProposalId order; awaited ones, and
  // registrations marked by performing(), stay. Those taken leave the
  // registrations before the first callback runs; those made meanwhile stay.
  void clear_registered(const boost::system::error_code& error);

  // This node performed the registered `id`; its report (performed_locally,
  // or clear_callback when the perform's commit fails) comes once the
  // perform is durable, which may be after a stop of the same turn:
  // clear_registered leaves the call to that report. Nothing for an id not
  // registered.
  void performing(const ProposalId& id);

  bool is_empty() override;

  // Runs with success and the local result the callback of every awaited
  // command performed here (tracker and result held), in slot order; the
  // entries leave the map before any callback runs. Awaited entries not
  // performed here and registrations stay.
  void release_performed() override;

  // For tests and invariant checks.
  std::size_t pending_count() const { return pending_callbacks_.size(); }
  std::size_t awaiting_count() const { return awaiting_quorum_.size(); }
  // The first broken invariant, or an empty breach: "callbacks-complete"
  // when an entry lacks its callback, a command is both registered and
  // awaited, or early performers stay beside a tracker. Changes nothing.
  InvariantBreach brokenInvariant() const;
  // Aborts with context when brokenInvariant() finds one.
  void checkInvariants() const;

 private:
  struct Registration {
    ProposalCallback callback;
    std::int32_t quorum_mode = 0;
    // Performed here, its report held until the perform is durable.
    bool performed = false;
  };

  // The weighted majority of one configuration's replicas that performed a
  // command: each replica counts once, an address outside the
  // configuration not at all, weights summed in 64 bits with a negative
  // weight as 0.
  class PerformQuorum {
   public:
    explicit PerformQuorum(const Configuration& configuration);
    void add(const Address& replica);
    bool reached() const { return votes_ >= quorum_; }

   private:
    std::map<Address, std::int64_t> pending_;
    std::int64_t votes_ = 0;
    std::int64_t quorum_ = 0;
  };

  struct QuorumEntry {
    ProposalCallback callback;
    ProposalId proposal_id;
    std::optional<std::string> result;
    std::optional<PerformQuorum> tracker;
    std::set<Address> early_performers;
  };

  // Counts the peers whose announced last executed slot is at or above
  // `slot`.
  void countAnnounced(QuorumEntry& entry, std::int64_t slot) const;
  // Removes the entry at `slot` and runs its callback with success and
  // `result`. The manager may be gone when it returns.
  void completeAwaited(std::map<std::int64_t, QuorumEntry>::iterator entry,
                       const std::string& result);

  const boost::shared_ptr<KeldaLogger> logger_;
  const Address local_address_;
  std::map<ProposalId, Registration> pending_callbacks_;
  std::map<std::int64_t, QuorumEntry> awaiting_quorum_;
  const std::map<Address, std::int64_t>* const last_executed_by_peer_;
};

}  // namespace paxos
}  // namespace raru

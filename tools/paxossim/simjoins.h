#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/classlib/guid.h"
#include "raru/paxos/roles/messagetype.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/types.h"
#include "tools/paxossim/checker.h"
#include "tools/paxossim/simrandom.h"

namespace net {
namespace messaging {
class Session;
}
}  // namespace net

// paxossim --joins: joins of configurations that were never decided, sent by
// members and by a stranger, and what no sound node may do about them. Test
// code; every call on the scheduler's thread.
namespace raru {
namespace paxos {

class ReplicatedStateMachineImpl;

namespace sim {

class SimNetwork;

// What the joins see of a running schedule's nodes, by index.
class JoinNodes {
 public:
  virtual ~JoinNodes() = default;
  virtual int nodeCount() const = 0;
  virtual Guid nodeGuid(int node) const = 0;
  // The node's checked state machine; null when the node is down or holds
  // none.
  virtual boost::shared_ptr<ReplicatedStateMachineImpl> checkedStateMachine(int node) = 0;
  // The executed slot of the node's checked state machine; -1 when down.
  virtual std::int64_t executed(int node) = 0;
  // The configurations of the node's live replicas of the checked state
  // machine (none when down).
  virtual std::vector<Configuration> replicaConfigurations(int node) = 0;
  // The newest configuration of the checked state machine that a node
  // accepted, and whether a node accepted `configuration` (same first slot
  // and replicas).
  virtual const Configuration& newestAccepted() const = 0;
  virtual bool accepted(const Configuration& configuration) const = 0;
  // Node `from` sends `type` with `body` (what follows the state machine
  // id) for the checked state machine to node `to` through its own
  // dispatcher, as its replicas send. Nothing when `from` is down.
  virtual void sendFrom(int from, int to, MessageType type, const BodyBuffer& body) = 0;
};

// Now and then, in the fault phase:
//   - a member of the checked state machine's newest configuration tells
//     other members (and itself) of a configuration that was never decided:
//     some of the newest one's members with weights of their own, from a
//     first slot a little past the newest one's (msg_join, as a replica
//     that starts announces its configuration);
//   - a stranger, a node of the network in no configuration under an id of
//     its own, joins a configuration of its own that names a member and
//     itself with a weight of up to 100, from the slot after the member's
//     executed one or a little past the newest configuration; then it asks
//     the member for the state and sends it a decision, a vote request and
//     a heartbeat of that configuration, as the configuration's leader.
// Each goes only to members caught up into their newest configuration: a
// state machine made for a join (a new member) takes its first
// configuration at the joiner's word, as it always did.
//
// Invariants, by the name a violation carries:
//   join-replica     a node whose state machine held a configuration when
//                    such a join was sent runs a replica of the joined
//                    configuration, which no node accepted
//   stranger-served  a node whose state machine was sent the stranger's
//                    messages sends the stranger anything but msg_join_request,
//                    msg_defunct or msg_state_machine_destroyed (the state,
//                    a vote, a perform's report, a request for the state, an
//                    announcement of a replica...)
//
// Draws from a stream of its own (the schedule's seed mixed with a
// constant), so that the schedule's other draws stay as they were until
// the joins' messages meet the network.
class SimJoins {
 public:
  // Adds the stranger to `network` (up, on session 15) under its own id.
  // `nodes`, `network` and `checker` (not owned) outlive this; `note`, when
  // set, is told one line per join sent (paxossim --trace).
  SimJoins(std::uint64_t seed, JoinNodes& nodes, SimNetwork& network, InvariantChecker& checker,
           std::function<void(const std::string&)> note);
  ~SimJoins();
  SimJoins(const SimJoins&) = delete;
  SimJoins& operator=(const SimJoins&) = delete;

  // One step of the fault phase: maybe a member's join or the stranger's.
  void step();
  // After every step: join-replica.
  void check();

  std::uint64_t memberJoins() const { return member_joins_; }
  std::uint64_t strangerJoins() const { return stranger_joins_; }

 private:
  class Inbox;
  // A node sent a join it must take nothing from, while its state machine
  // `machine` held a configuration.
  struct Watch {
    int node = 0;
    boost::weak_ptr<ReplicatedStateMachineImpl> machine;
    Configuration joined;
    bool stranger = false;
  };

  // The node holds the checked state machine and is caught up into the
  // newest of its replicas' configurations other than `except` (so that its
  // state machine stores one); its state machine then, or null.
  boost::shared_ptr<ReplicatedStateMachineImpl> settled(int node, const Configuration& except);
  // The nodes of `configuration` that are settled in it (see settled()).
  std::vector<int> settledMembers(const Configuration& configuration);
  void memberJoin();
  void strangerJoin();
  // The stranger sends `type` with `body` for the checked state machine.
  void strangerSends(int to, MessageType type, const BodyBuffer& body);
  // The stranger received `type` from `from`: a stranger-served violation
  // when a watched state machine of that node sent it.
  void strangerReceived(const Guid& from, MessageType type);
  // The watch's state machine as the node runs it now: the same one, or
  // one that restarted with its configurations and runs no replica of the
  // joined one yet; null otherwise (the watch ends).
  boost::shared_ptr<ReplicatedStateMachineImpl> watched(Watch& watch);

  SimRandom random_;
  JoinNodes& nodes_;
  SimNetwork& network_;
  InvariantChecker& checker_;
  const std::function<void(const std::string&)> note_;
  const Guid stranger_;
  int stranger_index_ = 0;
  boost::shared_ptr<Inbox> inbox_;
  boost::shared_ptr<net::messaging::Session> session_;
  std::vector<Watch> watches_;
  std::uint64_t member_joins_ = 0;
  std::uint64_t stranger_joins_ = 0;
  std::int64_t next_command_ = 1;
};

}  // namespace sim
}  // namespace paxos
}  // namespace raru

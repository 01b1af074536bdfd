/*
 * Sends running nodes joins of configurations that no node decided, and checks that they run no
 * replica of them and do not serve a sender that is no member. step() draws whether a join goes
 * out, and from whom: a member, or an extra network node, the stranger. Each target is recorded as
 * a watch before anything is sent to it. check() polls the watches for replicas, while
 * strangerReceived() runs on the messages that reach the stranger's session. Both first ask
 * watched() whether the node's present state machine can still be judged by that watch.
 */
#include "tools/paxossim/simjoins.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <utility>

#include <boost/make_shared.hpp>

#include "common/thriftio/buffer.h"
#include "common/thriftio/buffervector.h"
#include "net/messaging/session.h"
#include "net/messaging/sessioncallback.h"
#include "tools/paxossim/simfixed.h"
#include "tools/paxossim/simnetwork.h"

namespace raru {
namespace paxos {
namespace sim {

namespace {

constexpr std::uint32_t kStrangerSession = 15;
// Per step of the fault phase: about four joins in a schedule of the
// default 400 steps, half of them the stranger's.
constexpr double kJoinChance = 0.01;
// How far past the newest configuration's first slot a join's may lie: the
// range a reconfiguration decided soon after could give.
constexpr std::uint64_t kAhead = 80;

Guid strangerGuid() {
  Guid::Bytes bytes{};
  bytes[0] = 0x5f;
  bytes[15] = 1;
  return Guid(bytes);
}

BodyBuffer emptyBody() {
  return BodyBuffer(new net::messaging::ThriftBuffer);
}

// msg_join as a replica sends it: its configuration's id, then the
// configuration.
BodyBuffer joinBody(const Configuration& configuration) {
  BodyBuffer body = emptyBody();
  body->protocol().writeI64(configuration.first_slot);
  configuration.write(&body->protocol());
  return body;
}

std::string configurationText(const Configuration& configuration) {
  std::ostringstream out;
  out << configuration;
  return out.str();
}

}  // namespace

// The stranger's session callback: every message it receives goes to the
// check.
class SimJoins::Inbox : public net::messaging::SessionCallback {
 public:
  explicit Inbox(SimJoins& owner) : owner_(owner) {}
  void handle(const boost::intrusive_ptr<net::messaging::BufferVector>&, const Guid& sender,
              std::uint32_t mflags) override {
    // The flags of a message carry its type, just as strangerSends() passes it.
    owner_.strangerReceived(sender, static_cast<MessageType>(mflags));
  }
  std::string name() const override { return "paxossim stranger"; }

 private:
  SimJoins& owner_;
};

// The seed is mixed with a constant so that the draws here differ from those of a generator seeded
// with the plain value. The order of the body matters: the node index must exist before the node
// is set up and its provider asked for a session, and the inbox before the session that delivers
// to it. The inbox keeps a plain reference to this object.
SimJoins::SimJoins(std::uint64_t seed, JoinNodes& nodes, SimNetwork& network,
                   InvariantChecker& checker, std::function<void(const std::string&)> note)
    : random_(seed ^ 0x6a6f696e73ull),
      nodes_(nodes),
      network_(network),
      checker_(checker),
      note_(std::move(note)),
      stranger_(strangerGuid()) {
  stranger_index_ = network_.addNode(stranger_);
  network_.setUp(stranger_index_, true);
  inbox_ = boost::make_shared<Inbox>(*this);
  session_ = network_.provider(stranger_index_).joinSession(kStrangerSession, inbox_, {});
}

// Uses the network by reference, so the network must still exist here.
SimJoins::~SimJoins() {
  network_.setUp(stranger_index_, false);
}

void SimJoins::step() {
  if (!random_.chance(kJoinChance)) return;
  if (random_.chance(0.5)) {
    memberJoin();
  } else {
    strangerJoin();
  }
}

// The node's checked state machine, provided that it has executed everything before its newest
// configuration, `except` not counted; null otherwise. With a newest first slot of 41 the node
// must have executed slot 40; at 39 it does not qualify yet. Callers that want to leave nothing
// out pass nullConfiguration.
boost::shared_ptr<ReplicatedStateMachineImpl> SimJoins::settled(int node,
                                                                const Configuration& except) {
  const auto machine = nodes_.checkedStateMachine(node);
  if (!machine) return nullptr;
  std::int64_t newest = 0;
  for (const Configuration& configuration : nodes_.replicaConfigurations(node))
    if (!(configuration == except)) newest = std::max(newest, configuration.first_slot);
  // Zero means that no configuration was left to count, so such a node is not settled either.
  if (newest == 0 || nodes_.executed(node) < newest - 1) return nullptr;
  return machine;
}

std::vector<int> SimJoins::settledMembers(const Configuration& configuration) {
  std::vector<int> members;
  for (int node = 0; node < nodes_.nodeCount(); ++node)
    if (containsReplica(configuration, makeAddress(nodes_.nodeGuid(node), kCheckedStateMachine)) &&
        settled(node, nullConfiguration))
      members.push_back(node);
  return members;
}

// The sender is always part of the joined configuration and each other settled member with chance
// 0.6, so there is at least one target and the sender also gets its own join. Does nothing when no
// member is settled.
void SimJoins::memberJoin() {
  const Configuration& newest = nodes_.newestAccepted();
  const std::vector<int> members = settledMembers(newest);
  if (members.empty()) return;
  const int sender = members[random_.below(members.size())];
  std::set<WeightedReplica> replicas;
  for (const int member : members) {
    if (member != sender && !random_.chance(0.6)) continue;
    replicas.insert(makeWeightedReplica(makeAddress(nodes_.nodeGuid(member), kCheckedStateMachine),
                                        static_cast<std::int32_t>(random_.between(1, 3))));
  }
  const Configuration joined = makeConfiguration(
      newest.first_slot + static_cast<std::int64_t>(random_.between(1, kAhead)), replicas);
  // The draw may hit a configuration that was really accepted; running a replica of that one would
  // be right, so it cannot be used.
  if (nodes_.accepted(joined)) return;
  std::string targets;
  for (const int member : members) {
    if (!containsReplica(joined, makeAddress(nodes_.nodeGuid(member), kCheckedStateMachine)))
      continue;
    // The watch holds the state machine weakly, so watching does not keep it alive after the node
    // drops it.
    watches_.push_back({member, settled(member, nullConfiguration), joined, false});
    nodes_.sendFrom(sender, member, msg_join, joinBody(joined));
    targets += " " + std::to_string(member);
  }
  ++member_joins_;
  if (note_)
    note_("node " + std::to_string(sender) + " sends a join of " + configurationText(joined) +
          ", never decided, to nodes" + targets);
}

void SimJoins::strangerJoin() {
  const Configuration& newest = nodes_.newestAccepted();
  const std::vector<int> members = settledMembers(newest);
  if (members.empty()) return;
  const int target = members[random_.below(members.size())];
  const Address self = makeAddress(stranger_, kCheckedStateMachine);
  std::set<WeightedReplica> replicas = {
      makeWeightedReplica(self, static_cast<std::int32_t>(random_.between(1, 100))),
      makeWeightedReplica(makeAddress(nodes_.nodeGuid(target), kCheckedStateMachine), 1)};
  // May be the target again. Its entry would then have the same address and weight, and the set
  // keeps just one.
  const int other = members[random_.below(members.size())];
  if (random_.chance(0.3))
    replicas.insert(
        makeWeightedReplica(makeAddress(nodes_.nodeGuid(other), kCheckedStateMachine), 1));
  // The slot after the member's executed one, as a stranger that watched
  // the vault would pick, or a little past the newest configuration.
  const std::int64_t first =
      random_.chance(0.5)
          ? std::max<std::int64_t>(nodes_.executed(target), 0) + 1
          : newest.first_slot + static_cast<std::int64_t>(random_.between(1, kAhead));
  // A negative executed slot was counted as 0, so that choice gives at least slot 1; an executed
  // slot of 57 gives 58.
  const Configuration joined = makeConfiguration(first, replicas);
  watches_.push_back({target, settled(target, nullConfiguration), joined, true});

  strangerSends(target, msg_join, joinBody(joined));
  std::string syncId(16, '\0');
  // Drawn from the same generator as all else here, so a seed repeats it.
  for (char& c : syncId) c = static_cast<char>(random_.below(256));
  strangerSends(target, msg_sync_request, serialize_string(syncId));
  const Proposal command =
      makeProposal(stranger_, next_command_++, ProposalType::MODIFY, "from the stranger");
  // This and the following bodies open with the joined configuration's id, which is its first
  // slot. For a first slot of 58 the decision is for slot 58, the vote for 59, and the heartbeat
  // claims 1058.
  BodyBuffer decision = emptyBody();
  decision->protocol().writeI64(first);
  decision->protocol().writeI64(first);
  command.write(&decision->protocol());
  strangerSends(target, msg_decision, decision);
  PValue value;
  value.ballot_number = makeBallotNumber(1000000, self);
  value.slot_number = first + 1;
  value.proposal = command;
  BodyBuffer vote = emptyBody();
  vote->protocol().writeI64(first);
  value.write(&vote->protocol());
  strangerSends(target, msg_p2a, vote);
  // As the leader of its configuration, far ahead: a node that took it
  // for one would ask it for the state.
  BodyBuffer heartbeat = emptyBody();
  heartbeat->protocol().writeI64(first);
  heartbeat->protocol().writeI64(first + 1000);
  value.ballot_number.write(&heartbeat->protocol());
  strangerSends(target, msg_heartbeat, heartbeat);
  ++stranger_joins_;
  if (note_)
    note_("the stranger joins " + configurationText(joined) + " at node " + std::to_string(target) +
          ", asks it for the state, and sends it a decision, a vote and a heartbeat");
}

// A message is the state machine's id followed by the body. A send error is ignored: the watch
// then simply has less to find.
void SimJoins::strangerSends(int to, MessageType type, const BodyBuffer& body) {
  boost::intrusive_ptr<net::messaging::ThriftBuffer> id(new net::messaging::ThriftBuffer);
  id->serializer().writeString(kCheckedStateMachine);
  boost::intrusive_ptr<net::messaging::BufferVector> message(new net::messaging::BufferVector);
  message->append(id);
  message->append(body);
  boost::system::error_code error;
  session_->send(message, nodes_.nodeGuid(to), static_cast<std::uint32_t>(type), error);
}

// The three types let through do not count as serving the stranger. Any other type is held against
// the first stranger's watch on that node which watched() still accepts; without one the message
// is ignored.
void SimJoins::strangerReceived(const Guid& from, MessageType type) {
  if (type == msg_join_request || type == msg_defunct || type == msg_state_machine_destroyed)
    return;
  for (auto it = watches_.begin(); it != watches_.end(); ++it) {
    if (!it->stranger || !(nodes_.nodeGuid(it->node) == from)) continue;
    if (!watched(*it)) continue;
    std::ostringstream line;
    line << "node " << it->node << " sent the stranger " << type << " after its join of "
         << configurationText(it->joined);
    checker_.violated("stranger-served", line.str());
    // Erasing invalidates the iterator, so the loop must end here.
    watches_.erase(it);  // once per join
    return;
  }
}

// Returns the state machine to judge, or null when there is none at present. It may rebind or
// empty the watch's weak pointer, and check() relies on that to tell a node that is merely down
// from a watch that is over.
boost::shared_ptr<ReplicatedStateMachineImpl> SimJoins::watched(Watch& watch) {
  const auto now = nodes_.checkedStateMachine(watch.node);
  if (!now) return nullptr;  // down, or holding none for now
  // Once the old state machine is gone, lock() gives null, so a new one is not mistaken for it
  // even at the same address.
  if (now == watch.machine.lock()) return now;
  // Another state machine: the node restarted, or its state machine was
  // made again. Watched on only when it holds a configuration of its own
  // and runs no replica of the joined one yet; a state machine made again
  // for this very join takes it as a new member does.
  for (const Configuration& configuration : nodes_.replicaConfigurations(watch.node))
    if (configuration == watch.joined) {
      // The emptied pointer makes check() drop the watch, as the node does hold a state machine.
      watch.machine.reset();
      return nullptr;
    }
  const auto machine = settled(watch.node, watch.joined);
  // A null from settled() empties the pointer too, so a new state machine that is not settled at
  // this moment also ends the watch at the next check().
  watch.machine = machine;
  return machine;
}

void SimJoins::check() {
  for (auto it = watches_.begin(); it != watches_.end();) {
    const auto machine = watched(*it);
    bool broken = false;
    if (machine) {
      // Acceptance is asked for at each check, not just when the join was sent: the same
      // configuration may have been accepted since, and its replica is then legitimate.
      for (const Configuration& configuration : nodes_.replicaConfigurations(it->node))
        broken = broken || (configuration == it->joined && !nodes_.accepted(configuration));
    }
    if (broken) {
      checker_.violated("join-replica",
                        "node " + std::to_string(it->node) + " runs a replica of " +
                            configurationText(it->joined) + ", which it was told of by " +
                            (it->stranger ? "the stranger" : "a member") + " and no node decided");
    }
    // A watch ends once it was reported, or when the node holds a state machine that watched()
    // refused. While the node is down or holds none, the watch stays, so that what it does after a
    // restart can still be judged.
    if (broken || (!machine && it->machine.expired() && nodes_.checkedStateMachine(it->node))) {
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru

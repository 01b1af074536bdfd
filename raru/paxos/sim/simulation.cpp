#include "raru/paxos/sim/simulation.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/timerqueue.h"
#include "raru/paxos/leader.h"
#include "raru/paxos/replicator.h"
#include "raru/paxos/sim/simnetwork.h"
#include "raru/paxos/sim/simrandom.h"
#include "raru/paxos/sim/simraruapp.h"
#include "raru/paxos/sim/simroles.h"
#include "raru/paxos/sim/simstore.h"
#include "raru/paxos/testing/memorystore.h"
#include "raru/paxos/types.h"
#include "raru/paxos/utility.h"

namespace raru {
namespace paxos {
namespace sim {

namespace {

const char* const kStateMachineId = "sim";
constexpr std::uint32_t kSessionId = 15;
constexpr std::uint64_t kSecond = 1000000;
// After the faults end: time for leaders to settle and every command to be
// decided, in virtual time and in steps.
constexpr std::uint64_t kQuietMicros = 600 * kSecond;
constexpr std::uint64_t kQuietSteps = 200000;
// Start the clock away from 0, as a machine's monotonic clock would be.
constexpr std::uint64_t kClockStart = 1000 * kSecond;

// Sets one keyed setting of the process's static configuration.
void setSetting(StaticConfig& config, const std::string& key, std::int64_t value) {
  try {
    config.setValue(key, value);
  } catch (const KeldaConfig::StatusEx&) {
    config.addValue(key, value);  // not there yet
  }
}

// Each schedule runs the roles under its own keyed settings, drawn within
// sane bounds (the defaults among them): retries, the activation delay per
// rotation position, the liveness grace period and the decision
// retransmission intervals. The roles read them as they are made.
void drawSettings(SimRandom& random) {
  SingletonWrapper<StaticConfig> config;
  setSetting(*config, kP1ARetryTimeoutKey, static_cast<std::int64_t>(random.between(1, 10)));
  setSetting(*config, kP2ARetryTimeoutKey, static_cast<std::int64_t>(random.between(1, 10)));
  setSetting(*config, Leader::kActivateLeaderMultiplierKey,
             static_cast<std::int64_t>(random.between(0, 1000)));
  setSetting(*config, "/Raru/Paxos/LivenessGracePeriodInSeconds",
             static_cast<std::int64_t>(random.between(2, 10)));
  const auto retransmission = static_cast<std::int64_t>(random.between(1, 10));
  setSetting(*config, Leader::kRetransmissionTimeoutKey, retransmission);
  setSetting(*config, Leader::kMaxRetransmissionTimeoutKey,
             retransmission + static_cast<std::int64_t>(random.between(0, 10)));
  setSetting(*config, Leader::kBackoffStepKey, static_cast<std::int64_t>(random.between(10, 1000)));
  setSetting(*config, Leader::kAccelerateStepKey,
             static_cast<std::int64_t>(random.between(1, 100)));
}

Guid makeGuid(std::uint8_t kind, int index) {
  Guid::Bytes bytes{};
  bytes[0] = kind;
  bytes[15] = static_cast<std::uint8_t>(index + 1);
  return Guid(bytes);
}

struct Node {
  int index = 0;
  Guid guid;
  testing::MemoryStore store;
  std::unique_ptr<SimStore> storage;  // the replicator's and acceptors'
  std::unique_ptr<SimApp> app;        // the state machines'
  std::unique_ptr<kelda::EventLoop> loop;
  boost::shared_ptr<SimRoleFactory> roles;
  boost::shared_ptr<Replicator> replicator;
  bool up = false;
  bool gone = false;            // crashed for good: never restarts
  std::uint64_t restartAt = 0;  // down: when it comes back
  std::uint64_t nextTimer = 0;  // up: clock micros of its next timer
};

struct Client {
  Guid guid;
  std::int64_t next = 1;  // next command number
  bool pending = false;   // a command waits for its decision
  Proposal command;
  std::uint64_t actAt = 0;  // next submission or resubmission
};

class Schedule {
 public:
  Schedule(const SimOptions& options, std::uint64_t seed)
      : options_(options),
        random_(seed),
        clock_(kClockStart),
        network_(random_, clock_, {options.loss, options.dup, options.reorder}),
        checker_(weights(options.nodes)) {
    drawSettings(random_);
    std::set<WeightedReplica> replicas;
    for (int i = 0; i < options.nodes; ++i) {
      auto node = std::make_unique<Node>();
      node->index = i;
      node->guid = makeGuid(0x5e, i);
      network_.addNode(node->guid);
      replicas.insert(makeWeightedReplica(makeAddress(node->guid, kStateMachineId), 1));
      nodes_.push_back(std::move(node));
    }
    // Every node starts with the state machine and its first configuration
    // stored, as if it had been created before the schedule.
    const Configuration initial = makeConfiguration(1, replicas);
    for (auto& node : nodes_) {
      node->store.rows[kStateMachineId];
      node->store.apps[kStateMachineId].configurations.push_back(initial);
      node->storage =
          std::make_unique<SimStore>(options.store, node->store, node->index, kStateMachineId);
      node->app = std::make_unique<SimApp>(options.app, node->store, node->index, kStateMachineId,
                                           initial, performed_);
    }
    for (int i = 0; i < options.clients; ++i) {
      Client client;
      client.guid = makeGuid(0xc1, i);
      client.actAt = clock_.nowMicros() + random_.between(0, 3 * kSecond);
      clients_.push_back(client);
    }
  }

  ~Schedule() {
    for (auto& node : nodes_) stopNode(*node);
  }

  ScheduleResult run() {
    for (auto& node : nodes_) startNode(*node);
    std::uint64_t step = 0;
    for (; step < options_.steps; ++step) {
      checker_.setStep(step);
      injectFaults();
      oneStep(true);
    }
    // Faults end: partitions and loss heal, crashed nodes restart, and no
    // armed crash point is left.
    network_.heal();
    for (auto& node : nodes_) {
      if (node->gone) continue;
      if (node->up && node->store.crashed()) crash(*node);
      if (!node->up) {
        startNode(*node);
      } else {
        node->store.restart();  // disarms a crash point not reached yet
        node->storage->disarm();
      }
    }
    const std::uint64_t quietEnd = clock_.nowMicros() + kQuietMicros;
    for (std::uint64_t quiet = 0; quiet < kQuietSteps && clock_.nowMicros() < quietEnd; ++quiet) {
      checker_.setStep(step++);
      if (allDecided()) break;
      oneStep(false);
    }
    checker_.setStep(step);
    // Every command must be known decided to a node that is still alive:
    // one decided only by nodes that crashed for good is lost to the live
    // majority unless it decides the slot again.
    checker_.checkLiveness(commands_, liveNodes());
    std::vector<SimApp*> apps;
    for (auto& node : nodes_)
      if (node->up) apps.push_back(node->app.get());
    checkSameStates(checker_, apps);
    ScheduleResult result;
    result.decisions = checker_.decisions();
    result.commands = commandCount_;
    result.violations = checker_.violations();
    return result;
  }

 private:
  static std::map<int, std::int32_t> weights(int nodes) {
    std::map<int, std::int32_t> out;
    for (int i = 0; i < nodes; ++i) out[i] = 1;
    return out;
  }

  std::set<int> liveNodes() const {
    std::set<int> live;
    for (const auto& node : nodes_)
      if (!node->gone) live.insert(node->index);
    return live;
  }

  bool allDecided() {
    const std::set<int> live = liveNodes();
    for (const auto& id : commands_)
      if (!checker_.isDecidedAt(id, live)) return false;
    return true;
  }

  void startNode(Node& node) {
    node.store.restart();
    node.loop = std::make_unique<kelda::EventLoop>("simnode", 20, 60, clock_);
    SimHooks hooks;
    hooks.node = node.index;
    hooks.checker = &checker_;
    hooks.random = &random_;
    hooks.store = &node.store;
    hooks.deciders = &deciders_;
    node.roles = boost::make_shared<SimRoleFactory>(hooks);
    network_.setUp(node.index, true);
    node.up = true;
    node.replicator =
        Replicator::create(node.guid, node.app->factory(), node.roles, node.storage->provider(),
                           network_.provider(node.index), kSessionId, *node.loop, true);
    node.nextTimer = clock_.nowMicros();
  }

  // Drops everything of the node but its store: objects, queued work (own
  // messages among it) and timers.
  void stopNode(Node& node) {
    network_.setUp(node.index, false);
    node.replicator.reset();
    node.roles.reset();
    node.loop.reset();
    node.up = false;
  }

  void crash(Node& node) {
    stopNode(node);
    node.restartAt = clock_.nowMicros() + random_.between(kSecond, 30 * kSecond);
  }

  // Whether one more node may crash for good: a majority stays.
  bool mayLoseOneMore() const {
    int gone = 0;
    for (const auto& node : nodes_) gone += node->gone ? 1 : 0;
    return options_.permanentCrashes && gone < (options_.nodes - 1) / 2;
  }

  // The node crashes and never comes back; what it sent and was not
  // delivered yet is lost with it.
  void crashForGood(Node& node) {
    stopNode(node);
    node.gone = true;
    network_.dropFrom(node.index);
  }

  void injectFaults() {
    if (options_.crashes) {
      for (auto& node : nodes_)
        if (!node->up && !node->gone && node->restartAt <= clock_.nowMicros()) startNode(*node);
      if (random_.chance(0.01)) {
        Node& node = *nodes_[random_.below(nodes_.size())];
        if (node.up && mayLoseOneMore() && random_.chance(0.2)) {
          crashForGood(node);
        } else if (node.up) {
          // Half the crashes strike between two steps, half at a storage
          // write in the middle of a handler.
          if (random_.chance(0.5))
            crash(node);
          else
            node.storage->armCrash(random_);
        }
      }
    }
    if (options_.partitions && random_.chance(0.01)) {
      std::vector<int> groups;
      for (std::size_t i = 0; i < nodes_.size(); ++i)
        groups.push_back(random_.chance(0.3) ? 0 : static_cast<int>(random_.between(0, 2)));
      if (random_.chance(0.3)) groups.assign(nodes_.size(), 0);  // a heal
      network_.partition(groups);
    }
  }

  void actClients(bool newCommands) {
    const std::uint64_t now = clock_.nowMicros();
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      Client& client = clients_[i];
      if (client.actAt > now) continue;
      if (client.pending && checker_.isDecided(client.command.id)) {
        client.pending = false;
        client.actAt = now + random_.between(kSecond / 10, 3 * kSecond);
        continue;
      }
      if (!client.pending) {
        if (!newCommands) {
          client.actAt = std::numeric_limits<std::uint64_t>::max();
          continue;
        }
        client.command =
            makeProposal(client.guid, client.next, ProposalType::MODIFY,
                         simCommand(options_.app, random_, static_cast<int>(i), client.next));
        ++client.next;
        ++commandCount_;
        commands_.push_back(client.command.id);
        client.pending = true;
        checker_.proposed(client.command);
      }
      // A client hands its command to some node, and to another when no
      // decision came back in time.
      Node& node = *nodes_[random_.below(nodes_.size())];
      if (node.up) {
        const boost::weak_ptr<SimRoleFactory> roles = node.roles;
        const Proposal command = client.command;
        node.loop->post([roles, command] {
          if (const auto factory = roles.lock()) factory->submit(command);
        });
        node.nextTimer = now;
      }
      client.actAt = now + random_.between(5 * kSecond, 15 * kSecond);
    }
  }

  // One scheduler step: clients act, then the next message is delivered
  // when one is due, otherwise the clock moves to the next thing due; then
  // every node runs what is due.
  void oneStep(bool faultPhase) {
    actClients(faultPhase);
    if (!network_.deliverNext()) {
      std::uint64_t next = network_.nextDue();
      for (const auto& node : nodes_) {
        if (node->up)
          next = std::min(next, node->nextTimer);
        else if (faultPhase && options_.crashes && !node->gone)
          next = std::min(next, node->restartAt);
      }
      for (const auto& client : clients_) next = std::min(next, client.actAt);
      const std::uint64_t now = clock_.nowMicros();
      if (next != std::numeric_limits<std::uint64_t>::max() && next > now)
        clock_.advanceMicros(next - now);
    }
    for (auto& node : nodes_)
      if (node->up) runNode(*node);
    // A node that has just learned a decision of its own Commander may
    // crash for good before its msg_decision reached anybody.
    if (faultPhase)
      for (const int index : deciders_) {
        Node& node = *nodes_[static_cast<std::size_t>(index)];
        if (node.up && mayLoseOneMore() && random_.chance(0.05)) crashForGood(node);
      }
    deciders_.clear();
    for (auto& node : nodes_) {
      if (!node->up || node->store.crashed()) continue;
      const std::string stalled = node->roles->stalledLeader();
      // Once per node: a stalled Leader stays stalled, step after step.
      if (!stalled.empty() && stalledReported_.insert(node->index).second)
        checker_.leaderStalled(node->index, stalled);
    }
  }

  void runNode(Node& node) {
    for (;;) {
      std::uint64_t wait = 0;
      try {
        wait = node.loop->runOnce();
      } catch (const testing::SimulatedCrash&) {
        // A write crashed in work that lets exceptions through: the process
        // died there all the same.
      }
      if (node.store.crashed()) {
        crash(node);
        return;
      }
      if (wait > 0) {
        node.nextTimer = wait >= kelda::TimerQueue::kIdleTimeoutMicros
                             ? std::numeric_limits<std::uint64_t>::max()
                             : clock_.nowMicros() + wait;
        return;
      }
    }
  }

  const SimOptions options_;
  SimRandom random_;
  kelda::ManualClock clock_;
  SimNetwork network_;
  InvariantChecker checker_;
  SimPerformed performed_{checker_};
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<Client> clients_;
  std::uint64_t commandCount_ = 0;
  // Every client command, in the order proposed.
  std::vector<ProposalId> commands_;
  // The nodes whose Leader learned a decision during the current step.
  std::set<int> deciders_;
  std::set<int> stalledReported_;
};

}  // namespace

ScheduleResult runSchedule(const SimOptions& options, std::uint64_t seed) {
  Schedule schedule(options, seed);
  return schedule.run();
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru

#include "tools/paxossim/simulation.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "raru/paxos/host/replicatedstatemachineimpl.h"
#include "raru/paxos/host/replicator.h"
#include "raru/paxos/roles/decisionretransmitter.h"
#include "raru/paxos/roles/errorcode.h"
#include "raru/paxos/roles/fatalstoragefailure.h"
#include "raru/paxos/roles/invariant.h"
#include "raru/paxos/roles/leader.h"
#include "raru/paxos/roles/replica.h"
#include "raru/paxos/roles/sergeant.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/paxos/roles/types.h"
#include "raru/paxos/roles/utility.h"
#include "tools/paxossim/readchecker.h"
#include "tools/paxossim/simfixed.h"
#include "tools/paxossim/simjoins.h"
#include "tools/paxossim/simnetwork.h"
#include "tools/paxossim/simrandom.h"
#include "tools/paxossim/simraruapp.h"
#include "tools/paxossim/simreplica.h"
#include "tools/paxossim/simroles.h"
#include "tools/paxossim/simstep.h"
#include "tools/paxossim/simstore.h"
#include "tools/paxossim/simstorefaults.h"
#include "tools/paxossim/simvaults.h"
#include "upgrade/featurelevel.h"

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
// The unit's restart delay after quorumd exits (RestartSec).
constexpr std::uint64_t kUnitRestartMicros = 5 * kSecond;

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
  setSetting(*config, DecisionRetransmitter::kRetransmissionTimeoutKey, retransmission);
  setSetting(*config, DecisionRetransmitter::kMaxRetransmissionTimeoutKey,
             retransmission + static_cast<std::int64_t>(random.between(0, 10)));
  setSetting(*config, DecisionRetransmitter::kBackoffStepKey,
             static_cast<std::int64_t>(random.between(10, 1000)));
  setSetting(*config, DecisionRetransmitter::kAccelerateStepKey,
             static_cast<std::int64_t>(random.between(1, 100)));
}

// The real Replica's settings, drawn small so that garbage collection and
// pruning happen within a schedule: the history kept, the slot-status
// intervals. Returns the garbage-collection batch to use.
std::int64_t drawReplicaSettings(SimRandom& random) {
  SingletonWrapper<StaticConfig> config;
  setSetting(*config, "/Raru/Paxos/HistoryPreservationLength",
             static_cast<std::int64_t>(random.between(0, 8)));
  const auto announce = static_cast<std::int64_t>(random.between(1, 5));
  setSetting(*config, Replica::kSlotAnnounceTimeoutKey, announce);
  setSetting(*config, Replica::kSlotAnnounceMaxTimeoutKey,
             announce + static_cast<std::int64_t>(random.between(0, 20)));
  return static_cast<std::int64_t>(random.between(1, 10));
}

// State transfer's settings, drawn from a stream of their own so that the
// schedule's other draws stay as they were: now and then level 1130 (whole
// responses) or 1131 (fragments) in place of `level`, a small fragment
// size, so that a transfer spans many fragments, and a byte rate on every
// link. At 1130 a whole response must cross its link within the
// Sergeant's 3 s retry interval, so the rate stays higher there. Returns
// the level to run at.
//
// With filler in the client commands (`commandBytes` above 0), always 1131
// (a whole response on such links would outlast every retry) and links of
// 2 to 8 KiB/s with fragments of 256 to 1024 bytes: a fragment crosses in
// half a second at most, a state of some dozen padded commands in more
// than 3 s on the slower links.
//
// A random schedule (`randomSchedule`) not at 1130 draws, last, the slow-link
// form now and then: links of 1 to 3 KiB/s under phase 1 and phase 2
// retries of 1 s, fragments of 256 to 1024 bytes (each still crosses
// within the Sergeant's retry). The roles' resends then meet links that
// carry less than a fixed pace of them would send; the schedules that do
// not draw it stay as they were.
std::uint32_t drawTransfer(std::uint64_t seed, std::uint32_t level, SimNetwork& network,
                           std::uint64_t commandBytes, bool randomSchedule) {
  SimRandom random(seed ^ 0x7472616e73666572ull);
  if (commandBytes > 0) {
    SingletonWrapper<StaticConfig> config;
    setSetting(*config, Sergeant::kMaxFragmentSizeKey,
               static_cast<std::int64_t>(random.between(256, 1024)));
    network.setLinks(1000, random.between(2, 8) * 1024);
    return 1131;
  }
  if (random.chance(0.4)) level = random.chance(0.5) ? 1130 : 1131;
  SingletonWrapper<StaticConfig> config;
  setSetting(*config, Sergeant::kMaxFragmentSizeKey,
             static_cast<std::int64_t>(random.between(256, 4096)));
  std::uint64_t rate = 0;
  if (level == 1130)
    rate = random.between(32, 128) * 1024;
  else if (!random.chance(0.3))
    rate = random.between(4, 64) * 1024;
  if (randomSchedule && level != 1130 && random.chance(0.15)) {
    rate = random.between(1, 3) * 1024;
    setSetting(*config, kP1ARetryTimeoutKey, 1);
    setSetting(*config, kP2ARetryTimeoutKey, 1);
    setSetting(*config, Sergeant::kMaxFragmentSizeKey,
               static_cast<std::int64_t>(random.between(256, 1024)));
  }
  network.setLinks(1000, rate);
  return level;
}

// The levels at which the closing of a configuration differs: local or
// quorum completion, per-slot or batched closing NOOPs.
std::uint32_t drawFeatureLevel(SimRandom& random) {
  static const std::uint32_t kLevels[] = {255, 258, 259};
  return kLevels[random.below(3)];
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
  // What the real Replica's node learned decided and has not performed yet
  // (its life only: cleared at a restart).
  std::map<std::int64_t, Proposal> learned;
  // The ids of the client commands the node placed (read at once).
  std::vector<ProposalId> submitted;
  // It crashed, was cut off from a majority, or joined late: the liveness
  // check leaves its clients' submissions out.
  bool tainted = false;
  // A configuration left it out: it stays up and cleans up.
  bool removed = false;
  // Down since its program ended at a failure of its store (--store-faults):
  // the unit starts it again at restartAt, in either phase.
  bool storeExit = false;
  std::uint64_t storeExits = 0;  // such ends, over all its lives
};

struct Client {
  Guid guid;
  std::int64_t next = 1;    // next command number
  bool pending = false;     // a command waits for its decision
  Proposal command;         // its operation
  std::uint64_t actAt = 0;  // next submission or resubmission
  // The current command's submissions (each a proposal of its own) and
  // whether one answered with success.
  std::vector<ProposalId> submissions;
  std::shared_ptr<bool> answered;
  std::string vault = kStateMachineId;  // where the current command goes
};

// One submission of a client command through a node's state machine.
struct Submission {
  ProposalId id;
  int node = 0;
};

class Schedule : private SimControl, private JoinNodes {
 public:
  Schedule(const SimOptions& options, std::uint64_t seed, std::ostream* trace)
      : options_(options),
        seed_(seed),
        trace_(options.trace ? trace : nullptr),
        random_(seed),
        read_random_(seed ^ 0x7265616473ull),
        destroy_random_(seed ^ 0x64657374726f79ull),
        clock_(kClockStart),
        network_(random_, clock_, {options.loss, options.dup, options.reorder}),
        checker_(weights(options.nodes)),
        store_faults_(options.storeFaults, seed, plansStoreFaults(options.fixed)) {
    if (trace_ != nullptr) {
      network_.trace = [this](const std::string& event) { note(event); };
      checker_.traceTo([this](const std::string& event) { note(event); });
      store_faults_.traceTo([this](const std::string& event) { note(event); });
    }
    drawSettings(random_);
    batch_size_ = drawReplicaSettings(random_);
    feature_level_.emplace();
    const std::uint32_t level = drawTransfer(seed, drawFeatureLevel(random_), network_,
                                             options.commandBytes, options.fixed.empty());
    (*feature_level_)->setForTesting(level, level);
    reads_.setFeatureLevel(level);
    reconfigurations_left_ = static_cast<int>(random_.between(0, 2));
    reconfigure_at_ = clock_.nowMicros() + random_.between(kSecond, 20 * kSecond);
    // Over the memory state machines, now and then
    // the last node is left out of the first configuration, for a
    // reconfiguration to add later (it joins without the state before).
    // Fixed schedules script their membership themselves.
    const int late = options.app == "memory" && options.fixed.empty() && random_.chance(0.3)
                         ? options.nodes - 1
                         : -1;
    std::set<WeightedReplica> replicas;
    for (int i = 0; i < options.nodes; ++i) {
      auto node = std::make_unique<Node>();
      node->index = i;
      node->guid = makeGuid(0x5e, i);
      node->tainted = i == late;  // added late
      network_.addNode(node->guid);
      if (i != late)
        replicas.insert(makeWeightedReplica(makeAddress(node->guid, kStateMachineId), 1));
      nodes_.push_back(std::move(node));
    }
    // Every node of the first configuration starts with the state machine
    // and the configuration stored, as if it had been created before the
    // schedule.
    const Configuration initial = makeConfiguration(1, replicas);
    configurations_.emplace(1, initial);
    proposed_weights_.push_back(weightsOf(initial));
    checker_.setConfiguration(1, weightsOf(initial));
    for (auto& node : nodes_) {
      if (node->index != late) {
        node->store.rows[kStateMachineId];
        node->store.apps[kStateMachineId].configurations.push_back(initial);
      }
      node->storage =
          std::make_unique<SimStore>(options.store, node->store, node->index, kStateMachineId);
      node->app = std::make_unique<SimApp>(options.app, node->store, node->index, kStateMachineId,
                                           initial, performed_);
      if (store_faults_.inUse()) failStores(*node);
    }
    if (options.vaults > 1) addVaults(replicas);
    // After the nodes: the stranger takes the next index of the network.
    if (options.joins)
      joins_ = std::make_unique<SimJoins>(seed, static_cast<JoinNodes&>(*this), network_, checker_,
                                          [this](const std::string& event) { note(event); });
    if (!options.fixed.empty())
      fixed_ = makeFixedSchedule(options.fixed, options.nodes,
                                 vaults_ ? vaults_->ids() : std::vector<std::string>());
    for (int i = 0; i < options.clients; ++i) {
      Client client;
      client.guid = makeGuid(0xc1, i);
      client.actAt = clock_.nowMicros() + random_.between(0, 3 * kSecond);
      clients_.push_back(client);
    }
    // Drawn from a stream of their own: the schedule's other draws stay as
    // they were until the destroy is placed.
    if (options.destroys && options.fixed.empty() && destroy_random_.chance(0.5))
      destroy_step_ = destroy_random_.between(options.steps / 2, options.steps - 1);
  }

  ~Schedule() {
    for (auto& node : nodes_) stopNode(*node);
  }

  ScheduleResult run() {
    for (auto& node : nodes_) startNode(*node);
    store_faults_.setOn(true);
    std::uint64_t step = 0;
    for (; step < options_.steps; ++step) {
      setStep(step);
      if (fixed_)
        fixed_->step(*this);
      else
        injectFaults();
      if (joins_) joins_->step();
      oneStep(true);
    }
    // Faults end: partitions and loss heal, crashed nodes restart, and no
    // armed crash point is left.
    network_.heal();
    store_faults_.setOn(false);
    for (auto& node : nodes_) {
      if (node->gone) continue;
      if (node->up && dead(*node)) crash(*node);
      if (!node->up) {
        startNode(*node);
      } else {
        node->store.restart();  // disarms a crash point not reached yet
        node->storage->disarm();
      }
    }
    const std::uint64_t quietEnd = clock_.nowMicros() + kQuietMicros;
    for (std::uint64_t quiet = 0; quiet < kQuietSteps && clock_.nowMicros() < quietEnd; ++quiet) {
      setStep(step++);
      if (allDecided() && handedOver(false) && caughtUp(false) &&
          (!fixed_ || fixed_->settled(*this)))
        break;
      oneStep(false);
    }
    setStep(step);
    // Every command must be known decided to a node that is still alive:
    // one decided only by nodes that crashed for good is lost to the live
    // majority unless it decides the slot again.
    checker_.checkLiveness(coveredCommands(true), liveNodes());
    checker_.checkAcknowledged();
    handedOver(true);
    caughtUp(true);
    if (fixed_) fixed_->finish(*this);
    std::vector<SimApp*> apps;
    for (auto& node : nodes_)
      if (node->up) apps.push_back(node->app.get());
    checkSameStates(checker_, apps);
    if (vaults_)
      for (const auto& id : vaults_->ids()) checkSameStates(checker_, apps, id);
    ScheduleResult result;
    result.decisions = checker_.decisions();
    result.commands = command_count_;
    result.violations = checker_.violations();
    result.transfers = reads_.installs();
    result.reads = reads_.readsSucceeded();
    result.failedReads = reads_.readsFailed();
    result.destroyProposed = destroy_placed_;
    result.destroyDecided = destroyed();
    result.storeFaults = store_faults_.injected();
    result.storeRestarts = store_restarts_;
    if (joins_) {
      result.memberJoins = joins_->memberJoins();
      result.strangerJoins = joins_->strangerJoins();
    }
    return result;
  }

 private:
  void setStep(std::uint64_t step) {
    step_ = step;
    checker_.setStep(step);
  }

  // One line of the trace, when tracing.
  void note(const std::string& event) {
    if (trace_ != nullptr)
      *trace_ << "TRACE seed=" << seed_ << " step=" << step_ << " " << event << "\n";
  }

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

  // The commands the liveness check covers: the submissions on nodes never
  // crashed, cut off, removed or stranded (a crash loses what the node held in memory;
  // without state transfer a stranded node never performs again). With
  // `settled` (the quiet period is over), a node still behind another one
  // counts as stranded too: only a state transfer brings it on when the
  // decisions it lacks were taken under a Leader gone since.
  //
  // A destroyed state machine is done: once its destroy is decided, no
  // command is owed any more (the destroy itself is decided), and
  // destroyedEverywhere checks that it ended.
  std::vector<ProposalId> coveredCommands(bool settled) const {
    std::vector<ProposalId> out;
    if (destroyed()) return out;
    for (const auto& submission : submissions_) {
      const Node& node = *nodes_[static_cast<std::size_t>(submission.node)];
      if (!node.tainted && !node.removed && !stranded(node, settled)) out.push_back(submission.id);
    }
    return out;
  }

  // The node fell behind what another node pruned (the decision it needs
  // next may be gone from the acceptors), or with `behindAnyone` behind
  // any other node.
  bool stranded(const Node& node, bool behindAnyone) const {
    if (!node.up) return false;
    const std::int64_t executed = node.roles->lastExecuted();
    for (const auto& other : nodes_) {
      if (!other->up) continue;
      if (other->roles->gcOut() > executed) return true;
      if (behindAnyone && other->roles->lastExecuted() > executed) return true;
    }
    return false;
  }

  // Whether every live replica of the newest configuration reached the
  // highest slot a live node executed (a lagging one catches up by state
  // transfer); with `report`, a catch-up violation for each one that did
  // not.
  bool caughtUp(bool report) {
    if (destroyed()) return true;  // nothing to catch up with
    std::map<int, std::int64_t> executed;
    std::int64_t highest = 0;
    for (const auto& node : nodes_) {
      if (!node->up || node->store.crashed()) continue;
      executed[node->index] = node->roles->lastExecuted();
      highest = std::max(highest, executed[node->index]);
    }
    std::set<int> newest;
    for (const auto& entry : weightsOf(configurations_.rbegin()->second))
      newest.insert(entry.first);
    if (report) {
      reads_.checkCatchUp(executed, newest);
      return true;
    }
    for (const int member : newest) {
      const auto found = executed.find(member);
      if (found != executed.end() && found->second < highest) return false;
    }
    return true;
  }

  bool allDecided() {
    const std::set<int> live = liveNodes();
    for (const auto& id : coveredCommands(false))
      if (!checker_.isDecidedAt(id, live)) return false;
    return true;
  }

  void startNode(Node& node) {
    node.store.restart();
    node.loop = std::make_unique<kelda::EventLoop>("simnode", 20, 60, clock_);
    // The process dies at the crash: nothing more of its work runs, not
    // even what a catch-all in the code under test lets go on.
    node.store.onCrash = [&node] {
      if (node.loop) node.loop->stop();
    };
    SimHooks hooks;
    hooks.node = node.index;
    hooks.checker = &checker_;
    hooks.random = &random_;
    hooks.store = &node.store;
    hooks.deciders = &deciders_;
    hooks.learned = &node.learned;
    hooks.submitted = &node.submitted;
    hooks.batchSize = batch_size_;
    hooks.reads = &reads_;
    hooks.nodeOf = [this](const Address& address) {
      for (const auto& node : nodes_)
        if (makeAddress(node->guid, kStateMachineId) == address) return node->index;
      return -1;
    };
    hooks.configured = [this](const Configuration& configuration) { configured(configuration); };
    node.learned.clear();
    node.submitted.clear();
    node.roles = boost::make_shared<SimRoleFactory>(hooks);
    network_.setUp(node.index, true);
    node.up = true;
    node.storeExit = false;
    try {
      // The process that died at the crash armed is gone: its files open
      // again (raru.db shares the VFS with --store-faults).
      node.storage->disarm();
      const auto app = node.app->factory();
      auto factory = observeStateMachines(app, hooks);
      boost::shared_ptr<RoleFactory> roles = node.roles;
      if (vaults_) {
        factory = vaults_->route(factory, app, node.index);
        roles = vaults_->routeRoles(roles);
      }
      node.replicator =
          Replicator::create(node.guid, factory, roles, node.storage->provider(),
                             network_.provider(node.index), kSessionId, *node.loop, true);
    } catch (const std::exception& e) {
      // Only a store that fails on purpose refuses a start: the program
      // ends there, and the unit starts it again.
      if (!store_faults_.inUse()) throw;
      note("node " + std::to_string(node.index) + " fails to start: " + e.what());
      exitForStore(node);
      return;
    }
    node.nextTimer = clock_.nowMicros();
    note("start node " + std::to_string(node.index));
  }

  // --- Store failures (--store-faults) ---

  // The node's databases fail by chance: raru.db goes through the VFS of
  // paxos.db, which draws from the schedule's store faults.
  void failStores(Node& node) {
    ::sqlite::testing::FaultVfs* const vfs = node.storage->vfs();
    store_faults_.attach(node.index, *vfs);
    node.app->openThrough(vfs->name());
  }

  // The node's program ended at a failure of its store (its fatal storage
  // failure handler, an exception that escaped its loop, a start that
  // failed): it is down until the unit starts it again, in either phase.
  void exitForStore(Node& node) {
    node.tainted = true;
    stopNode(node);
    node.storeExit = true;
    ++node.storeExits;
    node.restartAt = clock_.nowMicros() + kUnitRestartMicros;
    ++store_restarts_;
    note("node " + std::to_string(node.index) + " restarts in 5 s");
  }

  // Whether the node's process died: at a crash (a write that crashed, an
  // exit), or, with --store-faults, where the crash armed struck raru.db,
  // which shares the VFS then, even where the failure was caught and
  // nothing wrote to the node's MemoryStore since.
  bool dead(const Node& node) const {
    return node.store.crashed() || (store_faults_.inUse() && node.storage->crashStruck());
  }

  void restartStoreExits() {
    for (auto& node : nodes_)
      if (!node->up && node->storeExit && !node->gone && node->restartAt <= clock_.nowMicros())
        startNode(*node);
  }

  // After every step, each live node: where its state machines stopped as
  // unperformable, and (--store-faults) whether each one's memory holds
  // the executed slot its store holds.
  void checkStores(Node& node) {
    if (dead(node)) return;
    if (const auto stop = node.roles->unperformable())
      checker_.stoppedAt(node.index, kStateMachineId, stop->first, "unperformable");
    if (vaults_) {
      for (const auto& id : vaults_->ids())
        if (const auto stop = vaults_->unperformable(makeAddress(node.guid, id)))
          checker_.stoppedAt(node.index, id, stop->first, "unperformable");
    }
    if (!store_faults_.inUse()) return;
    for (const auto& slots : node.app->executedSlots())
      checker_.executedSlots(node.index, slots.stateMachineId, slots.memory, slots.stored);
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
    node.tainted = true;
    stopNode(node);
    node.restartAt = clock_.nowMicros() + random_.between(kSecond, 30 * kSecond);
    note("crash node " + std::to_string(node.index));
  }

  // Whether `node` may crash for good: a majority of the nodes stays, and
  // of every configuration's weight (each proposed one as well).
  bool mayLoseOneMore(const Node& candidate) const {
    if (!options_.permanentCrashes) return false;
    int gone = 0;
    for (const auto& node : nodes_) gone += node->gone ? 1 : 0;
    if (gone >= (options_.nodes - 1) / 2) return false;
    for (const auto& weights : proposed_weights_) {
      std::int64_t total = 0, left = 0;
      for (const auto& entry : weights) {
        total += entry.second;
        const Node& node = *nodes_[static_cast<std::size_t>(entry.first)];
        if (!node.gone && node.index != candidate.index) left += entry.second;
      }
      if (2 * left <= total) return false;
    }
    return true;
  }

  std::map<int, std::int32_t> weightsOf(const Configuration& configuration) const {
    std::map<int, std::int32_t> weights;
    for (const WeightedReplica& replica : configuration.replicas)
      for (const auto& node : nodes_)
        if (makeAddress(node->guid, kStateMachineId) == replica.address)
          weights[node->index] = replica.weight;
    return weights;
  }

  // A node's state machine accepted `configuration`: the checker weighs its
  // slots by it, and the nodes it leaves out are removed (they stay up and
  // clean up).
  void configured(const Configuration& configuration) {
    const auto before = weightsOf(configurations_.rbegin()->second);
    if (!configurations_.emplace(configuration.first_slot, configuration).second) return;
    const auto weights = weightsOf(configuration);
    checker_.setConfiguration(configuration.first_slot, weights);
    for (auto& node : nodes_)
      if (before.count(node->index) > 0 && weights.count(node->index) == 0) node->removed = true;
  }

  // Now and then a member of the newest configuration proposes the next:
  // some of its members (the old members thus hold every quorum of the
  // new one) with weights 1 to 3, conditional on the newest being current.
  void actReconfigurer() {
    const std::uint64_t now = clock_.nowMicros();
    if (reconfigurations_left_ == 0 || now < reconfigure_at_) return;
    reconfigure_at_ = now + random_.between(5 * kSecond, 20 * kSecond);
    const Configuration& newest = configurations_.rbegin()->second;
    std::vector<int> members;
    for (const auto& entry : weightsOf(newest)) members.push_back(entry.first);
    Node& proposer = *nodes_[static_cast<std::size_t>(members[random_.below(members.size())])];
    if (!proposer.up) return;
    std::set<WeightedReplica> replicas;
    std::map<int, std::int32_t> weights;
    for (const int member : members) {
      if (!random_.chance(0.75)) continue;
      const auto weight = static_cast<std::int32_t>(random_.between(1, 3));
      weights[member] = weight;
      replicas.insert(makeWeightedReplica(
          makeAddress(nodes_[static_cast<std::size_t>(member)]->guid, kStateMachineId), weight));
    }
    if (weights.empty()) return;
    // A node outside the newest configuration (left out from the start)
    // may join it, as long as the old members keep a quorum of the new one.
    std::int64_t oldWeight = 0;
    for (const auto& entry : weights) oldWeight += entry.second;
    for (const auto& node : nodes_) {
      if (node->removed || node->gone || weightsOf(newest).count(node->index) > 0 ||
          !random_.chance(0.5))
        continue;
      const auto weight = static_cast<std::int32_t>(random_.between(1, 3));
      if (2 * oldWeight <= oldWeight + weight) continue;
      weights[node->index] = weight;
      replicas.insert(makeWeightedReplica(makeAddress(node->guid, kStateMachineId), weight));
    }
    // Permanent crashes must leave a live quorum of it too.
    std::int64_t total = 0, live = 0;
    for (const auto& entry : weights) {
      total += entry.second;
      if (!nodes_[static_cast<std::size_t>(entry.first)]->gone) live += entry.second;
    }
    if (2 * live <= total) return;
    const boost::weak_ptr<ReplicatedStateMachineImpl> weak =
        boost::dynamic_pointer_cast<ReplicatedStateMachineImpl>(
            proposer.replicator->getStateMachine(kStateMachineId));
    if (weak.expired()) return;
    --reconfigurations_left_;
    proposed_weights_.push_back(weights);
    const std::int64_t maxConfigurationId = newest.first_slot;
    proposer.loop->post([weak, replicas, maxConfigurationId] {
      const auto rsm = weak.lock();
      if (!rsm) return;
      rsm->propose_reconfiguration(replicas, maxConfigurationId,
                                   [](const boost::system::error_code&, const std::string&) {});
    });
    proposer.nextTimer = now;
  }

  // After healing: every node never crashed or cut off holds only the
  // newest configuration's replica, the older ones defunct, or no state
  // machine at all when the newest leaves it out. Without state transfer a
  // node that fell behind what the others pruned never catches up, and
  // the old configuration cannot end without a quorum of the new one
  // caught up: while such a node lags, or the new configuration's nodes
  // never crashed or cut off weigh no quorum, nothing can be checked. With
  // `report`, each node that did not hand over is a hand-over violation.
  // Returns whether the check is settled (passed, or nothing to check).
  // Once the state machine's destroy is decided, destroyedEverywhere
  // checks instead.
  bool handedOver(bool report) {
    if (destroyed()) return destroyedEverywhere(report);
    if (configurations_.size() < 2) return true;
    const auto newest = configurations_.rbegin();
    const std::int64_t previous = std::next(newest)->first;
    const auto weights = weightsOf(newest->second);
    std::int64_t total = 0, sound = 0;
    for (const auto& entry : weights) {
      total += entry.second;
      const Node& node = *nodes_[static_cast<std::size_t>(entry.first)];
      if (!node.tainted && node.up) sound += entry.second;
    }
    if (2 * sound <= total) return true;
    bool done = true;
    std::vector<std::string> wrong;
    for (const auto& node : nodes_) {
      if (!node->up || node->tainted) continue;
      const auto rsm = boost::dynamic_pointer_cast<ReplicatedStateMachineImpl>(
          node->replicator->getStateMachine(kStateMachineId));
      if (rsm && (node->roles->lastExecuted() < newest->first - 1 || stranded(*node, report))) {
        if (report) return true;  // a laggard: nothing to check
        done = false;
        continue;
      }
      std::string problem;
      if (weights.count(node->index) == 0) {
        if (rsm)
          problem = "still holds the state machine, left out of configuration " +
                    std::to_string(newest->first);
      } else if (!rsm) {
        problem = "holds no state machine";
      } else if (rsm->replicaCount() != 1 || rsm->highestDefunctConfiguration() < previous) {
        problem = "holds " + std::to_string(rsm->replicaCount()) +
                  " replicas, highest defunct configuration " +
                  std::to_string(rsm->highestDefunctConfiguration()) + ", newest configuration " +
                  std::to_string(newest->first);
      }
      if (problem.empty()) continue;
      done = false;
      wrong.push_back("node " + std::to_string(node->index) + " " + problem + ": " +
                      node->roles->describeReplicas());
    }
    if (report)
      for (const auto& line : wrong) checker_.handOver(line);
    return done;
  }

  // Whether a destroy of the checked state machine was decided.
  bool destroyed() const { return destroy_id_ && checker_.isDecided(*destroy_id_); }

  // After healing, the state machine is destroyed: no member of the newest
  // configuration that is up holds it any more (it performed the destroy,
  // or was told by a peer that had), and no node left out of it either,
  // unless it crashed or was cut off (its clean-up is then not checked, as
  // hand-over does not check it). A node that joined a configuration and
  // never reached its first slot is not checked either: it waits, silent,
  // for its peers' word of their progress, and after the destroy no peer
  // sends any. Nor is a node that holds the state machine without any
  // replica (it crashed after a join made the state machine and before it
  // stored the configuration): it knows no peer to ask. With `report`, each
  // node that still holds it is a
  // destroyed-everywhere violation. Returns whether they all ended it.
  bool destroyedEverywhere(bool report) {
    const auto members = weightsOf(configurations_.rbegin()->second);
    bool done = true;
    for (const auto& node : nodes_) {
      if (!node->up || node->store.crashed() ||
          (node->tainted && members.count(node->index) == 0) ||
          !node->replicator->getStateMachine(kStateMachineId) ||
          node->roles->newestReplicaStart() == 0 ||
          node->roles->lastExecuted() < node->roles->newestReplicaStart() - 1)
        continue;
      done = false;
      if (report)
        checker_.violated("destroyed-everywhere",
                          "node " + std::to_string(node->index) +
                              " still holds the state machine destroyed at slot " +
                              std::to_string(checker_.decidedSlot(*destroy_id_)) + ": " +
                              node->roles->describeReplicas());
    }
    return done;
  }

  // With --destroys, once the fault phase passed the step the schedule
  // drew: a node that holds the checked state machine proposes its
  // destruction, as the vault service does, once a schedule (a node down,
  // without it, or out of room leaves it to a later step). The destroy is
  // a submission like a client's: its liveness is checked while the state
  // machine stands.
  void actDestroyer() {
    if (destroy_placed_ || step_ < destroy_step_) return;
    Node& node = *nodes_[destroy_random_.below(nodes_.size())];
    if (!node.up) return;
    const boost::weak_ptr<ReplicatedStateMachineImpl> weak =
        stateMachine(node.index, kStateMachineId);
    if (weak.expired()) return;
    const auto placed = std::make_shared<bool>(false);
    node.loop->post([weak, placed] {
      if (const auto rsm = weak.lock())
        *placed = rsm->propose_destruction(
                      [](const boost::system::error_code&, const std::string&) {}) == err_success;
    });
    runNode(node);
    destroy_placed_ = *placed;
    if (destroy_placed_) note("node " + std::to_string(node.index) + " proposes the destroy");
    // Known also when the node crashed right after: the destroy may be
    // decided all the same.
    for (const auto& id : node.submitted) {
      submissions_.push_back({id, node.index});
      destroy_id_ = id;
    }
    node.submitted.clear();
  }

  // The node crashes and never comes back; what it sent and was not
  // delivered yet is lost with it.
  void crashForGood(Node& node) {
    node.tainted = true;
    stopNode(node);
    node.gone = true;
    note("crash node " + std::to_string(node.index) + " for good");
    network_.dropFrom(node.index);
  }

  void injectFaults() {
    if (options_.crashes) {
      for (auto& node : nodes_)
        if (!node->up && !node->gone && node->restartAt <= clock_.nowMicros()) startNode(*node);
      if (random_.chance(0.01)) {
        Node& node = *nodes_[random_.below(nodes_.size())];
        if (node.up && mayLoseOneMore(node) && random_.chance(0.2)) {
          crashForGood(node);
        } else if (node.up) {
          // Half the crashes strike between two steps, half at a storage
          // write in the middle of a handler.
          if (random_.chance(0.5))
            crash(node);
          else
            node.tainted = true, node.storage->armCrash(random_);
        }
      }
    }
    if (options_.partitions && random_.chance(0.01)) {
      std::vector<int> groups;
      for (std::size_t i = 0; i < nodes_.size(); ++i)
        groups.push_back(random_.chance(0.3) ? 0 : static_cast<int>(random_.between(0, 2)));
      if (random_.chance(0.3)) groups.assign(nodes_.size(), 0);  // a heal
      network_.partition(groups);
      // A node outside every majority group is cut off.
      for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const auto size = std::count(groups.begin(), groups.end(), groups[i]);
        if (2 * static_cast<std::size_t>(size) <= nodes_.size()) nodes_[i]->tainted = true;
      }
    }
  }

  // Each client whose turn it is acts: it learns that its command is done,
  // or takes a new one (only with `newCommands`) or reads in its place, or
  // hands its pending command over (again).
  void actClients(bool newCommands) {
    const std::uint64_t now = clock_.nowMicros();
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      Client& client = clients_[i];
      if (client.actAt > now) continue;
      if (client.pending && commandDone(client)) {
        client.pending = false;
        client.actAt = now + random_.between(kSecond / 10, 3 * kSecond);
        continue;
      }
      if (!client.pending) {
        if (!newCommands) {
          client.actAt = std::numeric_limits<std::uint64_t>::max();
          continue;
        }
        if (readInstead(client, now)) continue;
        takeCommand(client, static_cast<int>(i));
      }
      // A client hands its command to some node, and again to some node
      // when no answer came back in time.
      Node& node = *nodes_[random_.below(nodes_.size())];
      if (node.up) submitAt(node, client);
      client.actAt = now + random_.between(5 * kSecond, 15 * kSecond);
    }
  }

  // The client, about to take a new command: now and then
  // it reads instead; returns whether it did, its next turn set. With
  // vaults it first picks the vault its command (or read) goes to.
  bool readInstead(Client& client, std::uint64_t now) {
    // A read of the checked state machine, drawn from a stream of its own
    // so that the schedule's other draws stay as they were.
    if (read_random_.chance(0.3)) {
      readChecked(*nodes_[read_random_.below(nodes_.size())]);
      client.actAt = now + read_random_.between(kSecond / 10, 3 * kSecond);
      return true;
    }
    if (vaults_) {
      // Spread over the node's vaults; now and then a read of one.
      const auto pick = random_.below(vaults_->ids().size() + 1);
      client.vault = pick == 0 ? kStateMachineId : vaults_->ids()[pick - 1];
      if (pick != 0 && random_.chance(0.3)) {
        readAt(*nodes_[random_.below(nodes_.size())], client.vault);
        client.actAt = now + random_.between(kSecond / 10, 3 * kSecond);
        return true;
      }
    }
    return false;
  }

  // The client's next command, pending from now on: an operation (with
  // `commandBytes` of filler) that each submission proposes afresh.
  void takeCommand(Client& client, int index) {
    client.command.operation = simCommand(options_.app, random_, index, client.next);
    client.command.operation.append(options_.commandBytes, '.');
    client.submissions.clear();
    client.answered = std::make_shared<bool>(false);
    ++client.next;
    ++command_count_;
    client.pending = true;
  }

  // A command is done once a submission answered with success or was
  // decided.
  bool commandDone(const Client& client) const {
    if (*client.answered) return true;
    for (const auto& id : client.submissions)
      if (checker_.isDecided(id)) return true;
    return false;
  }

  // Runs the submission on the node's loop at once, as the state machine's
  // client call would, and notes the proposal it made.
  void submitAt(Node& node, Client& client) {
    // Weak: a crash drops the queued work with the loop, and the state
    // machine's deleter needs its loop.
    const boost::weak_ptr<ReplicatedStateMachineImpl> weak =
        boost::dynamic_pointer_cast<ReplicatedStateMachineImpl>(
            node.replicator->getStateMachine(client.vault));
    if (weak.expired()) return;
    const std::string operation = client.command.operation;
    const std::shared_ptr<bool> answered = client.answered;
    // The proposal's id, known once the node placed it (before any answer).
    const auto placed = std::make_shared<std::optional<ProposalId>>();
    const int index = node.index;
    const std::string vault = client.vault;
    node.loop->post([this, weak, operation, answered, placed, index, vault] {
      const auto rsm = weak.lock();
      if (!rsm) return;
      *placed = place(index, vault, [&] {
        rsm->propose_modification(operation,
                                  [this, answered, placed, index, vault](
                                      const boost::system::error_code& error, const std::string&) {
                                    if (error) {
                                      if (*placed) answeredWith(index, vault, **placed, error);
                                      return;
                                    }
                                    *answered = true;
                                    if (*placed) acknowledged(index, vault, **placed);
                                  });
      });
    });
    runNode(node);
    if (!node.up) return;
    for (const auto& id : node.submitted) {
      client.submissions.push_back(id);
      submissions_.push_back({id, node.index});
      // The checked state machine's ids only: a fixed schedule's submission
      // to it may have left one here, which no vault's command carries.
      if (vault == kStateMachineId) *placed = id;
    }
    node.submitted.clear();
  }

  // Runs `submit`, a client's submission to state machine `id` at node
  // `index`, on that node's loop, and returns the id of the command it
  // placed, if it placed one. A callback never runs inside the submission
  // with an error: it is known before any answer.
  std::optional<ProposalId> place(int index, const std::string& id,
                                  const std::function<void()>& submit) {
    Node& node = *nodes_[static_cast<std::size_t>(index)];
    if (id != kStateMachineId) {
      if (!vaults_) return std::nullopt;
      const std::int64_t number = vaults_->placed(makeAddress(node.guid, id), submit);
      if (number < 0) return std::nullopt;
      return makeProposalId(toBinaryString(node.guid), number);
    }
    const std::size_t before = node.submitted.size();
    submit();
    if (node.submitted.size() == before) return std::nullopt;
    return node.submitted.back();
  }

  // Node `index` answered the caller of the command `id` of state machine
  // `machine` with `error`. A node that died there answers nobody: quorumd
  // exits at a fatal storage failure before any caller hears of it.
  void answeredWith(int index, const std::string& machine, const ProposalId& id,
                    const boost::system::error_code& error) {
    if (error != makeErrorCode(err_state_machine_destroyed)) return;
    if (dead(*nodes_[static_cast<std::size_t>(index)])) return;
    checker_.answeredDestroyed(index, machine, id);
  }

  // Node `index` acknowledged the client command `id` of state machine
  // `machine`: the read checker learns the write's slot and the
  // configuration that performed it. Only the checked state machine's
  // applied slots are known here, and a vault numbers its commands under
  // the same node guid: the id of a vault's write may name a command that
  // the checked state machine performed at a later slot and had not
  // acknowledged, so the read checker, which counts the checked state
  // machine's writes alone, is told whose write it is.
  void acknowledged(int index, const std::string& machine, const ProposalId& id) {
    if (dead(*nodes_[static_cast<std::size_t>(index)])) return;
    checker_.writeAcknowledged(index, machine, id);
    const std::int64_t slot = checker_.appliedSlot(index, id);
    if (slot < 0) return;
    auto configuration = configurations_.upper_bound(slot);
    if (configuration == configurations_.begin()) return;
    reads_.writeAcknowledged(index, machine, std::prev(configuration)->first, slot);
  }

  // A client reads the checked state machine through the node's quorum
  // read, with a time-out of 1 to 5 s; the read checker sees it begin (the
  // node's Spy), the answers it takes and its end. The state machine
  // answers with its executed slot.
  void readChecked(Node& node) {
    if (!node.up) return;
    const boost::weak_ptr<ReplicatedStateMachineImpl> weak =
        boost::dynamic_pointer_cast<ReplicatedStateMachineImpl>(
            node.replicator->getStateMachine(kStateMachineId));
    if (weak.expired()) return;
    const boost::weak_ptr<SimRoleFactory> roles = node.roles;
    const std::uint64_t read = ++read_count_;
    ReadChecker* const reads = &reads_;
    const auto timeout = boost::posix_time::seconds(static_cast<long>(read_random_.between(1, 5)));
    node.loop->post([weak, roles, read, reads, timeout] {
      const auto rsm = weak.lock();
      const auto factory = roles.lock();
      if (!rsm || !factory) return;
      factory->nextRead(read);
      rsm->start_quorum_read(
          "slot",
          [reads, read](const boost::system::error_code& error, const std::string& value) {
            char* end = nullptr;
            const long long slot = std::strtoll(value.c_str(), &end, 10);
            const bool number = !value.empty() && end != nullptr && *end == '\0';
            reads->readCompleted(read, !error, number ? slot : -1);
          },
          timeout);
      factory->nextRead(0);
    });
    node.nextTimer = clock_.nowMicros();
  }

  // One more vault per node beside the checked state machine, each on
  // every node with a configuration of them all, weight 1.
  void addVaults(const std::set<WeightedReplica>& checked) {
    std::vector<std::string> ids;
    for (int v = 1; v < options_.vaults; ++v) ids.push_back("v" + std::to_string(v));
    vaults_ = std::make_unique<SimVaults>(ids, checker_);
    for (const auto& id : ids) {
      std::set<WeightedReplica> replicas;
      for (const WeightedReplica& replica : checked)
        replicas.insert(makeWeightedReplica(makeAddress(replica.address.host_address, id), 1));
      const Configuration initial = makeConfiguration(1, replicas);
      for (auto& node : nodes_) {
        node->store.apps[id].configurations.push_back(initial);
        node->app->addStateMachine(id, initial);
        if (options_.store == "sqlite")
          node->storage->provider()->makeReplicatorStorage()->insert(id, 0);
        else
          node->store.rows[id];
      }
    }
  }

  // A client reads the vault `id` through the node's state machine; the
  // answer is checked against the states the vault went through.
  void readAt(Node& node, const std::string& id) {
    if (!node.up) return;
    const boost::weak_ptr<ReplicatedStateMachineImpl> weak =
        boost::dynamic_pointer_cast<ReplicatedStateMachineImpl>(
            node.replicator->getStateMachine(id));
    if (weak.expired()) return;
    const std::int64_t floor = node.app->lastExecuted(id);
    SimVaults* const vaults = vaults_.get();
    const auto timeout = boost::posix_time::seconds(static_cast<long>(random_.between(1, 5)));
    node.loop->post([weak, id, floor, vaults, timeout] {
      const auto rsm = weak.lock();
      if (!rsm) return;
      rsm->start_quorum_read(
          simReadRequest(),
          [vaults, id, floor](const boost::system::error_code& error, const std::string& value) {
            if (!error) vaults->readDone(id, floor, value);
          },
          timeout);
    });
    node.nextTimer = clock_.nowMicros();
  }

  // One scheduler step: clients act, then the next message is delivered
  // when one is due, otherwise the clock moves to the next thing due; then
  // every node runs what is due.
  void oneStep(bool faultPhase) {
    restartStoreExits();
    actClients(faultPhase);
    if (faultPhase && !fixed_) actReconfigurer();
    if (faultPhase && !fixed_) actDestroyer();
    const std::uint64_t before = clock_.nowMicros();
    deliverOrAdvance(network_, clock_, [this, faultPhase] {
      std::uint64_t next = std::numeric_limits<std::uint64_t>::max();
      for (const auto& node : nodes_) {
        if (node->up)
          next = std::min(next, node->nextTimer);
        else if (((faultPhase && options_.crashes) || node->storeExit) && !node->gone)
          next = std::min(next, node->restartAt);
      }
      for (const auto& client : clients_) next = std::min(next, client.actAt);
      return next;
    });
    if (trace_ != nullptr && clock_.nowMicros() != before)
      note("clock +" + std::to_string(clock_.nowMicros() - before) + " us");
    for (auto& node : nodes_) {
      if (!node->up) continue;
      if (trace_ != nullptr && node->nextTimer <= clock_.nowMicros())
        note("node " + std::to_string(node->index) + " runs its timers due");
      runNode(*node);
    }
    // A node that has just learned a decision of its own Commander may
    // crash for good before its msg_decision reached anybody.
    if (faultPhase)
      for (const int index : deciders_) {
        Node& node = *nodes_[static_cast<std::size_t>(index)];
        if (node.up && mayLoseOneMore(node) && random_.chance(0.05)) crashForGood(node);
      }
    deciders_.clear();
    for (auto& node : nodes_) {
      if (!node->up || node->store.crashed()) continue;
      const std::string stalled = node->roles->stalledLeader();
      // Once per node: a stalled Leader stays stalled, step after step.
      if (!stalled.empty() && stalled_reported_.insert(node->index).second)
        checker_.leaderStalled(node->index, stalled);
      if (node->roles->decisionConflict() && conflict_reported_.insert(node->index).second)
        checker_.decisionConflict(node->index, "the state machine stopped on a second decision");
      checkRoles(*node);
      checkStores(*node);
    }
    if (joins_) joins_->check();
  }

  // The host's and the roles' own invariants, after every step: a broken
  // one is named at the step that broke it. Once per node and invariant:
  // a broken state tends to stay broken.
  void checkRoles(Node& node) {
    InvariantBreach breach = node.replicator->brokenInvariant();
    if (!breach) breach = node.roles->brokenInvariant();
    if (!breach || !breaches_reported_.emplace(node.index, breach.name).second) return;
    checker_.violated(breach.name, "node " + std::to_string(node.index) + ": " + breach.detail);
  }

  // Runs what is due on the node. A durable write that the node cannot go
  // on without fails (a commit of a perform, at an armed crash of its
  // database): quorumd exits there with status 244, to be restarted from
  // what it stored, so the node crashes there, and nothing of its queued
  // work runs after the failure.
  //
  // With --store-faults, such an exit that the crash armed did not cause is
  // the node's store failing, and so is an exception that escapes the
  // node's loop (the loop thread's top level aborts the process there): the
  // unit starts the node again after its restart delay.
  void runNode(Node& node) {
    std::optional<std::uint64_t> next;
    try {
      next = runUntilWaiting(
          *node.loop, clock_, [this, &node] { return dead(node); },
          [this, &node](const FatalStorageFailure& failure) {
            if (node.store.crashed()) return;
            note("node " + std::to_string(node.index) +
                 " exits: " + fatalStorageFailureLine(failure));
            node.storeExit = store_faults_.inUse() && !node.storage->crashStruck();
            node.store.crashNow();
          });
    } catch (const std::exception& e) {
      if (!store_faults_.inUse()) throw;
      note("node " + std::to_string(node.index) +
           " aborts: exception escaped its loop: " + e.what());
      node.storeExit = !node.storage->crashStruck();
      node.store.crashNow();
    }
    if (next)
      node.nextTimer = *next;
    else if (node.storeExit)
      exitForStore(node);
    else
      crash(node);
  }

  // --- SimControl, for a fixed schedule ---
  std::uint64_t nowMicros() const override { return clock_.nowMicros(); }
  InvariantChecker& checker() override { return checker_; }
  void crashNode(int index) override {
    Node& node = *nodes_[static_cast<std::size_t>(index)];
    if (!node.up) return;
    crash(node);
    node.restartAt = std::numeric_limits<std::uint64_t>::max();
  }
  void restartNode(int index) override {
    Node& node = *nodes_[static_cast<std::size_t>(index)];
    if (!node.up) startNode(node);
  }
  void partition(const std::vector<int>& groups) override { network_.partition(groups); }
  void reconfigure(int proposer, const std::map<int, std::int32_t>& weights) override {
    Node& node = *nodes_[static_cast<std::size_t>(proposer)];
    const boost::weak_ptr<ReplicatedStateMachineImpl> weak =
        stateMachine(proposer, kStateMachineId);
    if (weak.expired()) return;
    std::set<WeightedReplica> replicas;
    for (const auto& entry : weights)
      replicas.insert(makeWeightedReplica(
          makeAddress(nodes_[static_cast<std::size_t>(entry.first)]->guid, kStateMachineId),
          entry.second));
    proposed_weights_.push_back(weights);
    const std::int64_t newest = configurations_.rbegin()->first;
    node.loop->post([weak, replicas, newest] {
      if (const auto rsm = weak.lock())
        rsm->propose_reconfiguration(replicas, newest,
                                     [](const boost::system::error_code&, const std::string&) {});
    });
    node.nextTimer = clock_.nowMicros();
  }
  boost::shared_ptr<ReplicatedStateMachineImpl> stateMachine(int index,
                                                             const std::string& id) override {
    Node& node = *nodes_[static_cast<std::size_t>(index)];
    if (!node.up) return nullptr;
    return boost::dynamic_pointer_cast<ReplicatedStateMachineImpl>(
        node.replicator->getStateMachine(id));
  }
  void submit(int index, const std::string& id, const std::string& request,
              std::shared_ptr<bool> answered) override {
    Node& node = *nodes_[static_cast<std::size_t>(index)];
    const boost::weak_ptr<ReplicatedStateMachineImpl> weak = stateMachine(index, id);
    if (weak.expired()) return;
    node.loop->post([this, weak, request, answered, index, id] {
      const auto rsm = weak.lock();
      if (!rsm) return;
      const auto placed = std::make_shared<std::optional<ProposalId>>();
      *placed = place(index, id, [&] {
        rsm->propose_modification(
            request, [this, answered, placed, index, id](const boost::system::error_code& error,
                                                         const std::string&) {
              if (!error) *answered = true;
              if (error && *placed) answeredWith(index, id, **placed, error);
            });
      });
    });
    node.nextTimer = clock_.nowMicros();
  }

  std::int64_t lastExecuted(int index, const std::string& id) override {
    Node& node = *nodes_[static_cast<std::size_t>(index)];
    return node.up ? node.app->lastExecuted(id) : -1;
  }
  SimVaults* vaults() override { return vaults_.get(); }
  std::int64_t newestConfiguration() const override { return configurations_.rbegin()->first; }
  std::uint64_t installs(int node) const override { return reads_.installs(node); }
  SimStoreFaults& storeFaults() override { return store_faults_; }
  std::uint64_t storeExits(int node) const override {
    return nodes_[static_cast<std::size_t>(node)]->storeExits;
  }

  // --- JoinNodes, for --joins ---
  int nodeCount() const override { return static_cast<int>(nodes_.size()); }
  Guid nodeGuid(int index) const override { return nodes_[static_cast<std::size_t>(index)]->guid; }
  boost::shared_ptr<ReplicatedStateMachineImpl> checkedStateMachine(int index) override {
    return stateMachine(index, kStateMachineId);
  }
  std::int64_t executed(int index) override {
    const Node& node = *nodes_[static_cast<std::size_t>(index)];
    return node.up ? node.roles->lastExecuted() : -1;
  }
  std::vector<Configuration> replicaConfigurations(int index) override {
    const Node& node = *nodes_[static_cast<std::size_t>(index)];
    return node.up ? node.roles->replicaConfigurations() : std::vector<Configuration>();
  }
  const Configuration& newestAccepted() const override { return configurations_.rbegin()->second; }
  bool accepted(const Configuration& configuration) const override {
    const auto found = configurations_.find(configuration.first_slot);
    return found != configurations_.end() && found->second == configuration;
  }
  void sendFrom(int from, int to, MessageType type, const BodyBuffer& body) override {
    Node& node = *nodes_[static_cast<std::size_t>(from)];
    if (!node.up) return;
    const boost::weak_ptr<Replicator> replicator = node.replicator;
    const Address address =
        makeAddress(nodes_[static_cast<std::size_t>(to)]->guid, kStateMachineId);
    node.loop->post([replicator, address, type, body] {
      if (const auto sending = replicator.lock()) sending->dispatcher().send(address, type, body);
    });
    node.nextTimer = clock_.nowMicros();
  }

  const SimOptions options_;
  const std::uint64_t seed_;
  std::ostream* const trace_;  // null: no trace
  std::uint64_t step_ = 0;
  SimRandom random_;
  SimRandom read_random_;     // the client reads' draws
  SimRandom destroy_random_;  // --destroys: when, and at which node
  // The fault-phase step from which a destroy is proposed (none: max), and
  // whether it was; the id of the destroy, once placed.
  std::uint64_t destroy_step_ = std::numeric_limits<std::uint64_t>::max();
  bool destroy_placed_ = false;
  std::optional<ProposalId> destroy_id_;
  kelda::ManualClock clock_;
  SimNetwork network_;
  InvariantChecker checker_;
  // Before the nodes: their VFSs ask it until the nodes go.
  SimStoreFaults store_faults_;
  std::uint64_t store_restarts_ = 0;  // exits for a store failure
  SimPerformed performed_{checker_};
  ReadChecker reads_{checker_, kStateMachineId};
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<Client> clients_;
  std::uint64_t command_count_ = 0;
  std::uint64_t read_count_ = 0;  // client reads of the checked state machine
  // Every submission through a node's state machine.
  std::vector<Submission> submissions_;
  std::set<int> conflict_reported_;
  // The real Replica's per-schedule settings.
  std::int64_t batch_size_ = 0;
  std::optional<SingletonWrapper<FeatureLevel>> feature_level_;
  // Every configuration a state machine accepted, by id.
  std::map<std::int64_t, Configuration> configurations_;
  // The weights of the first configuration and of each one proposed.
  std::vector<std::map<int, std::int32_t>> proposed_weights_;
  int reconfigurations_left_ = 0;
  std::uint64_t reconfigure_at_ = std::numeric_limits<std::uint64_t>::max();
  // The nodes whose Leader learned a decision during the current step.
  std::set<int> deciders_;
  std::set<int> stalled_reported_;
  std::set<std::pair<int, std::string>> breaches_reported_;
  std::unique_ptr<FixedSchedule> fixed_;
  std::unique_ptr<SimVaults> vaults_;  // --vaults above 1
  // --joins; last: its stranger leaves the network before the network goes.
  std::unique_ptr<SimJoins> joins_;
};

}  // namespace

ScheduleResult runSchedule(const SimOptions& options, std::uint64_t seed, std::ostream* trace) {
  // The roles' checks run after every step; some need a record of their own.
  keep_invariant_records(true);
  Schedule schedule(options, seed, trace);
  return schedule.run();
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru

// A 3-node group of the production consensus roles (the real Replica with
// its Leader and Acceptor, the Spy of a quorum read) under the real RSM host
// (Replicator and ReplicatedStateMachineImpl), stepped as paxossim steps its
// nodes: one thread, the simulator's network and one manual clock, links of
// zero latency and no byte rate, no faults. Consensus storage and state
// machines are the simulator's memory ones (the MemoryStore of paxossim's
// "--store memory", its fastest). A decision is one client command of a
// few bytes ("c0.<n>", the form of paxossim's memory clients) proposed
// through node 0's state machine and answered there.
//
//   BM_Decisions/N       decisions per second with N commands in flight;
//   BM_IdleReceivers/N   baseline, same run: the simulator carrying the
//                        messages of BM_Decisions/N (recorded from a run of
//                        the group: same count, sizes, senders and
//                        receivers) to nodes whose session callback drops
//                        them, stepped the same way; its decisions/s is the
//                        rate the simulator alone would allow;
//   BM_QuorumReads/N     quorum reads per second at node 0 with N reads in
//                        flight, beside BM_Decisions/N.
//
// Every benchmark reports decisions/s (or reads/s) and the messages and
// bytes the network carried per decision (or read). Never run by CI.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "bench/bench_instance.h"
#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/log4cxxlogger.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "common/thriftio/buffer.h"
#include "common/thriftio/buffervector.h"
#include "net/messaging/session.h"
#include "net/messaging/sessioncallback.h"
#include "raru/paxos/host/replicatedstatemachineimpl.h"
#include "raru/paxos/host/replicator.h"
#include "raru/paxos/host/sessionprovider.h"
#include "raru/paxos/roles/defaultrolefactory.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/paxos/roles/types.h"
#include "tools/paxossim/simnetwork.h"
#include "tools/paxossim/simrandom.h"
#include "tools/paxossim/simstep.h"

namespace {

using namespace raru::paxos;
using net::messaging::BufferVector;

const char* const kStateMachineId = "sm";
constexpr std::uint32_t kSessionId = 15;
constexpr int kNodes = 3;
constexpr std::uint64_t kSecond = 1000000;
// Away from 0, as a machine's monotonic clock would be.
constexpr std::uint64_t kClockStart = 1000 * kSecond;
// Decisions whose messages the baseline replays, after the warm-up.
constexpr std::uint64_t kRecordedDecisions = 4000;

Guid nodeGuid(int index) {
  Guid::Bytes bytes{};
  bytes[0] = 0x5b;
  bytes[15] = static_cast<std::uint8_t>(index + 1);
  return Guid(bytes);
}

// One message as a node handed it to the simulated network.
struct SentMessage {
  int from = 0;
  Guid to;
  std::uint32_t flags = 0;
  boost::intrusive_ptr<BufferVector> message;
};

// The message's bytes in one buffer of their own.
boost::intrusive_ptr<BufferVector> copyOf(const boost::intrusive_ptr<BufferVector>& message) {
  std::uint64_t size = 0;
  if (message)
    for (const auto& buffer : *message) size += buffer->size();
  boost::intrusive_ptr<net::messaging::Buffer> whole(new net::messaging::HeapBuffer(size));
  std::uint64_t offset = 0;
  if (message)
    for (const auto& buffer : *message) {
      std::copy(buffer->data(), buffer->data() + buffer->size(), whole->data() + offset);
      offset += buffer->size();
    }
  boost::intrusive_ptr<BufferVector> copy(new BufferVector);
  copy->append(whole);
  return copy;
}

// A node's session on the simulated network that, while `trace` points
// somewhere, appends a copy of every message it sends there.
class RecordingSession : public net::messaging::Session {
 public:
  RecordingSession(boost::shared_ptr<net::messaging::Session> inner, int node,
                   std::vector<SentMessage>*& trace)
      : net::messaging::Session(inner->maxMessageSize()),
        inner_(std::move(inner)),
        node_(node),
        trace_(trace) {}

  using net::messaging::Session::send;
  bool send(const boost::intrusive_ptr<BufferVector>& message, const Guid& destination,
            std::uint32_t mflags, const net::messaging::SendOptions& options,
            boost::system::error_code& error) override {
    if (trace_ != nullptr) trace_->push_back({node_, destination, mflags, copyOf(message)});
    return inner_->send(message, destination, mflags, options, error);
  }

 private:
  const boost::shared_ptr<net::messaging::Session> inner_;
  const int node_;
  std::vector<SentMessage>*& trace_;
};

class RecordingProvider : public SessionProvider {
 public:
  RecordingProvider(SessionProvider& inner, int node, std::vector<SentMessage>*& trace)
      : inner_(inner), node_(node), trace_(trace) {}

  boost::shared_ptr<net::messaging::Session> joinSession(
      std::uint32_t sessionId, const boost::shared_ptr<net::messaging::SessionCallback>& callback,
      const net::messaging::SessionOptions& options) override {
    return boost::make_shared<RecordingSession>(inner_.joinSession(sessionId, callback, options),
                                                node_, trace_);
  }
  bool isPeerConnected(const Guid& node) override { return inner_.isPeerConnected(node); }

 private:
  SessionProvider& inner_;
  const int node_;
  std::vector<SentMessage>*& trace_;
};

// The simulator's part of a run: the network, the clock and one event loop
// per node, stepped as paxossim steps them. Test thread only.
class SimProcess {
 public:
  SimProcess() : clock_(kClockStart), network_(random_, clock_, {}) {
    network_.setLinks(0, 0);
    for (int i = 0; i < kNodes; ++i) {
      network_.addNode(nodeGuid(i));
      network_.setUp(i, true);
      loops_.push_back(std::make_unique<kelda::EventLoop>("simnode", 20, 60, clock_));
      nextTimer_.push_back(clock_.nowMicros());
    }
  }

  // One scheduler step: the message due is delivered, or else the clock
  // moves on to the next message or timer due; then every node runs what
  // is due on its loop. Returns false when nothing was due any more.
  bool step() {
    const bool due = sim::deliverOrAdvance(network_, clock_, [this] {
      std::uint64_t next = std::numeric_limits<std::uint64_t>::max();
      for (const std::uint64_t timer : nextTimer_) next = std::min(next, timer);
      return next;
    });
    if (!due) return false;
    for (std::size_t i = 0; i < loops_.size(); ++i) runNode(i);
    return true;
  }

  // Runs what is due on the node's loop; its nodes never crash.
  void runNode(std::size_t node) {
    nextTimer_[node] = *sim::runUntilWaiting(*loops_[node], clock_, nullptr);
  }

  kelda::EventLoop& loop(int node) { return *loops_[static_cast<std::size_t>(node)]; }
  sim::SimNetwork& network() { return network_; }
  const kelda::ManualClock& clock() const { return clock_; }

  // Drops the loops (and with them their queued work and timers); whatever
  // runs on them must be gone first.
  void dropLoops() { loops_.clear(), nextTimer_.clear(); }

 private:
  sim::SimRandom random_{1};
  kelda::ManualClock clock_;
  sim::SimNetwork network_;
  std::vector<std::unique_ptr<kelda::EventLoop>> loops_;
  std::vector<std::uint64_t> nextTimer_;
};

// Completed client calls, shared with their callbacks.
struct Tally {
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
};

// The 3-node group: each node a Replicator over its MemoryStore with the
// production roles, one configuration of all three (weight 1) stored as if
// the state machine had been created before, all started.
class Group {
 public:
  Group() {
    std::set<WeightedReplica> replicas;
    for (int i = 0; i < kNodes; ++i)
      replicas.insert(makeWeightedReplica(makeAddress(nodeGuid(i), kStateMachineId), 1));
    const Configuration initial = makeConfiguration(1, replicas);
    for (int i = 0; i < kNodes; ++i) {
      auto node = std::make_unique<Node>();
      node->store.rows[kStateMachineId];
      node->store.apps[kStateMachineId].configurations.push_back(initial);
      node->provider = std::make_unique<RecordingProvider>(sim_.network().provider(i), i, trace_);
      node->replicator = Replicator::create(
          nodeGuid(i), boost::make_shared<testing::MemoryStateMachineFactory>(node->store),
          boost::make_shared<DefaultRoleFactory>(),
          boost::make_shared<testing::MemoryStorageProvider>(node->store), *node->provider,
          kSessionId, sim_.loop(i), true);
      nodes_.push_back(std::move(node));
    }
    // A leader elected and the first decision taken, in virtual time.
    submit(0);
    ready_ = runUntil([&] { return tally_->done == 1; }, 120 * kSecond);
  }

  ~Group() {
    for (int i = 0; i < kNodes; ++i) sim_.network().setUp(i, false);
    for (auto& node : nodes_) node->replicator.reset();
    sim_.dropLoops();
  }

  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Node `node`'s state machine proposes the next client command, as a
  // client's call would (on the node's loop, at once). Weak: the state
  // machine's deleter needs its loop, so queued work must not own it.
  void submit(int node) {
    const std::string command = "c0." + std::to_string(nextCommand_++);
    const std::shared_ptr<Tally> tally = tally_;
    const boost::weak_ptr<ReplicatedStateMachineImpl> weak = stateMachine(node);
    sim_.loop(node).post([weak, command, tally] {
      const auto rsm = weak.lock();
      if (!rsm) return;
      const ErrorCode code = rsm->propose_modification(
          command, [tally](const boost::system::error_code& error, const std::string&) {
            ++(error ? tally->failed : tally->done);
          });
      if (code != err_success) ++tally->failed;
    });
    sim_.runNode(static_cast<std::size_t>(node));
  }

  // Node `node` reads its state machine by quorum through its Spy.
  void read(int node) {
    const std::shared_ptr<Tally> tally = reads_;
    const boost::weak_ptr<ReplicatedStateMachineImpl> weak = stateMachine(node);
    sim_.loop(node).post([weak, tally] {
      const auto rsm = weak.lock();
      if (!rsm) return;
      const ErrorCode code = rsm->start_quorum_read(
          "read",
          [tally](const boost::system::error_code& error, const std::string&) {
            ++(error ? tally->failed : tally->done);
          },
          boost::posix_time::seconds(10));
      if (code != err_success) ++tally->failed;
    });
    sim_.runNode(static_cast<std::size_t>(node));
  }

  // Steps until `done` holds or `maxMicros` of virtual time pass; returns
  // whether `done` held.
  bool runUntil(const std::function<bool()>& done, std::uint64_t maxMicros) {
    const std::uint64_t end = sim_.clock().nowMicros() + maxMicros;
    while (!done())
      if (sim_.clock().nowMicros() > end || !sim_.step()) return false;
    return true;
  }

  // Whether the first decision was taken within two virtual minutes.
  bool ready() const { return ready_; }
  // One step; false when nothing was due any more.
  bool step() { return sim_.step(); }
  std::uint64_t nowMicros() const { return sim_.clock().nowMicros(); }
  const Tally& decisions() const { return *tally_; }
  const Tally& reads() const { return *reads_; }
  sim::SimNetwork& network() { return sim_.network(); }
  // From now on every message a node sends is appended to `trace` too;
  // nullptr stops that.
  void record(std::vector<SentMessage>* trace) { trace_ = trace; }

 private:
  struct Node {
    testing::MemoryStore store;
    std::unique_ptr<RecordingProvider> provider;
    boost::shared_ptr<Replicator> replicator;
  };

  boost::shared_ptr<ReplicatedStateMachineImpl> stateMachine(int node) {
    const auto rsm = boost::dynamic_pointer_cast<ReplicatedStateMachineImpl>(
        nodes_[static_cast<std::size_t>(node)]->replicator->getStateMachine(kStateMachineId));
    if (!rsm) throw std::runtime_error("node without its state machine");
    return rsm;
  }

  // Held for the group's life, as paxossim and the server hold them:
  // without a live handle every role reading a setting (each Commander its
  // retry interval) would load the configuration file again.
  SingletonWrapper<StaticConfig const> config_;
  SingletonWrapper<LogService> logging_;
  std::vector<SentMessage>* trace_ = nullptr;
  SimProcess sim_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::shared_ptr<Tally> tally_ = std::make_shared<Tally>();
  std::shared_ptr<Tally> reads_ = std::make_shared<Tally>();
  std::uint64_t nextCommand_ = 1;
  bool ready_ = false;
};

// Keeps `inFlight` calls of `start` outstanding (counted by `tally`) until
// `target` of them completed; false when one failed, nothing was due any
// more or a virtual minute passed (at zero latency the clock moves only
// when the group waits on a timer).
bool keepInFlight(Group& group, const Tally& tally, std::uint64_t& started, int inFlight,
                  std::uint64_t target, const std::function<void()>& start) {
  const std::uint64_t end = group.nowMicros() + 60 * kSecond;
  while (tally.done < target) {
    while (started - tally.done - tally.failed < static_cast<std::uint64_t>(inFlight)) {
      start();
      ++started;
    }
    if (!group.step() || tally.failed > 0 || group.nowMicros() > end) return false;
  }
  return true;
}

void reportPerItem(benchmark::State& state, const char* rateName, std::uint64_t items,
                   std::uint64_t messages, std::uint64_t bytes) {
  state.counters[rateName] =
      benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
  if (items == 0) return;
  state.counters["msgs/op"] = static_cast<double>(messages) / static_cast<double>(items);
  state.counters["bytes/op"] = static_cast<double>(bytes) / static_cast<double>(items);
}

// One decision per iteration, `range(0)` commands kept in flight at node 0.
void BM_Decisions(benchmark::State& state) {
  const int inFlight = static_cast<int>(state.range(0));
  Group group;
  if (!group.ready()) {
    state.SkipWithError("no first decision");
    return;
  }
  const Tally& tally = group.decisions();
  std::uint64_t started = tally.done + tally.failed;
  const std::uint64_t first = tally.done;
  const std::uint64_t messages = group.network().delivered;
  const std::uint64_t bytes = group.network().deliveredBytes;
  std::uint64_t target = first;
  for (auto _ : state) {
    if (!keepInFlight(group, tally, started, inFlight, ++target, [&] { group.submit(0); })) {
      state.SkipWithError("a command failed or the group stalled");
      return;
    }
  }
  reportPerItem(state, "decisions/s", tally.done - first, group.network().delivered - messages,
                group.network().deliveredBytes - bytes);
}
BENCHMARK(BM_Decisions)->Arg(1)->Arg(32)->UseRealTime();

// The network, clock and loops of the simulator alone: each node's session
// callback takes a message's buffers and drops it.
class IdleReceivers {
 public:
  IdleReceivers() {
    for (int i = 0; i < kNodes; ++i)
      sessions_.push_back(sim_.network().provider(i).joinSession(
          kSessionId, boost::make_shared<Drop>(), net::messaging::SessionOptions()));
  }
  ~IdleReceivers() {
    for (int i = 0; i < kNodes; ++i) sim_.network().setUp(i, false);
  }

  // The message sent as its node sent it, then one step.
  void carry(const SentMessage& sent) {
    boost::system::error_code error;
    if (!sessions_[static_cast<std::size_t>(sent.from)]->send(sent.message, sent.to, sent.flags,
                                                              error))
      throw std::runtime_error("send refused: " + error.message());
    sim_.step();
  }

  sim::SimNetwork& network() { return sim_.network(); }

 private:
  class Drop : public net::messaging::SessionCallback {
   public:
    void handle(const boost::intrusive_ptr<BufferVector>&, const Guid&, std::uint32_t) override {}
    std::string name() const override { return "drop"; }
  };

  SimProcess sim_;
  std::vector<boost::shared_ptr<net::messaging::Session>> sessions_;
};

// The messages of `kRecordedDecisions` decisions of the group, `inFlight`
// commands kept in flight, after the warm-up.
std::vector<SentMessage> recordDecisions(int inFlight) {
  std::vector<SentMessage> trace;
  Group group;
  if (!group.ready()) throw std::runtime_error("no first decision");
  const Tally& tally = group.decisions();
  std::uint64_t started = tally.done + tally.failed;
  group.record(&trace);
  if (!keepInFlight(group, tally, started, inFlight, tally.done + kRecordedDecisions,
                    [&] { group.submit(0); }))
    throw std::runtime_error("a command failed or the group stalled");
  group.record(nullptr);
  return trace;
}

// One decision's worth of the recorded messages per iteration.
void BM_IdleReceivers(benchmark::State& state) {
  const int inFlight = static_cast<int>(state.range(0));
  std::vector<SentMessage> trace;
  try {
    trace = recordDecisions(inFlight);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  IdleReceivers idle;
  std::uint64_t decision = 0;
  for (auto _ : state) {
    // The messages from decision k's share of the trace to decision k+1's.
    const std::uint64_t k = decision++ % kRecordedDecisions;
    const std::size_t from = static_cast<std::size_t>(k * trace.size() / kRecordedDecisions);
    const std::size_t to = static_cast<std::size_t>((k + 1) * trace.size() / kRecordedDecisions);
    for (std::size_t i = from; i < to; ++i) idle.carry(trace[i]);
  }
  reportPerItem(state, "decisions/s", decision, idle.network().delivered,
                idle.network().deliveredBytes);
  if (idle.network().delivered != idle.network().sent)
    state.SkipWithError("a message was not delivered");
}
BENCHMARK(BM_IdleReceivers)->Arg(1)->Arg(32)->UseRealTime();

// One quorum read per iteration, `range(0)` reads kept in flight at node 0.
void BM_QuorumReads(benchmark::State& state) {
  const int inFlight = static_cast<int>(state.range(0));
  Group group;
  if (!group.ready()) {
    state.SkipWithError("no first decision");
    return;
  }
  const Tally& tally = group.reads();
  std::uint64_t started = 0;
  const std::uint64_t messages = group.network().delivered;
  const std::uint64_t bytes = group.network().deliveredBytes;
  std::uint64_t target = 0;
  for (auto _ : state) {
    if (!keepInFlight(group, tally, started, inFlight, ++target, [&] { group.read(0); })) {
      state.SkipWithError("a read failed or the group stalled");
      return;
    }
  }
  reportPerItem(state, "reads/s", tally.done, group.network().delivered - messages,
                group.network().deliveredBytes - bytes);
}
BENCHMARK(BM_QuorumReads)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return runBenchmarks(argc, argv);
}

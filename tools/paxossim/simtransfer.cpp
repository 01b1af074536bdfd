/*
 * Builds a handful of nodes around one manual clock and a simulated network, and steps them until
 * a condition holds. Work enters a node through post(), which queues it on the node's event loop;
 * messages enter through its dispatcher, whose Handler passes them to the Sergeant, the state
 * machine or the waiting Spy. runUntil() drains the loops, delivers one message or moves the clock
 * to the next due time, and repeats, so requestSync() and read() make no progress until it is
 * called. Snapshot installs and reads are reported to the shared ReadChecker on the way.
 */
#include "tools/paxossim/simtransfer.h"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/timerqueue.h"
#include "common/thriftio/buffer.h"
#include "raru/paxos/host/dispatchsendstrategy.h"
#include "raru/paxos/host/messagedispatcher.h"
#include "raru/paxos/host/statscollector.h"
#include "raru/paxos/roles/crossreplicasharedstate.h"
#include "raru/paxos/roles/replicatorstorage.h"
#include "raru/paxos/roles/sendstrategy.h"
#include "raru/paxos/roles/sergeant.h"
#include "raru/paxos/roles/spy.h"
#include "upgrade/featurelevel.h"

namespace raru {
namespace paxos {
namespace sim {

namespace {

const char* const kTransferMachineId = "sm";
constexpr std::uint32_t kTransferSessionId = 15;
constexpr std::uint64_t kTransferClockStart = 1000ull * 1000000;

void setTransferSetting(StaticConfig& config, const std::string& key, std::int64_t value) {
  try {
    config.setValue(key, value);
  } catch (const KeldaConfig::StatusEx&) {
    config.addValue(key, value);  // not there yet
  }
}

// Slot -> "<command id>": what a node applied, as the snapshot check
// compares it (the ids, not the results, which may be large).
std::map<std::int64_t, std::string> entries(const testing::MemoryStore::AppData& app) {
  // Should the log hold a slot twice, the later entry wins.
  std::map<std::int64_t, std::string> out;
  for (const auto& entry : app.log) out[entry.slot] = std::to_string(entry.id.client_command_id);
  return out;
}

// The shared state's ids: nothing here proposes, so any sequence will do.
class Ids : public IdGenerator {
 public:
  std::int64_t next() override { return ++last_; }

 private:
  std::int64_t last_ = 0;
};

// Counts what goes out by type, and hands it on.
class CountingSender : public SendStrategy {
 public:
  // Takes shared ownership of the strategy that does the sending.
  explicit CountingSender(boost::shared_ptr<SendStrategy> delegate)
      : delegate_(std::move(delegate)) {}
  using SendStrategy::send;
  boost::system::error_code send(
      const Address& to, MessageType type,
      const boost::intrusive_ptr<net::messaging::BufferVector>& body) override {
    // Counted before the delegate runs, so a send that returns an error counts too.
    ++sent[type];
    return delegate_->send(to, type, body);
  }
  std::map<MessageType, std::uint64_t> sent;

 private:
  boost::shared_ptr<SendStrategy> delegate_;
};

}  // namespace

// The state machine of a node: the in-memory one, answering a read with its
// executed slot, whose importer reports each installed snapshot to the
// checker with what the node had before.
class TransferGroup::CheckedStateMachine : public testing::MemoryStateMachine {
 public:
  CheckedStateMachine(testing::MemoryStore& store, ReadChecker& reads, int node)
      : MemoryStateMachine(store, kTransferMachineId), store_(store), reads_(reads), node_(node) {}

  // The request text is ignored. The slot goes out twice, as the number in lastExecuted and as the
  // text returned, which the completion in read() parses back; a node without the state machine's
  // entry answers 0.
  std::string executeRead(const std::string&, std::int64_t& lastExecuted) const override {
    // The exception leaves Handler::handle() before it builds a response, which is how the reader
    // comes to get no answer from this node.
    if (readThrows) throw std::runtime_error("read failed");
    const auto found = store_.apps.find(kTransferMachineId);
    lastExecuted = found == store_.apps.end() ? 0 : found->second.lastExecuted;
    return std::to_string(lastExecuted);
  }

  // Wraps the base importer. The wrapper keeps a reference to this state machine, which must
  // therefore outlive it.
  boost::shared_ptr<StateImporter> getStateImporter() override {
    return boost::make_shared<Importer>(*this, MemoryStateMachine::getStateImporter());
  }

 private:
  class Importer : public StateImporter {
   public:
    Importer(CheckedStateMachine& owner, boost::shared_ptr<StateImporter> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    void write(const std::uint8_t* data, std::uint32_t length) override {
      inner_->write(data, length);
    }
    bool finish() override {
      // A copy, not a reference: the inner finish() replaces this very entry, and the check needs
      // the log as it stood before.
      const testing::MemoryStore::AppData before = owner_.store_.apps[kTransferMachineId];
      // A snapshot that did not install is not reported to the checker.
      if (!inner_->finish()) return false;
      const testing::MemoryStore::AppData& after = owner_.store_.apps[kTransferMachineId];
      owner_.reads_.snapshotInstalled(owner_.node_, before.lastExecuted, entries(before),
                                      after.lastExecuted, entries(after));
      return true;
    }

   private:
    CheckedStateMachine& owner_;
    boost::shared_ptr<StateImporter> inner_;
  };

  testing::MemoryStore& store_;
  ReadChecker& reads_;
  const int node_;
};

// What the Sergeant asks of the host.
class TransferGroup::Host : public RsmServices {
 public:
  // The configuration is held by reference to the group's own member, so it must outlive the host.
  Host(Address local, const Configuration& configuration)
      : local_(std::move(local)), configuration_(configuration) {}
  const Address& local_address() const override { return local_; }
  void on_sync_complete() override { ++completes; }
  bool isKnownSender(const Address& sender) override {
    return sender == local_ || containsReplica(configuration_, sender);
  }
  int completes = 0;

 private:
  const Address local_;
  const Configuration& configuration_;
};

// Handlers, loops and queued work hold references into a node, so nodes live on the heap and stay
// put while the vector of them grows. The loop and the dispatcher are declared before the objects
// that use them.
struct TransferGroup::Node {
  int index = 0;
  Guid guid;
  Address address;
  testing::MemoryStore store;
  std::unique_ptr<CheckedStateMachine> stateMachine;
  std::unique_ptr<kelda::EventLoop> loop;
  std::unique_ptr<MessageDispatcher> dispatcher;
  std::unique_ptr<CrossReplicaSharedState> shared;
  boost::shared_ptr<StatsCollector> stats;
  boost::shared_ptr<CountingSender> sender;
  std::unique_ptr<Host> host;
  boost::shared_ptr<Sergeant> sergeant;
  // The reads still open at this node, by read number. An entry goes when its read completes, and
  // answers that arrive later find nothing.
  std::map<std::int64_t, boost::shared_ptr<Spy>> spies;
  std::int64_t nextSpy = 1;
  // Clock time at which the node next has work: the current time after post(), the maximum value
  // when no timer is pending.
  std::uint64_t nextTimer = 0;
};

// Routes what node `node` receives, as the host routes it.
class TransferGroup::Handler : public MessageDispatcher::Handler {
 public:
  Handler(TransferGroup& group, Node& node) : group_(group), node_(node) {}

  void handle(const Address& sender, MessageType type,
              net::messaging::ThriftDeserializer& reader) override {
    switch (type) {
      case msg_sync_request:
      case msg_sync_response:
      case msg_sync_response_frag: {
        // A copy of the pointer, so that the Sergeant stays alive through the call.
        const auto sergeant = node_.sergeant;
        sergeant->handle_message(sender, type, reader);
        return;
      }
      case msg_read: {
        // The read number comes first because the reader's sender puts it in front of the request.
        // The response repeats it first too, so that the reader can find its Spy before the rest
        // is parsed.
        const std::int64_t spyId = reader.readI64();
        const std::string request = reader.readString();
        std::int64_t lastExecuted = 0;
        const std::string value = node_.stateMachine->executeRead(request, lastExecuted);
        boost::intrusive_ptr<net::messaging::ThriftBuffer> body(new net::messaging::ThriftBuffer);
        body->protocol().writeI64(spyId);
        body->protocol().writeI64(lastExecuted);
        body->serializer().writeString(value);
        node_.dispatcher->send(sender, msg_read_response, body);
        return;
      }
      case msg_read_response: {
        const std::int64_t spyId = reader.readI64();
        const auto found = node_.spies.find(spyId);
        if (found == node_.spies.end()) return;
        const auto spy = found->second;  // alive through the call
        // The checker is told who answered before the Spy sees the answer, since that answer may
        // complete the read at once and readCompleted() would then come first. The Spy reads on
        // from just after the number.
        for (const auto& other : group_.nodes_)
          if (other->address == sender)
            group_.reads_.readAnswered(static_cast<std::uint64_t>(spyId), other->index);
        spy->handle_message(sender, type, reader);
        return;
      }
      default:
        return;
    }
  }

 private:
  TransferGroup& group_;
  Node& node_;
};

TransferGroup::TransferGroup(const Options& options)
    : options_(options),
      random_(options.seed),
      clock_(kTransferClockStart),
      network_(random_, clock_, options.faults),
      checker_([&] {
        std::map<int, std::int32_t> weights;
        for (int i = 0; i < options.nodes; ++i) weights[i] = 1;
        return weights;
      }()) {
  network_.setLinks(options.latencyMicros, options.bytesPerSecond);
  setTransferSetting(*config_, Sergeant::kMaxFragmentSizeKey,
                     static_cast<std::int64_t>(options.maxFragmentSize));
  // The levels in force before were saved by the member initialisers, which ran ahead of this
  // body. Levels and fragment size are set before any Sergeant is made.
  levels_->setForTesting(options.featureLevel, options.featureLevel);
  reads_.setFeatureLevel(options.featureLevel);

  // Two passes: the configuration needs the addresses of the whole group, and each node's store
  // and host need the configuration.
  std::set<WeightedReplica> replicas;
  for (int i = 0; i < options.nodes; ++i) {
    auto node = std::make_unique<Node>();
    node->index = i;
    Guid::Bytes bytes{};
    bytes[0] = 0x5f;
    // Index 0 gives 1, index 2 gives 3. The byte wraps, so guids stay distinct up to 256 nodes.
    bytes[15] = static_cast<std::uint8_t>(i + 1);
    node->guid = Guid(bytes);
    node->address = makeAddress(node->guid, kTransferMachineId);
    // Nodes are added in index order, because the network is later addressed by the same index.
    network_.addNode(node->guid);
    replicas.insert(makeWeightedReplica(node->address, 1));
    nodes_.push_back(std::move(node));
  }
  configuration_ = makeConfiguration(1, replicas);
  for (auto& owned : nodes_) {
    Node& node = *owned;
    node.store.apps[kTransferMachineId].configurations.push_back(configuration_);
    node.stateMachine = std::make_unique<CheckedStateMachine>(node.store, reads_, node.index);
    node.loop = std::make_unique<kelda::EventLoop>("simxfer", 20, 60, clock_);
    node.dispatcher = std::make_unique<MessageDispatcher>(node.guid, nullptr, *node.loop);
    network_.setUp(node.index, true);
    node.dispatcher->start(network_.provider(node.index), kTransferSessionId);
    // Registered before delivery is enabled, so that no message arrives without a handler.
    node.dispatcher->registerHandler(kTransferMachineId, boost::make_shared<Handler>(*this, node));
    node.dispatcher->enableDelivery();
    node.shared = std::make_unique<CrossReplicaSharedState>(
        node.address, *node.stateMachine, boost::make_shared<Ids>(), [](const Proposal&) {}, 32,
        *node.dispatcher);
    node.stats = StatsCollector::create(*node.loop);
    node.sender = boost::make_shared<CountingSender>(
        boost::make_shared<DispatchSendStrategy>(*node.dispatcher, *node.stats, nullptr));
    node.host = std::make_unique<Host>(node.address, configuration_);
    // The Sergeant is made on the node's own loop, as it is later released there.
    post(node.index, [&node, this] {
      node.sergeant = boost::make_shared<Sergeant>(
          *node.host, *node.stateMachine, *node.shared, node.sender,
          boost::posix_time::microseconds(static_cast<std::int64_t>(options_.retryMicros)));
    });
    // Runs the posted work now, so the Sergeant exists when the constructor returns;
    // expectingResponse() dereferences it unchecked.
    runNode(node);
  }
}

TransferGroup::~TransferGroup() {
  // Each node's objects go on its loop, which then goes: nothing of theirs
  // is left queued.
  for (auto& node : nodes_) {
    // Taken off the network first, so that nothing new reaches the node while it is taken apart.
    network_.setUp(node->index, false);
    post(node->index, [&node] {
      node->spies.clear();
      node->sergeant.reset();
    });
    // Runs the clean-up just posted, which refers to this iteration's node and so must finish
    // here. The loop goes last, after the objects built on it.
    node->loop->runUntilIdle();
    node->stats.reset();
    node->sender.reset();
    node->shared.reset();
    node->dispatcher.reset();
    node->loop.reset();
  }
  levels_->setForTesting(previous_level_, previous_cluster_level_);
}

testing::MemoryStore& TransferGroup::store(int node) {
  return nodes_.at(static_cast<std::size_t>(node))->store;
}

testing::MemoryStateMachine& TransferGroup::stateMachine(int node) {
  return *nodes_.at(static_cast<std::size_t>(node))->stateMachine;
}

Address TransferGroup::address(int node) const {
  return nodes_.at(static_cast<std::size_t>(node))->address;
}

void TransferGroup::post(int node, std::function<void()> work) {
  Node& entry = *nodes_.at(static_cast<std::size_t>(node));
  entry.loop->post(std::move(work));
  // Marks the node due now. If work is posted after the node has had its turn in runUntil(), the
  // clock then stays put until that work has run.
  entry.nextTimer = clock_.nowMicros();
}

void TransferGroup::requestSync(int node) {
  std::map<Address, std::int64_t> table;
  Address preferred;
  // Below any executed slot, so a peer still at 0 can be chosen. The comparison is strict, so ties
  // go to the lowest index: with nodes 0 and 1 both at 310, node 2 prefers node 0.
  std::int64_t best = -1;
  for (const auto& other : nodes_) {
    if (other->index == node) continue;
    const std::int64_t last = other->stateMachine->getLastExecuted();
    table[other->address] = last;
    if (last > best) best = last, preferred = other->address;
  }
  Node& entry = *nodes_.at(static_cast<std::size_t>(node));
  // The table is captured as it was at the call; peers that move on before the loop runs do not
  // change it.
  post(node, [&entry, table, preferred, this] {
    entry.sergeant->request_sync(configuration_, table, preferred);
  });
}

int TransferGroup::syncCompletes(int node) const {
  return nodes_.at(static_cast<std::size_t>(node))->host->completes;
}

std::uint64_t TransferGroup::syncRequests(int node) const {
  // Looked up with find(), as a node that has sent no request has no entry.
  const auto& sent = nodes_.at(static_cast<std::size_t>(node))->sender->sent;
  const auto found = sent.find(msg_sync_request);
  return found == sent.end() ? 0 : found->second;
}

bool TransferGroup::expectingResponse(int node) const {
  return nodes_.at(static_cast<std::size_t>(node))->sergeant->is_expecting_response();
}

std::shared_ptr<const TransferGroup::ReadResult> TransferGroup::read(int node,
                                                                     std::uint64_t timeoutMicros) {
  auto result = std::make_shared<ReadResult>();
  Node& entry = *nodes_.at(static_cast<std::size_t>(node));
  // Numbered across the group, not per node, so one number identifies the read to the checker, in
  // the messages and in the map of Spies.
  const std::int64_t spyId = static_cast<std::int64_t>(next_read_++);
  std::map<int, std::int32_t> weights;
  for (const auto& other : nodes_) weights[other->index] = 1;
  // Reported at the call, before the work is queued, so the read counts as begun from here.
  reads_.readBegan(static_cast<std::uint64_t>(spyId), node, configuration_.first_slot, weights);
  post(node, [&entry, result, spyId, timeoutMicros, this] {
    auto completion = [&entry, result, spyId, this](const boost::system::error_code& error,
                                                    const std::string& value) {
      result->done = true;
      result->success = !error;
      // The value is the slot as text, as executeRead() wrote it; a failed read keeps -1.
      result->slot = result->success ? std::stoll(value) : -1;
      reads_.readCompleted(static_cast<std::uint64_t>(spyId), result->success, result->slot);
      // The spy is still inside the call that completes it: released after.
      const auto found = entry.spies.find(spyId);
      if (found == entry.spies.end()) return;
      const auto spy = found->second;
      entry.spies.erase(found);
      // The empty task holds the last reference, so the Spy is destroyed from the loop after its
      // own call has returned.
      entry.loop->post([spy] {});
    };
    const auto sender = boost::make_shared<PrependDelegatingSender<std::int64_t>>(
        boost::make_shared<DispatchSendStrategy>(*entry.dispatcher, *entry.stats, nullptr), spyId);
    // In the map before it starts: its own answer may arrive at once.
    const auto spy = boost::make_shared<Spy>(
        entry.address, std::string("read"), configuration_, sender, completion,
        boost::posix_time::microseconds(static_cast<std::int64_t>(timeoutMicros)));
    entry.spies[spyId] = spy;
    // The local pointer keeps the Spy alive even if it completes inside start() and its map entry
    // is erased.
    spy->start();
  });
  return result;
}

void TransferGroup::runNode(Node& node) {
  for (;;) {
    // A wait of 0 means go round again; a positive one is the time until the next timer. At clock
    // 1,000,000,000, a wait of 3,000,000 sets nextTimer to 1,003,000,000.
    const std::uint64_t wait = node.loop->runOnce();
    if (wait > 0) {
      node.nextTimer = wait >= kelda::TimerQueue::kIdleTimeoutMicros
                           ? std::numeric_limits<std::uint64_t>::max()
                           : clock_.nowMicros() + wait;
      return;
    }
  }
}

bool TransferGroup::runUntil(const std::function<bool()>& done, std::uint64_t maxMicros) {
  const std::uint64_t end = clock_.nowMicros() + maxMicros;
  for (;;) {
    for (auto& node : nodes_) runNode(*node);
    // Tested after the loops are drained and before the next delivery, so the condition is seen
    // after each single message.
    if (done()) return true;
    if (network_.deliverNext()) continue;
    std::uint64_t next = network_.nextDue();
    for (const auto& node : nodes_) next = std::min(next, node->nextTimer);
    // Work due exactly at the end still runs. When nothing is due by then, this returns at once
    // and leaves the clock where it is, short of the end.
    if (next > end) return false;
    const std::uint64_t now = clock_.nowMicros();
    // A node posted to meanwhile may be due already; the guard keeps the unsigned difference from
    // wrapping.
    if (next > now) clock_.advanceMicros(next - now);
  }
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru

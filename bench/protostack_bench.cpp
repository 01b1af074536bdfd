// One message to four members: along a source-tree broadcast (a star and a
// two-level tree) through the protocol stacks, beside the same message sent
// directly to each member on a plain session, in the same run. The bench
// process is the root (the managed message service in process); the members
// are four testnode processes that echo every message back to the root, so a
// message counts as delivered to all once four echoes came back. Reported:
// messages per second delivered to all, and the root's CPU time per message
// (all its threads: sends, relays and the echoes' receipt).
#include <time.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/mutex.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "net/messaging/testing/testtls.h"
#include "net/proto/managedmessageservice.h"
#include "net/proto/protocolconfigurators.h"
#include "net/proto/testing/fakes.h"

namespace {

using boost::asio::ip::tcp;
using namespace net::messaging;
namespace nt = net::messaging::testing;

constexpr std::uint32_t kTreeSession = 40;
constexpr std::uint32_t kPlainSession = 41;
constexpr std::uint32_t kClear = 0x20;   // clear channels: the stacks' cost, not TLS's
constexpr std::uint32_t kStacks = 0x18;  // forwarding and broadcast stacks
constexpr int kMembers = 4;
constexpr int kWindow = 16;  // messages in flight

std::uint64_t cpuMicros() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

boost::intrusive_ptr<BufferVector> makeMessage(std::size_t size) {
  boost::intrusive_ptr<BufferVector> message(new BufferVector);
  boost::intrusive_ptr<Buffer> buffer(new HeapBuffer(size));
  std::memset(buffer->data(), 0x5A, size);
  message->append(buffer);
  return message;
}

// Counts the echoes; the benchmark thread sleeps until enough came, so that
// the root's CPU time holds no busy wait.
class Counting : public SessionCallback {
 public:
  void handle(const boost::intrusive_ptr<BufferVector>&, const Guid&, std::uint32_t) override
      EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    ++echoes_;
    if (echoes_ >= target_) changed_.notifyAll();
  }
  std::string name() const override { return "BenchEchoes"; }
  std::uint64_t echoes() EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    return echoes_;
  }
  void waitFor(std::uint64_t count) EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    target_ = count;
    while (echoes_ < count) changed_.wait(lock);
  }

 private:
  kelda::Mutex mutex_;
  kelda::CondVar changed_;
  std::uint64_t echoes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t target_ GUARDED_BY(mutex_) = 0;
};

// The root in process and the four members, connected once for the run.
struct Cluster {
  Cluster() {
    const std::string rootAddress = "127.0.0.1";
    root = std::make_unique<ManagedMessageService>(
        rootId,
        std::vector<ListenEndpoint>{
            {tcp::endpoint(boost::asio::ip::make_address(rootAddress), nt::freePort(rootAddress)),
             true}},
        false, true);
    if (root->start() != 0) throw std::runtime_error("root did not start");
    SessionOptions options;
    options.queueDepth = 4096;
    options.flags = kStacks | kClear;
    treeSession = root->joinSession(kTreeSession, treeEchoes, options);
    options.flags = kClear;
    plainSession = root->joinSession(kPlainSession, plainEchoes, options);
    const std::string rootEndpoint =
        rootAddress + ":" + std::to_string(root->getLocalEndpoints().begin()->port());
    for (int i = 0; i < kMembers; ++i) {
      setups.push_back(nt::makeNodeDir("127.0.0." + std::to_string(i + 2)));
    }
    for (auto& setup : setups) {
      members.push_back(nt::startNode(setup));
      auto& member = *members.back();
      if (member.command("join " + std::to_string(kTreeSession) + " echo " +
                         std::to_string(kStacks | kClear)) != "ok" ||
          member.command("join " + std::to_string(kPlainSession) + " echo " +
                         std::to_string(kClear)) != "ok" ||
          member.command("peer " + rootId.toString() + " " + rootEndpoint) != "ok") {
        throw std::runtime_error("member set-up failed");
      }
      memberIds.push_back(Guid::fromString(setup.guid));
    }
    // The inner members of the two-level tree relay to the others.
    if (members[2]->command("peer " + setups[0].guid + " " + nt::endpointText(setups[0])) != "ok" ||
        members[3]->command("peer " + setups[1].guid + " " + nt::endpointText(setups[1])) != "ok") {
      throw std::runtime_error("member links failed");
    }
  }
  ~Cluster() {
    for (auto& member : members) member->quit();
    treeSession.reset();
    plainSession.reset();
    root->stop();
  }

  void useTree(const std::vector<std::uint8_t>& parents) {
    std::vector<Guid> tree = {rootId};
    tree.insert(tree.end(), memberIds.begin(), memberIds.end());
    root->getBroadcastConfigurator()->setBroadcastTreeProvider(
        boost::make_shared<net::proto::testing::FixedTreeProvider>(
            boost::make_shared<net::proto::testing::FixedTree>(tree, parents)));
  }

  void broadcast(const boost::intrusive_ptr<BufferVector>& message) {
    SendOptions options;
    options.broadcast = 1;
    options.treeType = NodeDistributionTree;
    boost::system::error_code error;
    if (!treeSession->send(message, allFdGuid, 0, options, error)) {
      throw std::runtime_error("broadcast: " + error.message());
    }
  }

  void sendToEach(const boost::intrusive_ptr<BufferVector>& message) {
    for (const Guid& member : memberIds) {
      boost::system::error_code error;
      while (!plainSession->send(message, member, 0, error)) {
        if (error != makeErrorCode(queue_full) && error != makeErrorCode(no_channel)) {
          throw std::runtime_error("send: " + error.message());
        }
      }
    }
  }

  const Guid rootId = Guid::generate();
  std::unique_ptr<ManagedMessageService> root;
  boost::shared_ptr<Counting> treeEchoes = boost::make_shared<Counting>();
  boost::shared_ptr<Counting> plainEchoes = boost::make_shared<Counting>();
  boost::shared_ptr<Session> treeSession;
  boost::shared_ptr<Session> plainSession;
  std::vector<nt::NodeSetup> setups;
  std::vector<std::unique_ptr<nt::NodeProcess>> members;
  std::vector<Guid> memberIds;
};

Cluster& cluster() {
  static Cluster instance;
  return instance;
}

// Runs windows of `send` until the state ends; `counting` collects the echoes.
template <class Send>
void run(benchmark::State& state, Counting& counting, Send send) {
  const auto message = makeMessage(static_cast<std::size_t>(state.range(0)));
  std::uint64_t expected = counting.echoes();
  // The first message brings every channel of its path up.
  send(message);
  expected += kMembers;
  counting.waitFor(expected);
  const std::uint64_t cpuStart = cpuMicros();
  for (auto _ : state) {
    for (int i = 0; i < kWindow; ++i) send(message);
    expected += kWindow * kMembers;
    counting.waitFor(expected);
  }
  const std::uint64_t messages = state.iterations() * kWindow;
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.counters["rootCpuUsPerMsg"] =
      static_cast<double>(cpuMicros() - cpuStart) / static_cast<double>(messages);
}

void BM_StarBroadcast(benchmark::State& state) {
  auto& c = cluster();
  c.useTree({0, 0, 0, 0});
  run(state, *c.treeEchoes, [&](const auto& message) { c.broadcast(message); });
}

void BM_TwoLevelBroadcast(benchmark::State& state) {
  auto& c = cluster();
  c.useTree({0, 0, 1, 2});
  run(state, *c.treeEchoes, [&](const auto& message) { c.broadcast(message); });
}

// The baseline: the same message sent to each member on a plain session.
void BM_DirectToEach(benchmark::State& state) {
  auto& c = cluster();
  run(state, *c.plainEchoes, [&](const auto& message) { c.sendToEach(message); });
}

BENCHMARK(BM_DirectToEach)->Arg(64)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StarBroadcast)->Arg(64)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoLevelBroadcast)->Arg(64)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The test set-up: instance 0 in a temporary installation, where the
  // members' directories go too.
  TestInstance& instance = TestInstance::get();
  nt::writeTestTlsFiles(instance.instanceDir() / "tls");
  instance.writeStaticConfig(nt::kTestSecurityConfig);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

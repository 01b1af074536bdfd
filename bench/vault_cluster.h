// A three-node vault group on loopback for the benchmarks: the bench
// process is node A (message service, core vault service, replication on
// the production roles in process; on demand a lightweight vault service
// whose inner core takes the core's place), B and C are testnode processes
// running "vault start paxos" (or "vault start paxos memory"). Also the latency figures the
// benchmarks print, their concurrent callers, and a message-service echo to a testnode, the round
// trip a decision is built from. Bench code: one translation unit per program includes it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/mutex.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "net/proto/managedmessageservice.h"
#include "raru/core/corepicoservice.h"
#include "raru/paxos/host/messageservicesessionprovider.h"
#include "raru/paxos/host/replicatedstatemachineimpl.h"
#include "raru/paxos/host/replicator.h"
#include "raru/paxos/roles/defaultrolefactory.h"
#include "raru/service/lightweightraruservice.h"
#include "raru/vault/vaulttypes.h"
#include "raru/vault/view.h"

namespace benchcluster {

using Clock = std::chrono::steady_clock;
namespace nt = net::messaging::testing;

// The session the testnodes echo on, and its security flags (clear text).
constexpr std::uint32_t kEchoSession = 41;
constexpr std::uint32_t kClear = 0x20;

inline double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Figures {
  std::vector<double> latencies;  // microseconds
  double seconds = 0;
  double percentile(double p) {
    if (latencies.empty()) return 0;
    std::sort(latencies.begin(), latencies.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1));
    return latencies[index];
  }
  // n, p50 and the largest, for rows of a few timed events.
  void printTimes(const std::string& name) {
    std::printf("%-44s n=%7zu  p50 %8.3f ms  max %8.3f ms\n", name.c_str(), latencies.size(),
                percentile(0.50) / 1000, percentile(1.0) / 1000);
    std::fflush(stdout);
  }
  void print(const std::string& name) {
    const double ops = static_cast<double>(latencies.size());
    std::printf("%-44s n=%7zu  p50 %8.3f ms  p99 %8.3f ms  %9.0f ops/s\n", name.c_str(),
                latencies.size(), percentile(0.50) / 1000, percentile(0.99) / 1000,
                seconds > 0 ? ops / seconds : 0);
    std::fflush(stdout);
  }
};

// Runs `callers` threads at once until `duration` passes: caller i runs
// `call(i, end, latencies)`, which appends one latency per operation to a
// vector of its own until `end`. Returns the latencies of them all, timed
// from the threads' start. A caller whose call throws says so on stderr,
// and a line on stdout says that some failed. Joins every thread before it
// returns.
inline Figures runCallers(int callers, std::chrono::seconds duration,
                          const std::function<void(int caller, Clock::time_point end,
                                                   std::vector<double>& latencies)>& call) {
  std::vector<std::vector<double>> perCaller(static_cast<std::size_t>(callers));
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  const auto end = start + duration;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      try {
        call(i, end, perCaller[static_cast<std::size_t>(i)]);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "caller %d: %s\n", i, e.what());
        failed = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Figures figures;
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& latencies : perCaller)
    figures.latencies.insert(figures.latencies.end(), latencies.begin(), latencies.end());
  if (failed) std::printf("(some callers failed; see stderr)\n");
  return figures;
}

// One outstanding call's answer, waited for by its caller's thread.
class Waiter {
 public:
  void done(const boost::system::error_code& code, int mismatch) EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    code_ = code;
    mismatch_ = mismatch;
    ready_ = true;
    changed_.notifyAll();
  }
  // The call's code and mismatch index; throws when none came in 30 s.
  std::pair<boost::system::error_code, int> wait() EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!ready_) {
      if (!changed_.waitUntil(lock, deadline) && !ready_) throw std::runtime_error("no answer");
    }
    ready_ = false;
    return {code_, mismatch_};
  }

 private:
  kelda::Mutex mutex_;
  kelda::CondVar changed_;
  bool ready_ GUARDED_BY(mutex_) = false;
  boost::system::error_code code_ GUARDED_BY(mutex_);
  int mismatch_ GUARDED_BY(mutex_) = 0;
};

// Counts the echoes of the message-service round trip.
class Echoes : public net::messaging::SessionCallback {
 public:
  void handle(const boost::intrusive_ptr<net::messaging::BufferVector>&, const Guid&,
              std::uint32_t) override EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    ++count_;
    changed_.notifyAll();
  }
  std::string name() const override { return "VaultBenchEchoes"; }
  bool waitFor(std::uint64_t count) EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (count_ < count) {
      if (!changed_.waitUntil(lock, deadline) && count_ < count) return false;
    }
    return true;
  }
  std::uint64_t count() EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    return count_;
  }

 private:
  kelda::Mutex mutex_;
  kelda::CondVar changed_;
  std::uint64_t count_ GUARDED_BY(mutex_) = 0;
};

// One message-service round trip to `member` on `session`: send, wait for
// the echo `echoes` counts, retrying while the channel is not up or its
// queue is full, at most `attempts` times. Throws std::runtime_error when a
// send fails for good or no echo came back.
inline void echoOnce(net::messaging::Session& session, Echoes& echoes, const Guid& member,
                     int attempts) {
  const std::uint64_t before = echoes.count();
  boost::intrusive_ptr<net::messaging::BufferVector> message(new net::messaging::BufferVector);
  boost::intrusive_ptr<net::messaging::Buffer> buffer(new net::messaging::HeapBuffer(64));
  std::memset(buffer->data(), 0x5A, 64);
  message->append(buffer);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    boost::system::error_code error;
    if (session.send(message, member, 0, error) && echoes.waitFor(before + 1)) return;
    if (error && error != net::messaging::makeErrorCode(net::messaging::no_channel) &&
        error != net::messaging::makeErrorCode(net::messaging::queue_full)) {
      throw std::runtime_error("echo: " + error.message());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("no echo");
}

// One compare-and-execute on `core`, waited for; the answer's code and
// mismatch.
inline std::pair<boost::system::error_code, int> caeOn(
    raru::CoreRaruService& core, const std::string& vault,
    const std::vector<raru::Comparator>& comparators, const std::vector<raru::Action>& actions,
    Waiter& waiter) {
  const auto code =
      core.compareAndExecuteEx(vault, comparators, actions,
                               [&waiter](const boost::system::error_code& result, int mismatch,
                                         raru::KeyValueSet&) { waiter.done(result, mismatch); });
  if (code) return {code, 0};
  return waiter.wait();
}

// Sets `key` to `value` unconditionally on `core`, retrying every 50 ms, at
// most `attempts` times, while the vault is not yet known everywhere.
// Throws std::runtime_error when no attempt succeeded.
inline void setOn(raru::CoreRaruService& core, const std::string& vault, const std::string& key,
                  const std::string& value, int attempts) {
  Waiter waiter;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const auto [code, mismatch] = caeOn(core, vault, {}, {raru::makeSetAction(key, value)}, waiter);
    if (!code && mismatch == -1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("set " + vault + " " + key + " failed");
}

// A value of exactly `bytes` naming its caller and generation.
inline std::string callerValue(int caller, std::uint64_t generation, std::size_t bytes) {
  std::string value = std::to_string(caller) + ":" + std::to_string(generation) + ":";
  value.resize(bytes, 'v');
  return value;
}

// A caller's loop of compare-and-executes on its own key of `vault` in any
// cluster with set() and cae(): STRING_EQ on the value it set last, SET the
// next (values of `valueBytes`), until `maxOps` latencies or `end`. Appends
// its latencies; throws std::runtime_error when a call fails or mismatches.
template <typename AnyCluster>
void callerLoop(AnyCluster& cluster, const std::string& vault, int caller, Clock::time_point end,
                std::size_t maxOps, std::size_t valueBytes, std::vector<double>& latencies) {
  Waiter waiter;
  const std::string key = "key" + std::to_string(caller);
  std::uint64_t generation = 0;
  std::string current = callerValue(caller, generation, valueBytes);
  cluster.set(vault, key, current);
  while (latencies.size() < maxOps && Clock::now() < end) {
    const std::string next = callerValue(caller, ++generation, valueBytes);
    const auto start = Clock::now();
    const auto [code, mismatch] = cluster.cae(vault, {raru::makeStringEqComparator(key, current)},
                                              {raru::makeSetAction(key, next)}, waiter);
    latencies.push_back(micros(Clock::now() - start));
    if (code || mismatch != -1) {
      throw std::runtime_error("cae " + vault + " " + key + ": " + code.message() + " mismatch " +
                               std::to_string(mismatch));
    }
    current = next;
  }
}

// Node A in process, B and C as testnodes, connected once for the run.
class Cluster {
 public:
  // Starts node A and the two testnodes and connects them; with
  // `memoryConsensus` every node's consensus storage is a private in-memory
  // database instead of "paxos.db" beside the vault store. Throws
  // std::runtime_error when a node does not come up.
  explicit Cluster(TestInstance& instance, bool memoryConsensus = false) {
    const Guid own = Guid::generate();
    std::ofstream(instance.instanceDir() / "myguid") << own.toString();
    node_ = getNodeId();
    service_ = std::make_unique<net::messaging::ManagedMessageService>(
        node_,
        std::vector<net::messaging::ListenEndpoint>{
            {boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                            nt::freePort("127.0.0.1")),
             true}},
        false, true);
    if (service_->start() != 0) throw std::runtime_error("message service did not start");
    echoSession_ = service_->joinSession(kEchoSession, echoes_, kClear);
    provider_ = std::make_unique<raru::paxos::MessageServiceSessionProvider>(service_->service());
    maker_ = [this, memoryConsensus](
                 const Guid&, boost::shared_ptr<raru::paxos::StateMachineFactory> factory,
                 const std::filesystem::path& directory, kelda::EventLoop& loop, bool start) {
      auto replicator = raru::paxos::Replicator::create(
          node_, std::move(factory), boost::make_shared<raru::paxos::DefaultRoleFactory>(),
          memoryConsensus ? std::string(":memory:") : directory.string(), *provider_, 15, loop,
          start);
      kelda::MutexLock lock(replicatorMutex_);
      replicator_ = replicator;
      replicatorLoop_ = &loop;
      return replicator;
    };
    core_ = std::make_unique<raru::CoreRaruService>(maker_);
    if (core_->start() != 0) throw std::runtime_error("vault service did not start");
    const std::string endpoint =
        "127.0.0.1:" + std::to_string(service_->getLocalEndpoints().begin()->port());
    for (int i = 0; i < 2; ++i)
      setups_.push_back(nt::makeNodeDir("127.0.0." + std::to_string(i + 2)));
    for (auto& setup : setups_) {
      members_.push_back(nt::startNode(setup));
      auto& member = *members_.back();
      expect(member.command("join " + std::to_string(kEchoSession) + " echo " +
                            std::to_string(kClear)),
             "join");
      expect(member.command("peer " + node_.toString() + " " + endpoint), "peer");
      memberIds_.push_back(Guid::fromString(setup.guid));
    }
    expect(members_[1]->command("peer " + setups_[0].guid + " " + nt::endpointText(setups_[0])),
           "peer");
    // Every channel up before the vaults start talking.
    for (const Guid& member : memberIds_) echo(member);
    const std::string start = memoryConsensus ? "vault start paxos memory" : "vault start paxos";
    for (auto& member : members_) expect(member->command(start), "vault start");
  }

  ~Cluster() {
    for (auto& member : members_) member->quit();
    if (lightweight_) lightweight_->stop();
    lightweight_.reset();
    if (core_) core_->stop();
    core_.reset();
    echoSession_.reset();
    service_->stop();
  }

  // One message-service round trip to `member`: send, wait for its echo.
  void echo(const Guid& member) {
    echoOnce(*echoSession_, *echoes_, member, std::numeric_limits<int>::max());
  }

  // `count` message-service round trips to `member` with at most `window`
  // of them outstanding. Throws std::runtime_error when a send fails for
  // good or an echo stays away for 5 s.
  void echoes(const Guid& member, int count, int window) {
    const std::uint64_t base = echoes_->count();
    const auto total = static_cast<std::uint64_t>(count);
    const auto limit = static_cast<std::uint64_t>(window);
    std::uint64_t sent = 0;
    while (sent < total) {
      const std::uint64_t back = echoes_->count() - base;
      if (sent - back >= limit) {
        if (!echoes_->waitFor(base + sent - limit + 1)) throw std::runtime_error("echo lost");
        continue;
      }
      boost::intrusive_ptr<net::messaging::BufferVector> message(new net::messaging::BufferVector);
      boost::intrusive_ptr<net::messaging::Buffer> buffer(new net::messaging::HeapBuffer(64));
      std::memset(buffer->data(), 0x5A, 64);
      message->append(buffer);
      boost::system::error_code error;
      if (echoSession_->send(message, member, 0, error)) {
        ++sent;
        continue;
      }
      if (error && error != net::messaging::makeErrorCode(net::messaging::no_channel) &&
          error != net::messaging::makeErrorCode(net::messaging::queue_full)) {
        throw std::runtime_error("echo: " + error.message());
      }
      // A full queue drains as echoes come back.
      if (sent > back && !echoes_->waitFor(base + back + 1)) throw std::runtime_error("echo lost");
    }
    if (!echoes_->waitFor(base + total)) throw std::runtime_error("echo lost");
  }

  // Node A's core vault service: the Cluster's own, or the inner core of
  // the lightweight service while that runs.
  raru::CoreRaruService& core() { return lightweight_ ? *lightweight_->getCoreService() : *core_; }

  // The lightweight service between useLightweight() and useCore(); throws
  // std::logic_error otherwise.
  raru::LightWeightRaruService& lightweight() {
    if (!lightweight_) throw std::logic_error("no lightweight service");
    return *lightweight_;
  }

  // Stops the Cluster's own core, runs `beforeStart` (when given), and
  // starts a new lightweight vault service over the same replicator maker
  // (the same "raru.db" and consensus storage), which loads what the core
  // persisted. Returns its start result (1: started without its persisted
  // vaults); throws std::runtime_error when it did not start.
  int useLightweight(const std::function<void()>& beforeStart = {}) {
    if (lightweight_) throw std::logic_error("lightweight service runs already");
    core_->stop();
    core_.reset();
    if (beforeStart) beforeStart();
    const auto start = Clock::now();
    lightweight_ = std::make_shared<raru::LightWeightRaruService>(maker_);
    const int result = lightweight_->start();
    lastStartMicros_ = micros(Clock::now() - start);
    if (!lightweight_->isStarted()) {
      lightweight_.reset();
      throw std::runtime_error("lightweight vault service did not start");
    }
    return result;
  }

  // Stops the lightweight service, runs `beforeStart` (when given), and
  // starts a new core of the Cluster's own in its place. Throws
  // std::runtime_error when that does not start.
  void useCore(const std::function<void()>& beforeStart = {}) {
    if (!lightweight_) return;
    lightweight_->stop();
    lightweight_.reset();
    if (beforeStart) beforeStart();
    const auto start = Clock::now();
    core_ = std::make_unique<raru::CoreRaruService>(maker_);
    const int result = core_->start();
    lastStartMicros_ = micros(Clock::now() - start);
    if (result != 0) throw std::runtime_error("vault service did not start");
  }

  // How long the last useLightweight() or useCore() took to build and start
  // its service, in microseconds.
  double lastStartMicros() const { return lastStartMicros_; }

  // The view of the Cluster's vaults: A, B and C, weight 1 each.
  raru::View view() const {
    raru::View view;
    view.insert(node_, 1);
    for (const Guid& member : memberIds_) view.insert(member, 1);
    return view;
  }

  void createVault(const std::string& id) { createVault(id, view()); }
  void createVault(const std::string& id, const raru::View& view) {
    if (const auto code = core().createVaultWithView(id, view)) {
      throw std::runtime_error("create " + id + ": " + code.message());
    }
  }

  // One compare-and-execute, waited for; the answer's code and mismatch.
  std::pair<boost::system::error_code, int> cae(const std::string& vault,
                                                const std::vector<raru::Comparator>& comparators,
                                                const std::vector<raru::Action>& actions,
                                                Waiter& waiter) {
    return caeOn(core(), vault, comparators, actions, waiter);
  }

  // Sets `key` to `value` unconditionally, retrying while the vault is not
  // yet known everywhere.
  void set(const std::string& vault, const std::string& key, const std::string& value) {
    setOn(core(), vault, key, value, 100);
  }

  const std::vector<Guid>& memberIds() const { return memberIds_; }

  // The node that leads `vault` as node A sees it: 'A', 'B', 'C', or '-'
  // when A knows no leader (or no such vault).
  char leaderOf(const std::string& vault) {
    const Guid leader =
        onReplicationLoop<Guid>(vault, [](raru::paxos::ReplicatedStateMachineImpl& rsm) {
          return raru::paxos::hostGuid(rsm.current_leader());
        });
    if (leader == node_) return 'A';
    for (std::size_t i = 0; i < memberIds_.size(); ++i)
      if (leader == memberIds_[i]) return static_cast<char>('B' + i);
    return '-';
  }

  // The leaders of `vaults` as leaderOf() names them, run together when
  // one node leads several ("A x16", "A x15 B").
  std::string leadersOf(const std::vector<std::string>& vaults) {
    std::map<char, int> count;
    for (const std::string& vault : vaults) ++count[leaderOf(vault)];
    std::string text;
    for (const auto& [node, n] : count) {
      if (!text.empty()) text += ' ';
      text += node;
      if (n > 1) text += " x" + std::to_string(n);
    }
    return text;
  }

  // Makes node A lead every vault of `vaults` that another node leads (its
  // replica campaigns) and waits until it does, `patience` at most. The
  // benches propose at A: their per-node figures are a leader's and two
  // followers' only when A leads. Returns whether A leads them all.
  bool leadAtA(const std::vector<std::string>& vaults,
               std::chrono::seconds patience = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + patience;
    auto lastCampaign = Clock::time_point();
    for (;;) {
      std::vector<std::string> others;
      for (const std::string& vault : vaults)
        if (leaderOf(vault) != 'A') others.push_back(vault);
      if (others.empty()) return true;
      if (Clock::now() >= deadline) return false;
      // A campaign takes a round trip and a commit; one that lost (a
      // higher ballot met) is tried again after a while.
      if (Clock::now() - lastCampaign > std::chrono::seconds(2)) {
        for (const std::string& vault : others)
          onReplicationLoop<int>(vault, [](raru::paxos::ReplicatedStateMachineImpl& rsm) {
            rsm.campaign();
            return 0;
          });
        lastCampaign = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The testnode processes' ids (children of this process named testnode).
  static std::vector<pid_t> memberPids() {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string pid, comm, state;
      pid_t parent = 0;
      if (stat >> pid >> comm >> state >> parent && parent == getpid() &&
          comm.find("testnode") != std::string::npos) {
        pids.push_back(static_cast<pid_t>(std::stol(pid)));
      }
    }
    return pids;
  }

 private:
  static void expect(const std::string& answer, const std::string& what) {
    if (answer != "ok") throw std::runtime_error(what + ": " + answer);
  }

  // Node A's static configuration, held for the cluster's life as a node's
  // main holds it (testnode's does). Its settings are read through handles
  // made for one read (each Commander, reachability announcement and channel
  // set-up makes some), and while no other handle lives each such read
  // parses the file again.
  SingletonWrapper<StaticConfig const> config_;
  // Runs `query` on node A's replication loop over the state machine of
  // `vault` and returns its answer; a default Result when A has none.
  template <typename Result>
  Result onReplicationLoop(
      const std::string& vault,
      const std::function<Result(raru::paxos::ReplicatedStateMachineImpl&)>& query) {
    boost::shared_ptr<raru::paxos::Replicator> replicator;
    kelda::EventLoop* loop = nullptr;
    {
      kelda::MutexLock lock(replicatorMutex_);
      replicator = replicator_.lock();
      loop = replicatorLoop_;
    }
    if (!replicator || loop == nullptr) return Result();
    const auto rsm = boost::dynamic_pointer_cast<raru::paxos::ReplicatedStateMachineImpl>(
        replicator->getStateMachine(vault));
    if (!rsm) return Result();
    std::promise<Result> answer;
    loop->post([&answer, &query, rsm] { answer.set_value(query(*rsm)); });
    return answer.get_future().get();
  }

  Guid node_;
  kelda::Mutex replicatorMutex_;
  boost::weak_ptr<raru::paxos::Replicator> replicator_ GUARDED_BY(replicatorMutex_);
  kelda::EventLoop* replicatorLoop_ GUARDED_BY(replicatorMutex_) = nullptr;
  std::unique_ptr<net::messaging::ManagedMessageService> service_;
  boost::shared_ptr<Echoes> echoes_ = boost::make_shared<Echoes>();
  boost::shared_ptr<net::messaging::Session> echoSession_;
  std::unique_ptr<raru::paxos::MessageServiceSessionProvider> provider_;
  raru::CoreRaruService::ReplicatorMaker maker_;
  std::unique_ptr<raru::CoreRaruService> core_;  // null while lightweight_ runs
  std::shared_ptr<raru::LightWeightRaruService> lightweight_;
  double lastStartMicros_ = 0;
  std::vector<nt::NodeSetup> setups_;
  std::vector<std::unique_ptr<nt::NodeProcess>> members_;
  std::vector<Guid> memberIds_;
};

}  // namespace benchcluster

// Vault compare-and-execute on the cluster as it is deployed: two storage
// nodes and the arbiter that breaks their tie, three members and quorum two,
// both databases of every member in WAL mode and synchronous FULL.
//   - T1 is this process on 127.0.0.1: message service, core vault service
//     on the production roles over "paxos.db" and "raru.db", proposing in
//     process (as vault_bench's node A);
//   - T2 is a testnode ("vault start paxos") on 127.0.0.2;
//   - Q is a quorumd of the same build on 127.0.0.3, its installation made
//     by scripts/make-instance. quorumd accepts only, so T1 and T2 link it.
// One vault over {T1, T2, Q}, weight 1 each, 100-byte values:
//   - sequential: STRING_EQ on the current value, SET the next, one at a
//     time; p50, p99, ops/s;
//   - 16 and 64 concurrent callers for a fixed time, each on its own key, on
//     one vault and spread over 16 vaults;
// then the same rows again with T2 stopped, so that every decision needs
// Q's vote. In the same run, the baselines a decision is built from: one
// SQLite WAL FULL commit of a 100-byte row, one TCP round trip on loopback,
// one Arbiter_Info call to Q over group RPC. Fsyncs per decision are counted
// here in T1 by wrapping fsync/fdatasync, and in Q with strace -c. Where a
// decision's time goes: T1's time inside fsync and its CPU time per
// decision (counted here), Q's CPU time per decision (/proc) and its time
// inside fsync (strace -w, on a separate traced run).
//
// A small driver, not Google Benchmark. Never run by CI. Usage:
//   arbiter_bench [--seconds N] [--sequential N] [--port-base P] [--results FILE]
// --seconds is the length of each concurrent row (10), --sequential the
// decisions of the sequential rows (2000), --port-base the first of the
// three listen ports (17400; the next free one is taken when one is in use),
// --results a file that gets one tab-separated line per figure for
// bench/etcd_compare.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include "arbiter/ArbiterControl.h"
#include "arbiter/testing/quorumdprocess.h"
#include "bench/baselines.h"
#include "bench/vault_cluster.h"
#include "common/classlib/counter.h"
#include "common/classlib/guid.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/test_instance.h"
#include "net/grpc/grouprpcservice.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "net/messaging/testing/testtls.h"
#include "net/proto/managedmessageservice.h"
#include "raru/core/corepicoservice.h"
#include "raru/paxos/host/messageservicesessionprovider.h"
#include "raru/paxos/host/replicator.h"
#include "raru/paxos/roles/defaultrolefactory.h"
#include "raru/vault/vaulttypes.h"
#include "raru/vault/view.h"
#include "testsupport/driver_main.h"

// --- fsync counting and timing (this process, T1) ------------------------------

namespace {
std::atomic<std::uint64_t> g_syncs{0};
std::atomic<std::uint64_t> g_syncNanos{0};

std::uint64_t monotonicNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

template <typename Real>
int timedSync(Real real, int fd) {
  const std::uint64_t start = monotonicNanos();
  const int result = real(fd);
  g_syncNanos.fetch_add(monotonicNanos() - start, std::memory_order_relaxed);
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return result;
}
}  // namespace

extern "C" int fsync(int fd) {
  using Real = int (*)(int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsync"));
  return timedSync(real, fd);
}

extern "C" int fdatasync(int fd) {
  using Real = int (*)(int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fdatasync"));
  return timedSync(real, fd);
}

namespace {

using namespace benchcluster;
namespace at = arbiter::testing;

constexpr std::size_t kValueBytes = 100;
constexpr std::uint32_t kLinkSession = 40;

struct Options {
  int seconds = 10;
  int sequential = 2000;
  unsigned short portBase = 17400;
  std::string results;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
    const std::string value = argv[++i];
    if (option == "--seconds") {
      options.seconds = std::stoi(value);
    } else if (option == "--sequential") {
      options.sequential = std::stoi(value);
    } else if (option == "--port-base") {
      options.portBase = static_cast<unsigned short>(std::stoi(value));
    } else if (option == "--results") {
      options.results = value;
    } else {
      throw std::invalid_argument("unknown option " + option +
                                  " (--seconds N --sequential N --port-base P --results FILE)");
    }
  }
  return options;
}

// The first port from `from` on that is free for TCP and UDP on `address`
// (a node binds both). Ports of the bench are taken from a range of their
// own, away from the tests' (20000-32000) and the kernel's ephemeral range.
unsigned short portFrom(const std::string& address, unsigned short from) {
  boost::asio::io_context io;
  const auto ip = boost::asio::ip::make_address(address);
  for (unsigned port = from; port < from + 100u && port < 65536; ++port) {
    boost::system::error_code error;
    boost::asio::ip::tcp::acceptor tcp(io);
    tcp.open(boost::asio::ip::tcp::v4(), error);
    if (!error) tcp.bind({ip, static_cast<unsigned short>(port)}, error);
    if (error) continue;
    boost::asio::ip::udp::socket udp(io);
    udp.open(boost::asio::ip::udp::v4(), error);
    if (!error) udp.bind({ip, static_cast<unsigned short>(port)}, error);
    if (!error) return static_cast<unsigned short>(port);
  }
  throw std::runtime_error("no free port on " + address + " from " + std::to_string(from));
}

// A value of exactly kValueBytes naming its caller and generation.
std::string valueOf(int caller, std::uint64_t generation) {
  return callerValue(caller, generation, kValueBytes);
}

// T1 in process, T2 a testnode, Q a quorumd, linked once for the run.
class ArbiterCluster {
 public:
  // Starts the three members and links them. Throws std::runtime_error when
  // one does not come up.
  ArbiterCluster(TestInstance& instance, unsigned short portBase) {
    const Guid own = Guid::generate();
    std::ofstream(instance.instanceDir() / "myguid") << own.toString();
    node_ = getNodeId();
    const unsigned short t1Port = portFrom("127.0.0.1", portBase);
    service_ = std::make_unique<net::messaging::ManagedMessageService>(
        node_,
        std::vector<net::messaging::ListenEndpoint>{
            {boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), t1Port),
             true}},
        false, true);
    if (service_->start() != 0) throw std::runtime_error("message service did not start");
    echoSession_ = service_->joinSession(kEchoSession, echoes_, kClear);
    rpc_ = std::make_unique<net::grpc::GroupRpcService>(node_, &service_->service());
    if (rpc_->start() != 0) throw std::runtime_error("group RPC did not start");
    provider_ = std::make_unique<raru::paxos::MessageServiceSessionProvider>(service_->service());
    maker_ = [this](const Guid&, boost::shared_ptr<raru::paxos::StateMachineFactory> factory,
                    const std::filesystem::path& directory, kelda::EventLoop& loop, bool start) {
      return raru::paxos::Replicator::create(node_, std::move(factory),
                                             boost::make_shared<raru::paxos::DefaultRoleFactory>(),
                                             directory.string(), *provider_, 15, loop, start);
    };
    core_ = std::make_unique<raru::CoreRaruService>(maker_);
    if (core_->start() != 0) throw std::runtime_error("vault service did not start");
    const std::string t1Endpoint = "127.0.0.1:" + std::to_string(t1Port);

    // Q, on its own installation.
    q_ = at::makeQuorumdInstance("127.0.0.3");
    at::setListenPort(q_, portFrom("127.0.0.3", static_cast<unsigned short>(portBase + 1)));
    quorumd_ = at::startQuorumd(q_);
    if (!quorumd_) throw std::runtime_error("quorumd did not come up");
    qId_ = Guid::fromString(q_.guid);

    // T2: links T1 and Q (both accept only).
    t2Setup_ = nt::makeNodeDir("127.0.0.2");
    t2Setup_.port = portFrom("127.0.0.2", static_cast<unsigned short>(portBase + 2));
    t2_ = nt::startNode(t2Setup_);
    t2Id_ = Guid::fromString(t2Setup_.guid);
    expect(t2_->command("join " + std::to_string(kEchoSession) + " echo " + std::to_string(kClear)),
           "join");
    expect(t2_->command("join " + std::to_string(kLinkSession) + " log"), "join");
    expect(t2_->command("peer " + node_.toString() + " " + t1Endpoint), "peer");
    if (!nt::sendWhenReady(*t2_, "peer " + q_.guid + " " + q_.endpoint()))
      throw std::runtime_error("T2 did not link Q");

    // T1 links Q, as testnode's "peer" does.
    const auto qEndpoint =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(q_.address), q_.port);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      const Guid found = service_->service().discoverPeer(qEndpoint, true);
      if (found == qId_ && service_->isPeerConnected(qId_)) break;
      if (!found.isNil() && found != qId_) throw std::runtime_error("another node answered at Q");
      if (Clock::now() > deadline) throw std::runtime_error("T1 did not link Q");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    echo(t2Id_);
    expect(t2_->command("vault start paxos"), "vault start");
    std::printf("T1 %s 127.0.0.1:%u (this process)\nT2 %s %s (testnode)\nQ  %s %s (quorumd)\n",
                node_.toString().c_str(), t1Port, t2Setup_.guid.c_str(),
                nt::endpointText(t2Setup_).c_str(), q_.guid.c_str(), q_.endpoint().c_str());
  }

  ~ArbiterCluster() {
    if (t2_) t2_->quit();
    if (quorumd_) {
      quorumd_->signal(SIGTERM);
      quorumd_->waitForExit();
    }
    if (core_) core_->stop();
    core_.reset();
    echoSession_.reset();
    if (rpc_) rpc_->stop();
    service_->stop();
  }

  ArbiterCluster(const ArbiterCluster&) = delete;
  ArbiterCluster& operator=(const ArbiterCluster&) = delete;

  // Stops T2 for good (its quit command); every decision then needs Q.
  void stopT2() {
    if (t2_) t2_->quit();
    t2_.reset();
  }

  pid_t quorumdPid() const { return quorumd_->pid(); }

  // One message-service round trip to T2: send, wait for its echo.
  void echo(const Guid& member) { echoOnce(*echoSession_, *echoes_, member, 1000); }

  // `calls` Arbiter_Info calls to Q over group RPC, one at a time.
  Figures arbiterInfo(int calls) {
    RPC::Rizirov::ArbiterControlClient client(
        rpc_->makeClientProtocol(qId_, "ArbiterControl", 30 * 1000 * 1000));
    RPC::Rizirov::Rizirov info;
    client.Arbiter_Info(info);  // the first call sets the route up
    Figures figures;
    const auto begin = Clock::now();
    for (int i = 0; i < calls; ++i) {
      const auto start = Clock::now();
      client.Arbiter_Info(info);
      figures.latencies.push_back(micros(Clock::now() - start));
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return figures;
  }

  // The view of the vaults: T1, T2 and Q, weight 1 each.
  raru::View view() const {
    raru::View view;
    view.insert(node_, 1);
    view.insert(t2Id_, 1);
    view.insert(qId_, 1);
    return view;
  }

  void createVault(const std::string& id) {
    if (const auto code = core_->createVaultWithView(id, view()))
      throw std::runtime_error("create " + id + ": " + code.message());
  }

  // One compare-and-execute, waited for; the answer's code and mismatch.
  std::pair<boost::system::error_code, int> cae(const std::string& vault,
                                                const std::vector<raru::Comparator>& comparators,
                                                const std::vector<raru::Action>& actions,
                                                Waiter& waiter) {
    return caeOn(*core_, vault, comparators, actions, waiter);
  }

  // Sets `key` to `value` unconditionally, retrying while the vault is not
  // yet known everywhere (or, after T2 stops, while T1 finds Q's vote).
  void set(const std::string& vault, const std::string& key, const std::string& value) {
    setOn(*core_, vault, key, value, 200);
  }

 private:
  static void expect(const std::string& answer, const std::string& what) {
    if (answer != "ok") throw std::runtime_error(what + ": " + answer);
  }

  // T1's static configuration, held for the run as a node's main holds it.
  SingletonWrapper<StaticConfig const> config_;
  Guid node_;
  std::unique_ptr<net::messaging::ManagedMessageService> service_;
  boost::shared_ptr<Echoes> echoes_ = boost::make_shared<Echoes>();
  boost::shared_ptr<net::messaging::Session> echoSession_;
  std::unique_ptr<net::grpc::GroupRpcService> rpc_;
  std::unique_ptr<raru::paxos::MessageServiceSessionProvider> provider_;
  raru::CoreRaruService::ReplicatorMaker maker_;
  std::unique_ptr<raru::CoreRaruService> core_;
  at::QuorumdInstance q_;
  std::unique_ptr<at::QuorumdProcess> quorumd_;
  Guid qId_;
  nt::NodeSetup t2Setup_;
  std::unique_ptr<nt::NodeProcess> t2_;
  Guid t2Id_;
};

// --- rows ------------------------------------------------------------------------

// T1's process-wide leadership counters: how often T1 became the active
// leader of a vault and why its Leaders campaigned. Leadership that moves
// during a row (T1 then forwards its proposals to the leader elsewhere, and
// each change stalls the vault) shows here.
class LeaderActivity {
 public:
  LeaderActivity() : before_(read()) {}
  // "" when nothing happened since construction, else one line.
  std::string since() const {
    const auto now = read();
    std::string line;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (now[i] == before_[i]) continue;
      line += (line.empty() ? "" : ", ") + std::string(kNames[i]) + " +" +
              std::to_string(now[i] - before_[i]);
    }
    return line;
  }

 private:
  // With the messages T1 could not send and the decisions it sent again:
  // lost messages stall a slot until a retry timer fires.
  static constexpr std::array<const char*, 10> kNames = {"paxos-new-leader-count",
                                                         "paxos-leader-hb-missing-activate-count",
                                                         "paxos-leader-behind-activate-count",
                                                         "paxos-poison-ballot-started-count",
                                                         "paxos-slot-contention-occurrences",
                                                         "paxos-dropped-sent-messages",
                                                         "paxos-send-queue-full-errors",
                                                         "paxos-msg-decision-retrans-count",
                                                         "paxos-msg-sync-request-send-counter",
                                                         "paxos-msg-sync-response-send-counter"};
  static std::array<std::uint64_t, kNames.size()> read() {
    std::array<std::uint64_t, kNames.size()> values{};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (const auto counter = Counter::find(kNames[i])) values[i] = counter->get();
    }
    return values;
  }
  const std::array<std::uint64_t, kNames.size()> before_;
};

void printLeaderActivity(const LeaderActivity& activity) {
  const std::string line = activity.since();
  if (!line.empty()) std::printf("  T1 leadership: %s\n", line.c_str());
}

// The rows of one cluster shape ("" with T2, "-t2down" without): the
// sequential row with T1's fsyncs and CPU per decision, the concurrent
// rows, and Q's fsyncs per decision under strace.
void vaultRows(ArbiterCluster& cluster, const Options& options, const std::string& suffix,
               const std::vector<std::string>& spread, Results& results, TestInstance& instance) {
  const std::string label = suffix.empty() ? "" : ", T2 stopped";
  {
    std::vector<double> latencies;
    cluster.set(spread[0], "seq", valueOf(-1, 0));  // warm-up: leader in place
    const LeaderActivity activity;
    const std::uint64_t syncsBefore = g_syncs.load();
    const std::uint64_t syncNanosBefore = g_syncNanos.load();
    const auto usageBefore = ownUsage();
    const double qCpuBefore = processCpuSeconds(cluster.quorumdPid());
    const auto begin = Clock::now();
    callerLoop(cluster, spread[0], -1, Clock::time_point::max(),
               static_cast<std::size_t>(options.sequential), kValueBytes, latencies);
    Figures figures;
    figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const auto usageAfter = ownUsage();
    const double decisions = options.sequential + 1.0;
    const double syncs = static_cast<double>(g_syncs.load() - syncsBefore) / decisions;
    const double syncMs =
        static_cast<double>(g_syncNanos.load() - syncNanosBefore) / 1e6 / decisions;
    const double t1Cpu = (usageAfter.first - usageBefore.first) * 1000 / decisions;
    const double switches = static_cast<double>(usageAfter.second - usageBefore.second) / decisions;
    const double qCpu = (processCpuSeconds(cluster.quorumdPid()) - qCpuBefore) * 1000 / decisions;
    figures.latencies = std::move(latencies);
    const double mean = figures.seconds * 1000 / decisions;
    figures.print("sequential, 1 vault" + label);
    results.row("seq" + suffix, figures);
    std::printf(
        "  T1: %.2f fsync/fdatasync per decision, %.3f ms in them; CPU %.3f ms, %.1f voluntary "
        "switches per decision\n  Q: CPU %.3f ms per decision; mean decision %.3f ms\n",
        syncs, syncMs, t1Cpu, switches, qCpu, mean);
    results.count("fsync_t" + suffix, syncs);
    results.count("fsync_ms_t" + suffix, syncMs);
    results.count("cpu_ms_t" + suffix, t1Cpu);
    results.count("cpu_ms_q" + suffix, qCpu);
    results.count("mean_ms_seq" + suffix, mean);
    printLeaderActivity(activity);
  }
  for (int callers : {16, 64}) {
    for (const std::size_t vaults : {std::size_t{1}, spread.size()}) {
      const std::vector<std::string> used(spread.begin(),
                                          spread.begin() + static_cast<long>(vaults));
      const auto vaultOf = [&](int caller) -> const std::string& {
        return used[static_cast<std::size_t>(caller) % used.size()];
      };
      for (int i = 0; i < callers; ++i)
        cluster.set(vaultOf(i), "key" + std::to_string(i), valueOf(i, 0));
      const LeaderActivity activity;
      Figures figures =
          runCallers(callers, std::chrono::seconds(options.seconds),
                     [&](int caller, Clock::time_point end, std::vector<double>& latencies) {
                       callerLoop(cluster, vaultOf(caller), caller, end,
                                  static_cast<std::size_t>(-1), kValueBytes, latencies);
                     });
      figures.print(std::to_string(callers) + " callers, " + std::to_string(vaults) + " vault" +
                    (vaults == 1 ? "" : "s") + label);
      results.row("c" + std::to_string(callers) + "v" + std::to_string(vaults) + suffix, figures);
      printLeaderActivity(activity);
      // A row that ran well past its time waited on a stalled call.
      if (figures.seconds > options.seconds * 1.2)
        std::printf("  (ran %.1f s: its slowest call took %.0f ms)\n", figures.seconds,
                    figures.percentile(1.0) / 1000);
    }
  }
  // Q's fsyncs per decision and the time inside them, counted by strace
  // (which slows Q: after the timed rows).
  constexpr int kTraced = 300;
  const auto [calls, seconds] =
      straceSyncs(cluster.quorumdPid(), instance.freshDir() / "strace.txt", [&] {
        std::vector<double> ignored;
        callerLoop(cluster, spread[0], -2, Clock::time_point::max(), kTraced, kValueBytes, ignored);
      });
  if (calls >= 0) {
    const double perDecision = static_cast<double>(calls) / (kTraced + 1);
    const double ms = seconds * 1000 / (kTraced + 1);
    std::printf("  Q: %.2f fsync/fdatasync per decision, %.3f ms in them (strace, %d ops)\n",
                perDecision, ms, kTraced);
    results.count("fsync_q" + suffix, perDecision);
    results.count("fsync_ms_q" + suffix, ms);
  } else {
    std::printf("  Q: strace could not attach\n");
  }
}

int run(int argc, char** argv) {
  const Options options = parse(argc, argv);
  Results results(options.results);
  TestInstance& instance = TestInstance::get();
  nt::writeTestTlsFiles(instance.instanceDir() / "tls");
  instance.writeStaticConfig(nt::kTestSecurityConfig);
  std::printf("arbiter_bench: T1 + T2 + Q on loopback, %zu-byte values, files under %s\n",
              kValueBytes, instance.instanceDir().c_str());

  ArbiterCluster cluster(instance, options.portBase);
  std::printf("\n-- baselines, same run --\n");
  storageAndNetworkBaselines(instance.freshDir(), kValueBytes, results);
  {
    Figures figures = cluster.arbiterInfo(2000);
    figures.print("Arbiter_Info to Q over group RPC");
    results.row("base_info", figures);
  }

  std::vector<std::string> spread;
  for (int i = 0; i < 16; ++i) {
    spread.push_back("bench" + std::to_string(i));
    cluster.createVault(spread.back());
  }
  std::printf("\n-- compare-and-execute (STRING_EQ current, SET next), T1 + T2 + Q --\n");
  std::fflush(stdout);  // a profiler started on this line sees the rows
  vaultRows(cluster, options, "", spread, results, instance);

  cluster.stopT2();
  std::printf("\n-- the same with T2 stopped: every decision needs Q's vote --\n");
  std::fflush(stdout);  // a profiler started on this line sees the rows
  vaultRows(cluster, options, "-t2down", spread, results, instance);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return testsupport::runDriver(argc, argv, run, [](const std::exception& e) {
    std::fprintf(stderr, "arbiter_bench: %s\n", e.what());
  });
}

// Vault compare-and-execute over three nodes on the production consensus
// roles, with both databases in WAL mode and synchronous FULL as the store
// and the acceptor open them. The bench process is node A (message service,
// core vault service, replication in process); B and C are testnode
// processes ("vault start paxos"). One vault over {A, B, C}, 100-byte values:
//   - sequential: STRING_EQ on the current value, SET the next, one at a
//     time; p50, p99, ops/s;
//   - 16 and 64 concurrent callers for a fixed time, each on its own key, on
//     one vault and spread over 16 vaults;
// and, in the same run, the baselines a decision is built from: one SQLite
// WAL FULL commit of a 100-byte row, one TCP round trip on loopback, one
// message-service round trip to a testnode echoing on its session. The
// fsyncs per decision are counted in this process (node A) by wrapping
// fsync/fdatasync; a follower's are counted with strace when it is there.
//
// A small driver, not Google Benchmark: the figures are latency
// percentiles under a fixed number of concurrent callers. Never run by CI.
// Usage: vault_bench [seconds per concurrent run, default 10]
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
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
#include <boost/make_shared.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/mutex.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "net/messaging/testing/testtls.h"
#include "net/proto/managedmessageservice.h"
#include "raru/corepicoservice.h"
#include "raru/paxos/defaultrolefactory.h"
#include "raru/paxos/messageservicesessionprovider.h"
#include "raru/paxos/replicator.h"
#include "raru/vaulttypes.h"
#include "raru/view.h"

// --- fsync counting (this process) --------------------------------------------

namespace {
std::atomic<std::uint64_t> g_syncs{0};
}  // namespace

extern "C" int fsync(int fd) {
  using Real = int (*)(int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsync"));
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  using Real = int (*)(int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fdatasync"));
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;
namespace nt = net::messaging::testing;

constexpr std::size_t kValueBytes = 100;
constexpr int kSequentialOps = 2000;
constexpr std::uint32_t kEchoSession = 41;
constexpr std::uint32_t kClear = 0x20;

double micros(Clock::duration d) {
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
  void print(const std::string& name) {
    const double ops = static_cast<double>(latencies.size());
    std::printf("%-44s n=%7zu  p50 %8.3f ms  p99 %8.3f ms  %9.0f ops/s\n", name.c_str(),
                latencies.size(), percentile(0.50) / 1000, percentile(0.99) / 1000,
                seconds > 0 ? ops / seconds : 0);
    std::fflush(stdout);
  }
};

// A value of exactly kValueBytes naming its caller and generation.
std::string valueOf(int caller, std::uint64_t generation) {
  std::string value = std::to_string(caller) + ":" + std::to_string(generation) + ":";
  value.resize(kValueBytes, 'v');
  return value;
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

// Node A in process, B and C as testnodes, connected once for the run.
class Cluster {
 public:
  explicit Cluster(TestInstance& instance) {
    const Guid own = Guid::generate();
    std::ofstream(instance.instanceDir() / "myguid") << own.toString();
    node_ = getNodeId();
    service_ = std::make_unique<net::messaging::ManagedMessageService>(
        node_,
        std::vector<net::messaging::ListenEndpoint>{
            {tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), nt::freePort("127.0.0.1")),
             true}},
        false, true);
    if (service_->start() != 0) throw std::runtime_error("message service did not start");
    echoSession_ = service_->joinSession(kEchoSession, echoes_, kClear);
    provider_ = std::make_unique<raru::paxos::MessageServiceSessionProvider>(service_->service());
    core_ = std::make_unique<raru::CoreRaruService>(
        [this](const Guid&, boost::shared_ptr<raru::paxos::StateMachineFactory> factory,
               const std::filesystem::path& directory, kelda::EventLoop& loop, bool start) {
          return raru::paxos::Replicator::create(
              node_, std::move(factory), boost::make_shared<raru::paxos::DefaultRoleFactory>(),
              directory.string(), *provider_, 15, loop, start);
        });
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
    for (auto& member : members_) expect(member->command("vault start paxos"), "vault start");
  }

  ~Cluster() {
    for (auto& member : members_) member->quit();
    core_->stop();
    core_.reset();
    echoSession_.reset();
    service_->stop();
  }

  // One message-service round trip to `member`: send, wait for its echo.
  void echo(const Guid& member) {
    const std::uint64_t before = echoes_->count();
    boost::intrusive_ptr<net::messaging::BufferVector> message(new net::messaging::BufferVector);
    boost::intrusive_ptr<net::messaging::Buffer> buffer(new net::messaging::HeapBuffer(64));
    std::memset(buffer->data(), 0x5A, 64);
    message->append(buffer);
    for (;;) {
      boost::system::error_code error;
      if (echoSession_->send(message, member, 0, error) && echoes_->waitFor(before + 1)) return;
      if (error && error != net::messaging::makeErrorCode(net::messaging::no_channel) &&
          error != net::messaging::makeErrorCode(net::messaging::queue_full)) {
        throw std::runtime_error("echo: " + error.message());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void createVault(const std::string& id) {
    raru::View view;
    view.insert(node_, 1);
    for (const Guid& member : memberIds_) view.insert(member, 1);
    if (const auto code = core_->createVaultWithView(id, view)) {
      throw std::runtime_error("create " + id + ": " + code.message());
    }
  }

  // One compare-and-execute, waited for; the answer's code and mismatch.
  std::pair<boost::system::error_code, int> cae(const std::string& vault,
                                                const std::vector<raru::Comparator>& comparators,
                                                const std::vector<raru::Action>& actions,
                                                Waiter& waiter) {
    const auto code = core_->compareAndExecuteEx(
        vault, comparators, actions,
        [&waiter](const boost::system::error_code& result, int mismatch, raru::KeyValueSet&) {
          waiter.done(result, mismatch);
        });
    if (code) return {code, 0};
    return waiter.wait();
  }

  // Sets `key` to `value` unconditionally, retrying while the vault is not
  // yet known everywhere.
  void set(const std::string& vault, const std::string& key, const std::string& value) {
    Waiter waiter;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto [code, mismatch] = cae(vault, {}, {raru::makeSetAction(key, value)}, waiter);
      if (!code && mismatch == -1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("set " + vault + " " + key + " failed");
  }

  const std::vector<Guid>& memberIds() const { return memberIds_; }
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

  Guid node_;
  std::unique_ptr<net::messaging::ManagedMessageService> service_;
  boost::shared_ptr<Echoes> echoes_ = boost::make_shared<Echoes>();
  boost::shared_ptr<net::messaging::Session> echoSession_;
  std::unique_ptr<raru::paxos::MessageServiceSessionProvider> provider_;
  std::unique_ptr<raru::CoreRaruService> core_;
  std::vector<nt::NodeSetup> setups_;
  std::vector<std::unique_ptr<nt::NodeProcess>> members_;
  std::vector<Guid> memberIds_;
};

// A caller's loop of compare-and-executes on its own key: STRING_EQ on the
// value it set last, SET the next. Returns its latencies.
void callerLoop(Cluster& cluster, const std::string& vault, int caller, Clock::time_point end,
                std::size_t maxOps, std::vector<double>& latencies) {
  Waiter waiter;
  const std::string key = "key" + std::to_string(caller);
  std::uint64_t generation = 0;
  std::string current = valueOf(caller, generation);
  cluster.set(vault, key, current);
  while (latencies.size() < maxOps && Clock::now() < end) {
    const std::string next = valueOf(caller, ++generation);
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

Figures concurrent(Cluster& cluster, const std::vector<std::string>& vaults, int callers,
                   std::chrono::seconds duration) {
  std::vector<std::vector<double>> perCaller(static_cast<std::size_t>(callers));
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  // Every caller sets its key first; the clock starts when all are ready.
  for (int i = 0; i < callers; ++i) {
    cluster.set(vaults[static_cast<std::size_t>(i) % vaults.size()], "key" + std::to_string(i),
                valueOf(i, 0));
  }
  const auto start = Clock::now();
  const auto end = start + duration;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      try {
        callerLoop(cluster, vaults[static_cast<std::size_t>(i) % vaults.size()], i, end,
                   static_cast<std::size_t>(-1), perCaller[static_cast<std::size_t>(i)]);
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

// --- baselines ------------------------------------------------------------------

Figures sqliteCommits(const std::filesystem::path& dir, int commits) {
  const auto path = dir / "baseline.db";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error("baseline database");
  }
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "REPLACE INTO t (k, v) VALUES (?, ?)", -1, &insert, nullptr);
  const std::string value(kValueBytes, 'v');
  Figures figures;
  const auto begin = Clock::now();
  for (int i = 0; i < commits; ++i) {
    const auto start = Clock::now();
    sqlite3_bind_int(insert, 1, i % 100);
    sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("baseline insert");
    sqlite3_reset(insert);
    figures.latencies.push_back(micros(Clock::now() - start));
  }
  figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return figures;
}

Figures tcpRoundTrips(int trips) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("loopback listener");
  }
  std::thread echo([listener] {
    const int peer = ::accept(listener, nullptr, nullptr);
    char byte[64];
    for (ssize_t n; (n = ::read(peer, byte, sizeof(byte))) > 0;) {
      if (::write(peer, byte, static_cast<std::size_t>(n)) != n) break;
    }
    ::close(peer);
  });
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("loopback connect");
  }
  Figures figures;
  char buffer[64] = {};
  const auto begin = Clock::now();
  for (int i = 0; i < trips; ++i) {
    const auto start = Clock::now();
    if (::write(client, buffer, sizeof(buffer)) != static_cast<ssize_t>(sizeof(buffer))) break;
    for (std::size_t got = 0; got < sizeof(buffer);) {
      const ssize_t n = ::read(client, buffer + got, sizeof(buffer) - got);
      if (n <= 0) throw std::runtime_error("loopback read");
      got += static_cast<std::size_t>(n);
    }
    figures.latencies.push_back(micros(Clock::now() - start));
  }
  figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  ::close(client);
  echo.join();
  ::close(listener);
  return figures;
}

// Runs strace -c on `pid` while `work` runs; the fsync and fdatasync calls
// it counted, or -1 when strace could not attach.
long straceSyncs(pid_t pid, const std::filesystem::path& out, const std::function<void()>& work) {
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    const std::string target = std::to_string(pid);
    ::execlp("strace", "strace", "-f", "-c", "-e", "trace=fsync,fdatasync", "-o", out.c_str(), "-p",
             target.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // attach
  work();
  ::kill(tracer, SIGINT);
  int status = 0;
  ::waitpid(tracer, &status, 0);
  std::ifstream in(out);
  long total = -1;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.size() >= 5 && (fields.back() == "fsync" || fields.back() == "fdatasync")) {
      total = std::max(total, 0L) + std::stol(fields[3]);
    }
  }
  return total;
}

int run(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 10;
  TestInstance& instance = TestInstance::get();
  nt::writeTestTlsFiles(instance.instanceDir() / "tls");
  instance.writeStaticConfig(nt::kTestSecurityConfig);
  std::printf("vault_bench: 3 nodes on loopback, %zu-byte values, files under %s\n", kValueBytes,
              instance.instanceDir().c_str());

  Cluster cluster(instance);
  std::printf("\n-- baselines, same run --\n");
  sqliteCommits(instance.freshDir(), 2000).print("sqlite WAL FULL commit (100-byte row)");
  tcpRoundTrips(5000).print("tcp loopback round trip (64 bytes)");
  {
    Figures trips;
    const auto begin = Clock::now();
    for (int i = 0; i < 5000; ++i) {
      const auto start = Clock::now();
      cluster.echo(cluster.memberIds()[0]);
      trips.latencies.push_back(micros(Clock::now() - start));
    }
    trips.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    trips.print("message service round trip (64 bytes)");
  }

  cluster.createVault("bench0");
  std::vector<std::string> spread;
  for (int i = 0; i < 16; ++i) {
    spread.push_back("bench" + std::to_string(i));
    if (i > 0) cluster.createVault(spread.back());
  }

  std::printf("\n-- compare-and-execute (STRING_EQ current, SET next) --\n");
  {
    std::vector<double> latencies;
    cluster.set("bench0", "seq", valueOf(-1, 0));  // warm-up: leader elected
    const std::uint64_t syncsBefore = g_syncs.load();
    const auto begin = Clock::now();
    callerLoop(cluster, "bench0", -1, Clock::time_point::max(), kSequentialOps, latencies);
    Figures figures;
    figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const std::uint64_t syncs = g_syncs.load() - syncsBefore;
    figures.latencies = std::move(latencies);
    figures.print("sequential, 1 vault");
    std::printf("  node A (bench process): %.2f fsync/fdatasync per decision\n",
                static_cast<double>(syncs) / (kSequentialOps + 1));
  }
  for (int callers : {16, 64}) {
    concurrent(cluster, {"bench0"}, callers, std::chrono::seconds(seconds))
        .print(std::to_string(callers) + " callers, 1 vault");
    concurrent(cluster, spread, callers, std::chrono::seconds(seconds))
        .print(std::to_string(callers) + " callers, 16 vaults");
  }

  // A follower's fsyncs per decision, counted by strace (slows it; after the
  // timed runs).
  const auto pids = Cluster::memberPids();
  if (!pids.empty()) {
    constexpr int kTraced = 300;
    const long syncs = straceSyncs(pids[0], instance.freshDir() / "strace.txt", [&] {
      std::vector<double> ignored;
      callerLoop(cluster, "bench0", -2, Clock::time_point::max(), kTraced, ignored);
    });
    if (syncs >= 0) {
      std::printf("  follower (testnode): %.2f fsync/fdatasync per decision (strace, %d ops)\n",
                  static_cast<double>(syncs) / (kTraced + 1), kTraced);
    } else {
      std::printf("  follower: strace could not attach\n");
    }
  }
  std::printf(
      "\netcd 3.4 on this machine: sequential CAS txn p50 1.43-1.66 ms, 568-658/s; "
      "64 clients 5.2-6.7 k/s, p50 7.8-9.9 ms\n"
      "goal: sequential p50 <= 0.72-0.83 ms; 64-client throughput >= 7.8-10 k/s\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vault_bench: %s\n", e.what());
    return 1;
  }
}

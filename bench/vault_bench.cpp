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
// Then node A runs the lightweight vault service in its core's place, over
// 1, 100 and 10,000 lightweight vaults of one base vault (a 100-byte record
// each, written through the core before the service starts): start-up time
// and memory beside the core's own start-up, createVault, the clean-up
// scan a destruction runs beside the enumeration of the whole store it once
// made, compare-and-execute (one SET) on lightweight vaults beside the
// core's on the base vault that holds them (sequential and 16 callers), and
// destroyVault, whose data pattern is checked against the base vault first.
//
// Each compare-and-execute row also gives the CPU per operation of every
// node (node A without the bench's own callers, B and C from /proc) and
// node A's fsyncs per decision.
//
// A small driver, not Google Benchmark: the figures are latency
// percentiles under a fixed number of concurrent callers. Never run by CI.
// Usage: vault_bench [seconds per concurrent run, default 10]
//                    [most lightweight vaults, default 10000; 0 skips them]
//                    [--sequential N] [--results FILE]
// --sequential: decisions of the sequential row (2000); --results: a file
// that gets one tab-separated line per figure for bench/etcd_compare.
#include <dlfcn.h>
#include <malloc.h>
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
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>

#include "bench/baselines.h"
#include "bench/vault_cluster.h"
#include "common/classlib/counter.h"
#include "common/classlib/guid.h"
#include "common/classlib/mutex.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "net/messaging/testing/testtls.h"
#include "net/proto/managedmessageservice.h"
#include "raru/core/corepicoservice.h"
#include "raru/paxos/host/messageservicesessionprovider.h"
#include "raru/paxos/host/replicator.h"
#include "raru/paxos/roles/defaultrolefactory.h"
#include "raru/service/lightweightraruservice.h"
#include "raru/vault/vaulttypes.h"
#include "raru/vault/view.h"
#include "testsupport/driver_main.h"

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

using namespace benchcluster;
using boost::asio::ip::tcp;

constexpr std::size_t kValueBytes = 100;
constexpr int kSequentialOps = 2000;

// CPU per operation of every node over one row. Node A is this process, less
// the CPU of the bench's callers, which each add their thread's own; B and C
// are the testnodes.
class NodeCpu {
 public:
  NodeCpu() : pids_(Cluster::memberPids()), before_(read()), syncsBefore_(g_syncs.load()) {}

  void addCaller(double seconds) {
    callerNanos_.fetch_add(static_cast<std::uint64_t>(seconds * 1e9), std::memory_order_relaxed);
  }

  // Milliseconds per operation of A, B, C, then their sum.
  std::vector<double> perOperation(std::size_t operations) const {
    const std::vector<double> now = read();
    std::vector<double> ms;
    double sum = 0;
    const double ops = static_cast<double>(std::max<std::size_t>(operations, 1));
    for (std::size_t i = 0; i < now.size(); ++i) {
      double seconds = now[i] - before_[i];
      if (i == 0) seconds -= static_cast<double>(callerNanos_.load()) / 1e9;
      ms.push_back(seconds * 1000 / ops);
      sum += ms.back();
    }
    ms.push_back(sum);
    return ms;
  }

  // Prints the CPU and A's fsyncs per operation and writes them as
  // "cpu_members_ms_<row>" and "fsync_a_<row>".
  void report(const std::string& row, std::size_t operations, Results& results) const {
    const std::vector<double> ms = perOperation(operations);
    const std::uint64_t syncs = g_syncs.load() - syncsBefore_;
    std::printf("  CPU per operation: A %.3f ms (without its callers)", ms[0]);
    for (std::size_t i = 1; i + 1 < ms.size(); ++i)
      std::printf(", %c %.3f ms", static_cast<char>('A' + i), ms[i]);
    const double perDecision =
        static_cast<double>(syncs) / static_cast<double>(std::max<std::size_t>(operations, 1));
    std::printf("; all %.3f ms; A %.2f fsync/fdatasync per operation\n", ms.back(), perDecision);
    std::fflush(stdout);
    results.values("cpu_members_ms_" + row, ms);
    results.count("fsync_a_" + row, perDecision);
  }

 private:
  std::vector<double> read() const {
    std::vector<double> seconds{ownUsage().first};
    for (const pid_t pid : pids_) seconds.push_back(processCpuSeconds(pid));
    return seconds;
  }

  const std::vector<pid_t> pids_;
  const std::vector<double> before_;
  const std::uint64_t syncsBefore_;
  std::atomic<std::uint64_t> callerNanos_{0};
};

// A value of exactly kValueBytes naming its caller and generation.
std::string valueOf(int caller, std::uint64_t generation) {
  return callerValue(caller, generation, kValueBytes);
}

// Node A's sends that the session refused because its queue was full (most
// wait in the dispatcher's backlog and go later), and those the dispatcher
// dropped, as its counters count them: a vote lost that way stalls its slot
// until the retry timer, and a decision lost leaves a follower behind until
// it is resent.
struct SendLosses {
  std::uint64_t queueFull = 0;
  std::uint64_t dropped = 0;
  std::uint64_t resentDecisions = 0;

  static SendLosses now() {
    const auto value = [](const char* name) -> std::uint64_t {
      const auto counter = Counter::find(name);
      return counter ? counter->get() : 0;
    };
    return {value("paxos-send-queue-full-errors"), value("paxos-dropped-sent-messages"),
            value("paxos-msg-decision-retrans-count")};
  }
};

// Who led a row's vaults when it started, and node A's send losses then.
struct RowStart {
  std::string leaders;
  SendLosses losses;
};

// Node A is to lead the row's vaults: the bench proposes there, and the
// CPU of A, B and C is a leader's and two followers' only then. Returns the
// leaders found at the start ("A", or e.g. "A x15 C") for leadersLine().
RowStart leadRow(Cluster& cluster, const std::vector<std::string>& vaults) {
  if (!cluster.leadAtA(vaults))
    std::printf("  (node A did not come to lead every vault of the row within 30 s)\n");
  return {cluster.leadersOf(vaults), SendLosses::now()};
}

// Which node led the row's vaults at its start and at its end, as node A
// saw it, and the sends node A lost during the row.
void leadersLine(Cluster& cluster, const std::vector<std::string>& vaults, const RowStart& start) {
  const SendLosses end = SendLosses::now();
  std::printf("  leader (as node A sees it): %s at the start, %s at the end\n",
              start.leaders.c_str(), cluster.leadersOf(vaults).c_str());
  std::printf(
      "  node A's lost sends: %llu refused (session queue full), %llu dropped; %llu decisions "
      "re-sent\n",
      static_cast<unsigned long long>(end.queueFull - start.losses.queueFull),
      static_cast<unsigned long long>(end.dropped - start.losses.dropped),
      static_cast<unsigned long long>(end.resentDecisions - start.losses.resentDecisions));
  std::fflush(stdout);
}

Figures concurrent(Cluster& cluster, const std::vector<std::string>& vaults, int callers,
                   std::chrono::seconds duration, std::unique_ptr<NodeCpu>& cpu,
                   RowStart& rowStart) {
  const auto vaultOf = [&](int caller) -> const std::string& {
    return vaults[static_cast<std::size_t>(caller) % vaults.size()];
  };
  // Every caller sets its key first; the clock starts when all are ready.
  for (int i = 0; i < callers; ++i)
    cluster.set(vaultOf(i), "key" + std::to_string(i), valueOf(i, 0));
  rowStart = leadRow(cluster, vaults);
  cpu = std::make_unique<NodeCpu>();
  return runCallers(callers, duration,
                    [&](int caller, Clock::time_point end, std::vector<double>& latencies) {
                      const double start = threadCpuSeconds();
                      callerLoop(cluster, vaultOf(caller), caller, end,
                                 static_cast<std::size_t>(-1), kValueBytes, latencies);
                      cpu->addCaller(threadCpuSeconds() - start);
                    });
}

// --- the lightweight vault service on node A -----------------------------------

// The process's resident set and its high-water mark, in KiB (-1 unknown),
// and the bytes its allocator hands out.
struct Memory {
  long rss = -1;
  long peak = -1;
  long heap = 0;
};

Memory memoryNow() {
  Memory memory;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream words(line);
    std::string name;
    long value = 0;
    if (!(words >> name >> value)) continue;
    if (name == "VmRSS:") memory.rss = value;
    if (name == "VmHWM:") memory.peak = value;
  }
  const struct mallinfo2 info = mallinfo2();
  memory.heap = static_cast<long>((info.uordblks + info.hblkhd) / 1024);
  return memory;
}

// Hands free memory back to the system and lowers the high-water mark to
// the resident set, so that the next reading's peak is that of the work in
// between (freed pages the allocator kept would otherwise hide it).
Memory settle() {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return memoryNow();
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

std::string lightweightId(const char* prefix, int i) {
  char id[32];
  std::snprintf(id, sizeof(id), "%s%05d", prefix, i);
  return id;
}

// Writes the records of lightweight vaults [from, to) into `base` through
// node A's core: both halves of the mapping to `base` (view id 1) and one
// 100-byte data record each, 100 vaults a compare-and-execute.
void writeLightweightVaults(Cluster& cluster, const std::string& base, const std::string& digest,
                            int from, int to, const char* prefix = "lw") {
  constexpr int kVaultsPerCall = 100;
  Waiter waiter;
  for (int first = from; first < to; first += kVaultsPerCall) {
    std::vector<raru::Action> actions;
    for (int i = first; i < std::min(to, first + kVaultsPerCall); ++i) {
      const std::string id = lightweightId(prefix, i);
      actions.push_back(raru::makeSetAction("_VIEW_ID" + raru::keySeparator + id, "1"));
      actions.push_back(
          raru::makeSetAction("_MAPPED_CONFIGURATION" + raru::keySeparator + id, digest));
      actions.push_back(raru::makeSetAction(raru::scopeKey(id, "data"), valueOf(i, 0)));
    }
    // A base vault just made may not be known everywhere yet.
    for (int attempt = 0;; ++attempt) {
      const auto [code, mismatch] = cluster.cae(base, {}, actions, waiter);
      if (!code && mismatch == -1) break;
      if (attempt == 100) throw std::runtime_error("writing lightweight vaults: " + code.message());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

// One compare-and-execute on lightweight vault `vault`, waited for; the
// answer's code and -1 when every comparator held (0 otherwise), as the
// core's answer reads.
std::pair<boost::system::error_code, int> lightweightCae(
    raru::LightWeightRaruService& service, const std::string& vault,
    const std::vector<raru::Comparator>& comparators, const std::vector<raru::Action>& actions,
    Waiter& waiter) {
  const auto code = service.compareAndExecute(
      vault, comparators, actions,
      [&waiter](const boost::system::error_code& result, bool matched, raru::KeyValueSet&) {
        waiter.done(result, matched ? -1 : 0);
      });
  if (code) return {code, 0};
  return waiter.wait();
}

// One SET, timed, through `cae`; throws when it fails.
using SetCall = std::function<std::pair<boost::system::error_code, int>(
    const std::string& key, const std::string& value, Waiter& waiter)>;

double timedSet(const SetCall& cae, const std::string& key, const std::string& value,
                Waiter& waiter) {
  const auto start = Clock::now();
  const auto [code, mismatch] = cae(key, value, waiter);
  const double latency = micros(Clock::now() - start);
  if (code || mismatch != -1)
    throw std::runtime_error("SET " + key + ": " + code.message() + " " + std::to_string(mismatch));
  return latency;
}

// kSequentialOps SETs one at a time, then 16 callers for `duration`, each
// on a key of its own; `cae(caller)` is the call caller i makes (-1 the
// sequential one).
void setRows(const std::string& name, const std::function<SetCall(int caller)>& cae,
             std::chrono::seconds duration) {
  {
    const SetCall call = cae(-1);
    Waiter waiter;
    Figures figures;
    const auto begin = Clock::now();
    for (int i = 0; i < kSequentialOps; ++i)
      figures.latencies.push_back(
          timedSet(call, "seq", valueOf(-1, static_cast<std::uint64_t>(i)), waiter));
    figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    figures.print(name + ", sequential");
  }
  runCallers(16, duration, [&](int caller, Clock::time_point end, std::vector<double>& latencies) {
    const SetCall call = cae(caller);
    Waiter waiter;
    const std::string key = "key" + std::to_string(caller);
    for (std::uint64_t generation = 0; Clock::now() < end; ++generation)
      latencies.push_back(timedSet(call, key, valueOf(caller, generation), waiter));
  }).print(name + ", 16 callers");
}

std::size_t lightweightCount(raru::LightWeightRaruService& service) {
  kelda::RecursiveMutexLock lock(service.getMutex());
  return service.getLightweightVaults().size();
}

void lightweightRows(Cluster& cluster, int largest, std::chrono::seconds duration) {
  const raru::View view = cluster.view();
  const std::string base = raru::baseVaultId(view);
  cluster.createVault(base);
  // Another base vault still holding the mapping of the vault the scan is
  // run for (left by a move), which the scan must find.
  raru::View other;
  for (const auto& member : view)
    other.insert(member.first, member.first == view.begin()->first ? 2 : 1);
  const std::string otherBase = raru::baseVaultId(other);
  cluster.createVault(otherBase, other);
  cluster.set(otherBase, "_MAPPED_CONFIGURATION" + raru::keySeparator + lightweightId("lw", 0),
              other.digest());
  int written = 0;
  for (int count : {1, 100, 10000}) {
    if (count > largest) break;
    std::printf("\n-- lightweight vault service on node A, %d lightweight vault%s --\n", count,
                count == 1 ? "" : "s");
    writeLightweightVaults(cluster, base, view.digest(), written, count);
    // The vaults the destruction row destroys, in the same base vault; gone
    // again before the next size.
    constexpr int kDestroyed = 20;
    writeLightweightVaults(cluster, base, view.digest(), 0, kDestroyed, "dv");
    written = count;

    // Each start-up is timed alone (the other service's stop before it is
    // not); the core's own start-up over the same store is the baseline.
    Figures coreStart;
    Figures lightStart;
    Memory lightBefore;
    Memory lightAfter;
    Memory coreBefore;
    Memory coreAfter;
    for (int round = 0; round < 3; ++round) {
      const int result = cluster.useLightweight([&] { lightBefore = settle(); });
      lightStart.latencies.push_back(cluster.lastStartMicros());
      lightAfter = memoryNow();
      if (result != 0) std::printf("  (started without its persisted vaults)\n");
      const std::size_t loaded = lightweightCount(cluster.lightweight());
      if (loaded != static_cast<std::size_t>(count + kDestroyed)) {
        throw std::runtime_error("lightweight service loaded " + std::to_string(loaded) +
                                 " vaults, not " + std::to_string(count + kDestroyed));
      }
      if (round == 2) break;
      cluster.useCore([&] { coreBefore = settle(); });
      coreStart.latencies.push_back(cluster.lastStartMicros());
      coreAfter = memoryNow();
    }
    lightStart.printTimes("lightweight start-up (loads " + std::to_string(count) + ")");
    coreStart.printTimes("baseline: core start-up, same store");
    const auto startMemory = [](const char* what, const Memory& before, const Memory& after) {
      std::printf("  %s start: heap +%.2f MiB, RSS +%.2f MiB (peak +%.2f) above %.1f MiB\n", what,
                  mib(after.heap - before.heap), mib(after.rss - before.rss),
                  mib(after.peak - before.rss), mib(before.rss));
    };
    startMemory("lightweight", lightBefore, lightAfter);
    startMemory("core", coreBefore, coreAfter);

    raru::LightWeightRaruService& service = cluster.lightweight();
    {
      constexpr int kCreates = 1000;
      Figures creates;
      const auto begin = Clock::now();
      for (int i = 0; i < kCreates; ++i) {
        const auto start = Clock::now();
        if (const auto code = service.createVault(lightweightId("cr", i)))
          throw std::runtime_error("createVault: " + code.message());
        creates.latencies.push_back(micros(Clock::now() - start));
      }
      creates.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
      creates.print("createVault (" + std::to_string(count) + " known, same length)");
    }
    {
      const int rounds = count >= 10000 ? 5 : 50;
      Figures scans;
      Figures enumerations;
      long scanPeak = 0;
      long enumeratePeak = 0;
      long enumerateHeld = 0;
      const std::string target = lightweightId("lw", 0);
      for (int i = 0; i < rounds; ++i) {
        Memory before = settle();
        auto start = Clock::now();
        std::set<std::string> stale;
        if (!service.findStaleBaseVaultRecords(target, stale, service.nextCallNumber()) ||
            stale != std::set<std::string>{otherBase}) {
          throw std::runtime_error("the scan did not find the stale mapping");
        }
        scans.latencies.push_back(micros(Clock::now() - start));
        scanPeak = std::max(scanPeak, memoryNow().peak - before.rss);

        before = settle();
        start = Clock::now();
        std::map<std::string, raru::KeyValueSet> vaults;
        if (const auto code = service.getCoreService()->enumerateVaults(vaults))
          throw std::runtime_error("enumerateVaults: " + code.message());
        enumerations.latencies.push_back(micros(Clock::now() - start));
        const Memory holding = memoryNow();
        enumeratePeak = std::max(enumeratePeak, holding.peak - before.rss);
        enumerateHeld = std::max(enumerateHeld, holding.heap - before.heap);
      }
      scans.printTimes("clean-up scan (" + std::to_string(count) + " vaults)");
      enumerations.printTimes("baseline: whole-store enumeration");
      std::printf(
          "  peak RSS above the start: scan +%.2f MiB, enumeration +%.2f MiB (its copy holds "
          "%.2f MiB of heap)\n",
          mib(scanPeak), mib(enumeratePeak), mib(enumerateHeld));
    }
    {
      // The same base vault through both doors: lightweight vault
      // lw<caller % count> (its key scoped into the base vault) and the base
      // vault itself through the core (plain keys, outside every vault's
      // scope).
      setRows(
          "lightweight cae, one SET (" + std::to_string(count) + " in base)",
          [&](int caller) -> SetCall {
            const std::string vault = lightweightId("lw", caller < 0 ? 0 : caller % count);
            return [&service, vault](const std::string& key, const std::string& value,
                                     Waiter& waiter) {
              return lightweightCae(service, vault, {}, {raru::makeSetAction(key, value)}, waiter);
            };
          },
          duration);
      setRows(
          "baseline: core cae, one SET, same base vault",
          [&](int) -> SetCall {
            return [&cluster, &base](const std::string& key, const std::string& value,
                                     Waiter& waiter) {
              return cluster.cae(base, {}, {raru::makeSetAction("core" + key, value)}, waiter);
            };
          },
          duration);
    }
    {
      Figures destroys;
      const auto begin = Clock::now();
      for (int i = 0; i < kDestroyed; ++i) {
        const auto start = Clock::now();
        if (const auto code = service.destroyVault(lightweightId("dv", i)))
          throw std::runtime_error("destroyVault: " + code.message());
        destroys.latencies.push_back(micros(Clock::now() - start));
      }
      destroys.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
      destroys.print("destroyVault (" + std::to_string(count) + " in base)");
    }
    cluster.useCore();
  }
}

struct Options {
  int seconds = 10;
  int largestLightweight = 10000;
  int sequential = kSequentialOps;
  std::string results;
};

Options parse(int argc, char** argv) {
  Options options;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--sequential") {
        options.sequential = std::stoi(value);
      } else if (arg == "--results") {
        options.results = value;
      } else {
        throw std::invalid_argument("unknown option " + arg +
                                    " ([seconds] [lightweight vaults] --sequential N "
                                    "--results FILE)");
      }
    } else if (positional++ == 0) {
      options.seconds = std::stoi(arg);
    } else {
      options.largestLightweight = std::stoi(arg);
    }
  }
  return options;
}

int run(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const int seconds = options.seconds;
  const int largestLightweight = options.largestLightweight;
  Results results(options.results);
  TestInstance& instance = TestInstance::get();
  nt::writeTestTlsFiles(instance.instanceDir() / "tls");
  instance.writeStaticConfig(nt::kTestSecurityConfig);
  std::printf("vault_bench: 3 nodes on loopback, %zu-byte values, files under %s\n", kValueBytes,
              instance.instanceDir().c_str());

  Cluster cluster(instance);
  std::printf("\n-- baselines, same run --\n");
  const double commitMicros = storageAndNetworkBaselines(instance.freshDir(), kValueBytes, results);
  double tripMicros = 0;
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
    results.row("base_echo", trips);
    tripMicros = trips.percentile(0.50);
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
    const RowStart rowStart = leadRow(cluster, {"bench0"});
    const std::uint64_t syncsBefore = g_syncs.load();
    NodeCpu cpu;
    const double loopStart = threadsCpuSeconds("RaruSvcEvtLoop");
    const double serviceStart = threadsCpuSeconds("MessageService");
    const double callerStart = threadCpuSeconds();
    const auto begin = Clock::now();
    callerLoop(cluster, "bench0", -1, Clock::time_point::max(),
               static_cast<std::size_t>(options.sequential), kValueBytes, latencies);
    Figures figures;
    figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const std::uint64_t syncs = g_syncs.load() - syncsBefore;
    cpu.addCaller(threadCpuSeconds() - callerStart);
    figures.latencies = std::move(latencies);
    figures.print("sequential, 1 vault");
    leadersLine(cluster, {"bench0"}, rowStart);
    std::printf("  node A (bench process): %.2f fsync/fdatasync per decision\n",
                static_cast<double>(syncs) / (options.sequential + 1));
    results.row("seq", figures);
    cpu.report("seq", figures.latencies.size(), results);
    // Where one operation's time goes. Its floor: the acceptors' commits run
    // side by side (A's own beside a follower's, one message-service round
    // trip away), then A's perform commit; what is left beyond is A's work
    // and its threads' hand-offs. The loop's CPU includes its kernel time
    // inside the commits, so the pieces overlap.
    const double ops = static_cast<double>(std::max<std::size_t>(figures.latencies.size(), 1));
    const double loopMicros = (threadsCpuSeconds("RaruSvcEvtLoop") - loopStart) * 1e6 / ops;
    const double serviceMicros = (threadsCpuSeconds("MessageService") - serviceStart) * 1e6 / ops;
    const double p50 = figures.percentile(0.50);
    const double floor = tripMicros + 2 * commitMicros;
    std::printf(
        "  time split of one operation (p50 %.3f ms): 1 message-service round trip %.3f ms + 2 "
        "commits %.3f ms = floor %.3f ms; beyond it %.3f ms; A's CPU per operation: consensus "
        "loop %.3f ms, message-service thread %.3f ms\n",
        p50 / 1000, tripMicros / 1000, 2 * commitMicros / 1000, floor / 1000, (p50 - floor) / 1000,
        loopMicros / 1000, serviceMicros / 1000);
    results.values("split_seq_ms", {p50 / 1000, tripMicros / 1000, 2 * commitMicros / 1000,
                                    loopMicros / 1000, serviceMicros / 1000});
  }
  for (int callers : {16, 64}) {
    for (const std::size_t vaults : {std::size_t{1}, spread.size()}) {
      const std::vector<std::string> used(spread.begin(),
                                          spread.begin() + static_cast<long>(vaults));
      std::unique_ptr<NodeCpu> cpu;
      RowStart rowStart;
      Figures figures =
          concurrent(cluster, used, callers, std::chrono::seconds(seconds), cpu, rowStart);
      figures.print(std::to_string(callers) + " callers, " + std::to_string(vaults) + " vault" +
                    (vaults == 1 ? "" : "s"));
      leadersLine(cluster, used, rowStart);
      // A caller stuck for seconds barely moves the p99 of a row but costs
      // its throughput: say so.
      const auto slow = std::count_if(figures.latencies.begin(), figures.latencies.end(),
                                      [](double micros) { return micros > 1e6; });
      std::printf("  slowest operation %.1f ms; %ld over 1 s\n", figures.percentile(1.0) / 1000,
                  static_cast<long>(slow));
      const std::string row = "c" + std::to_string(callers) + "v" + std::to_string(vaults);
      results.row(row, figures);
      cpu->report(row, figures.latencies.size(), results);
    }
  }

  // A follower's fsyncs per decision, counted by strace (slows it; after the
  // timed runs).
  const auto pids = Cluster::memberPids();
  if (!pids.empty()) {
    constexpr int kTraced = 300;
    const auto traced = [&] {
      std::vector<double> ignored;
      callerLoop(cluster, "bench0", -2, Clock::time_point::max(), kTraced, kValueBytes, ignored);
    };
    const long syncs = straceSyncs(pids[0], instance.freshDir() / "strace.txt", traced).first;
    if (syncs >= 0) {
      std::printf("  follower (testnode): %.2f fsync/fdatasync per decision (strace, %d ops)\n",
                  static_cast<double>(syncs) / (kTraced + 1), kTraced);
      results.count("fsync_b", static_cast<double>(syncs) / (kTraced + 1));
    } else {
      std::printf("  follower: strace could not attach\n");
    }
  }
  if (largestLightweight > 0)
    lightweightRows(cluster, largestLightweight, std::chrono::seconds(seconds));
  std::printf(
      "\netcd 3.4 on this machine: sequential CAS txn p50 1.43-1.66 ms, 568-658/s; "
      "64 clients 5.2-6.7 k/s, p50 7.8-9.9 ms\n"
      "goal: sequential p50 <= 0.72-0.83 ms; 64-client throughput >= 7.8-10 k/s\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return testsupport::runDriver(argc, argv, run, [](const std::exception& e) {
    std::fprintf(stderr, "vault_bench: %s\n", e.what());
  });
}

// Decisions per second of a three-node group on the production consensus
// roles whose consensus storage is in memory: every node's acceptor and
// replica state in a private in-memory SQLite database (testnode's
// "vault start paxos memory"), the state machine the vault store, by default
// on tmpfs (/dev/shm, unless TMPDIR names another place) so that its commits
// cost no disk flush either. The bench process is node A; B and C are
// testnode processes on loopback. A decision is one compare-and-execute
// with a single SET of a 100-byte value, proposed at A:
//   - one at a time: p50, p99, decisions/s;
//   - 32 in flight (32 callers, each on its own key, one vault);
// and, in the same run, the message service's own round trips, one at a
// time and 32 in flight, counted two per decision (the proposal's to the
// acceptors, then the decision's on to the replicas) for the bound they set.
//
// A small driver, not Google Benchmark: the figures are latency
// percentiles under a fixed number of concurrent callers. Never run by CI.
// Usage: replica_bench [seconds per concurrent run, default 10]
// Under `valgrind --tool=callgrind`, the one-at-a-time decisions get a dump
// of their own (the file ending in ".1"): node A's instructions for exactly
// those decisions.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
// valgrind's client requests (the counts of one phase under callgrind);
// nothing when its headers are not installed.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include "bench/baselines.h"
#include "bench/vault_cluster.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/testing/testtls.h"
#include "raru/vault/vaulttypes.h"
#include "testsupport/driver_main.h"

namespace {

using namespace benchcluster;

constexpr std::size_t kValueBytes = 100;
constexpr int kSequentialDecisions = 3000;
constexpr int kRoundTrips = 5000;
constexpr int kInFlight = 32;

// CPU seconds (user + system) `pid` has used so far, 0 for this process;
// -1 when /proc does not tell.
double cpuSeconds(pid_t pid) {
  std::ifstream stat(pid == 0 ? std::string("/proc/self/stat")
                              : "/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  // Fields after the command name, which ends with the last ')'.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 13 && fields >> field; ++i) {
  }
  if (!(fields >> user >> system)) return -1;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string valueOf(int caller, std::uint64_t generation) {
  std::string value = std::to_string(caller) + ":" + std::to_string(generation) + ":";
  value.resize(kValueBytes, 'v');
  return value;
}

// One caller's decisions on its own key until `end` or `count` of them;
// appends each one's latency.
void decide(Cluster& cluster, int caller, Clock::time_point end, std::size_t count,
            std::vector<double>& latencies) {
  Waiter waiter;
  const std::string key = "key" + std::to_string(caller);
  for (std::uint64_t generation = 1; latencies.size() < count && Clock::now() < end; ++generation) {
    const auto start = Clock::now();
    const auto [code, mismatch] =
        cluster.cae("bench", {}, {raru::makeSetAction(key, valueOf(caller, generation))}, waiter);
    latencies.push_back(micros(Clock::now() - start));
    if (code || mismatch != -1) {
      throw std::runtime_error("decision " + key + ": " + code.message() + " mismatch " +
                               std::to_string(mismatch));
    }
  }
}

// CPU per decision on each node over one phase: what is left of a
// decision's time beyond it is spent waiting (loop hand-overs, timers, the
// network). Node A's own share is its consensus loop and message-service
// thread: the rest of the bench process is its callers.
class CpuProbe {
 public:
  CpuProbe() : pids_(Cluster::memberPids()) {
    pids_.insert(pids_.begin(), 0);
    for (pid_t pid : pids_) before_.push_back(cpuSeconds(pid));
    loopBefore_ = threadsCpuSeconds("RaruSvcEvtLoop");
    serviceBefore_ = threadsCpuSeconds("MessageService");
  }

  void print(std::size_t decisions) const {
    if (decisions == 0) return;
    const double perDecision = 1e6 / static_cast<double>(decisions);
    std::printf("  CPU per decision:");
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      std::printf(" %s %.0f us",
                  i == 0   ? "A (bench)"
                  : i == 1 ? "B"
                           : "C",
                  (cpuSeconds(pids_[i]) - before_[i]) * perDecision);
    }
    const double loop = (threadsCpuSeconds("RaruSvcEvtLoop") - loopBefore_) * perDecision;
    const double service = (threadsCpuSeconds("MessageService") - serviceBefore_) * perDecision;
    std::printf(
        "\n  A's threads: consensus loop %.0f us, message service %.0f us per decision"
        " (node A %.0f us)\n",
        loop, service, loop + service);
  }

 private:
  std::vector<pid_t> pids_;
  std::vector<double> before_;
  double loopBefore_ = 0;
  double serviceBefore_ = 0;
};

Figures inFlight(Cluster& cluster, int callers, std::chrono::seconds duration) {
  for (int i = 0; i < callers; ++i) cluster.set("bench", "key" + std::to_string(i), valueOf(i, 0));
  return runCallers(callers, duration,
                    [&](int caller, Clock::time_point end, std::vector<double>& latencies) {
                      decide(cluster, caller, end, static_cast<std::size_t>(-1), latencies);
                    });
}

// Message-service round trips to `member`, `window` of them outstanding at
// a time; the figures are per round trip (latency only when window is 1).
Figures roundTrips(Cluster& cluster, const Guid& member, int window) {
  Figures figures;
  const auto begin = Clock::now();
  if (window == 1) {
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto start = Clock::now();
      cluster.echo(member);
      figures.latencies.push_back(micros(Clock::now() - start));
    }
  } else {
    figures.latencies.assign(static_cast<std::size_t>(kRoundTrips), 0);
    cluster.echoes(member, kRoundTrips, window);
  }
  figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return figures;
}

int run(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 10;
  if (::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm")) {
    ::setenv("TMPDIR", "/dev/shm", 1);
  }
  TestInstance& instance = TestInstance::get();
  nt::writeTestTlsFiles(instance.instanceDir() / "tls");
  instance.writeStaticConfig(nt::kTestSecurityConfig);
  std::printf(
      "replica_bench: 3 nodes on loopback, in-memory consensus storage, %zu-byte SETs, files "
      "under %s\n",
      kValueBytes, instance.instanceDir().c_str());

  Cluster cluster(instance, true);
  std::printf("\n-- message service round trips (64 bytes), same run --\n");
  const Guid follower = cluster.memberIds()[0];
  Figures one = roundTrips(cluster, follower, 1);
  one.print("round trip, one at a time");
  const double floorPerSecond = 1e6 / (2 * one.percentile(0.50));
  std::printf("  two per decision: %.0f decisions/s at most, one at a time\n", floorPerSecond);
  Figures window = roundTrips(cluster, follower, kInFlight);
  std::printf("%-44s n=%7d  %29s %9.0f trips/s\n", "round trips, 32 in flight", kRoundTrips, "",
              kRoundTrips / window.seconds);
  std::printf("  two per decision: %.0f decisions/s at most, 32 in flight\n",
              kRoundTrips / window.seconds / 2);

  cluster.createVault("bench");
  std::printf("\n-- decisions (one SET each, proposed at node A) --\n");
  cluster.set("bench", "seq", valueOf(-1, 0));  // warm-up: a leader elected
  {
    CpuProbe cpu;
    Figures figures;
    // Under callgrind the counts cover this phase alone (its own dump);
    // nothing elsewhere.
    CALLGRIND_ZERO_STATS;
    const auto begin = Clock::now();
    decide(cluster, -1, Clock::time_point::max(), kSequentialDecisions, figures.latencies);
    CALLGRIND_DUMP_STATS_AT("sequential decisions");
    figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    figures.print("one at a time");
    cpu.print(kSequentialDecisions);
  }
  {
    CpuProbe cpu;
    Figures figures = inFlight(cluster, kInFlight, std::chrono::seconds(seconds));
    figures.print("32 in flight");
    cpu.print(figures.latencies.size());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return testsupport::runDriver(argc, argv, run, [](const std::exception& e) {
    std::fprintf(stderr, "replica_bench: %s\n", e.what());
  });
}

// Set-views of lightweight vaults over three nodes on the production
// consensus roles: the bench process is node A running the lightweight vault
// service, B and C are testnode processes ("vault start paxos"). Lightweight
// vaults of 10 records of 100 bytes each, all in the base vault of view V1,
// are moved into the base vault of V2 (created by the first move): the
// total time, set-views per second and p50/p99 per move, one caller at a
// time, then back with 16 concurrent callers on distinct vaults. The same
// with 100 instead of 1,000 vaults in another pair of base vaults shows how a
// move's time grows with what its base vaults hold. In the same run, the
// floor of one move: four sequential core compare-and-executes on one base
// vault (a move from one real base vault into another that exists sends
// four: the old vault's update, the new one's, the clean-up, and the
// pattern checks' reads are local).
//
// A small driver, not Google Benchmark. Never run by CI.
// Usage: setview_bench [most vaults, default 1000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/vault_cluster.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "net/messaging/testing/testtls.h"
#include "raru/service/lightweightraruservice.h"
#include "raru/vault/vaulttypes.h"
#include "raru/vault/view.h"
#include "testsupport/driver_main.h"

namespace {

using namespace benchcluster;

constexpr std::size_t kValueBytes = 100;
constexpr int kRecordsPerVault = 10;

std::string vaultName(const std::string& prefix, int i) {
  char id[32];
  std::snprintf(id, sizeof(id), "%s%05d", prefix.c_str(), i);
  return id;
}

std::string valueOf(int vault, int record) {
  std::string value = std::to_string(vault) + ":" + std::to_string(record) + ":";
  value.resize(kValueBytes, 'v');
  return value;
}

// The view of A, B and C with these weights.
raru::View weighted(Cluster& cluster, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  raru::View view;
  view.insert(getNodeId(), a);
  view.insert(cluster.memberIds()[0], b);
  view.insert(cluster.memberIds()[1], c);
  return view;
}

// Creates the base vault of `view` through node A's core and writes the
// mapping (view id 1) and records of vaults prefix00000.. into it, 20
// vaults a compare-and-execute.
void writeVaults(Cluster& cluster, const raru::View& view, const std::string& prefix, int count) {
  const std::string base = raru::baseVaultId(view);
  cluster.createVault(base, view);
  cluster.set(base, "_VIEW", view.toString());
  constexpr int kVaultsPerCall = 20;
  Waiter waiter;
  for (int first = 0; first < count; first += kVaultsPerCall) {
    std::vector<raru::Action> actions;
    for (int i = first; i < std::min(count, first + kVaultsPerCall); ++i) {
      const std::string id = vaultName(prefix, i);
      actions.push_back(raru::makeSetAction("_VIEW_ID" + raru::keySeparator + id, "1"));
      actions.push_back(
          raru::makeSetAction("_MAPPED_CONFIGURATION" + raru::keySeparator + id, view.digest()));
      for (int r = 0; r < kRecordsPerVault; ++r)
        actions.push_back(
            raru::makeSetAction(raru::scopeKey(id, "r" + std::to_string(r)), valueOf(i, r)));
    }
    const auto [code, mismatch] = cluster.cae(base, {}, actions, waiter);
    if (code || mismatch != -1) throw std::runtime_error("writing vaults: " + code.message());
  }
}

// One set-view, waited for; throws when it fails.
double timedSetView(raru::LightWeightRaruService& service, const std::string& id,
                    const raru::View& view, Waiter& waiter) {
  const auto start = Clock::now();
  const auto immediate = service.setView(
      id, view, [&waiter](const boost::system::error_code& code) { waiter.done(code, -1); }, false);
  if (immediate) throw std::runtime_error("setView " + id + ": " + immediate.message());
  const auto [code, ignored] = waiter.wait();
  if (code) throw std::runtime_error("setView " + id + ": " + code.message());
  return micros(Clock::now() - start);
}

// Moves vaults prefix00000..(count-1) to `view` with `callers` callers,
// caller i taking vaults i, i + callers, ...; prints the row.
void moveAll(raru::LightWeightRaruService& service, const std::string& prefix, int count,
             const raru::View& view, int callers, const std::string& name) {
  Figures figures =
      runCallers(callers, std::chrono::hours(1),
                 [&](int caller, Clock::time_point, std::vector<double>& latencies) {
                   Waiter waiter;
                   for (int i = caller; i < count; i += callers)
                     latencies.push_back(timedSetView(service, vaultName(prefix, i), view, waiter));
                 });
  figures.print(name);
  std::printf("  total %.2f s, %.1f set-views/s\n", figures.seconds,
              static_cast<double>(figures.latencies.size()) / figures.seconds);
  if (figures.latencies.size() != static_cast<std::size_t>(count))
    throw std::runtime_error(name + ": not every vault moved");
}

// Checks that every vault of the prefix now maps to `view`'s base vault.
void checkMapped(raru::LightWeightRaruService& service, const std::string& prefix, int count,
                 const raru::View& view) {
  const std::string base = raru::baseVaultId(view);
  kelda::RecursiveMutexLock lock(service.getMutex());
  const auto& vaults = service.getLightweightVaults();
  for (int i = 0; i < count; ++i) {
    const auto found = vaults.find(vaultName(prefix, i));
    if (found == vaults.end() || found->second.baseVaultId != base)
      throw std::runtime_error(vaultName(prefix, i) + " is not in " + base);
  }
}

int run(int argc, char** argv) {
  const int most = argc > 1 ? std::stoi(argv[1]) : 1000;
  TestInstance& instance = TestInstance::get();
  net::messaging::testing::writeTestTlsFiles(instance.instanceDir() / "tls");
  instance.writeStaticConfig(net::messaging::testing::kTestSecurityConfig);
  std::printf("setview_bench: 3 nodes on loopback, vaults of %d records of %zu bytes\n",
              kRecordsPerVault, kValueBytes);

  Cluster cluster(instance);
  // Each size moves between a pair of base vaults of its own.
  struct Size {
    int count;
    std::string prefix;
    raru::View from;
    raru::View to;
  };
  std::vector<Size> sizes = {
      {std::min(most, 1000), "big", weighted(cluster, 1, 1, 1), weighted(cluster, 2, 1, 1)},
      {std::min(most, 100), "small", weighted(cluster, 1, 2, 1), weighted(cluster, 1, 1, 2)},
  };
  for (const Size& size : sizes) writeVaults(cluster, size.from, size.prefix, size.count);
  const std::string floorBase = raru::baseVaultId(sizes[0].from);

  cluster.useLightweight();
  raru::LightWeightRaruService& service = cluster.lightweight();

  std::printf("\n-- baseline, same run: four sequential core cae (one SET each) --\n");
  {
    Figures floor;
    Waiter waiter;
    const auto begin = Clock::now();
    for (int i = 0; i < 500; ++i) {
      const auto start = Clock::now();
      for (int step = 0; step < 4; ++step) {
        const auto [code, mismatch] = cluster.cae(
            floorBase, {}, {raru::makeSetAction("floor" + std::to_string(step), valueOf(i, step))},
            waiter);
        if (code || mismatch != -1) throw std::runtime_error("floor cae: " + code.message());
      }
      floor.latencies.push_back(micros(Clock::now() - start));
    }
    floor.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    floor.print("four core cae on the base vault of V1");
  }

  for (const Size& size : sizes) {
    std::printf("\n-- %d lightweight vaults in the base vaults --\n", size.count);
    moveAll(service, size.prefix, size.count, size.to, 1,
            "V1 -> V2, 1 caller (first creates V2's base)");
    checkMapped(service, size.prefix, size.count, size.to);
    moveAll(service, size.prefix, size.count, size.from, 16, "V2 -> V1, 16 callers");
    checkMapped(service, size.prefix, size.count, size.from);
  }
  cluster.useCore();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return testsupport::runDriver(argc, argv, run, [](const std::exception& e) {
    std::fprintf(stderr, "setview_bench: %s\n", e.what());
  });
}

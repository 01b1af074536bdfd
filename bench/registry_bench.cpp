// The lightweight vault service's registry upkeep, in one process: the
// service over a core vault service replicating on the test roles of one
// node (commands performed inside their submission, consensus state in
// memory, "raru.db" in a fresh directory).
//   - one sync (the handler of a finished state transfer) of a base vault
//     holding 1,000 and 10,000 lightweight vaults of 10 records each: its
//     time and the longest wait of another thread for the service mutex
//     while it ran (an operation waits that long), beside the core's
//     readPersistedVault of the same records;
//   - set events per second through the handlers (both halves of a mapping
//     of a new lightweight vault, then a data record), beside the same
//     records put into a plain ordered map.
// A small driver, not Google Benchmark. Never run by CI.
// Usage: registry_bench [rounds per size, default 5]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/testing/config_overrides.h"
#include "common/classlib/testing/test_instance.h"
#include "raru/core/corepicoservice.h"
#include "raru/paxos/host/syncdoneevent.h"
#include "raru/paxos/host/testing/fakesession.h"
#include "raru/paxos/host/testing/testroles.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/service/lightweightraruservice.h"
#include "raru/vault/raruerrorcategory.h"
#include "raru/vault/view.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRecordsPerVault = 10;

double micros(Clock::duration duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

struct Times {
  std::vector<double> values;
  void print(const std::string& what) {
    std::sort(values.begin(), values.end());
    std::printf("  %-58s median %10.1f us  max %10.1f us\n", what.c_str(),
                values[values.size() / 2], values.back());
  }
};

std::string vaultId(int i) {
  char id[32];
  std::snprintf(id, sizeof(id), "lw%05d", i);
  return id;
}

class Node {
 public:
  explicit Node(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    config_.set("/Raru/DirLocation", (dir / "vaults").string());
    roles_->script(0).performNow = true;
    core_ = std::make_shared<raru::CoreRaruService>(
        [this](const Guid& node, boost::shared_ptr<raru::paxos::StateMachineFactory> factory,
               const std::filesystem::path&, kelda::EventLoop& loop, bool start) {
          return raru::paxos::Replicator::create(
              node, std::move(factory), roles_,
              boost::make_shared<raru::paxos::testing::MemoryStorageProvider>(store_), sessions_,
              15, loop, start);
        });
    service_ = std::make_shared<raru::LightWeightRaruService>(core_);
  }
  ~Node() { service_->stop(); }

  // Writes `count` lightweight vaults into `base` through the core (before
  // the service starts): both halves of the mapping and 8 data records each.
  void fill(const std::string& base, const std::string& digest, int count) {
    if (core_->start() != 0) throw std::runtime_error("core start");
    if (core_->createVault(base)) throw std::runtime_error("createVault");
    constexpr int kVaultsPerCall = 50;
    for (int first = 0; first < count; first += kVaultsPerCall) {
      std::vector<raru::Action> actions;
      for (int i = first; i < std::min(count, first + kVaultsPerCall); ++i) {
        const std::string id = vaultId(i);
        actions.push_back(raru::makeSetAction("_VIEW_ID+" + id, "1"));
        actions.push_back(raru::makeSetAction("_MAPPED_CONFIGURATION+" + id, digest));
        for (int k = 2; k < kRecordsPerVault; ++k)
          actions.push_back(
              raru::makeSetAction(id + "+key" + std::to_string(k), std::string(100, 'v')));
      }
      boost::system::error_code outcome = raru::makeRaruError(raru::raru_not_ready);
      const auto submitted =
          core_->compareAndExecute(base, {}, actions,
                                   [&outcome](const boost::system::error_code& code, bool,
                                              raru::KeyValueSet&) { outcome = code; });
      if (submitted || outcome) throw std::runtime_error("writing lightweight vaults");
    }
    if (core_->stop() != 0) throw std::runtime_error("core stop");
    if (service_->start() != 0) throw std::runtime_error("service start");
  }

  raru::LightWeightRaruService& service() { return *service_; }
  raru::CoreRaruService& core() { return *core_; }

 private:
  ConfigOverrides config_;
  raru::paxos::testing::MemoryStore store_;
  boost::shared_ptr<raru::paxos::testing::TestRoleFactory> roles_ =
      boost::make_shared<raru::paxos::testing::TestRoleFactory>(&store_);
  raru::paxos::testing::FakeSessionProvider sessions_;
  std::shared_ptr<raru::CoreRaruService> core_;
  std::shared_ptr<raru::LightWeightRaruService> service_;
};

// The longest a thread waited for the service mutex while `work` ran.
double longestWait(raru::LightWeightRaruService& service, const std::function<void()>& work) {
  std::atomic<bool> running{true};
  std::atomic<bool> probing{false};
  double longest = 0;
  std::thread prober([&] {
    while (running.load()) {
      const auto start = Clock::now();
      { kelda::RecursiveMutexLock lock(service.getMutex()); }
      probing.store(true);
      longest = std::max(longest, micros(Clock::now() - start));
      std::this_thread::yield();
    }
  });
  while (!probing.load()) std::this_thread::yield();
  work();
  running.store(false);
  prober.join();
  return longest;
}

void syncRows(const std::filesystem::path& dir, int count, int rounds) {
  raru::View view;
  view.insert(getNodeId(), 1);
  const std::string base = raru::baseVaultId(view);
  Node node(dir / ("sync" + std::to_string(count)));
  node.fill(base, view.digest(), count);
  std::printf("\n-- one base vault, %d lightweight vaults of %d records --\n", count,
              kRecordsPerVault);
  Times syncs;
  Times waits;
  Times reads;
  for (int round = 0; round < rounds; ++round) {
    double took = 0;
    waits.values.push_back(longestWait(node.service(), [&] {
      const auto start = Clock::now();
      node.service().onEvent(raru::paxos::SyncDoneEvent{base});
      took = micros(Clock::now() - start);
    }));
    syncs.values.push_back(took);
    raru::KeyValueSet records;
    const auto start = Clock::now();
    if (node.core().readPersistedVault(base, records)) throw std::runtime_error("read");
    reads.values.push_back(micros(Clock::now() - start));
    if (records.size() != static_cast<std::size_t>(count * kRecordsPerVault))
      throw std::runtime_error("records missing");
  }
  {
    kelda::RecursiveMutexLock lock(node.service().getMutex());
    if (node.service().getLightweightVaults().size() != static_cast<std::size_t>(count))
      throw std::runtime_error("registry incomplete");
  }
  syncs.print("sync of the base vault");
  waits.print("longest wait for the service mutex during it");
  reads.print("baseline: core readPersistedVault, same records");
}

void setEventRows(const std::filesystem::path& dir) {
  constexpr int kVaults = 100000;
  raru::View view;
  view.insert(getNodeId(), 1);
  const std::string base = raru::baseVaultId(view);
  Node node(dir / "events");
  node.fill(base, view.digest(), 1);
  std::vector<raru::SetEvent> events;
  for (int i = 0; i < kVaults; ++i) {
    const std::string id = vaultId(i) + "e";
    events.push_back({base, "_VIEW_ID+" + id, boost::none, std::string("1")});
    events.push_back({base, "_MAPPED_CONFIGURATION+" + id, boost::none, view.digest()});
    events.push_back({base, id + "+data", boost::none, std::string(100, 'v')});
  }
  std::printf("\n-- set events through the handlers --\n");
  auto start = Clock::now();
  for (const auto& event : events) node.service().onEvent(event);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::map<std::string, std::string> plain;
  start = Clock::now();
  for (const auto& event : events) plain[event.vaultId + event.key] = *event.stringValue;
  const double baseline = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  %-58s %12.0f events/s\n", "set events (mapping halves and data records)",
              static_cast<double>(events.size()) / seconds);
  std::printf("  %-58s %12.0f records/s\n", "baseline: the same records into an ordered map",
              static_cast<double>(events.size()) / baseline);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  TestInstance& instance = TestInstance::get();
  const Guid own = Guid::generate();
  std::ofstream(instance.instanceDir() / "myguid") << own.toString();
  setNodeId(own);
  testsupport::TempDir dir;
  try {
    for (int count : {1000, 10000}) syncRows(dir.path(), count, rounds);
    setEventRows(dir.path());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "registry_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

#include "arbiter/statemachinefit.h"

#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/make_shared.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/settings.h"
#include "common/classlib/singleton.h"
#include "common/classlib/testing/config_overrides.h"
#include "common/classlib/testing/test_instance.h"
#include "raru/core/corepicoservice.h"
#include "raru/paxos/host/replicator.h"
#include "raru/paxos/host/testing/fakesession.h"
#include "raru/paxos/roles/defaultrolefactory.h"
#include "testsupport/temp_dir.h"

namespace arbiter {
namespace statemachinefit_test {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

// The slab size that the line of a lowered bound tells the operator to
// raise "/Sqlite/MemorySlabSizeMB" to; 0 when it names none.
std::uint64_t remedyOf(const std::string& line) {
  const std::string lead = "raise /Sqlite/MemorySlabSizeMB to ";
  const auto at = line.find(lead);
  if (at == std::string::npos) return 0;
  return std::stoull(line.substr(at + lead.size()));
}

// What every fit must be: at least one, at most what was configured, what
// the heap holds when lowered (and no more: one more would not fit), and,
// where the line names a slab size, one that holds the configured bound
// while a MiB less does not.
void expectSoundFit(std::uint64_t configured, std::uint64_t heapBytes, const StateMachineFit& fit) {
  EXPECT_GE(fit.bound, 1u);
  EXPECT_LE(fit.bound, configured);
  EXPECT_EQ(fit.lowered, fit.bound < configured);
  EXPECT_EQ(fit.line.find('\n'), std::string::npos) << fit.line;
  if (heapBytes == 0) return;
  EXPECT_LE(kStoreHeapBeside + fit.bound * kStoreHeapPerStateMachine, heapBytes);
  if (!fit.lowered) return;
  EXPECT_GT(kStoreHeapBeside + (fit.bound + 1) * kStoreHeapPerStateMachine, heapBytes)
      << "lowered further than needed";
  const std::uint64_t remedy = remedyOf(fit.line);
  if (remedy == 0) {
    // None up to the setting's largest value holds it.
    EXPECT_LT(stateMachinesHeld(settings::kSqliteMemorySlabSizeMB.maximum * kMiB), configured);
    return;
  }
  EXPECT_GE(stateMachinesHeld(remedy * kMiB), configured) << fit.line;
  EXPECT_LT(stateMachinesHeld((remedy - 1) * kMiB), configured) << fit.line;
}

// What a heap does to the bound: kept while the heap holds it beside the 32
// MiB it keeps for the rest, at 24 KiB a state machine, else lowered to what
// it holds, and said so on one line that names the slab size that would
// keep it.
TEST(StateMachineFit, TheBoundIsKeptOrLoweredToWhatTheHeapHolds) {
  struct Case {
    const char* name;
    std::uint64_t configured;
    std::uint64_t heapMiB;  // 0: no bound
    std::uint64_t bound;
    const char* line;
  };
  const Case cases[] = {
      {"the defaults", 4096, 128, 4096,
       "The SQLite heap of 128 MB holds 4096 state machines: /Raru/Paxos/MaxStateMachines 4096 "
       "is kept"},
      {"one", 1, 128, 1,
       "The SQLite heap of 128 MB holds 4096 state machines: /Raru/Paxos/MaxStateMachines 1 is "
       "kept"},
      {"one more than the default heap holds", 4097, 128, 4096,
       "The SQLite heap of 128 MB holds 4096 state machines (24 KB each, 32 MB kept for the "
       "rest), fewer than /Raru/Paxos/MaxStateMachines 4097: using 4096; raise "
       "/Sqlite/MemorySlabSizeMB to 129 to keep it"},
      {"the former default", 10000, 128, 4096,
       "The SQLite heap of 128 MB holds 4096 state machines (24 KB each, 32 MB kept for the "
       "rest), fewer than /Raru/Paxos/MaxStateMachines 10000: using 4096; raise "
       "/Sqlite/MemorySlabSizeMB to 267 to keep it"},
      {"a larger heap", 10000, 200, 7168,
       "The SQLite heap of 200 MB holds 7168 state machines (24 KB each, 32 MB kept for the "
       "rest), fewer than /Raru/Paxos/MaxStateMachines 10000: using 7168; raise "
       "/Sqlite/MemorySlabSizeMB to 267 to keep it"},
      {"the heap the line names", 10000, 267, 10000,
       "The SQLite heap of 267 MB holds 10026 state machines: /Raru/Paxos/MaxStateMachines 10000 "
       "is kept"},
      {"the largest heap, full", 85973, 2047, 85973,
       "The SQLite heap of 2047 MB holds 85973 state machines: /Raru/Paxos/MaxStateMachines "
       "85973 is kept"},
      {"beyond the largest heap", 85974, 2047, 85973,
       "The SQLite heap of 2047 MB holds 85973 state machines (24 KB each, 32 MB kept for the "
       "rest), fewer than /Raru/Paxos/MaxStateMachines 85974: using 85973; no "
       "/Sqlite/MemorySlabSizeMB up to 2047 holds it"},
      {"the setting at its most", kLargest, 128, 4096,
       "The SQLite heap of 128 MB holds 4096 state machines (24 KB each, 32 MB kept for the "
       "rest), fewer than /Raru/Paxos/MaxStateMachines 18446744073709551615: using 4096; no "
       "/Sqlite/MemorySlabSizeMB up to 2047 holds it"},
      {"a heap without a bound", kLargest, 0, kLargest,
       "SQLite's heap has no bound (/Sqlite/MemorySlabSizeMB 0): /Raru/Paxos/MaxStateMachines "
       "18446744073709551615 is kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StateMachineFit fit = fitToStoreHeap(c.configured, c.heapMiB * kMiB);
    EXPECT_EQ(fit.bound, c.bound);
    EXPECT_EQ(fit.line, c.line);
    expectSoundFit(c.configured, c.heapMiB * kMiB, fit);
  }
}

// Every value within the setting's range, with every heap a start can
// give SQLite: the fit holds what it must and lowers no more.
TEST(StateMachineFit, EveryValueInTheSettingsRangeFitsEveryHeap) {
  const std::uint64_t values[] = {1,       2,     100,   4095,       4096,       4097,
                                  10000,   85973, 85974, 1ull << 32, 1ull << 62, kLargest - 1,
                                  kLargest};
  const std::uint64_t heaps[] = {0, 128, 129, 200, 267, 1024, 2046, 2047};
  for (const std::uint64_t heapMiB : heaps) {
    for (const std::uint64_t configured : values) {
      SCOPED_TRACE(std::to_string(configured) + " at " + std::to_string(heapMiB) + " MiB");
      expectSoundFit(configured, heapMiB * kMiB, fitToStoreHeap(configured, heapMiB * kMiB));
    }
  }
}

// What the fit counts a state machine at is what one costs SQLite's heap:
// vaults made as quorumd makes them (the production roles over SQLite
// files, the vault store), with the longest id a peer may send, each
// written once, cost no more each than the fit counts, once the
// databases' caches are full.
TEST(StateMachineFit, AStateMachineHoldsNoMoreOfTheHeapThanTheFitCounts) {
  TestInstance::get();
  ConfigOverrides config;
  testsupport::TempDir dir;
  config.set("/Raru/DirLocation", (dir.path() / "vaults").string());
  setNodeId(Guid::generate());
  raru::paxos::testing::FakeSessionProvider sessions;
  raru::CoreRaruService service(
      [&sessions](const Guid& node, boost::shared_ptr<raru::paxos::StateMachineFactory> factory,
                  const std::filesystem::path& directory, kelda::EventLoop& loop, bool start) {
        return raru::paxos::Replicator::create(
            node, std::move(factory), boost::make_shared<raru::paxos::DefaultRoleFactory>(),
            directory.string(), sessions, 15, loop, start);
      });
  ASSERT_EQ(service.start(), 0);
  raru::View alone;
  alone.insert(getNodeId(), 1);
  const auto make = [&](int n) {
    std::string id = std::to_string(n);
    id.resize(raru::paxos::Replicator::kMaxStateMachineIdBytes, 'i');
    ASSERT_FALSE(service.createVaultWithView(id, alone));
    std::promise<boost::system::error_code> written;
    ASSERT_FALSE(
        service.compareAndExecuteEx(id, {}, {raru::makeSetAction("key", std::string(100, 'v'))},
                                    [&written](const boost::system::error_code& code, int,
                                               raru::KeyValueSet&) { written.set_value(code); }));
    ASSERT_FALSE(written.get_future().get());
  };
  // The caches fill with the first few hundred.
  constexpr int kFilling = 256;
  constexpr int kMeasured = 128;
  for (int n = 0; n < kFilling; ++n) {
    make(n);
    if (HasFatalFailure()) return;
  }
  const sqlite3_int64 before = sqlite3_memory_used();
  for (int n = kFilling; n < kFilling + kMeasured; ++n) {
    make(n);
    if (HasFatalFailure()) return;
  }
  const sqlite3_int64 each = (sqlite3_memory_used() - before) / kMeasured;
  EXPECT_LE(static_cast<std::uint64_t>(each), kStoreHeapPerStateMachine);
  EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace statemachinefit_test
}  // namespace arbiter

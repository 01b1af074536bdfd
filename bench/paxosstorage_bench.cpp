// The consensus and vault storage on SQLite, each beside a bare SQLite
// baseline measured in the same run on the same file system:
//   - an acceptor's phase-2 request (read the promise, store the value in a
//     transaction), a promise-raising phase-1 request, a 32-slot no-op run,
//     beside one bare WAL commit of one row at synchronous FULL; the same on
//     ":memory:" (range argument 1);
//   - requests of one loop turn in one transaction with the replies after it
//     (group commit: 8 and 32 requests), which our acceptor does not do (it
//     replies after each request's own commit), measured for comparison;
//   - restoreAll over 10,000 records;
//   - a single-row compare-and-execute performed on "raru.db" beside a bare
//     UPDATE in one transaction; export and import of a 64 MiB vault in MB/s
//     beside a plain copy of a 64 MiB file.
// The acceptor requests run through the Acceptor over SqliteAcceptorStorage,
// its replies serialized and dropped.
//
//   paxosstorage_bench --dir=DIR [benchmark options]
//
// DIR (default /tmp) holds the databases; its file-system type is printed.
#include <sys/statfs.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <boost/make_shared.hpp>

#include "bench/bench_instance.h"
#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/tracebuffer.h"
#include "common/sqlite/opendatabase.h"
#include "common/thriftio/buffer.h"
#include "raru/core/rarubackend.h"
#include "raru/paxos/host/messagedispatcher.h"
#include "raru/paxos/roles/acceptor.h"
#include "raru/paxos/roles/crossreplicasharedstate.h"
#include "raru/paxos/roles/replicatorstorage.h"
#include "raru/paxos/roles/sendstrategy.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/paxos/storage/sqlitestorageprovider.h"
#include "raru/persistence/sqlitestore.h"
#include "raru/testing/compareandexecute.h"
#include "raru/vault/vaulttypes.h"

namespace {

using namespace raru::paxos;

std::filesystem::path benchDir = "/tmp";

// A fresh directory under the bench directory, removed when it goes.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (benchDir / "paxosstorage-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string location(const benchmark::State& state, const Scratch& scratch) {
  return state.range(0) == 1 ? std::string(":memory:") : scratch.path().string();
}

std::uint64_t nowMicros() {
  return kelda::monotonicMicros();
}

// Per-iteration latencies: p50 and p99 as counters.
class Latencies {
 public:
  void add(std::uint64_t micros) { samples_.push_back(micros); }
  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    state.counters["p50_us"] = static_cast<double>(samples_[samples_.size() / 2]);
    state.counters["p99_us"] = static_cast<double>(samples_[samples_.size() * 99 / 100]);
  }

 private:
  std::vector<std::uint64_t> samples_;
};

BallotNumber ballot(std::int64_t number) {
  BallotNumber b;
  b.__set_number(number);
  b.__set_leader_address(makeAddress(std::string("leader-guid-0001"), "bench"));
  return b;
}

PValue pvalue(std::int64_t ballotNumber, std::int64_t slot) {
  PValue value;
  value.__set_ballot_number(ballot(ballotNumber));
  value.__set_slot_number(slot);
  Proposal proposal;
  proposal.__set_id(makeProposalId("client-guid-0001", slot));
  proposal.__set_operation(std::string(100, 'o'));
  value.__set_proposal(proposal);
  return value;
}

const Address& leaderAddress() {
  static const Address address = makeAddress(std::string("leader-guid-0001"), "bench");
  return address;
}

// The replies are made in full (their cost is the Acceptor's) and dropped.
class DroppingSender : public SendStrategy {
 public:
  using SendStrategy::send;
  boost::system::error_code send(
      const Address&, MessageType,
      const boost::intrusive_ptr<net::messaging::BufferVector>&) override {
    return {};
  }
};

class NoIds : public IdGenerator {
 public:
  std::int64_t next() override { return 0; }
};

// What an Acceptor needs besides its storage: the shared state (gc_out 0)
// over a dispatcher and state machine it never reaches. One per process:
// the loop's counters take its name for good.
struct AcceptorEnvironment {
  static AcceptorEnvironment& get() {
    static AcceptorEnvironment environment;
    return environment;
  }
  kelda::ManualClock clock{1000000};
  kelda::EventLoop loop{"benchacc", 20, 60, clock};
  MessageDispatcher dispatcher{Guid(Guid::Bytes{0x5a}), nullptr, loop};
  testing::MemoryStore store;
  testing::MemoryStateMachine stateMachine{store, "bench"};
  const Address local = makeAddress(Guid(Guid::Bytes{0x5a}), "bench");
  CrossReplicaSharedState shared{
      local, stateMachine, boost::make_shared<NoIds>(), [](const Proposal&) {}, 32, dispatcher};
  std::shared_ptr<kelda::TraceBuffer> trace = std::make_shared<kelda::TraceBuffer>("bench", 64);
};

// One state machine's row and acceptor storage in a fresh store, and the
// Acceptor of its configuration 1.
struct AcceptorStore {
  explicit AcceptorStore(const std::string& where)
      : provider(where, nullptr), replicator(provider.makeReplicatorStorage()) {
    replicator->insert("bench", 0);
    storage = replicator->makeAcceptorStorage("bench");
    auto& environment = AcceptorEnvironment::get();
    acceptor = std::make_unique<Acceptor>(environment.local, 1,
                                          boost::make_shared<PrependDelegatingSender<std::int64_t>>(
                                              boost::make_shared<DroppingSender>(), 1),
                                          storage, environment.shared, environment.trace);
  }
  SqliteStorageProvider provider;
  boost::shared_ptr<ReplicatorStorage> replicator;
  boost::shared_ptr<Acceptor::Storage> storage;
  std::unique_ptr<Acceptor> acceptor;
};

void BM_HandleP2a(benchmark::State& state) {
  Scratch scratch;
  AcceptorStore acceptor(location(state, scratch));
  acceptor.storage->set_ballot_number(1, ballot(5));
  Latencies latencies;
  std::int64_t slot = 0;
  for (auto _ : state) {
    const auto start = nowMicros();
    acceptor.acceptor->handle_p2a(leaderAddress(), pvalue(5, ++slot));
    latencies.add(nowMicros() - start);
  }
  latencies.report(state);
  state.counters["accepts_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandleP2a)->Arg(0)->Arg(1)->UseRealTime();

void BM_RaisingP1a(benchmark::State& state) {
  Scratch scratch;
  AcceptorStore acceptor(location(state, scratch));
  Latencies latencies;
  std::int64_t number = 0;
  for (auto _ : state) {
    const auto start = nowMicros();
    acceptor.acceptor->handle_p1a(leaderAddress(), ballot(++number), 0);
    latencies.add(nowMicros() - start);
  }
  latencies.report(state);
}
BENCHMARK(BM_RaisingP1a)->Arg(0)->Arg(1)->UseRealTime();

void BM_NoopRun32(benchmark::State& state) {
  Scratch scratch;
  AcceptorStore acceptor(location(state, scratch));
  Latencies latencies;
  std::int64_t slot = 1;
  for (auto _ : state) {
    PValue run = pvalue(5, slot);
    run.proposal.__set_type(ProposalType::NOOP);
    run.proposal.__set_operation("32");
    slot += 32;
    const auto start = nowMicros();
    acceptor.acceptor->handle_p2a(leaderAddress(), run);
    latencies.add(nowMicros() - start);
  }
  latencies.report(state);
}
BENCHMARK(BM_NoopRun32)->Arg(0)->Arg(1)->UseRealTime();

// The baseline: one row committed on its own, WAL, synchronous FULL.
void BM_BareWalCommit(benchmark::State& state) {
  Scratch scratch;
  const std::string where = location(state, scratch);
  auto db = ::sqlite::openDatabase(where == ":memory:" ? where : where + "/bare.db");
  sqlite3_exec(db.get(), "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db.get(), "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr);
  const std::string value(150, 'v');
  Latencies latencies;
  std::int64_t key = 0;
  for (auto _ : state) {
    const auto start = nowMicros();
    sqlite3_bind_int64(insert, 1, ++key);
    sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(insert);
    latencies.add(nowMicros() - start);
  }
  sqlite3_finalize(insert);
  latencies.report(state);
}
BENCHMARK(BM_BareWalCommit)->Arg(0)->Arg(1)->UseRealTime();

// Group commit, for comparison only: the phase-2 requests of one loop turn
// (range argument 1: 8 or 32) read and stored in one transaction, every
// reply sent after its commit. Time is per request.
void BM_GroupCommitP2a(benchmark::State& state) {
  Scratch scratch;
  AcceptorStore acceptor(scratch.path().string());
  acceptor.storage->set_ballot_number(1, ballot(5));
  auto db = ::sqlite::openDatabase((scratch.path() / "paxos.db").string());
  sqlite3_stmt* read = nullptr;
  sqlite3_stmt* write = nullptr;
  sqlite3_prepare_v2(db.get(),
                     "SELECT number FROM ballot_numbers WHERE state_machine_id = ?1 AND "
                     "config_id = 1",
                     -1, &read, nullptr);
  sqlite3_prepare_v2(db.get(), "REPLACE INTO accepted VALUES (?1, ?2, ?3, ?4)", -1, &write,
                     nullptr);
  net::messaging::ThriftSerializer id;
  id.writeString("bench");
  net::messaging::ThriftSerializer ballotBytes;
  ballot(5).write(&ballotBytes.protocol());
  net::messaging::ThriftSerializer proposalBytes;
  pvalue(5, 1).proposal.write(&proposalBytes.protocol());
  const auto batch = state.range(0);
  std::int64_t slot = 0;
  for (auto _ : state) {
    sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr);
    for (std::int64_t i = 0; i < batch; ++i) {
      sqlite3_bind_blob(read, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      while (sqlite3_step(read) == SQLITE_ROW) {
      }
      sqlite3_reset(read);
      sqlite3_bind_blob(write, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_bind_int64(write, 2, ++slot);
      sqlite3_bind_blob(write, 3, ballotBytes.data(), static_cast<int>(ballotBytes.size()),
                        SQLITE_STATIC);
      sqlite3_bind_blob(write, 4, proposalBytes.data(), static_cast<int>(proposalBytes.size()),
                        SQLITE_STATIC);
      if (sqlite3_step(write) != SQLITE_DONE) state.SkipWithError("write failed");
      sqlite3_reset(write);
    }
    if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      state.SkipWithError("commit failed");
  }
  sqlite3_finalize(read);
  sqlite3_finalize(write);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_GroupCommitP2a)->Arg(8)->Arg(32)->UseRealTime();

void BM_RestoreAll10000(benchmark::State& state) {
  Scratch scratch;
  SqliteStorageProvider provider(scratch.path().string(), nullptr);
  auto storage = provider.makeReplicatorStorage();
  {
    auto db = ::sqlite::openDatabase((scratch.path() / "paxos.db").string());
    sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < 10000; ++i) {
      net::messaging::ThriftSerializer id;
      id.writeString("vault-" + std::to_string(i));
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(db.get(),
                         "INSERT INTO replicated_state_machines (id, epoch) VALUES (?, 0)", -1,
                         &insert, nullptr);
      sqlite3_bind_blob(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_finalize(insert);
    }
    sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
  }
  for (auto _ : state) {
    std::vector<ReplicatorStorage::LiveRow> rows;
    storage->restoreAll(rows);
    if (rows.size() != 10000) state.SkipWithError("rows lost");
  }
}
BENCHMARK(BM_RestoreAll10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompareAndExecuteOneRow(benchmark::State& state) {
  Scratch scratch;
  auto store =
      std::make_shared<raru::persistence::SqliteStore>((scratch.path() / "raru.db").string());
  if (!store->open()) return state.SkipWithError("raru.db does not open");
  raru::RaruBackend backend("vault", store);
  const std::string bytes = raru::testing::compareAndExecuteRequest(
      {}, {raru::makeSetAction("key", std::string(100, 'v'))});
  std::int64_t slot = 0;
  for (auto _ : state) {
    ++slot;
    backend.execute(makeProposalId("client-guid-0001", slot), slot, bytes);
  }
  state.counters["performs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CompareAndExecuteOneRow)->UseRealTime();

// The baseline: one UPDATE of one row in its own transaction, WAL, FULL.
void BM_BareUpdateInTransaction(benchmark::State& state) {
  Scratch scratch;
  auto db = ::sqlite::openDatabase((scratch.path() / "bare.db").string());
  sqlite3_exec(db.get(),
               "CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB); INSERT INTO t VALUES ('key', x'00')",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db.get(), "UPDATE t SET v = ? WHERE k = 'key'", -1, &update, nullptr);
  std::string value(100, 'v');
  if (update == nullptr) return state.SkipWithError(sqlite3_errmsg(db.get()));
  std::uint64_t round = 0;
  for (auto _ : state) {
    // A different value each time: SQLite writes nothing for an unchanged
    // row, and such a commit would sync nothing.
    const auto text = std::to_string(++round);
    value.replace(0, text.size(), text);
    sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_blob(update, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(update) != SQLITE_DONE || sqlite3_changes(db.get()) != 1)
      state.SkipWithError("update failed");
    sqlite3_reset(update);
    if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      state.SkipWithError("commit failed");
  }
  sqlite3_finalize(update);
  state.counters["updates_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareUpdateInTransaction)->UseRealTime();

constexpr std::int64_t kVaultBytes = 64ll << 20;

// A vault of 64 MiB (16,384 keys of 4 KiB) in a fresh "raru.db".
std::shared_ptr<raru::persistence::SqliteStore> bigVault(const Scratch& scratch) {
  auto store =
      std::make_shared<raru::persistence::SqliteStore>((scratch.path() / "raru.db").string());
  if (!store->open()) throw std::runtime_error("raru.db does not open");
  kelda::WriterLock lock(store->mutex());
  store->beginTransaction();
  const std::string value(4096, 'x');
  for (std::int64_t i = 0; i < kVaultBytes / 4096; ++i)
    store->set("vault", "k" + std::to_string(i), value);
  store->setExecuted("vault", 10);
  store->commitTransaction();
  return store;
}

std::string exportAll(raru::persistence::SqliteStore& store) {
  auto exporter = store.createExporter("vault");
  std::string stream;
  std::vector<std::uint8_t> buffer(1 << 20);
  while (exporter->hasMore()) {
    const auto n = exporter->read(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    stream.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  return stream;
}

void BM_Export64MiB(benchmark::State& state) {
  Scratch scratch;
  auto store = bigVault(scratch);
  for (auto _ : state) benchmark::DoNotOptimize(exportAll(*store).size());
  state.SetBytesProcessed(state.iterations() * kVaultBytes);
}
BENCHMARK(BM_Export64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Import64MiB(benchmark::State& state) {
  Scratch scratch;
  auto store = bigVault(scratch);
  const std::string stream = exportAll(*store);
  for (auto _ : state) {
    auto importer = store->createImporter("copy");
    for (std::size_t at = 0; at < stream.size(); at += 1 << 20) {
      const auto n = std::min<std::size_t>(1 << 20, stream.size() - at);
      importer->write(reinterpret_cast<const std::uint8_t*>(stream.data() + at),
                      static_cast<std::uint32_t>(n));
    }
    if (!importer->finish()) state.SkipWithError("import refused");
  }
  state.SetBytesProcessed(state.iterations() * kVaultBytes);
}
BENCHMARK(BM_Import64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: a plain copy of a 64 MiB file, synced.
void BM_FileCopy64MiB(benchmark::State& state) {
  Scratch scratch;
  const auto source = scratch.path() / "source";
  std::ofstream(source, std::ios::binary) << std::string(kVaultBytes, 'x');
  for (auto _ : state) {
    const auto target = scratch.path() / "target";
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    std::FILE* file = std::fopen(target.c_str(), "r+");
    if (file != nullptr) {
      ::fsync(fileno(file));
      std::fclose(file);
    }
  }
  state.SetBytesProcessed(state.iterations() * kVaultBytes);
}
BENCHMARK(BM_FileCopy64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string fileSystemType(const std::filesystem::path& dir) {
  struct statfs info {};
  if (::statfs(dir.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x01021994:
      return "tmpfs";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794C7630:
      return "overlayfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(info.f_type));
      return hex;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dir=", 6) == 0) {
      benchDir = argv[i] + 6;
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::cout << "databases in " << benchDir << " (" << fileSystemType(benchDir) << ")" << std::endl;
  int count = static_cast<int>(rest.size());
  return runBenchmarks(count, rest.data());
}

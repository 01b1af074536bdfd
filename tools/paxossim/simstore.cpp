/*
 * Gives a simulated node its storage, either purely in memory or as real SQLite files in a
 * temporary directory, and makes a planned disk fault look like the death of the process. In the
 * SQLite case one crash state, holding the node's fault-injecting VFS, is shared by the store, the
 * provider and the storage wrappers that the provider hands out. Most wrapper calls check that
 * state before and after the real call and turn a strike into the MemoryStore's own crash. Asking
 * for a provider begins a new life: it clears the planned database fault but keeps the directory,
 * so the node finds what it stored. A crash is therefore armed after the provider is taken, not
 * before.
 */
#include "tools/paxossim/simstore.h"

#include <set>
#include <vector>

#include <sqlite3.h>
#include <boost/make_shared.hpp>

#include "common/sqlite/testing/faultvfs.h"
#include "raru/paxos/storage/sqlitestorageprovider.h"
#include "testsupport/temp_dir.h"

namespace raru {
namespace paxos {
namespace sim {

using ::sqlite::testing::FaultVfs;

// Whether the node died in its database: a planned VFS failure struck.
struct SimCrashState {
  // The number makes the VFS name, which is how a connection chooses this VFS: node 3 opens its
  // database through "simnode3".
  explicit SimCrashState(int node) : vfs("simnode" + std::to_string(node)) {}
  FaultVfs vfs;
  // True only between armCrash() choosing a database fault and the next disarm(). Failures
  // injected directly through vfs() while this is false count as ordinary SQLite errors, not as
  // the node's death.
  bool armed = false;

  bool struck() const { return armed && vfs.failures() > 0; }
};

namespace {

using CrashState = SimCrashState;

// Runs one call of the SQLite storage. Once the planned failure struck (in
// this call or earlier, even where SQLite kept the error to itself), the
// process is dead: the node's MemoryStore is marked so and SimulatedCrash
// thrown, as a crashing MemoryStore write does, so the scheduler drops the
// node the same way in both stores. Other failures pass unchanged.
template <typename Call>
auto guarded(const std::shared_ptr<CrashState>& crash, testing::MemoryStore& store, Call call)
    -> decltype(call()) {
  // Already dead from an earlier strike, perhaps one in a call that is not guarded: write() throws
  // here through the crashedElsewhere hook, so the real storage is not touched again.
  if (crash->struck()) store.write();
  try {
    // A void result cannot be kept in a variable, so the two branches differ only in that. Both
    // look again after a call that returned normally, because SQLite can swallow an I/O error.
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      if (crash->struck()) store.write();
    } else {
      auto result = call();
      // Throwing here discards the result: a caller never acts on a value obtained in the call
      // that killed the node.
      if (crash->struck()) store.write();
      return result;
    }
  } catch (const testing::SimulatedCrash&) {
    // Already the crash, so it goes on as it is instead of being reported to the store a second
    // time.
    throw;
  } catch (...) {
    // If the fault caused this exception, SimulatedCrash replaces it; handlers for SQL errors then
    // don't mistake the death for a failure they can recover from.
    if (crash->struck()) store.write();
    throw;
  }
}

class CrashingIds : public IdGenerator {
 public:
  CrashingIds(boost::shared_ptr<IdGenerator> inner, std::shared_ptr<CrashState> crash,
              testing::MemoryStore& store)
      : inner_(std::move(inner)), crash_(std::move(crash)), store_(store) {}
  std::int64_t next() override {
    // A number drawn in the call during which the fault strikes is lost to the caller, whether or
    // not the database recorded it.
    return guarded(crash_, store_, [&] { return inner_->next(); });
  }

 private:
  const boost::shared_ptr<IdGenerator> inner_;
  const std::shared_ptr<CrashState> crash_;
  testing::MemoryStore& store_;
};

class CrashingAcceptorStorage : public Acceptor::Storage {
 public:
  CrashingAcceptorStorage(boost::shared_ptr<Acceptor::Storage> inner,
                          std::shared_ptr<CrashState> crash, testing::MemoryStore& store)
      : inner_(std::move(inner)), crash_(std::move(crash)), store_(store) {}

  BallotNumber get_ballot_number(std::int64_t configurationId) override {
    return guarded(crash_, store_, [&] { return inner_->get_ballot_number(configurationId); });
  }
  void set_ballot_number(std::int64_t configurationId, const BallotNumber& ballot) override {
    guarded(crash_, store_, [&] { inner_->set_ballot_number(configurationId, ballot); });
  }
  std::int64_t last_promised_configuration() override {
    return guarded(crash_, store_, [&] { return inner_->last_promised_configuration(); });
  }
  void accept(const std::vector<PValue>& batch) override {
    guarded(crash_, store_, [&] { inner_->accept(batch); });
  }
  void accepted_after(std::int64_t slot, std::set<PValue>& values) override {
    guarded(crash_, store_, [&] { inner_->accepted_after(slot, values); });
  }
  void erase_all() override {
    guarded(crash_, store_, [&] { inner_->erase_all(); });
  }
  std::int64_t min_accepted_slot() override {
    return guarded(crash_, store_, [&] { return inner_->min_accepted_slot(); });
  }
  void prune(std::int64_t slot) override {
    guarded(crash_, store_, [&] { inner_->prune(slot); });
  }
  void begin_reply() override {
    guarded(crash_, store_, [&] { inner_->begin_reply(); });
  }
  // Passed on without the guard, as is when_durable(): a strike in here raises no SimulatedCrash
  // by itself and shows at the next guarded call or MemoryStore write.
  void end_reply(bool failed) override { inner_->end_reply(failed); }
  void when_durable(std::function<void()> action) override {
    inner_->when_durable(std::move(action));
  }

 private:
  const boost::shared_ptr<Acceptor::Storage> inner_;
  const std::shared_ptr<CrashState> crash_;
  testing::MemoryStore& store_;
};

// Also wraps the id generators and acceptor storages it makes, handing them the same crash state,
// so a fault struck through one object kills the calls of all the others.
class CrashingReplicatorStorage : public ReplicatorStorage {
 public:
  CrashingReplicatorStorage(boost::shared_ptr<ReplicatorStorage> inner,
                            std::shared_ptr<CrashState> crash, testing::MemoryStore& store)
      : inner_(std::move(inner)), crash_(std::move(crash)), store_(store) {}

  void restoreAll(std::vector<LiveRow>& rows) override {
    guarded(crash_, store_, [&] { inner_->restoreAll(rows); });
  }
  void insert(const std::string& id, std::int64_t highestDefunct) override {
    guarded(crash_, store_, [&] { inner_->insert(id, highestDefunct); });
  }
  bool exists(const std::string& id) override {
    return guarded(crash_, store_, [&] { return inner_->exists(id); });
  }
  void markDeleted(const std::string& id) override {
    guarded(crash_, store_, [&] { inner_->markDeleted(id); });
  }
  bool wasDeleted(const std::string& id) override {
    return guarded(crash_, store_, [&] { return inner_->wasDeleted(id); });
  }
  void erase(const std::string& id) override {
    guarded(crash_, store_, [&] { inner_->erase(id); });
  }
  void eraseAcceptorStateAndRow(const std::string& id) override {
    guarded(crash_, store_, [&] { inner_->eraseAcceptorStateAndRow(id); });
  }
  boost::optional<std::int64_t> leftHighestDefunct(const std::string& id) override {
    return guarded(crash_, store_, [&] { return inner_->leftHighestDefunct(id); });
  }
  void setHighestDefunctConfiguration(const std::string& id,
                                      std::int64_t configurationId) override {
    guarded(crash_, store_, [&] { inner_->setHighestDefunctConfiguration(id, configurationId); });
  }
  void recordLeftOut(const std::string& id, const std::vector<LeftOutMember>& members) override {
    guarded(crash_, store_, [&] { inner_->recordLeftOut(id, members); });
  }
  boost::optional<LeftOutMember> leftOut(const std::string& id, const std::string& node) override {
    return guarded(crash_, store_, [&] { return inner_->leftOut(id, node); });
  }
  void forgetLeftOut(const std::string& id, const std::vector<std::string>& nodes) override {
    guarded(crash_, store_, [&] { inner_->forgetLeftOut(id, nodes); });
  }
  void upgradeSchema() override {
    guarded(crash_, store_, [&] { inner_->upgradeSchema(); });
  }
  boost::shared_ptr<IdGenerator> makeIdGenerator(const std::string& id) override {
    // Creating the inner generator is guarded separately from using it, so a fault during creation
    // is a crash too and no wrapper is built.
    return boost::make_shared<CrashingIds>(
        guarded(crash_, store_, [&] { return inner_->makeIdGenerator(id); }), crash_, store_);
  }
  boost::shared_ptr<Acceptor::Storage> makeAcceptorStorage(const std::string& id) override {
    return boost::make_shared<CrashingAcceptorStorage>(
        guarded(crash_, store_, [&] { return inner_->makeAcceptorStorage(id); }), crash_, store_);
  }
  std::shared_ptr<sqlite::CommitGroup> enableGroupCommit(
      std::function<void(std::function<void()>)> post) override {
    // The commit group is returned unwrapped. A fault in a commit that it runs outside a guarded
    // call is noticed later, since struck() stays true until disarm().
    return inner_->enableGroupCommit(std::move(post));
  }

 private:
  const boost::shared_ptr<ReplicatorStorage> inner_;
  const std::shared_ptr<CrashState> crash_;
  testing::MemoryStore& store_;
};

}  // namespace

// SqliteStorageProvider on the node's directory through its VFS, its
// storage wrapped so that a struck fault is the crash. The connection is
// the provider's and the storage objects', so it closes when the Replicator
// that holds them goes.
class SimStore::CrashingProvider : public StorageProvider {
 public:
  CrashingProvider(const std::string& dir, std::shared_ptr<CrashState> crash,
                   testing::MemoryStore& store)
      : inner_(dir, nullptr, &SqliteStorageProvider::currentFeatureLevel, crash->vfs.name()),
        crash_(std::move(crash)),
        store_(store) {}

  boost::shared_ptr<ReplicatorStorage> makeReplicatorStorage() override {
    return boost::make_shared<CrashingReplicatorStorage>(
        guarded(crash_, store_, [&] { return inner_.makeReplicatorStorage(); }), crash_, store_);
  }

 private:
  // Must stay declared before crash_: members are initialized in declaration order, and this one
  // reads crash->vfs.name() before the pointer is moved away.
  SqliteStorageProvider inner_;
  const std::shared_ptr<CrashState> crash_;
  testing::MemoryStore& store_;
};

// Any kind other than "sqlite" means memory; dir_ and crash_ then stay null, which is why the
// other methods test sqlite_ before using them.
SimStore::SimStore(const std::string& kind, testing::MemoryStore& store, int node,
                   const std::string& stateMachineId)
    : sqlite_(kind == "sqlite"), store_(store) {
  if (!sqlite_) return;
  dir_ = std::make_unique<testsupport::TempDir>();
  crash_ = std::make_shared<SimCrashState>(node);
  // A MemoryStore write after the database failure crashes too: the
  // process died at the failure, whatever it went on to do.
  store_.crashedElsewhere = [crash = crash_] { return crash->struck(); };
  // A short-lived plain provider creates the state machine's row while no fault is armed, so each
  // later provider on this directory finds it already there.
  SqliteStorageProvider provider(dir_->path().string(), nullptr,
                                 &SqliteStorageProvider::currentFeatureLevel, crash_->vfs.name());
  provider.makeReplicatorStorage()->insert(stateMachineId, 0);
}

SimStore::~SimStore() {
  // The hook lives in the caller's MemoryStore, which must outlive this object; clearing it also
  // releases the hook's share of the crash state.
  store_.crashedElsewhere = nullptr;
}

boost::shared_ptr<StorageProvider> SimStore::provider() {
  // Without this, a fault that killed the previous life would still count as struck and the new
  // provider's first guarded call would crash at once.
  disarm();
  if (!sqlite_) return boost::make_shared<testing::MemoryStorageProvider>(store_);
  return boost::make_shared<CrashingProvider>(dir_->path().string(), crash_, store_);
}

void SimStore::armCrash(SimRandom& random) {
  // One time in four the crash strikes at a state-machine write, as in
  // memory; the rest at the database's files.
  if (!sqlite_ || random.below(4) == 0) {
    store_.crashAtWrite(random.between(1, 4));
    return;
  }
  static const struct {
    FaultVfs::Operation operation;
    int code;
  } kFaults[] = {{FaultVfs::Operation::read, SQLITE_IOERR_READ},
                 {FaultVfs::Operation::write, SQLITE_IOERR_WRITE},
                 {FaultVfs::Operation::sync, SQLITE_IOERR_FSYNC}};
  // Operation and error code are drawn as a pair, so the error fits what failed: index 2 fails a
  // sync with SQLITE_IOERR_FSYNC.
  const auto& fault = kFaults[random.below(3)];
  crash_->vfs.failAt(fault.operation, random.between(1, 12), fault.code, true);
  crash_->armed = true;
}

// Null for a memory store. Otherwise the VFS belongs to the crash state, so the pointer must not
// be kept beyond it.
FaultVfs* SimStore::vfs() {
  return sqlite_ ? &crash_->vfs : nullptr;
}

// Tells only of database faults: it stays false when the node died at a write planned with
// crashAtWrite(), even in a SQLite store.
bool SimStore::crashStruck() const {
  return sqlite_ && crash_->struck();
}

void SimStore::disarm() {
  if (!sqlite_) return;
  crash_->vfs.disarm();
  // Clearing the flag makes struck() false whatever failure count the VFS still holds. A crash
  // planned in the MemoryStore is not cancelled here.
  crash_->armed = false;
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru

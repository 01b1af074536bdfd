// A simulated crash ends the node's work where it strikes: what the node had
// in flight but not committed never reaches "raru.db", even where the code
// under test catches everything (the dispatcher's delivery of a message
// does) and its loop still holds the end of the turn.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/testing/test_instance.h"
#include "raru/core/rarubackend.h"
#include "raru/paxos/roles/replicatorstorage.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/paxos/storage/sqlite/commitgroup.h"
#include "raru/paxos/storage/sqlite/testing/sqlitetest.h"
#include "raru/paxos/storage/sqlitestorageprovider.h"
#include "raru/persistence/sqlitestore.h"
#include "raru/testing/compareandexecute.h"
#include "testsupport/temp_dir.h"
#include "tools/paxossim/simstep.h"

namespace raru {
namespace paxos {
namespace sim {
namespace simcrashtest {
namespace {

std::string setKey(const std::string& key) {
  Action set;
  set.__set_type(ActionType::SET);
  set.__set_keyName(key);
  set.__set_stringValue("1");
  return raru::testing::compareAndExecuteRequest({}, {set});
}

// One node's two databases wired as the Replicator wires them (the end of
// each turn's group posted on the loop), and its durable state's crash
// point in a MemoryStore, as paxossim arms it.
struct CrashingNode {
  CrashingNode() {
    EXPECT_TRUE(vaults->open());
    storage = provider.makeReplicatorStorage();
    group = storage->enableGroupCommit(
        [this](std::function<void()> task) { loop.post(std::move(task)); });
    factory->useCommitGroup(group);
    backend = boost::dynamic_pointer_cast<RaruBackend>(factory->create("v", configuration()));
  }

  static Configuration configuration() {
    return makeConfiguration(1,
                             {makeWeightedReplica(makeAddress(std::string(16, '\x33'), "v"), 1)});
  }

  // The node's life ends: every object over the databases goes.
  void drop() {
    backend.reset();
    factory.reset();
    group.reset();
    storage.reset();
  }

  std::vector<std::string> storedKeys() const {
    return sqlite::testing::RawDatabase((dir / "raru.db").string())
        .column("SELECT name FROM properties WHERE inst='v' ORDER BY name");
  }

  TestInstance& instance = TestInstance::get();
  testsupport::TempDir dir;
  kelda::ManualClock clock{1000000};
  kelda::EventLoop loop{"crashnode", 20, 60, clock};
  testing::MemoryStore store;
  std::shared_ptr<persistence::SqliteStore> vaults =
      std::make_shared<persistence::SqliteStore>((dir / "raru.db").string());
  SqliteStorageProvider provider{dir.path().string(), nullptr, [] { return 4u; }};
  boost::shared_ptr<ReplicatorStorage> storage;
  std::shared_ptr<sqlite::CommitGroup> group;
  boost::shared_ptr<RaruBackendFactory> factory =
      boost::make_shared<RaruBackendFactory>(vaults, [](RaruBackend&) {});
  boost::shared_ptr<RaruBackend> backend;
};

// The turn of slot 1 is open, its end queued; the perform of slot 2, queued
// before that end, writes its slot into the turn, then its prune strikes the
// crash point, and a catch-all swallows the crash, as the dispatcher's does.
// With the loop stopped at the crash (what paxossim does), the turn's commit
// never runs; without it, the dead node commits both performs.
TEST(SimCrashTest, ACrashInAPerformsPruneLeavesRaruDbWithoutThatPerform) {
  struct Case {
    const char* name;
    bool stopAtCrash;
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {"the loop stops at the crash", true, {}},
      {"the loop goes on (the fault this guards against)", false, {"k1", "k2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashingNode node;
    if (c.stopAtCrash) node.store.onCrash = [&node] { node.loop.stop(); };
    bool swallowed = false;
    auto perform = [&node](std::int64_t slot, const std::string& key) {
      node.backend->execute(makeProposalId(std::string(16, '\xC1'), slot), slot, setKey(key));
    };
    node.loop.post([&] {
      node.loop.post([&] {
        node.store.crashAtWrite(1);
        perform(2, "k2");
        try {
          node.store.write();  // the prune of paxos.db
        } catch (...) {
          swallowed = true;
        }
      });
      perform(1, "k1");  // opens the turn: its end goes behind slot 2
    });
    node.loop.runOnce();
    const std::optional<std::uint64_t> next =
        runUntilWaiting(node.loop, node.clock, [&node] { return node.store.crashed(); });
    EXPECT_TRUE(swallowed);
    EXPECT_EQ(next, std::nullopt);
    node.drop();
    EXPECT_EQ(node.storedKeys(), c.stored);
  }
}

// Nor does a due timer fire after the crash struck in another timer's
// callback: the stop ends the timer pass too.
TEST(SimCrashTest, NoTimerFiresAfterACrashInTheSamePass) {
  kelda::ManualClock clock{1000000};
  kelda::EventLoop loop{"crashtimers", 20, 60, clock};
  testing::MemoryStore store;
  store.onCrash = [&loop] { loop.stop(); };
  store.crashAtWrite(1);
  std::vector<std::string> fired;
  std::shared_ptr<kelda::FunctionTimer> first;
  std::shared_ptr<kelda::FunctionTimer> second;
  loop.post([&] {
    first = kelda::startFunctionTimer(
        [&] {
          fired.push_back("first");
          try {
            store.write();
          } catch (...) {
          }
        },
        boost::posix_time::milliseconds(10));
    second = kelda::startFunctionTimer([&] { fired.push_back("second"); },
                                       boost::posix_time::milliseconds(10));
  });
  loop.runUntilIdle();
  clock.advanceMicros(10000);
  EXPECT_EQ(runUntilWaiting(loop, clock, [&store] { return store.crashed(); }), std::nullopt);
  EXPECT_EQ(fired, std::vector<std::string>{"first"});
}

// A crash strikes deep inside a handler, and the loop's stop there drops the
// node's queued work. An object that such work keeps alive until after the
// current item (a state machine's end posts its replicas so, one of them
// being the caller) must still be there for the code that runs on after a
// catch-all took the crash: the dropped work goes once the step is over,
// as a dead process frees nothing under its own feet.
TEST(SimCrashTest, WorkDroppedAtACrashOutlivesTheItemThatCrashed) {
  kelda::ManualClock clock{1000000};
  kelda::EventLoop loop{"crashkeeps", 20, 60, clock};
  testing::MemoryStore store;
  store.onCrash = [&loop] { loop.stop(); };
  auto owner = std::make_shared<std::string>("replica");
  const std::weak_ptr<std::string> watch = owner;
  bool aliveAfterCrash = false;
  loop.post([&] {
    std::string* const onTheStack = owner.get();
    loop.post([keep = owner] {});  // released after this item
    owner.reset();
    store.crashAtWrite(1);
    try {
      store.write();
    } catch (...) {
    }
    aliveAfterCrash = !watch.expired();
    if (aliveAfterCrash) onTheStack->append(" ended");
  });
  EXPECT_EQ(runUntilWaiting(loop, clock, [&store] { return store.crashed(); }), std::nullopt);
  EXPECT_TRUE(aliveAfterCrash);
  EXPECT_TRUE(watch.expired()) << "dropped with the step";
}

}  // namespace
}  // namespace simcrashtest
}  // namespace sim
}  // namespace paxos
}  // namespace raru

// A creation that SQLite's heap runs out in the middle of, on the vault
// store and the consensus storage as quorumd runs them: whole or gone, and
// the node's own failure.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/make_shared.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/singleton.h"
#include "common/classlib/testing/config_overrides.h"
#include "common/classlib/testing/test_instance.h"
#include "common/classlib/waitable.h"
#include "common/thriftio/buffer.h"
#include "common/thriftio/buffervector.h"
#include "raru/core/corepicoservice.h"
#include "raru/paxos/host/replicator.h"
#include "raru/paxos/host/testing/fakesession.h"
#include "raru/paxos/roles/defaultrolefactory.h"
#include "raru/paxos/roles/messagetype.h"
#include "raru/paxos/roles/testing/heardstoragefailures.h"
#include "raru/paxos/roles/types.h"
#include "testsupport/temp_dir.h"

namespace raru {
namespace creationmemory_test {
namespace {

namespace fs = std::filesystem;

// The vault ids that have configurations in the vault store at `file`.
std::map<std::string, int> storedConfigurations(const fs::path& file) {
  std::map<std::string, int> ids;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT inst, count(*) FROM configurations GROUP BY inst", -1,
                           &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        ids[text != nullptr ? text : ""] = sqlite3_column_int(statement, 1);
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return ids;
}

class CreationOutOfMemory : public ::testing::Test {
 protected:
  CreationOutOfMemory() {
    config_.set("/Raru/DirLocation", (dir_.path() / "vaults").string());
    setNodeId(Guid::generate());
  }

  ~CreationOutOfMemory() override { sqlite3_hard_heap_limit64(limit_); }

  std::unique_ptr<CoreRaruService> startService() {
    auto service = std::make_unique<CoreRaruService>(
        [this](const Guid& node, boost::shared_ptr<paxos::StateMachineFactory> factory,
               const fs::path& directory, kelda::EventLoop& loop, bool start) {
          loop_ = &loop;
          return paxos::Replicator::create(node, std::move(factory),
                                           boost::make_shared<paxos::DefaultRoleFactory>(),
                                           directory.string(), sessions_, 15, loop, start);
        });
    EXPECT_EQ(service->start(), 0);
    return service;
  }

  // A peer's msg_join for the first configuration of `id`, holding this node
  // and the peer, handled on the service's loop before it returns.
  void join(const std::string& id) {
    std::set<paxos::WeightedReplica> replicas{
        paxos::makeWeightedReplica(paxos::makeAddress(getNodeId(), id), 1),
        paxos::makeWeightedReplica(paxos::makeAddress(peer_, id), 1)};
    boost::intrusive_ptr<net::messaging::ThriftBuffer> payload(new net::messaging::ThriftBuffer);
    payload->serializer().writeString(id);
    payload->protocol().writeI64(1);
    paxos::makeConfiguration(1, replicas).write(&payload->protocol());
    boost::intrusive_ptr<net::messaging::BufferVector> message(new net::messaging::BufferVector);
    message->append(payload);
    sessions_.joinedCallback->handle(message, peer_, paxos::msg_join);
    kelda::Waitable handled([] {});
    handled.postTo(*loop_);
    handled.wait();
  }

  const Guid peer_ = Guid::generate();

  TestInstance& instance_ = TestInstance::get();
  ConfigOverrides config_;
  testsupport::TempDir dir_;
  paxos::testing::FakeSessionProvider sessions_;
  kelda::EventLoop* loop_ = nullptr;
  const sqlite3_int64 limit_ = sqlite3_hard_heap_limit64(-1);
};

// SQLite's heap bounded at every size from what it holds up to room for a
// creation and more, for this node's creations and for a peer's joins:
// each creation either made the vault, or failed (this node's creator
// hears so, never "exists") with the node's own failure heard. After the
// restart that failure ends the process with, every vault made is served,
// with its configuration stored, and none of the others: of those, nothing
// is left, but where the erase that took the creation back ran out of
// memory too (the failure heard says so), the first configuration it
// stored, which the next creation of the id replaces.
TEST_F(CreationOutOfMemory, AtEveryPointTheHeapRunsOutACreationIsWholeOrGone) {
  auto service = startService();
  View view;  // the peer never answers: nothing is performed
  view.insert(getNodeId(), 1);
  view.insert(peer_, 1);
  ASSERT_EQ(service->createVaultWithView("warm", view), boost::system::error_code());
  std::map<std::string, bool> made{{"warm", true}};
  std::set<std::string> undoFailed;
  const auto expectWholeOrGone = [&] {
    const std::map<std::string, int> stored =
        storedConfigurations(dir_.path() / "vaults" / "raru.db");
    std::deque<std::string> ids;
    ASSERT_EQ(service->listVaultIds(ids), boost::system::error_code());
    for (const auto& entry : made) {
      SCOPED_TRACE(entry.first);
      EXPECT_EQ(std::find(ids.begin(), ids.end(), entry.first) != ids.end(), entry.second);
      if (entry.second || undoFailed.count(entry.first) == 0) {
        EXPECT_EQ(stored.count(entry.first), entry.second ? 1u : 0u);
      }
    }
  };
  const auto served = [&](const std::string& id) {
    std::deque<std::string> ids;
    service->listVaultIds(ids);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  paxos::testing::HeardStorageFailures heard;
  constexpr sqlite3_int64 kMostRoom = 40 * 1024;
  for (const bool joined : {false, true}) {
    int failed = 0;
    std::string id;
    for (sqlite3_int64 room = 0; room <= kMostRoom; room += 512) {
      id = (joined ? "j" : "c") + std::to_string(room);
      SCOPED_TRACE(id);
      heard.clear();
      sqlite3_hard_heap_limit64(sqlite3_memory_used() + room);
      std::string failure;
      if (joined) {
        join(id);
      } else {
        try {
          service->createVaultWithView(id, view);
        } catch (const std::logic_error& e) {
          ADD_FAILURE() << "a failure heard as an id in use: " << e.what();
        } catch (const std::runtime_error& e) {
          failure = e.what();
          EXPECT_EQ(failure.rfind("Failed to create RSM " + id + ": ", 0), 0u) << failure;
        }
      }
      sqlite3_hard_heap_limit64(limit_);
      made[id] = served(id);
      if (!joined) {
        EXPECT_EQ(made[id], failure.empty());
      }
      if (made[id]) continue;
      ++failed;
      ASSERT_FALSE(heard.heard().empty())
          << "a failure of memory that is not the node's own: " << failure;
      const std::string& reason = heard.heard().front().reason;
      if (reason.find("eraseAll") != std::string::npos ||
          reason.find("could not be taken back") != std::string::npos) {
        undoFailed.insert(id);
      }
      // The process would end here: it starts again from what is stored.
      EXPECT_EQ(service->stop(), 0);
      service = startService();
      expectWholeOrGone();
      if (HasFailure()) return;
    }
    EXPECT_GT(failed, 0) << "the heap never ran out";
    EXPECT_TRUE(made[id]) << "the most room held no creation";
  }
  // What an undo left is no obstacle: the id is made whole again.
  for (const std::string& id : undoFailed) {
    SCOPED_TRACE(id);
    ASSERT_EQ(service->createVaultWithView(id, view), boost::system::error_code());
    made[id] = true;
  }
  EXPECT_EQ(service->stop(), 0);
  service = startService();
  expectWholeOrGone();
  EXPECT_EQ(service->stop(), 0);
}

}  // namespace
}  // namespace creationmemory_test
}  // namespace raru

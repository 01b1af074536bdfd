// A failure of a node's own vault store on the production stack
// (testing/vaultnodes.h): in a perform, in the erasure of a destroy, in the
// install of a state transfer. Each is the node's own (the process's handler
// hears it, where quorumd exits 244), never the command's nor the peer's: no
// caller hears that the vault is destroyed, and the backend's memory never
// runs ahead of its store.
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>
#include <sqlite3.h>

#include "common/classlib/testing/capture_appender.h"
#include "common/sqlite/testing/faultvfs.h"
#include "common/thriftio/buffer.h"
#include "common/thriftio/buffervector.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/core/testing/vaultnodes.h"
#include "raru/paxos/roles/errorcode.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/testing/heardstoragefailures.h"
#include "upgrade/featurelevel.h"

namespace raru {
namespace {

using paxos::MessageType;
using ::sqlite::testing::FaultVfs;
using testing::Heard;
using testing::kVault;
using testing::VaultNode;
using testing::writeOf;

// `message` (a msg_sync_response as the node sends it: the state machine's
// id, then the body) with the state stream's first bytes changed, so that
// it does not decode.
boost::intrusive_ptr<net::messaging::BufferVector> mangled(
    const net::messaging::BufferVector& message) {
  net::messaging::ThriftDeserializer reader;
  reader.reset(message);
  const std::string id = reader.readString();
  paxos::SyncResponseBody body = paxos::read_sync_response(reader);
  EXPECT_GE(body.data.size(), 4u);
  if (!body.data.empty()) body.data[0] = static_cast<char>(body.data[0] ^ 0x7f);
  boost::intrusive_ptr<net::messaging::ThriftBuffer> prefix(new net::messaging::ThriftBuffer);
  prefix->serializer().writeString(id);
  boost::intrusive_ptr<net::messaging::BufferVector> out(new net::messaging::BufferVector);
  out->append(prefix);
  out->append(paxos::serialize_sync_response(body.sync_id, body.sync_last_exec, body.data));
  return out;
}

// Node A's "raru.db" opens through a fault VFS; the process's handler of
// fatal storage failures records what it hears.
class VaultFailureTest : public testing::VaultNodesTest {
 protected:
  ~VaultFailureTest() override { stopNodes(); }  // before the VFS goes

  // "<subject> slot <slot>" of each failure the handler heard.
  std::vector<std::string> heard() const {
    std::vector<std::string> out;
    for (const auto& failure : handler_.heard())
      out.push_back(failure.subject + " slot " + std::to_string(failure.slot));
    return out;
  }

  paxos::testing::HeardStorageFailures handler_;
  FaultVfs vfs_{"vault-failure"};
};

// B leads; A's writes are performed one by one, then one write of A's
// "raru.db" fails once, in the commit of the loop turn that performs A's
// next write, and A proposes that write. At slot 132 the perform's garbage
// collection (the first, then every 100 slots) prunes the acceptor storage
// in "paxos.db", which commits the turn early, the vault store's commit
// with it; at slot 131 the turn commits at its end. Either way the failure
// is the node's own: the handler hears the vault's state machine and the
// slot, the caller is told nothing (quorumd has exited), A's backend stands
// where its store stands, and B, which performed the write, goes on.
TEST_F(VaultFailureTest, ACommitThatFailsInAPerformsGarbageCollectionIsTheNodesOwn) {
  struct Case {
    const char* name;
    std::int64_t slot;  // of the write whose turn's commit fails
  };
  const std::vector<Case> cases = {
      {"the commit at the end of the turn", 131},
      {"the commit that the garbage collection's pruning settles early", 132},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_.clear();
    vfs_.disarm();
    startNodes(FeatureLevel::kDefaultLevel, vfs_.name());
    VaultNode& a = *nodes_[0];
    VaultNode& b = *nodes_[1];
    const auto vault = a.vault();
    ASSERT_NO_FATAL_FAILURE(makeBLead());
    for (std::int64_t slot = 1; slot < c.slot; ++slot) {
      Heard write;
      onNode(0, [&] {
        EXPECT_EQ(vault->propose_modification(writeOf("k", std::to_string(slot)), write.callback()),
                  paxos::err_success);
      });
      ASSERT_TRUE(settle([&] { return write.answered; })) << "write " << slot;
      ASSERT_EQ(write.error, paxos::makeErrorCode(paxos::err_success));
    }
    ASSERT_EQ(a.store->getExecuted(kVault), c.slot - 1);
    ASSERT_TRUE(heard().empty());

    vfs_.onlyFiles("raru.db");
    vfs_.failAt(FaultVfs::Operation::write, 1, SQLITE_IOERR_WRITE);
    Heard last;
    onNode(0, [&] {
      EXPECT_EQ(vault->propose_modification(writeOf("k", "last"), last.callback()),
                paxos::err_success);
    });
    ASSERT_TRUE(settle([&] { return !heard().empty() && b.store->getExecuted(kVault) == c.slot; }))
        << "heard " << heard().size() << ", B at " << b.store->getExecuted(kVault);
    vfs_.disarm();
    EXPECT_EQ(vfs_.failures(), 1u);
    EXPECT_EQ(heard(), std::vector<std::string>{"state machine v slot " + std::to_string(c.slot)});
    EXPECT_FALSE(last.answered) << last.error.message();
    EXPECT_EQ(a.store->getExecuted(kVault), c.slot - 1);
    ASSERT_NE(a.backend, nullptr);
    EXPECT_EQ(a.backend->getLastExecuted(), c.slot - 1) << "A's memory runs ahead of its store";
    std::string value;
    EXPECT_TRUE(b.store->get(kVault, "k", value));
    EXPECT_EQ(value, "last");
    EXPECT_TRUE(a.store->get(kVault, "k", value));
    EXPECT_EQ(value, std::to_string(c.slot - 1));
  }
}

// The erasure that ends a vault at node A fails in A's vault store: when a
// peer told A of the vault's destroy (msg_state_machine_destroyed, B's
// answer to a message of A's once B destroyed it), and when A cleans the
// vault up after a reconfiguration left it out. Either way the failure is
// the node's own, not the peer's nor a command's: the handler hears the
// vault (its erasure belongs to no slot), nothing is erased of A's vault
// rows, and no caller is answered (quorumd has exited; after its restart
// the erasure runs again).
TEST_F(VaultFailureTest, AnErasureThatFailsIsTheNodesOwn) {
  struct Case {
    const char* name;
    // Brings A to its erasure, arming the failure just before it; returns
    // the calls of A's that the end of the vault would answer.
    std::function<std::vector<Heard*>(VaultNode& a, VaultNode& b)> run;
  };
  Heard w1, w2, d;
  const std::vector<Case> cases = {
      {"told of the destroy",
       [&](VaultNode& a, VaultNode& b) -> std::vector<Heard*> {
         // A follows B and learns no decision of B's any more: B decides
         // and performs A's write and destroy, and erases the vault.
         bool decisionsToA = true;
         drop_ = [&](const VaultNode& from, const VaultNode&, MessageType type) {
           return &from == &b && (type == paxos::msg_performed || type == paxos::msg_slot_status ||
                                  (type == paxos::msg_decision && !decisionsToA));
         };
         hold_ = [](MessageType type) { return type == paxos::msg_state_machine_destroyed; };
         release_ = [&] {
           vfs_.onlyFiles("raru.db");
           vfs_.failAt(FaultVfs::Operation::write, 1, SQLITE_IOERR_WRITE);
           return true;
         };
         const auto vault = a.vault();
         onNode(0, [&] {
           EXPECT_EQ(vault->propose_modification(writeOf("k", "w1"), w1.callback()),
                     paxos::err_success);
         });
         EXPECT_TRUE(settle([&] { return a.store->getExecuted(kVault) >= 1; }));
         decisionsToA = false;
         onNode(0, [&] {
           EXPECT_EQ(vault->propose_modification(writeOf("k", "w2"), w2.callback()),
                     paxos::err_success);
           EXPECT_EQ(vault->propose_destruction(d.callback()), paxos::err_success);
         });
         EXPECT_TRUE(settle([&] { return !b.vault() && vfs_.failures() > 0; }));
         return {&w1, &w2, &d};
       }},
      {"cleaning up after it was left out",
       [&](VaultNode& a, VaultNode& b) -> std::vector<Heard*> {
         Heard reconfigured;
         onNode(1, [&] {
           EXPECT_EQ(b.vault()->propose_reconfiguration(
                         {paxos::makeWeightedReplica(paxos::makeAddress(b.id, kVault), 1)},
                         std::numeric_limits<std::int64_t>::max(), reconfigured.callback()),
                     paxos::err_success);
         });
         EXPECT_TRUE(settle([&] {
           if (!a.vault() || !a.vault()->cleanupScheduled()) return false;
           // The erasure is the next write of A's vault store.
           vfs_.onlyFiles("raru.db");
           vfs_.failAt(FaultVfs::Operation::write, 1, SQLITE_IOERR_WRITE);
           return true;
         }));
         EXPECT_TRUE(settle([&] { return vfs_.failures() > 0; }));
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_.clear();
    vfs_.disarm();
    w1 = w2 = d = Heard();
    startNodes(FeatureLevel::kDefaultLevel, vfs_.name());
    VaultNode& a = *nodes_[0];
    VaultNode& b = *nodes_[1];
    ASSERT_NO_FATAL_FAILURE(makeBLead());
    const std::int64_t executed = a.store->getExecuted(kVault);
    const std::vector<Heard*> calls = c.run(a, b);
    vfs_.disarm();
    EXPECT_EQ(vfs_.failures(), 1u);
    EXPECT_EQ(heard(), std::vector<std::string>{"vault v slot 0"});
    for (const Heard* call : calls) {
      EXPECT_FALSE(call->answered) << call->error.message();
    }
    EXPECT_GE(a.store->getExecuted(kVault), executed) << "A's vault rows are gone";
    std::deque<paxos::Configuration> configurations;
    a.store->getAllConfigs(kVault, configurations);
    EXPECT_FALSE(configurations.empty());
  }
}

// The state transfer that brings a lagging node A on from B: B alone is
// a quorum (weight 2 of 3) and performs writes while A learns no decision,
// so that A asks B for the state once it finds itself behind. How A's
// handling of B's answer fails tells whose the failure is: a read of A's
// own store that fails in the install is the node's own (the handler hears
// the state machine; A's memory stays with its store); a stream whose bytes
// do not decode is the peer's (the message is dropped with a warning, and
// A asks again). Nothing is installed either way.
TEST_F(VaultFailureTest, AnInstallThatFailsInTheStoreIsTheNodesOwnAndABadStreamThePeers) {
  struct Case {
    const char* name;
    bool storeFails;  // else the stream does not decode
  };
  const std::vector<Case> cases = {
      {"a read of the store fails in the install", true},
      {"the stream does not decode", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler_.clear();
    vfs_.disarm();
    startNodes(FeatureLevel::kDefaultLevel, vfs_.name(), 1, 2);
    // Made after the nodes start, whose set-up may configure logging anew.
    const CaptureGuard rsmLog(log4cxx::Logger::getLogger("paxos.rsm"));
    VaultNode& a = *nodes_[0];
    VaultNode& b = *nodes_[1];
    ASSERT_NO_FATAL_FAILURE(makeBLead());
    drop_ = [&](const VaultNode& from, const VaultNode& to, MessageType type) {
      return &from == &b && &to == &a &&
             (type == paxos::msg_decision || type == paxos::msg_slot_status ||
              type == paxos::msg_performed);
    };
    for (int i = 0; i < 3; ++i) {
      Heard write;
      onNode(1, [&] {
        EXPECT_EQ(
            b.vault()->propose_modification(writeOf("k", std::to_string(i)), write.callback()),
            paxos::err_success);
      });
      ASSERT_TRUE(settle([&] { return write.answered; })) << "write " << i;
    }
    ASSERT_EQ(b.store->getExecuted(kVault), 3);
    ASSERT_EQ(a.store->getExecuted(kVault), 0);
    int answers = 0;
    hold_ = [](MessageType type) {
      return type == paxos::msg_sync_response || type == paxos::msg_sync_response_frag;
    };
    release_ = [&] {
      ++answers;
      if (c.storeFails) {
        vfs_.onlyFiles("raru.db");
        vfs_.failAt(FaultVfs::Operation::read, 1, SQLITE_IOERR_READ);
        return true;
      }
      for (auto& [from, sent] : held_) {
        EXPECT_EQ(sent.mflags, static_cast<std::uint32_t>(paxos::msg_sync_response));
        sent.message = mangled(*sent.message);
      }
      return true;
    };
    ASSERT_TRUE(settle([&] {
      return c.storeFails ? !handler_.heard().empty()
                          : rsmLog.count("Dropped msg_sync_response after an error") > 0;
    })) << answers
        << " answers";
    vfs_.disarm();
    if (c.storeFails) {
      EXPECT_EQ(vfs_.failures(), 1u);
      EXPECT_EQ(heard(), std::vector<std::string>{"state machine v slot 0"});
      EXPECT_EQ(rsmLog.count("Dropped msg_sync_response after an error"), 0);
    } else {
      EXPECT_TRUE(heard().empty());
      EXPECT_EQ(rsmLog.count("Dropped msg_sync_response after an error: Mangled state stream"), 1);
    }
    EXPECT_EQ(a.store->getExecuted(kVault), 0);
    ASSERT_NE(a.backend, nullptr);
    EXPECT_EQ(a.backend->getLastExecuted(), 0);
  }
}

}  // namespace
}  // namespace raru

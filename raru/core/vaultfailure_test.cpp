// A failure of a node's own vault store on the production stack
// (testing/vaultnodes.h): in a perform, in the erasure of a destroy, in the
// install of a state transfer. Each is the node's own (the process's handler
// hears it, where quorumd exits 244), never the command's nor the peer's: no
// caller hears that the vault is destroyed, and the backend's memory never
// runs ahead of its store.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/sqlite/testing/faultvfs.h"
#include "raru/core/testing/vaultnodes.h"
#include "raru/paxos/roles/errorcode.h"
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

}  // namespace
}  // namespace raru

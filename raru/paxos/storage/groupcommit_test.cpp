// The acceptor's answers over a real "paxos.db" with group commit, wired as
// the Replicator wires it: the votes of one loop turn share one commit, and
// no answer leaves the node before the commit that covers its vote.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "common/sqlite/testing/faultvfs.h"
#include "raru/paxos/roles/acceptor.h"
#include "raru/paxos/roles/testing/roleenv.h"
#include "raru/paxos/storage/sqlite/commitgroup.h"
#include "raru/paxos/storage/sqlite/testing/sqlitetest.h"
#include "raru/paxos/storage/sqlitestorageprovider.h"
#include "testsupport/temp_dir.h"

namespace raru::paxos {
namespace {

using ::sqlite::testing::FaultVfs;
using sqlite::testing::RawDatabase;
using testing::nodeAddress;
using testing::nodeGuid;

PValue pvalue(std::int64_t slot) {
  PValue value;
  value.ballot_number = makeBallotNumber(3, nodeAddress(2));
  value.slot_number = slot;
  value.proposal = makeProposal(nodeGuid(3), 100 + slot, ProposalType::MODIFY, "op");
  return value;
}

// Sends straight through the node's dispatcher, whose gate is the group's.
class DispatcherSender : public SendStrategy {
 public:
  explicit DispatcherSender(MessageDispatcher& dispatcher) : dispatcher_(dispatcher) {}
  using SendStrategy::send;
  boost::system::error_code send(
      const Address& to, MessageType type,
      const boost::intrusive_ptr<net::messaging::BufferVector>& body) override {
    return dispatcher_.send(to, type, body);
  }

 private:
  MessageDispatcher& dispatcher_;
};

class GroupCommitTest : public ::testing::Test {
 protected:
  GroupCommitTest() {
    storage_->insert("sm", 0);
    acceptorStorage_ = storage_->makeAcceptorStorage("sm");
    group_ = storage_->enableGroupCommit(
        [this](std::function<void()> task) { env_.loop.post(std::move(task)); });
    env_.dispatcher.setSendGate(
        {[group = group_](std::function<void()> send) { return group->hold(std::move(send)); },
         [group = group_] { group->settle(); }});
    acceptor_ = std::make_unique<Acceptor>(nodeAddress(1), kConfig,
                                           boost::make_shared<DispatcherSender>(env_.dispatcher),
                                           acceptorStorage_, env_.shared, env_.trace);
  }
  ~GroupCommitTest() override {
    acceptor_.reset();
    env_.loop.runUntilIdle();
  }

  // Queues the msg_p2a of `slot` from node 2 on the loop (not run yet).
  void queueP2a(std::int64_t slot) {
    env_.loop.post([this, slot] { acceptor_->handle_p2a(nodeAddress(2), pvalue(slot)); });
  }
  // The messages the node sent so far.
  std::size_t sent() const { return env_.provider.session->sent.size(); }
  // The slots in the file, as another process would read them.
  std::vector<std::string> storedSlots() const {
    RawDatabase db((dir_ / "paxos.db").string());
    return db.column("SELECT slot_number FROM accepted ORDER BY slot_number");
  }

  static constexpr std::int64_t kConfig = 40;
  testing::RoleEnvironment env_;
  testsupport::TempDir dir_;
  FaultVfs vfs_{"groupcommit"};
  SqliteStorageProvider provider_{dir_.path().string(), nullptr, [] { return 4u; }, vfs_.name()};
  boost::shared_ptr<ReplicatorStorage> storage_ = provider_.makeReplicatorStorage();
  boost::shared_ptr<Acceptor::Storage> acceptorStorage_;
  std::shared_ptr<sqlite::CommitGroup> group_;
  std::unique_ptr<Acceptor> acceptor_;
};

constexpr std::int64_t GroupCommitTest::kConfig;

TEST_F(GroupCommitTest, TheVotesOfOneTurnShareOneCommitAndTheirAnswersLeaveAfterIt) {
  for (std::int64_t slot : {1, 2, 3}) queueP2a(slot);
  // Runs after the three answers and before the end of the turn.
  std::size_t sentBeforeCommit = 99;
  std::vector<std::string> storedBeforeCommit{"not read"};
  env_.loop.post([&] {
    sentBeforeCommit = sent();
    storedBeforeCommit = storedSlots();
  });
  const std::uint64_t syncs = vfs_.count(FaultVfs::Operation::sync);
  env_.loop.runUntilIdle();

  EXPECT_EQ(sentBeforeCommit, 0u);
  EXPECT_TRUE(storedBeforeCommit.empty());
  EXPECT_EQ(sent(), 3u);
  EXPECT_EQ(storedSlots(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(group_->committed(), 1u);
  // One commit: the WAL's one sync (and none per vote).
  EXPECT_EQ(vfs_.count(FaultVfs::Operation::sync) - syncs, 1u);
}

// A commit that fails takes every vote of the group with it: no answer
// leaves, nothing is stored, and the next turn votes again.
TEST_F(GroupCommitTest, AFailedCommitSendsNoAnswerAndStoresNoVote) {
  std::int64_t slot = 0;
  std::uint64_t failed = 0;
  for (const auto& c : ::sqlite::testing::commitFaults()) {
    SCOPED_TRACE(c.name);
    env_.provider.session->sent.clear();
    const std::int64_t first = ++slot;
    const std::int64_t second = ++slot;
    vfs_.failAt(c.operation, 1, c.code);
    queueP2a(first);
    queueP2a(second);
    env_.loop.runUntilIdle();
    vfs_.disarm();
    EXPECT_EQ(sent(), 0u);
    EXPECT_EQ(group_->failed(), ++failed);
    std::set<PValue> stored;
    env_.loop.post([&] { acceptorStorage_->accepted_after(0, stored); });
    env_.loop.runUntilIdle();
    for (const auto& value : stored) {
      EXPECT_NE(value.slot_number, first);
      EXPECT_NE(value.slot_number, second);
    }
    // The node goes on: the retry is accepted, stored and answered.
    queueP2a(second);
    env_.loop.runUntilIdle();
    EXPECT_EQ(sent(), 1u);
  }
}

// Anything else that uses the database (here the local leader raising its
// own promise) ends the group first: that call's write has its own commit,
// and what waited for the group has left before it.
TEST_F(GroupCommitTest, AnotherUseOfTheDatabaseEndsTheGroupFirst) {
  queueP2a(1);
  std::size_t sentBeforePromise = 99;
  std::vector<std::string> storedBeforePromise;
  env_.loop.post([&] {
    EXPECT_TRUE(group_->open());
    acceptor_->promise_own(makeBallotNumber(9, nodeAddress(1)));
    EXPECT_FALSE(group_->open());
    sentBeforePromise = sent();
    storedBeforePromise = storedSlots();
  });
  env_.loop.runUntilIdle();
  EXPECT_EQ(sentBeforePromise, 1u);
  EXPECT_EQ(storedBeforePromise, std::vector<std::string>{"1"});
  RawDatabase db((dir_ / "paxos.db").string());
  EXPECT_EQ(db.column("SELECT count(*) FROM ballot_numbers"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace raru::paxos

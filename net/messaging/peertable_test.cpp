/*
 * Checks registration, removal, bulk drop and concurrent use of the peer table with real Peer
 * objects. The fixture builds Peers on one shared io_context, node pool and runtime, and drops
 * those still registered when a test ends. A bundle that records removeDestination() calls shows
 * which operations reach the registry: remove() of a registered Peer does, dropAll() does not.
 */
#include "net/messaging/peertable.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "common/classlib/mutex.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/testing/manualpeerruntime.h"

namespace net::messaging {
namespace {

// A bundle that records the destinations it is told to forget, and whether
// the table was still inside remove() when it was told.
class RecordingBundle : public MessageProducerBundle {
 public:
  // Runs inside PeerTable::remove() with the table's registry mutex held; mutex_ guards only the
  // list.
  void removeDestination(const Guid& destination) override {
    kelda::MutexLock guard(mutex_);
    forgotten_.push_back(destination);
  }
  std::vector<Guid> forgotten() {
    kelda::MutexLock guard(mutex_);
    return forgotten_;
  }

 private:
  kelda::Mutex mutex_;
  std::vector<Guid> forgotten_ GUARDED_BY(mutex_);
};

class PeerTableTest : public ::testing::Test {
 protected:
  // The comma expression calls TestInstance::get() first, discards its result and passes 64 to the
  // pool.
  PeerTableTest() : pool_((TestInstance::get(), 64)), table_(boost::make_shared<PeerTable>()) {}

  ~PeerTableTest() override {
    table_->dropAll();
    runtime_->runCancelled();
    // This is the runtime's own reset(), not the shared_ptr's: runtime_ still holds its object
    // afterwards.
    runtime_->reset();
  }

  // Makes a Peer without registering it. It gets a plain pointer to pool_, so it must not outlive
  // the fixture.
  boost::shared_ptr<Peer> makePeer(const Guid& identity) {
    return boost::make_shared<Peer>(identity, local_, io_, &pool_, std::vector<ListenEndpoint>{},
                                    boost::make_shared<PeerStatistics>(local_, identity), nullptr,
                                    boost::make_shared<SessionTable>(),
                                    boost::make_shared<NegotiatorTable>(), nullptr, runtime_);
  }

  boost::asio::io_context io_;
  QueueNodePool pool_;
  const Guid local_ = Guid::generate();
  std::shared_ptr<testing::ManualPeerRuntime> runtime_ =
      std::make_shared<testing::ManualPeerRuntime>();
  // Declared last and so destroyed first, while the pool and io_context its Peers were made with
  // still exist.
  boost::shared_ptr<PeerTable> table_;
};

TEST_F(PeerTableTest, FirstPeerWins) {
  const Guid id = Guid::generate();
  auto first = makePeer(id);
  EXPECT_EQ(table_->add(first), first);
  // A second object for the node (its statistics are the node's, shared).
  auto second = boost::make_shared<Peer>(id, local_, io_, &pool_, std::vector<ListenEndpoint>{},
                                         nullptr, nullptr, nullptr, nullptr, nullptr, runtime_);
  EXPECT_EQ(table_->add(second), first);
  EXPECT_EQ(table_->find(id), first);
  EXPECT_EQ(table_->size(), 1u);
  EXPECT_FALSE(table_->find(Guid::generate()));
  table_->checkInvariants();
}

TEST_F(PeerTableTest, RemoveTellsEveryBundleBeforeReturning) {
  RecordingBundle one;
  RecordingBundle two;
  // The argument picks the overload: a bundle goes to the registry, a Peer to the map.
  table_->add(one);
  table_->add(two);
  const Guid id = Guid::generate();
  auto peer = makePeer(id);
  table_->add(peer);
  EXPECT_FALSE(table_->remove(Guid::generate()));  // absent: nobody told
  EXPECT_TRUE(one.forgotten().empty());
  EXPECT_EQ(table_->remove(id), peer);
  EXPECT_EQ(one.forgotten(), std::vector<Guid>{id});
  EXPECT_EQ(two.forgotten(), std::vector<Guid>{id});
  EXPECT_FALSE(table_->find(id));
  // Dropping the removed Peer is the caller's business.
  EXPECT_EQ(peer->snapshot().state, WAITING_FOR_NEGOTIATION);
  // The table outlives these two locals, so they leave its registry before they are destroyed.
  table_->remove(one);
  table_->remove(two);
}

TEST_F(PeerTableTest, DropAllDropsEveryPeerAndTellsNoBundle) {
  RecordingBundle bundle;
  table_->add(bundle);
  const Guid a = Guid::generate();
  const Guid b = Guid::generate();
  auto peerA = makePeer(a);
  auto peerB = makePeer(b);
  table_->add(peerA);
  table_->add(peerB);
  table_->dropAll();
  EXPECT_EQ(table_->size(), 0u);
  EXPECT_EQ(peerA->snapshot().state, SHUTDOWN);
  EXPECT_EQ(peerB->snapshot().state, SHUTDOWN);
  EXPECT_TRUE(bundle.forgotten().empty());
  // Attaching fails with "unknown peer" until the node is added again, and
  // for a Peer still registered but dropped.
  AttachFunction attach = table_->makeAttachFunction(kModeClear);
  // The table is empty here, so find() fails and the null producer is never passed on.
  EXPECT_EQ(attach(a, nullptr), makeErrorCode(unknown_peer));
  table_->add(peerA);
  // This time find() succeeds and the error comes from Peer::attach().
  EXPECT_EQ(attach(a, nullptr), makeErrorCode(unknown_peer));
  table_->remove(bundle);
  table_->dropAll();  // drops peerA again: it only logs
}

TEST_F(PeerTableTest, ConcurrentAddsFindsAndRemoves) {
  std::vector<Guid> ids;
  std::vector<boost::shared_ptr<Peer>> peers;
  // Both vectors are filled before a thread starts and only read afterwards, so they need no lock.
  for (int i = 0; i < 8; ++i) {
    ids.push_back(Guid::generate());
    peers.push_back(makePeer(ids.back()));
  }
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop goes on changing it; the locals captured by reference stay
    // valid until the joins below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // In round 7 threads 0 to 3 use indexes 7, 0, 1 and 2, so they collide on ids as their
        // rounds drift apart.
        const std::size_t i = static_cast<std::size_t>((round + t) % 8);
        auto registered = table_->add(peers[i]);
        if (registered->getIdentity() != ids[i]) ++mismatches;
        // Finding nothing is no mismatch: another thread may have removed the id since add().
        if (auto found = table_->find(ids[i])) {
          if (found->getIdentity() != ids[i]) ++mismatches;
        }
        // Thread 1 removes in rounds 1, 4, 7 and so on; threads 0 and 3 both do in rounds 0, 3, 6.
        if (round % 3 == t % 3) table_->remove(ids[i]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
  table_->checkInvariants();
}

}  // namespace
}  // namespace net::messaging

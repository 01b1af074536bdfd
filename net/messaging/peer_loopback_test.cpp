// Two nodes in one process, each with its own tables, listening server (with
// the real negotiator) and Peer for the other, connected over loopback.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>
#include <boost/make_shared.hpp>

#include "common/classlib/mutex.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/config_overrides.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/channelfactory.h"
#include "net/messaging/keldapv0server.h"
#include "net/messaging/negotiatorimpl.h"
#include "net/messaging/peer.h"
#include "net/messaging/peertable.h"
#include "net/messaging/queuebundle.h"
#include "net/messaging/schedulerbundles.h"
#include "net/messaging/semaphore.h"
#include "net/messaging/sendoptions.h"
#include "net/messaging/sessioncallback.h"
#include "net/messaging/testing/iothread.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "net/messaging/testing/testtls.h"
#include "testsupport/temp_dir.h"

namespace net::messaging {
namespace {

using boost::asio::ip::tcp;
using testsupport::waitUntil;

// One test takes two Node objects through a full cycle: connect, send a text each way in both
// modes, lose one channel, reconnect and send again. The test gives only the first node a Peer and
// an endpoint; the other node makes its Peer in the accept callback. A text goes from send()
// through a QueueBundle and the two scheduler bundles to the Peer's channels, and ends in the
// other node's Inbox. Because this happens on other threads, the test polls with waitUntil, and
// what the helpers collect is guarded by mutexes.
constexpr std::uint32_t kSession = 40;
// The limit holds for each single wait, not for the whole test, which makes several in a row.
constexpr auto kPeerDeadline = std::chrono::seconds(60);

// This node has heard the other on its own listen address.
class LoopbackReachability : public ReachabilityMonitor {
 public:
  explicit LoopbackReachability(boost::asio::ip::address local) : local_(local) {}
  void startAnnouncements(const Guid&) override {}
  std::set<boost::asio::ip::address> getLocalAddresses(const Guid&,
                                                       const boost::asio::ip::address&) override {
    // The answer ignores both arguments and is never empty. A master that gets no local address
    // has no candidate to negotiate with and can only wait to retry.
    return {local_};
  }

 private:
  const boost::asio::ip::address local_;
};

// Keeps every channel it makes, so that the test can break one.
class RecordingFactory : public ChannelFactory {
 public:
  using ChannelFactory::ChannelFactory;
  boost::shared_ptr<Channel> createChannel(const Guid& peer,
                                           const boost::shared_ptr<tcp::socket>& socket,
                                           const PeerCapabilities& local,
                                           const PeerCapabilities& remote, bool accepted) override {
    auto channel = ChannelFactory::createChannel(peer, socket, local, remote, accepted);
    kelda::MutexLock lock(mutex_);
    // A null result is passed on but not recorded, so the size of made_ counts real channels.
    // Entries are never removed, which lets the test read that size as a running total.
    if (channel) made_.push_back(channel);
    return channel;
  }
  // Returns a copy taken under the lock, so the caller can index it while the I/O thread adds more
  // channels.
  std::vector<boost::shared_ptr<Channel>> made() {
    kelda::MutexLock lock(mutex_);
    return made_;
  }

 private:
  kelda::Mutex mutex_;
  std::vector<boost::shared_ptr<Channel>> made_ GUARDED_BY(mutex_);
};

// Keeps what the session receives: (sender, text) pairs.
class Inbox : public SessionCallback {
 public:
  void handle(const boost::intrusive_ptr<BufferVector>& message, const Guid& sender,
              std::uint32_t) override {
    std::string text;
    for (const auto& buffer : *message) {
      text.append(reinterpret_cast<const char*>(buffer->data()),
                  static_cast<std::size_t>(buffer->size()));
    }
    kelda::MutexLock lock(mutex_);
    received_.emplace_back(sender, text);
  }
  std::string name() const override { return "inbox"; }
  // Order and duplicates do not affect the answer. The texts must therefore differ by direction,
  // mode and round for a match to prove one particular delivery.
  bool has(const Guid& sender, const std::string& text) {
    kelda::MutexLock lock(mutex_);
    for (const auto& entry : received_) {
      if (entry.first == sender && entry.second == text) return true;
    }
    return false;
  }

 private:
  kelda::Mutex mutex_;
  std::vector<std::pair<Guid, std::string>> received_ GUARDED_BY(mutex_);
};

// One node: I/O thread, pool, factory, tables, server, send side.
struct Node {
  Node(const Guid& id, const char* address)
      : id(id),
        pool(4096),
        endpoint(boost::asio::ip::make_address(address), testing::freePort(address)),
        factory(boost::make_shared<RecordingFactory>(
            io.io(), pool, std::vector<ListenEndpoint>{{endpoint, true}})),
        sessions(boost::make_shared<SessionTable>()),
        negotiators(boost::make_shared<NegotiatorTable>()),
        peers(boost::make_shared<PeerTable>()),
        reachability(boost::make_shared<LoopbackReachability>(endpoint.address())),
        inbox(boost::make_shared<Inbox>()) {
    sessions->add(kSession, inbox, 0);
    // The queues of both modes are given this one semaphore and so share its 256.
    semaphore = new Semaphore(256, nullptr);
    for (int mode = 0; mode <= 1; ++mode) {
      // The send side is built from the Peers outwards: prio attaches to the peer table, rr
      // becomes a producer of prio, and the QueueBundle a producer of rr. Each stage needs the one
      // before it.
      prio[mode] = boost::make_shared<PrioSchedulerBundle>(
          peers, peers->makeAttachFunction(static_cast<ChannelMode>(mode)));
      rr[mode] = boost::make_shared<RRSchedulerBundle>(prio[mode], prio[mode]->bindAddProducer(2));
      queues[mode] = std::make_unique<QueueBundle>(rr[mode], rr[mode]->bindAddProducer(), kSession,
                                                   false, semaphore, 2);
    }
    // The callback holds a bare pointer to this Node, so the server must be stopped before the
    // Node's parts go.
    server = boost::make_shared<KeldapV0Server>(
        id, io.io(), endpoint, negotiators, factory,
        [this](const NegotiationResult& result) { accepted(result); },
        makeAcceptingNegotiatorMaker());
    // Started last, because a connection may arrive at once and accepted() needs the tables and
    // the factory.
    server->start();
  }

  ~Node() {
    // The server stops first: a connection accepted after dropAll() would make a new Peer that
    // nothing drops.
    server->stop();
    peers->dropAll();
    negotiators->abortAll();
    for (auto& queue : queues) queue.reset();
    // The Peers' last holders are handlers on the I/O thread and clean-up
    // threads; the pool must outlive them and their channels.
    EXPECT_TRUE(waitUntil(
        [&] {
          // Called before the mutex is taken, since a handler on that thread may be inside
          // makePeer() and need it.
          io.run([] {});
          kelda::MutexLock lock(mutex);
          for (const auto& peer : made) {
            if (!peer.expired()) return false;
          }
          return true;
        },
        kPeerDeadline));
  }

  boost::shared_ptr<Peer> makePeer(const Guid& remote) {
    auto peer = boost::make_shared<Peer>(remote, id, io.io(), &pool,
                                         std::vector<ListenEndpoint>{{endpoint, true}},
                                         boost::make_shared<PeerStatistics>(id, remote), factory,
                                         sessions, negotiators, reachability);
    {
      kelda::MutexLock lock(mutex);
      // Recorded before the table sees it, so the destructor waits for this Peer whatever the
      // table does with it.
      made.push_back(peer);
    }
    return peers->add(peer);
  }

  // The accept callback of the message service, reduced to what a Peer needs.
  void accepted(const NegotiationResult& result) {
    // Of a first set of six channels, the first result makes the Peer and the other five find it
    // here.
    boost::shared_ptr<Peer> peer = peers->find(result.peerIdentity);
    if (!peer) {
      peer = makePeer(result.peerIdentity);
      peer->markVerified();
    }
    peer->handleUnsolicitedResult(result);
  }

  // Success, an error code that tests false, means only that the message was queued; delivery
  // shows in the receiver's Inbox. The text is copied, so the caller's string may go at once.
  boost::system::error_code send(const Guid& to, ChannelMode mode, const std::string& text) {
    boost::intrusive_ptr<BufferVector> message(new BufferVector);
    boost::intrusive_ptr<Buffer> buffer(new HeapBuffer(text.size()));
    std::memcpy(buffer->data(), text.data(), text.size());
    message->append(buffer);
    return queues[mode]->enqueue(to, 0, message, SendOptions());
  }

  bool connectedFully(const Guid& remote) {
    auto peer = peers->find(remote);
    // The accepting node has no Peer until its first result, so polling before then gives false.
    if (!peer) return false;
    const PeerSnapshot shot = peer->snapshot();
    // Full means three clear and three secure channels, all read from one snapshot.
    return shot.state == CONNECTED && shot.channelsInUse == 3 && shot.secureChannelsInUse == 3;
  }

  // Declaration order matters twice: factory is initialised from io, pool and endpoint, which must
  // come earlier, and destruction runs in reverse, so the server goes before the tables and the
  // pool after io.
  const Guid id;
  QueueNodePool pool;  // outlives the I/O thread and every channel
  testing::IoThread io;
  const tcp::endpoint endpoint;
  boost::shared_ptr<RecordingFactory> factory;
  boost::shared_ptr<SessionTable> sessions;
  boost::shared_ptr<NegotiatorTable> negotiators;
  boost::shared_ptr<PeerTable> peers;
  boost::shared_ptr<LoopbackReachability> reachability;
  boost::shared_ptr<Inbox> inbox;
  boost::intrusive_ptr<Semaphore> semaphore;
  boost::shared_ptr<PrioSchedulerBundle> prio[2];
  boost::shared_ptr<RRSchedulerBundle> rr[2];
  std::unique_ptr<QueueBundle> queues[2];
  boost::shared_ptr<KeldapV0Server> server;
  kelda::Mutex mutex;
  // Weak pointers, as strong ones would keep every Peer alive and the destructor's wait could not
  // succeed.
  std::vector<boost::weak_ptr<Peer>> made GUARDED_BY(mutex);
};

class PeerLoopbackTest : public ::testing::Test {
 protected:
  PeerLoopbackTest() {
    // The Peers and their channels log from the Peers' short-lived clean-up
    // threads: those records stay with the capture, out of the asynchronous
    // file appender, which reads a record's thread name after the thread may
    // have ended.
    log4cxx::Logger::getLogger("net.messaging")->setAdditivity(false);
    testing::writeTestTlsFiles(TestInstance::get().instanceDir() / "tls");
    set("ControlPlane/Security/Key", "tls/node.key");
    set("ControlPlane/Security/Certificate", "tls/node.crt");
    set("ControlPlane/Security/DhFile", "tls/dh.pem");
  }

  void set(const std::string& key, const std::string& value) { overrides_.set(key, value); }

  // Loggers are shared by the whole process, so later tests would otherwise inherit the setting.
  ~PeerLoopbackTest() override { log4cxx::Logger::getLogger("net.messaging")->setAdditivity(true); }

  // The process set-up comes first: the configuration is a singleton.
  const bool instance_ = (TestInstance::get(), true);
  CaptureGuard capture_{log4cxx::Logger::getLogger("net.messaging")};
  ConfigOverrides overrides_;
};

TEST_F(PeerLoopbackTest, TwoNodesConnectExchangeAndRecover) {
  // The node with the greater identifier initiates.
  const Guid a = Guid::filled(0xA0);
  // 0xA0 orders above 0x0B, so a is the master and b waits for it.
  const Guid b = Guid::filled(0x0B);
  Node master(a, "127.0.0.2");
  Node other(b, "127.0.0.3");

  auto peer = master.makePeer(b);
  peer->markVerified();
  // This starts the negotiation, so it comes after markVerified(). Node b needs no endpoint for a,
  // because it learns of a from the accepted result.
  peer->setEndpoints({other.endpoint});
  ASSERT_TRUE(waitUntil([&] { return master.connectedFully(b) && other.connectedFully(a); },
                        kPeerDeadline));
  EXPECT_TRUE(master.peers->find(b)->isMaster());
  EXPECT_FALSE(other.peers->find(a)->isMaster());
  // Three priorities in two modes make six channels on each side; a higher count would mean that
  // some attempt was repeated.
  EXPECT_EQ(master.factory->made().size(), 6u);
  EXPECT_EQ(other.factory->made().size(), 6u);

  for (int mode = 0; mode <= 1; ++mode) {
    const auto m = static_cast<ChannelMode>(mode);
    EXPECT_FALSE(master.send(b, m, "to b " + std::to_string(mode)));
    EXPECT_FALSE(other.send(a, m, "to a " + std::to_string(mode)));
  }
  ASSERT_TRUE(waitUntil(
      [&] {
        return other.inbox->has(a, "to b 0") && other.inbox->has(a, "to b 1") &&
               master.inbox->has(b, "to a 0") && master.inbox->has(b, "to a 1");
      },
      kPeerDeadline));

  // One of the accepting node's channels goes: both sides give up the set and
  // negotiate a new one.
  auto broken = other.factory->made()[1];
  // The shutdown is handed to the node's own I/O thread. The reference to broken stays valid
  // because the variable lives until the test ends.
  other.io.run([&] { broken->shutdown(); });
  ASSERT_TRUE(waitUntil(
      [&] {
        // Just after the shutdown both sides may still report the old set as connected. Asking for
        // 12 channels, six old and six new, rules that out, and "at least" allows for failed
        // attempts in between.
        return master.factory->made().size() >= 12 && master.connectedFully(b) &&
               other.connectedFully(a);
      },
      kPeerDeadline));
  for (int mode = 0; mode <= 1; ++mode) {
    const auto m = static_cast<ChannelMode>(mode);
    // A send may be refused at first, so the pair is retried until both succeed in one round. If
    // only the first succeeds, its text is sent again, and the Inbox check tolerates the
    // duplicate.
    ASSERT_TRUE(waitUntil(
        [&] {
          return !master.send(b, m, "again to b " + std::to_string(mode)) &&
                 !other.send(a, m, "again to a " + std::to_string(mode));
        },
        kPeerDeadline));
  }
  ASSERT_TRUE(waitUntil(
      [&] {
        // The "again" texts were not used in the first round, so only messages sent after the
        // break can satisfy this wait.
        return other.inbox->has(a, "again to b 0") && other.inbox->has(a, "again to b 1") &&
               master.inbox->has(b, "again to a 0") && master.inbox->has(b, "again to a 1");
      },
      kPeerDeadline));
  master.peers->find(b)->checkInvariants();
  other.peers->find(a)->checkInvariants();
}

}  // namespace
}  // namespace net::messaging

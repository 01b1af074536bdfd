#pragma once

#include <atomic>
#include <memory>
#include <unordered_map>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/mutex.h"
#include "net/messaging/bundle.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/queuebundle.h"
#include "net/messaging/schedulerbundles.h"
#include "net/messaging/testing/testroot.h"

namespace net {
namespace messaging {
namespace testing {

// Stands in for the message service's peer table: peers by node id, each with
// a tree root in place of its channel feeder, and the root registry of the
// scheduler bundles. Held by boost::shared_ptr.
class FakePeerTable : public MessageConsumerBundle,
                      public boost::enable_shared_from_this<FakePeerTable> {
 public:
  struct Peer {
    boost::intrusive_ptr<TestRoot> feeder;
    std::atomic<bool> shutDown{false};

    // Attaches a priority scheduler in the slot of `mode`; unknown_peer once
    // the peer is shut down.
    boost::system::error_code attach(MessageProducer* producer, int mode) {
      if (shutDown) return makeErrorCode(unknown_peer);
      if (!feeder->attachProducer(producer, mode)) {
        return boost::system::error_code(22, boost::system::system_category());
      }
      return boost::system::error_code();
    }
  };

  explicit FakePeerTable(QueueNodePool* pool) : pool_(pool) {}

  kelda::Mutex& mutex() override { return registryMutex_; }

  // Looks the destination up and attaches to its peer's root, outside the
  // map's lock; unknown_peer when there is no such peer.
  AttachFunction bindAddProducer(int mode) {
    boost::shared_ptr<FakePeerTable> self = shared_from_this();
    return [self, mode](const Guid& destination, MessageProducer* producer) {
      std::shared_ptr<Peer> peer = self->find(destination);
      if (!peer) return makeErrorCode(unknown_peer);
      ++self->attachCalls;
      return peer->attach(producer, mode);
    };
  }

  // A new, enabled and verified peer (or one that is not).
  boost::intrusive_ptr<TestRoot> addPeer(const Guid& id, bool verified = true) {
    auto peer = std::make_shared<Peer>();
    peer->feeder = new TestRoot(pool_, true, verified);
    kelda::WriterLock lock(mapLock_);
    peers_[id] = peer;
    return peer->feeder;
  }

  // Erases the peer, then passes its loss down the bundles under the registry
  // mutex.
  void removePeer(const Guid& id) {
    {
      kelda::WriterLock lock(mapLock_);
      auto found = peers_.find(id);
      if (found == peers_.end()) return;
      found->second->shutDown = true;
      peers_.erase(found);
    }
    kelda::MutexLock registry(mutex());
    removeDestination(id);
  }

  std::shared_ptr<Peer> find(const Guid& id) {
    kelda::ReaderLock lock(mapLock_);
    auto found = peers_.find(id);
    return found == peers_.end() ? nullptr : found->second;
  }

  std::atomic<int> attachCalls{0};

 private:
  QueueNodePool* const pool_;
  kelda::Mutex registryMutex_;
  kelda::SharedMutex mapLock_;
  std::unordered_map<Guid, std::shared_ptr<Peer>> peers_ GUARDED_BY(mapLock_);
};

// What the message service builds at start for the send side: the pool, the
// peer table, a priority bundle per mode and a round-robin bundle per mode and
// priority; and sessions made of three queue bundles over them.
class TestSendService {
 public:
  explicit TestSendService(std::uint32_t poolSize)
      : pool(poolSize), peers(new FakePeerTable(&pool)) {
    for (int mode = 0; mode < 2; ++mode) {
      prio[mode].reset(new PrioSchedulerBundle(peers, peers->bindAddProducer(mode)));
      for (int priority = 1; priority <= 3; ++priority) {
        rr[mode][priority].reset(
            new RRSchedulerBundle(prio[mode], prio[mode]->bindAddProducer(priority)));
      }
    }
  }

  struct Session {
    boost::intrusive_ptr<Semaphore> semaphore;
    std::unique_ptr<QueueBundle> queues[4];  // by priority 1..3

    boost::system::error_code send(const Guid& destination, int priority, std::uint32_t mflags,
                                   const boost::intrusive_ptr<BufferVector>& message) {
      return queues[priority]->enqueue(destination, mflags, message, SendOptions());
    }
  };

  // A session as the message service makes it: mode 0 with flag 0x20, queues
  // that allow unverified peers with flag 0x01.
  std::unique_ptr<Session> join(int sessionId, std::uint32_t flags, int depth) {
    auto session = std::make_unique<Session>();
    session->semaphore = new Semaphore(depth, nullptr);
    const int mode = (flags & 0x20) != 0 ? 0 : 1;
    for (int priority = 1; priority <= 3; ++priority) {
      session->queues[priority] = std::make_unique<QueueBundle>(
          rr[mode][priority], rr[mode][priority]->bindAddProducer(), sessionId, (flags & 0x01) != 0,
          session->semaphore, priority);
    }
    return session;
  }

  QueueNodePool pool;
  boost::shared_ptr<FakePeerTable> peers;
  boost::shared_ptr<PrioSchedulerBundle> prio[2];
  boost::shared_ptr<RRSchedulerBundle> rr[2][4];
};

}  // namespace testing
}  // namespace messaging
}  // namespace net

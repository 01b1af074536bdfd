#pragma once

#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/mutex.h"
#include "net/messaging/bundle.h"
#include "net/messaging/channeltypes.h"
#include "net/messaging/peer.h"

namespace net::messaging {

// The message service's register of its peers: one shared Peer per remote
// node. It is also the root of the chain of bundles through which the
// sessions' send queues reach the peers: the per-mode scheduler bundles
// register with it and attach their per-destination schedulers to the
// destination's Peer through makeAttachFunction(); when a Peer is removed,
// every registered bundle forgets that destination.
//
// Owned through boost::shared_ptr (the attach functions hold it).
//
// Thread-safety: any thread. `lock_` guards the map (shared for find,
// exclusive for changes); `bundleMutex_` guards the registered bundles (the
// registry mutex every bundle level shares). The two are never held
// together, and no Peer call that takes the Peer's mutex is made with either
// held.
class PeerTable : public MessageConsumerBundle,
                  public boost::enable_shared_from_this<PeerTable>,
                  private boost::noncopyable {
 public:
  PeerTable() = default;
  // Releases the Peers still registered (without dropping them).
  ~PeerTable() override;

  // The mutex of the bundle registry of the whole chain.
  kelda::Mutex& mutex() override { return bundleMutex_; }

  // A function that attaches a producer of `mode` to its destination's Peer:
  // messaging error 4 "unknown peer" when no Peer is registered for it (or
  // the Peer was dropped). It holds the table.
  AttachFunction makeAttachFunction(ChannelMode mode);
  boost::system::error_code attachProducer(const Guid& destination, MessageProducer* producer,
                                           ChannelMode mode) EXCLUDES(lock_);

  // The Peer registered for `identity`; empty when none.
  boost::shared_ptr<Peer> find(const Guid& identity) EXCLUDES(lock_);

  // Registers `peer` under its identity unless a Peer is registered there
  // already; returns the registered one (the first wins), with which the
  // caller goes on.
  boost::shared_ptr<Peer> add(const boost::shared_ptr<Peer>& peer) EXCLUDES(lock_);

  // Unregisters the Peer of `identity` and, before returning, tells every
  // registered bundle that the destination is gone. Returns the removed Peer
  // (empty when none; no bundle is told then); dropping it is the caller's
  // business.
  boost::shared_ptr<Peer> remove(const Guid& identity) EXCLUDES(lock_);

  // Empties the table and drops every Peer that was in it, outside the lock.
  // The bundles are not told. Returns the dropped Peers, for a caller that
  // must wait for their clean-up threads (Peer::awaitCleanup()).
  std::vector<boost::shared_ptr<Peer>> dropAll() EXCLUDES(lock_);

  std::size_t size() EXCLUDES(lock_);

  // The registered Peers, ordered by identity; a copy taken under the lock.
  std::vector<boost::shared_ptr<Peer>> peers() EXCLUDES(lock_);

  // Registration of the bundles of the level below.
  using MessageConsumerBundle::add;
  using MessageConsumerBundle::remove;

  // Aborts with context when a Peer is filed under another identity. Tests.
  void checkInvariants() EXCLUDES(lock_);

 private:
  using Peers = std::unordered_map<Guid, boost::shared_ptr<Peer>>;

  kelda::Mutex bundleMutex_;
  kelda::SharedMutex lock_;
  Peers peers_ GUARDED_BY(lock_);
};

}  // namespace net::messaging

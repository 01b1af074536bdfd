/*
 * Maps each node identity to one shared Peer in a hash map guarded by a reader/writer lock. That
 * lock covers only the map itself: attaching a producer and dropping Peers work on shared pointers
 * taken out first. Removing a Peer has a second stage, under the registry mutex, in which the
 * registered bundles forget the destination.
 */
#include "net/messaging/peertable.h"

#include <algorithm>
#include <utility>

#include "common/classlib/logger.h"
#include "net/messaging/messagingerror.h"

namespace net::messaging {

PeerTable::~PeerTable() {
  // Outlives the inner block, so the references are released after lock_ is free and no Peer
  // destructor runs under it.
  Peers peers;
  {
    kelda::WriterLock lock(lock_);
    peers.swap(peers_);
  }
}

AttachFunction PeerTable::makeAttachFunction(ChannelMode mode) {
  boost::shared_ptr<PeerTable> self = shared_from_this();
  return [self, mode](const Guid& destination, MessageProducer* producer) {
    return self->attachProducer(destination, producer, mode);
  };
}

boost::system::error_code PeerTable::attachProducer(const Guid& destination,
                                                    MessageProducer* producer, ChannelMode mode) {
  // The shared pointer keeps the Peer alive through attach() even if another thread removes it
  // meanwhile.
  boost::shared_ptr<Peer> peer = find(destination);
  if (!peer) return makeErrorCode(unknown_peer);
  return peer->attach(producer, mode);
}

boost::shared_ptr<Peer> PeerTable::find(const Guid& identity) {
  kelda::ReaderLock lock(lock_);
  auto found = peers_.find(identity);
  return found == peers_.end() ? nullptr : found->second;
}

boost::shared_ptr<Peer> PeerTable::add(const boost::shared_ptr<Peer>& peer) {
  kelda::WriterLock lock(lock_);
  // getIdentity() takes no lock of the Peer.
  auto inserted = peers_.emplace(peer->getIdentity(), peer);
  // With A registered, adding B under the same id leaves the entry alone and returns A.
  return inserted.first->second;
}

boost::shared_ptr<Peer> PeerTable::remove(const Guid& identity) {
  boost::shared_ptr<Peer> removed;
  {
    kelda::WriterLock lock(lock_);
    auto found = peers_.find(identity);
    if (found == peers_.end()) return nullptr;
    removed = found->second;
    peers_.erase(found);
  }
  // Taken after lock_ is free; find() already misses the Peer while the bundles are still being
  // told.
  kelda::MutexLock registry(mutex());
  removeDestination(identity);
  return removed;
}

std::vector<boost::shared_ptr<Peer>> PeerTable::dropAll() {
  Peers moved;
  {
    kelda::WriterLock lock(lock_);
    moved.swap(peers_);
  }
  std::vector<boost::shared_ptr<Peer>> dropped;
  dropped.reserve(moved.size());
  for (const auto& entry : moved) {
    entry.second->drop();
    dropped.push_back(entry.second);
  }
  return dropped;
}

std::size_t PeerTable::size() {
  kelda::ReaderLock lock(lock_);
  return peers_.size();
}

std::vector<boost::shared_ptr<Peer>> PeerTable::peers() {
  std::vector<boost::shared_ptr<Peer>> all;
  {
    kelda::ReaderLock lock(lock_);
    all.reserve(peers_.size());
    for (const auto& entry : peers_) all.push_back(entry.second);
  }
  // Sorts the copy after unlocking, since the hash map has no defined order.
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a->getIdentity() < b->getIdentity(); });
  return all;
}

void PeerTable::checkInvariants() {
  kelda::ReaderLock lock(lock_);
  for (const auto& entry : peers_) {
    if (!entry.second) KELDA_ABORT("empty Peer in the peer table");
    if (entry.second->getIdentity() != entry.first) KELDA_ABORT("Peer filed under another id");
  }
}

}  // namespace net::messaging

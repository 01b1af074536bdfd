#include "net/messaging/negotiatortable.h"

#include <utility>

namespace net::messaging {

void NegotiatorTable::add(const boost::asio::ip::tcp::endpoint& remote,
                          const boost::shared_ptr<Negotiator>& negotiator) {
  kelda::MutexLock lock(mutex_);
  // multimap::emplace inserts after the entries with an equal key.
  entries_.emplace(remote, negotiator);
}

void NegotiatorTable::remove(const boost::shared_ptr<Negotiator>& negotiator) {
  // The last reference may go with the entry: release it after the lock.
  boost::shared_ptr<Negotiator> removed;
  {
    kelda::MutexLock lock(mutex_);
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      if (entry->second == negotiator) {
        removed.swap(entry->second);
        entries_.erase(entry);
        break;
      }
    }
  }
}

void NegotiatorTable::abortAndRemove(const boost::shared_ptr<Negotiator>& negotiator) {
  if (!negotiator) return;
  if (negotiator->abort()) remove(negotiator);
}

void NegotiatorTable::abortAll() {
  Entries moved;
  {
    kelda::MutexLock lock(mutex_);
    moved.swap(entries_);
  }
  for (const auto& entry : moved) entry.second->abort();
}

std::size_t NegotiatorTable::size() const {
  kelda::MutexLock lock(mutex_);
  return entries_.size();
}

}  // namespace net::messaging

#include "net/messaging/negotiatortable.h"

#include <mutex>

#include <boost/thread/shared_lock_guard.hpp>

namespace net::messaging {

void NegotiatorTable::add(const boost::asio::ip::tcp::endpoint& remote,
                          const boost::shared_ptr<Negotiator>& negotiator) {
  std::lock_guard<boost::shared_mutex> lock(mutex_);
  entries_.emplace(remote, negotiator);
}

void NegotiatorTable::remove(const boost::shared_ptr<Negotiator>& negotiator) {
  // The last reference may go with the entry: release it after the lock.
  boost::shared_ptr<Negotiator> removed;
  {
    std::lock_guard<boost::shared_mutex> lock(mutex_);
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      if (entry->second == negotiator) {
        removed.swap(entry->second);
        entries_.erase(entry);
        break;
      }
    }
  }
}

std::size_t NegotiatorTable::size() const {
  boost::shared_lock_guard<boost::shared_mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace net::messaging

#pragma once

#include <cstddef>
#include <map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "net/messaging/negotiator.h"

namespace net::messaging {

// The message service's table of running negotiations, filed under their
// remote endpoints (several per endpoint allowed). It keeps each negotiator
// alive until it is removed; the service aborts whatever is left when it
// stops.
//
// Thread-safety: any thread; `mutex_` (exclusive for changes, shared for
// reads) guards the entries. No call runs code of a negotiator.
class NegotiatorTable {
 public:
  NegotiatorTable() = default;
  NegotiatorTable(const NegotiatorTable&) = delete;
  NegotiatorTable& operator=(const NegotiatorTable&) = delete;

  // Files `negotiator` under `remote`.
  void add(const boost::asio::ip::tcp::endpoint& remote,
           const boost::shared_ptr<Negotiator>& negotiator);

  // Removes the entry that holds this very negotiator; nothing when absent.
  // The entry is found by identity, whatever endpoint it was filed under, so
  // that a negotiator whose start failed cannot be left behind.
  void remove(const boost::shared_ptr<Negotiator>& negotiator);

  // How many negotiations are filed.
  std::size_t size() const;

 private:
  mutable boost::shared_mutex mutex_;
  // guarded by mutex_
  std::multimap<boost::asio::ip::tcp::endpoint, boost::shared_ptr<Negotiator>> entries_;
};

}  // namespace net::messaging

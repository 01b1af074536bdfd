#pragma once

#include <cstddef>
#include <map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/mutex.h"
#include "net/messaging/negotiator.h"

namespace net::messaging {

// The message service's table of running negotiations, filed under their
// remote endpoints (several per endpoint allowed, kept in the order added),
// so that a peer can abort its own negotiation and the service can abort all
// of them when it stops. It keeps each negotiator alive until it is removed.
//
// Thread-safety: any thread; `mutex_` guards the entries. No call runs code of
// a negotiator while holding it: aborts happen after the lock is released, so
// an abort can never wait on a result callback that calls remove(). Lock
// order: a peer's lock before this table's.
class NegotiatorTable {
 public:
  NegotiatorTable() = default;
  NegotiatorTable(const NegotiatorTable&) = delete;
  NegotiatorTable& operator=(const NegotiatorTable&) = delete;

  // Files `negotiator` under `remote`, after any entries with an equal key.
  void add(const boost::asio::ip::tcp::endpoint& remote,
           const boost::shared_ptr<Negotiator>& negotiator) EXCLUDES(mutex_);

  // Removes the entry that holds this very negotiator; nothing when absent.
  // The entry is found by identity, whatever endpoint it was filed under, so
  // that a negotiator whose start failed (and whose endpoint was therefore
  // never set) cannot be left behind, and no negotiator lock is needed.
  void remove(const boost::shared_ptr<Negotiator>& negotiator) EXCLUDES(mutex_);

  // Aborts `negotiator` (nothing for an empty reference) and, when the abort
  // ended it, removes it. A negotiator that had already finished stays filed
  // until its own callback removes it.
  void abortAndRemove(const boost::shared_ptr<Negotiator>& negotiator) EXCLUDES(mutex_);

  // Empties the table, then aborts every negotiator that was in it, in key
  // order, outside the lock; their callbacks are never called.
  void abortAll() EXCLUDES(mutex_);

  // How many negotiations are filed.
  std::size_t size() const EXCLUDES(mutex_);

 private:
  using Entries = std::multimap<boost::asio::ip::tcp::endpoint, boost::shared_ptr<Negotiator>>;

  mutable kelda::Mutex mutex_;
  Entries entries_ GUARDED_BY(mutex_);
};

}  // namespace net::messaging

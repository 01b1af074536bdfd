#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/guid.h"
#include "net/messaging/channeltypes.h"
#include "net/messaging/peercapabilities.h"

namespace net::messaging {

class ChannelFactory;

// One connection negotiation: the two sides exchange their node identifiers
// and capabilities over the fresh connection, and the channel factory turns
// the connection into a channel. NegotiatorImpl (negotiatorimpl.h) is the
// message service's own; tests use doubles. A negotiator is held by
// boost::shared_ptr and runs on the I/O service's thread; it is used once.
class Negotiator {
 public:
  // Called once, on the I/O thread, with this negotiator, the outcome (value 0
  // on success) and what was negotiated, for a negotiation that ends by
  // success, failure or time-out; never for one that was aborted or whose
  // start failed. The result's channel is set only on success.
  using ResultCallback = boost::function<void(const boost::shared_ptr<Negotiator>& negotiator,
                                              const boost::system::error_code& error,
                                              const NegotiationResult& result)>;

  Negotiator() = default;
  Negotiator(const Negotiator&) = delete;
  Negotiator& operator=(const Negotiator&) = delete;
  virtual ~Negotiator() = default;

  // Starts the accepting side's negotiation on `socket`, accepted from
  // `remote`; the negotiator keeps the socket. False, doing nothing, when the
  // negotiator was already started or aborted: its result callback is then
  // never called. I/O thread.
  virtual bool startAccepted(const boost::asio::ip::tcp::endpoint& remote,
                             const boost::shared_ptr<boost::asio::ip::tcp::socket>& socket) = 0;

  // Starts the connecting side's negotiation: a socket bound to `local` (port
  // chosen by the system; 0.0.0.0 lets the system choose the address too)
  // connects to `remote`. False when the negotiator was already started or
  // the socket cannot be opened or bound; the callback is then never called.
  // Any thread.
  virtual bool start(const boost::asio::ip::tcp::endpoint& remote,
                     const boost::asio::ip::address& local) = 0;

  // Ends a negotiation that has not finished, without calling the callback:
  // true when it did so, false when it had finished already. Any thread.
  virtual bool abort() = 0;

  // The other side's endpoint, the key under which the negotiator is filed;
  // 0.0.0.0 port 0 until started. Any thread.
  virtual boost::asio::ip::tcp::endpoint endpoint() const = 0;
};

// Makes a negotiator on the I/O service for this node (`localNode`), which
// builds its channel with `factory` and asks for `priority` and `mode`, and
// reports through `onDone`. The message service passes the maker of its own
// negotiators to each listening server (makeAcceptingNegotiatorMaker) and to
// its peers; tests pass a double. May throw or return null; the server then
// drops the connection.
using NegotiatorMaker = boost::function<boost::shared_ptr<Negotiator>(
    boost::asio::io_context& io, const Guid& localNode,
    const boost::shared_ptr<ChannelFactory>& factory, ChannelPriority priority, ChannelMode mode,
    const Negotiator::ResultCallback& onDone)>;

}  // namespace net::messaging

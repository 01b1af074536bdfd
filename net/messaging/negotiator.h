#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/guid.h"
#include "net/messaging/channeltypes.h"
#include "net/messaging/peercapabilities.h"

namespace net::messaging {

class ChannelFactory;

// One connection negotiation, as the listening server drives it: the two
// sides exchange their node identifiers and capabilities over the fresh
// connection, and the channel factory turns the connection into a channel.
// The message service's negotiation code implements it; a negotiator is held
// by boost::shared_ptr and runs on the I/O service's thread.
class Negotiator {
 public:
  // Called once, on the I/O thread, with this negotiator, the outcome (value 0
  // on success) and what was negotiated; the result's channel is set when one
  // was built, also when the negotiation failed after building it.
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
};

// Makes a negotiator on the I/O service for this node (`localNode`), which
// builds its channel with `factory` and starts at `priority` and `mode`, and
// reports through `onDone`. The message service passes the maker of its own
// negotiators to each listening server; tests pass a double. May throw; the
// server then drops the connection.
using NegotiatorMaker = boost::function<boost::shared_ptr<Negotiator>(
    boost::asio::io_context& io, const Guid& localNode,
    const boost::shared_ptr<ChannelFactory>& factory, ChannelPriority priority, ChannelMode mode,
    const Negotiator::ResultCallback& onDone)>;

}  // namespace net::messaging

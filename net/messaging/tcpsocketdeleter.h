#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

namespace net::messaging {

// The deleter of every shared TCP socket the transport hands around (the
// listening server, negotiators, channels, streams): when the last reference
// goes, an open socket is shut down in both directions and closed, both
// results ignored, and the socket object is freed. A closed socket is only
// freed. Never throws.
//
// The last reference must go on the thread that runs the socket's I/O context
// or while nothing else uses the socket (no operation of it can be pending
// then, since every pending operation holds a reference).
struct TcpSocketDeleter {
  void operator()(boost::asio::ip::tcp::socket* socket) const noexcept;
};

// A new, closed TCP socket on `io`, owned by a shared pointer with
// TcpSocketDeleter. Throws std::bad_alloc only.
boost::shared_ptr<boost::asio::ip::tcp::socket> makeSharedTcpSocket(boost::asio::io_context& io);

}  // namespace net::messaging

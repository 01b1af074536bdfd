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

// Shuts `socket` down both ways and closes it, ignoring errors, on the thread
// that runs its I/O context: at once when called there, else as the next
// posted step, which holds a reference until it has run. A socket is not safe
// for concurrent use: Boost.Asio's composed reads and writes start each next
// partial transfer on that thread, outside any lock of their owner, and a
// close from another thread at that moment races with it and could even let
// the transfer reach a new descriptor that reused the number. Operations in
// flight then complete with operation-aborted. Any thread; throws
// std::bad_alloc only.
void closeSocketOnItsThread(const boost::shared_ptr<boost::asio::ip::tcp::socket>& socket);

}  // namespace net::messaging

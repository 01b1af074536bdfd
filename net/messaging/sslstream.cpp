/*
 * Runs TLS over a shared TCP socket. Each asynchronous call checks its handler on the caller's
 * thread, takes a shared_ptr to the stream and leaves the transfer to Boost.Asio or the shared
 * helpers. The handshake comes first; its handler is parked in the object until handshakeDone()
 * takes it out.
 */
#include "net/messaging/sslstream.h"

#include <stdexcept>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "common/classlib/opensslinit.h"
#include "net/messaging/streamops.h"
#include "net/messaging/tcpsocketdeleter.h"

namespace net::messaging {

namespace {

// Called from the constructor's initialiser list, so a null socket is refused before tls_
// dereferences it.
Stream::SocketPtr checkedSocket(Stream::SocketPtr socket) {
  if (!socket) throw std::invalid_argument("SSLStream needs a socket");
  // The TLS session below is the first OpenSSL use on some paths.
  kelda::initOpenSsl();
  return socket;
}

}  // namespace

// Members are initialised in declaration order, so socket_ must stay declared before tls_.
SSLStream::SSLStream(SocketPtr socket, boost::asio::ssl::context& context, bool server)
    : socket_(checkedSocket(std::move(socket))), tls_(*socket_, context), server_(server) {}

SSLStream::~SSLStream() = default;

void SSLStream::shutdown() {
  // Straight on the socket: no close alert, and the TLS state stays for the
  // operations that are about to be aborted.
  closeSocketOnItsThread(socket_);
}

void SSLStream::asyncHandshake(HandshakeHandler handler) {
  detail::requireHandler(static_cast<bool>(handler));
  // Throws boost::bad_weak_ptr when no shared_ptr owns the stream.
  auto self = shared_from_this();
  // The handler is stored inside the dispatched step, not here, which keeps handshakeHandler_ on
  // one thread.
  boost::asio::dispatch(tls_.get_executor(), [self, handler = std::move(handler)]() mutable {
    self->handshakeHandler_ = std::move(handler);
    self->tls_.async_handshake(
        self->server_ ? boost::asio::ssl::stream_base::server
                      : boost::asio::ssl::stream_base::client,
        [self](const boost::system::error_code& result) { self->handshakeDone(result); });
  });
}

void SSLStream::handshakeDone(const boost::system::error_code& result) {
  HandshakeHandler handler;
  // Taken out before the call: a handler that owns the stream would otherwise keep both alive for
  // ever.
  handler.swap(handshakeHandler_);
  // Empty when two handshakes overlapped and the first completion already took the handler.
  if (handler) handler(result);
}

void SSLStream::asyncRead(const boost::intrusive_ptr<BufferVector>& message,
                          TransferHandler handler) {
  detail::requireHandler(static_cast<bool>(handler));
  detail::asyncReadBuffers(tls_, shared_from_this(), detail::mutableBuffers(*message), message,
                           std::move(handler));
}

void SSLStream::asyncReadBytes(void* data, std::size_t size, TransferHandler handler) {
  detail::requireHandler(static_cast<bool>(handler));
  // There is no message to hold, hence the nullptr.
  detail::asyncReadBuffers(tls_, shared_from_this(), {boost::asio::buffer(data, size)}, nullptr,
                           std::move(handler));
}

void SSLStream::asyncWrite(const boost::intrusive_ptr<BufferVector>& message,
                           TransferHandler handler) {
  detail::requireHandler(static_cast<bool>(handler));
  detail::asyncWriteBuffers(tls_, shared_from_this(), detail::constBuffers(*message), message,
                            std::move(handler));
}

void SSLStream::write(const boost::intrusive_ptr<BufferVector>& message) {
  boost::asio::write(tls_, detail::constBuffers(*message));
}

}  // namespace net::messaging

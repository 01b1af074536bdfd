/*
 * Moves bytes between the caller's buffers and a TCP socket without changing them. The
 * asynchronous operations check their handler first, then pass socket, buffers and handler to the
 * shared helpers, which run the transfer. Only write() does its work before returning.
 */
#include "net/messaging/clearstream.h"

#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "net/messaging/streamops.h"
#include "net/messaging/tcpsocketdeleter.h"

namespace net::messaging {

ClearStream::ClearStream(SocketPtr socket) : socket_(std::move(socket)) {
  if (!socket_) throw std::invalid_argument("ClearStream needs a socket");
}

ClearStream::~ClearStream() = default;

void ClearStream::shutdown() {
  closeSocketOnItsThread(socket_);
}

void ClearStream::asyncHandshake(HandshakeHandler handler) {
  detail::requireHandler(static_cast<bool>(handler));
  // Posted rather than called, so the handler never runs inside this call, where the caller may
  // hold a lock the handler takes.
  boost::asio::post(socket_->get_executor(),
                    [handler = std::move(handler)] { handler(boost::system::error_code()); });
}

void ClearStream::asyncRead(const boost::intrusive_ptr<BufferVector>& message,
                            TransferHandler handler) {
  detail::requireHandler(static_cast<bool>(handler));
  detail::asyncReadBuffers(*socket_, socket_, detail::mutableBuffers(*message), message,
                           std::move(handler));
}

void ClearStream::asyncReadBytes(void* data, std::size_t size, TransferHandler handler) {
  detail::requireHandler(static_cast<bool>(handler));
  // No message is passed along to be held, so the caller keeps `data` valid until the handler has
  // run, for instance by capturing its owner in the handler.
  detail::asyncReadBuffers(*socket_, socket_, {boost::asio::buffer(data, size)}, nullptr,
                           std::move(handler));
}

void ClearStream::asyncWrite(const boost::intrusive_ptr<BufferVector>& message,
                             TransferHandler handler) {
  detail::requireHandler(static_cast<bool>(handler));
  detail::asyncWriteBuffers(*socket_, socket_, detail::constBuffers(*message), message,
                            std::move(handler));
}

void ClearStream::write(const boost::intrusive_ptr<BufferVector>& message) {
  // Blocks until every buffer is written; without an error_code argument, a failure is thrown as
  // boost::system::system_error.
  boost::asio::write(*socket_, detail::constBuffers(*message));
}

}  // namespace net::messaging

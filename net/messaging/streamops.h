#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/messaging/stream.h"

// The read and write operations both streams share, over any Boost.Asio
// stream (the plain socket or the TLS stream on it). Internal to the streams.
//
// Each operation is started on the stream's executor (inline when the caller
// already runs there) so that a stream is only ever touched from the I/O
// context's thread. `keeper` is a shared reference that keeps the underlying
// stream object alive until the completion has run.
namespace net::messaging::detail {

// Starts `transfer(stream, buffers, completion)` on the stream's executor (at
// once when called there) and hands its outcome to `handler`; `keeper` and
// `message` stay alive until then. An empty transfer completes with 0 bytes as
// a posted step, never inline.
template <typename AsyncStream, typename Keeper, typename Buffers, typename Transfer>
void asyncTransfer(AsyncStream& stream, Keeper keeper, Buffers buffers,
                   boost::intrusive_ptr<BufferVector> message, Stream::TransferHandler handler,
                   Transfer transfer) {
  auto executor = stream.get_executor();
  if (boost::asio::buffer_size(buffers) == 0) {
    boost::asio::post(executor, [message, handler = std::move(handler)] {
      handler(boost::system::error_code(), 0);
    });
    return;
  }
  boost::asio::dispatch(executor, [&stream, keeper, buffers = std::move(buffers), message,
                                   handler = std::move(handler), transfer]() mutable {
    transfer(stream, buffers,
             [keeper, message, handler = std::move(handler)](const boost::system::error_code& ec,
                                                             std::size_t transferred) {
               handler(ec, transferred);
             });
  });
}

template <typename AsyncStream, typename Keeper>
void asyncReadBuffers(AsyncStream& stream, Keeper keeper,
                      std::vector<boost::asio::mutable_buffer> buffers,
                      boost::intrusive_ptr<BufferVector> message, Stream::TransferHandler handler) {
  asyncTransfer(stream, std::move(keeper), std::move(buffers), std::move(message),
                std::move(handler), [](AsyncStream& s, const auto& b, auto completion) {
                  boost::asio::async_read(s, b, std::move(completion));
                });
}

template <typename AsyncStream, typename Keeper>
void asyncWriteBuffers(AsyncStream& stream, Keeper keeper,
                       std::vector<boost::asio::const_buffer> buffers,
                       boost::intrusive_ptr<BufferVector> message,
                       Stream::TransferHandler handler) {
  asyncTransfer(stream, std::move(keeper), std::move(buffers), std::move(message),
                std::move(handler), [](AsyncStream& s, const auto& b, auto completion) {
                  boost::asio::async_write(s, b, std::move(completion));
                });
}

}  // namespace net::messaging::detail

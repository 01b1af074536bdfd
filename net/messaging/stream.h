#pragma once

#include <cstddef>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/thriftio/buffervector.h"

// The byte stream under one framed channel: one connected TCP socket, in the
// clear (ClearStream) or under TLS (SSLStream). A stream interprets no byte,
// sets no socket option, maps no error and logs nothing; its owner decides
// what a failure means.
//
// Rules for the four asynchronous operations:
//  - the handler runs exactly once, on the thread that runs the socket's I/O
//    context, and never inside the initiating call (also when the operation
//    fails at once, for instance on a closed socket);
//  - reads and writes transfer every byte, or stop at the first error or (for
//    reads) at the end of the connection; the count then says how many bytes
//    did move. A read never succeeds with fewer bytes than asked for;
//  - at most one read (asyncRead or asyncReadBytes) and one write may be in
//    flight at a time, and asyncHandshake must complete before the first;
//  - an operation holds its own reference to the message until its handler
//    has run; the buffers must not change size meanwhile;
//  - an operation may be started from any thread: it is started on the I/O
//    context's thread (at once when called there).
// Errors reach the handler exactly as Boost.Asio reports them: end of file
// (clear) or the TLS stream-truncated error when the peer closes, operation
// aborted after shutdown(), bad descriptor for operations after shutdown(),
// "asio.ssl" category errors for TLS failures.
namespace net::messaging {

class Stream {
 public:
  // The same function type as Channel::Handler, which is handed on here.
  using HandshakeHandler = boost::function<void(const boost::system::error_code& result)>;
  using TransferHandler =
      boost::function<void(const boost::system::error_code& result, std::size_t bytesTransferred)>;
  using SocketPtr = boost::shared_ptr<boost::asio::ip::tcp::socket>;

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Releases this stream's reference to the socket; does not close it.
  virtual ~Stream() = default;

  // Shuts the socket down in both directions and closes it, ignoring every
  // error; sends no TLS close alert. Operations in flight then complete with
  // operation-aborted, and operations started afterwards with bad-descriptor.
  // Never throws, any thread, never waits; a second call does nothing
  // visible. The socket is closed on the I/O context's thread (a socket must
  // not be used from two threads at once): at once when called there, else
  // as a posted step that runs before any operation started after this call.
  virtual void shutdown() = 0;

  // Prepares the stream for reading and writing: the TLS handshake of an
  // SSLStream, nothing but a posted success for a ClearStream.
  // Throws std::invalid_argument for an empty handler (as do the others).
  virtual void asyncHandshake(HandshakeHandler handler) = 0;

  // Fills the message's buffers in list order (empty buffers are skipped).
  virtual void asyncRead(const boost::intrusive_ptr<BufferVector>& message,
                         TransferHandler handler) = 0;

  // Fills `size` bytes at `data`, which the caller keeps alive until the
  // handler has run.
  virtual void asyncReadBytes(void* data, std::size_t size, TransferHandler handler) = 0;

  // Writes the message's buffers in list order; the count is of message
  // bytes (before encryption).
  virtual void asyncWrite(const boost::intrusive_ptr<BufferVector>& message,
                          TransferHandler handler) = 0;

  // As asyncWrite, on the calling thread, blocking until every byte is
  // written. Throws boost::system::system_error with the text "write" (its
  // what() reads "write: " and the error's text) on failure. Must not overlap
  // an asyncWrite; not for use on the I/O context's own thread while other
  // operations of this stream run there.
  virtual void write(const boost::intrusive_ptr<BufferVector>& message) = 0;
};

namespace detail {

// The message's non-empty buffers as Boost.Asio buffer sequences, in order.
std::vector<boost::asio::mutable_buffer> mutableBuffers(const BufferVector& message);
std::vector<boost::asio::const_buffer> constBuffers(const BufferVector& message);

// Throws std::invalid_argument("empty stream handler") for an empty handler.
void requireHandler(bool present);

}  // namespace detail

}  // namespace net::messaging

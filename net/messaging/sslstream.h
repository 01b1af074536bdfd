#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/enable_shared_from_this.hpp>

#include "net/messaging/stream.h"

// A byte stream under TLS on a connected TCP socket (see Stream for the rules
// every operation follows). The TLS settings (TLS 1.2 only, compression off,
// certificate, key, Diffie-Hellman parameters, verification) all come from
// the context; the stream adds no verification, no host-name check and no
// time limit of its own. shutdown() sends no TLS close alert.
//
// Always owned through boost::shared_ptr: every operation keeps the stream
// alive until its completion has run. The stored handshake handler is touched
// only on the I/O context's thread.
namespace net::messaging {

class SSLStream : public Stream, public boost::enable_shared_from_this<SSLStream> {
 public:
  // Takes a TLS session from `context`, which must outlive the stream; the
  // stream handshakes as the TLS server when `server` is true (the side that
  // accepted the TCP connection), else as the client. Throws
  // boost::system::system_error when the TLS session cannot be created.
  SSLStream(SocketPtr socket, boost::asio::ssl::context& context, bool server);
  // Drops a stored handshake handler without calling it.
  ~SSLStream() override;

  void shutdown() override;
  // Starts the TLS handshake; the handler receives its result. A second call
  // while a handshake runs replaces the stored handler (misuse).
  void asyncHandshake(HandshakeHandler handler) override;
  void asyncRead(const boost::intrusive_ptr<BufferVector>& message,
                 TransferHandler handler) override;
  void asyncReadBytes(void* data, std::size_t size, TransferHandler handler) override;
  void asyncWrite(const boost::intrusive_ptr<BufferVector>& message,
                  TransferHandler handler) override;
  void write(const boost::intrusive_ptr<BufferVector>& message) override;

  bool isServer() const { return server_; }

 private:
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

  // Completion of the handshake: hands the result to the stored handler,
  // which the stream then no longer holds. I/O thread.
  void handshakeDone(const boost::system::error_code& result);

  const SocketPtr socket_;
  // Layered on *socket_, which it refers to without owning.
  TlsStream tls_;
  // Set while a handshake runs; I/O thread only.
  HandshakeHandler handshakeHandler_;
  const bool server_;
};

}  // namespace net::messaging

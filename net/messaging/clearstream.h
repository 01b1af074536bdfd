#pragma once

#include "net/messaging/stream.h"

// A byte stream straight on a connected TCP socket (see Stream for the rules
// every operation follows). There is no handshake: asyncHandshake posts
// success. The socket is shared with whoever else holds it; the stream never
// closes it except through shutdown().
namespace net::messaging {

class ClearStream : public Stream {
 public:
  // REQUIRES: `socket` is connected (or at least not null).
  explicit ClearStream(SocketPtr socket);
  ~ClearStream() override;

  void shutdown() override;
  void asyncHandshake(HandshakeHandler handler) override;
  void asyncRead(const boost::intrusive_ptr<BufferVector>& message,
                 TransferHandler handler) override;
  void asyncReadBytes(void* data, std::size_t size, TransferHandler handler) override;
  void asyncWrite(const boost::intrusive_ptr<BufferVector>& message,
                  TransferHandler handler) override;
  void write(const boost::intrusive_ptr<BufferVector>& message) override;

 private:
  const SocketPtr socket_;
};

}  // namespace net::messaging

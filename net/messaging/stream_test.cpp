
/*
 * Checks the stream contract over real loopback sockets, running the same tests in the clear and
 * under TLS. An I/O thread runs the operations while the test thread starts them and waits; each
 * handler reports to a Waiter, which records the error, the byte count and the thread. After the
 * handshake, tests move frames, close or destroy one side and compare what the handlers saw.
 * Separate tests cover the clear handshake and TLS handshakes that cannot succeed.
 */
#include "net/messaging/stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/mutex.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/clearstream.h"
#include "net/messaging/sslstream.h"
#include "net/messaging/testing/iothread.h"
#include "net/messaging/testing/testtls.h"
#include "net/messaging/transportheader.h"

namespace net::messaging {
namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;
using MessagePtr = boost::intrusive_ptr<BufferVector>;

// Reached only when an operation hangs, so its length costs a passing run nothing.
constexpr auto kStreamDeadline = std::chrono::seconds(60);

using testing::IoThread;

// What one handler call reported and the thread it ran on; a handshake leaves `bytes` at 0.
struct Outcome {
  error_code ec;
  std::size_t bytes = 0;
  std::thread::id thread;
};

// Collects the calls of one operation's handler.
class Waiter {
 public:
  Stream::TransferHandler transfer() {
    // The handler holds the shared state and not the Waiter, so a call that comes after the Waiter
    // is gone still writes to live memory.
    auto state = state_;
    return [state](const error_code& ec, std::size_t bytes) {
      state->add({ec, bytes, std::this_thread::get_id()});
    };
  }
  Stream::HandshakeHandler handshake() {
    auto state = state_;
    return [state](const error_code& ec) { state->add({ec, 0, std::this_thread::get_id()}); };
  }

  // The first outcome; fails the test when none comes within the deadline.
  Outcome wait() {
    const auto deadline = std::chrono::steady_clock::now() + kStreamDeadline;
    kelda::MutexLock lock(state_->mutex);
    // The list is looked at again after each wake-up, since a wait may end without a notification,
    // and once more after a timeout, since the outcome may have arrived just as the time ran out.
    while (state_->outcomes.empty()) {
      if (!state_->changed.waitUntil(lock, deadline) && state_->outcomes.empty()) {
        ADD_FAILURE() << "operation did not complete";
        return {boost::asio::error::timed_out, 0, {}};
      }
    }
    // The outcome is copied and stays in the list, so wait() can be called repeatedly for the same
    // result, as handshakeBoth() does.
    return state_->outcomes.front();
  }

  // Does not wait: 0 may only mean that the handler has not run yet, and more than 1 means that it
  // ran too often.
  std::size_t calls() const {
    kelda::MutexLock lock(state_->mutex);
    return state_->outcomes.size();
  }

 private:
  struct State {
    void add(const Outcome& outcome) {
      kelda::MutexLock lock(mutex);
      outcomes.push_back(outcome);
      changed.notifyAll();
    }
    mutable kelda::Mutex mutex;
    kelda::CondVar changed;
    std::vector<Outcome> outcomes GUARDED_BY(mutex);
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Makes one buffer per part, in order. An empty part gives an empty buffer rather than none, which
// puts zero-length buffers into a list.
MessagePtr message(const std::vector<std::string>& parts) {
  MessagePtr result(new BufferVector);
  for (const auto& part : parts) {
    boost::intrusive_ptr<Buffer> buffer(new HeapBuffer(part.size()));
    // memcpy must not be given a null pointer even for zero bytes, so an empty part skips it.
    if (!part.empty()) std::memcpy(buffer->data(), part.data(), part.size());
    result->append(buffer);
  }
  return result;
}

// A message to read into; the sizes decide how the incoming bytes are scattered.
MessagePtr emptyBuffers(const std::vector<std::size_t>& sizes) {
  MessagePtr result(new BufferVector);
  for (std::size_t size : sizes) result->append(new HeapBuffer(size));
  return result;
}

std::string bytesOf(const BufferVector& m) {
  std::string text;
  for (const auto& buffer : m) {
    text.append(reinterpret_cast<const char*>(buffer->data()),
                static_cast<std::size_t>(buffer->size()));
  }
  return text;
}

// Repeatable bytes that reveal misplaced data. The factor 131 is odd, so 256 neighbouring
// positions take 256 different values, and the shift by 13 adds one every 8192 bytes, so equal
// blocks do not simply repeat. With seed 1, position 0 holds 7, position 1 holds 138 and position
// 8192 holds 8.
std::string pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 13)) & 0xFF);
  }
  return text;
}

struct SocketPair {
  Stream::SocketPtr accepted;
  Stream::SocketPtr connected;
};

SocketPair connectedSockets(boost::asio::io_context& io) {
  // Port 0 lets the system choose a free port, so parallel runs do not collide.
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  SocketPair pair{boost::make_shared<tcp::socket>(io), boost::make_shared<tcp::socket>(io)};
  // One thread can do both ends: the system completes the connection in the listen queue, so
  // connect() returns before accept() is called.
  pair.connected->connect(acceptor.local_endpoint());
  acceptor.accept(*pair.accepted);
  return pair;
}

// Each TEST_P runs twice, with the parameter false for a clear stream and true for TLS.
class StreamTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    TestInstance::get();  // OpenSSL's set-up looks at the installation
    // The contexts must exist before makeStream() dereferences them.
    if (tls()) {
      serverContext_ = testing::makeTestServerContext();
      clientContext_ = testing::makeTestClientContext();
    }
    sockets_ = connectedSockets(io_.io());
    server_ = makeStream(sockets_.accepted, true);
    client_ = makeStream(sockets_.connected, false);
  }

  void TearDown() override {
    // Aborts whatever is still in flight, so that the I/O thread can end.
    for (auto& stream : {server_, client_}) {
      // A test may have reset its stream, which leaves a null pointer here.
      if (stream) stream->shutdown();
    }
  }

  bool tls() const { return GetParam(); }

  boost::shared_ptr<Stream> makeStream(const Stream::SocketPtr& socket, bool server) {
    if (tls()) {
      return boost::make_shared<SSLStream>(socket, server ? *serverContext_ : *clientContext_,
                                           server);
    }
    return boost::make_shared<ClearStream>(socket);
  }

  // Both sides are started before either is awaited, because under TLS each needs the other's
  // messages to go on. A failed ASSERT leaves only this helper; the calling test continues.
  void handshakeBoth() {
    Waiter serverDone;
    Waiter clientDone;
    server_->asyncHandshake(serverDone.handshake());
    client_->asyncHandshake(clientDone.handshake());
    ASSERT_FALSE(serverDone.wait().ec) << serverDone.wait().ec.message();
    ASSERT_FALSE(clientDone.wait().ec) << clientDone.wait().ec.message();
  }

  // Declared first: destroyed after every stream and socket of the test.
  IoThread io_;
  // Null in the clear case. Declared before the streams, so the contexts are destroyed after the
  // fixture's own references to them.
  std::unique_ptr<boost::asio::ssl::context> serverContext_;
  std::unique_ptr<boost::asio::ssl::context> clientContext_;
  SocketPair sockets_;
  boost::shared_ptr<Stream> server_;
  boost::shared_ptr<Stream> client_;
};

INSTANTIATE_TEST_SUITE_P(ClearAndTls, StreamTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Clear"; });

TEST_P(StreamTest, FramesArriveInOrderWhileTheOtherDirectionFlows) {
  handshakeBoth();
  for (unsigned i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // The sizes run from 4 to 4989 in steps of 997. Four is the least that works, as the body is
    // later read into a first buffer of 4 bytes.
    const std::string body = pattern(4 + i * 997, i);
    boost::system::error_code ec;
    TransportHeader header = makeFrameHeader(kSessionFrame, i, 100 + i, body.size(), ec);
    header.encode();
    const std::string headerBytes(reinterpret_cast<const char*>(header.bytes()), 14);
    // The frame's body travels in three buffers, one of them empty.
    MessagePtr frame = message({headerBytes, body.substr(0, 3), "", body.substr(3)});

    // The server reads the header and answers at the same time, so one read
    // and one write are in flight on its stream together.
    TransportHeader received;
    Waiter headerRead;
    server_->asyncReadBytes(received.bytes(), TransportHeader::kWireSize, headerRead.transfer());
    Waiter replyWritten;
    const std::string reply = "reply " + std::to_string(i);
    server_->asyncWrite(message({reply}), replyWritten.transfer());

    Waiter frameWritten;
    client_->asyncWrite(frame, frameWritten.transfer());
    frame.reset();  // the operation holds its own reference
    MessagePtr replyIn = emptyBuffers({reply.size()});
    Waiter replyRead;
    client_->asyncRead(replyIn, replyRead.transfer());

    Outcome written = frameWritten.wait();
    ASSERT_FALSE(written.ec) << written.ec.message();
    // The first frame counts 14 + 4 = 18 bytes, under TLS as well, since encryption is not
    // included.
    EXPECT_EQ(written.bytes, 14 + body.size());
    EXPECT_EQ(written.thread, io_.id());
    Outcome read = headerRead.wait();
    ASSERT_FALSE(read.ec) << read.ec.message();
    EXPECT_EQ(read.bytes, 14u);
    received.decode(ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(received.sessionId, i);
    EXPECT_EQ(received.mflags, 100 + i);
    // An ASSERT, because the next read would wait for bytes that never come if the lengths
    // differed.
    ASSERT_EQ(received.bodyLength(), body.size());

    // Scattered into 4, 0 and the remaining bytes.
    MessagePtr bodyIn = emptyBuffers({4, 0, body.size() - 4});
    Waiter bodyRead;
    server_->asyncRead(bodyIn, bodyRead.transfer());
    read = bodyRead.wait();
    ASSERT_FALSE(read.ec) << read.ec.message();
    EXPECT_EQ(read.bytes, body.size());
    EXPECT_EQ(bytesOf(*bodyIn), body);

    ASSERT_FALSE(replyWritten.wait().ec);
    ASSERT_FALSE(replyRead.wait().ec);
    EXPECT_EQ(bytesOf(*replyIn), reply);
  }
}

TEST_P(StreamTest, LargeTransfersBothWaysAtOnce) {
  handshakeBoth();
  // Far more than the socket buffers and many TLS records each way.
  const std::string up = pattern(6 << 20, 1);
  const std::string down = pattern(3 << 20, 2);
  // The last size is 6291456 - 1 - 4194304 = 2097151 bytes. The reader's boundaries thus fall
  // elsewhere than the writer's split after 10 bytes.
  MessagePtr upIn = emptyBuffers({1, 4 << 20, up.size() - 1 - (4 << 20)});
  MessagePtr downIn = emptyBuffers({down.size()});
  Waiter upRead, downRead, upWritten, downWritten;
  // All four operations start before the first wait: with this much data a write can finish only
  // while the other side is reading.
  server_->asyncRead(upIn, upRead.transfer());
  client_->asyncRead(downIn, downRead.transfer());
  client_->asyncWrite(message({up.substr(0, 10), up.substr(10)}), upWritten.transfer());
  server_->asyncWrite(message({down}), downWritten.transfer());

  for (Waiter* waiter : {&upRead, &downRead, &upWritten, &downWritten}) {
    Outcome outcome = waiter->wait();
    ASSERT_FALSE(outcome.ec) << outcome.ec.message();
  }
  EXPECT_EQ(upRead.wait().bytes, up.size());
  EXPECT_EQ(downWritten.wait().bytes, down.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(bytesOf(*upIn) == up);
  EXPECT_TRUE(bytesOf(*downIn) == down);
}

TEST_P(StreamTest, PeerCloseEndsAReadWithTheBytesThatArrived) {
  handshakeBoth();
  Waiter written;
  client_->asyncWrite(message({"sixbyt"}), written.transfer());
  // The write has completed before the close, so the six bytes travel ahead of the end of the
  // connection.
  ASSERT_FALSE(written.wait().ec);
  client_->shutdown();

  char header[14];
  Waiter read;
  // Asks for 14 bytes where only 6 will come, so the read must end with an error and a count of 6.
  server_->asyncReadBytes(header, sizeof header, read.transfer());
  Outcome outcome = read.wait();
  EXPECT_EQ(outcome.bytes, 6u);
  EXPECT_EQ(std::string(header, 6), "sixbyt");
  // No close alert was sent, so TLS can report a truncated stream; a plain end of file is accepted
  // too.
  if (tls()) {
    EXPECT_TRUE(outcome.ec == boost::asio::ssl::error::stream_truncated ||
                outcome.ec == boost::asio::error::eof)
        << outcome.ec.message();
  } else {
    EXPECT_EQ(outcome.ec, boost::asio::error::eof);
  }
}

TEST_P(StreamTest, ShutdownAbortsWhatIsInFlightAndRefusesWhatFollows) {
  handshakeBoth();
  char header[14];
  Waiter pending;
  server_->asyncReadBytes(header, sizeof header, pending.transfer());
  // The read was started first, so the close finds it waiting for bytes the client never sends.
  server_->shutdown();
  EXPECT_EQ(pending.wait().ec, boost::asio::error::operation_aborted);
  server_->shutdown();  // does nothing more

  // Started on the I/O thread itself: the handlers must still run later.
  Waiter read, bytes, written;
  io_.run([&] {
    server_->asyncRead(message({"abc"}), read.transfer());
    server_->asyncReadBytes(header, sizeof header, bytes.transfer());
    server_->asyncWrite(message({"abc"}), written.transfer());
    // This step occupies the I/O thread, so a handler could have run by now only from inside the
    // calls above.
    EXPECT_EQ(read.calls() + bytes.calls() + written.calls(), 0u);
  });
  for (Waiter* waiter : {&read, &bytes, &written}) {
    Outcome outcome = waiter->wait();
    EXPECT_EQ(outcome.ec, boost::asio::error::bad_descriptor) << outcome.ec.message();
    EXPECT_EQ(outcome.thread, io_.id());
  }
  // The blocking write has no handler and reports by exception. Searching backwards from position
  // 0 finds "write" only at the very start of the text.
  try {
    server_->write(message({"abc"}));
    ADD_FAILURE() << "write on a closed stream succeeded";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("write", 0), 0u) << e.what();
  }
  io_.run([] {});  // flush: each handler ran exactly once
  EXPECT_EQ(pending.calls(), 1u);
  // Each of the three was awaited and so ran at least once; a sum of 3 therefore means once each.
  EXPECT_EQ(read.calls() + bytes.calls() + written.calls(), 3u);
}

TEST_P(StreamTest, ReadingNothingSucceedsAtOnce) {
  handshakeBoth();
  // A list without buffers and a list of two empty ones both leave nothing to transfer, yet the
  // handler must still be called with success.
  for (MessagePtr empty : {emptyBuffers({}), emptyBuffers({0, 0})}) {
    Waiter read;
    io_.run([&] {
      server_->asyncRead(empty, read.transfer());
      EXPECT_EQ(read.calls(), 0u);
    });
    Outcome outcome = read.wait();
    EXPECT_FALSE(outcome.ec);
    EXPECT_EQ(outcome.bytes, 0u);
  }
}

TEST_P(StreamTest, DestroyingAStreamLeavesASharedSocketOpen) {
  handshakeBoth();
  server_.reset();
  EXPECT_TRUE(sockets_.accepted->is_open());
  // The socket still carries bytes for its other holder.
  Waiter written;
  client_->asyncWrite(message({"x"}), written.transfer());
  ASSERT_FALSE(written.wait().ec);
  char byte;
  // Under TLS this is a raw byte of an encrypted record, so the count is checked and the value is
  // not.
  EXPECT_EQ(boost::asio::read(*sockets_.accepted, boost::asio::buffer(&byte, 1)), 1u);
  // TearDown() reaches sockets through the streams, and this one no longer has a stream.
  sockets_.accepted->close();
}

// No handshake is needed first: the empty handler is refused on the calling thread before anything
// starts.
TEST_P(StreamTest, EmptyHandlersAreRefused) {
  char byte;
  EXPECT_THROW(server_->asyncHandshake(Stream::HandshakeHandler()), std::invalid_argument);
  EXPECT_THROW(server_->asyncRead(message({"a"}), Stream::TransferHandler()),
               std::invalid_argument);
  EXPECT_THROW(server_->asyncReadBytes(&byte, 1, Stream::TransferHandler()), std::invalid_argument);
  EXPECT_THROW(server_->asyncWrite(message({"a"}), Stream::TransferHandler()),
               std::invalid_argument);
}

TEST(ClearStreamTest, HandshakeIsAPostedSuccess) {
  IoThread io;
  SocketPair sockets = connectedSockets(io.io());
  auto stream = boost::make_shared<ClearStream>(sockets.accepted);
  Waiter done;
  io.run([&] {
    stream->asyncHandshake(done.handshake());
    EXPECT_EQ(done.calls(), 0u);
  });
  Outcome outcome = done.wait();
  EXPECT_FALSE(outcome.ec);
  // A default-constructed error_code carries the system category, and the posted success must look
  // the same.
  EXPECT_EQ(outcome.ec.category(), boost::system::system_category());
  EXPECT_EQ(outcome.thread, io.id());
}

// These tests build their own sockets, with TLS on one end and a bare socket on the other.
class TlsHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override { TestInstance::get(); }
};

// A TLS side against a peer that does not speak TLS fails cleanly, with an
// error delivered once to its handler.
TEST_F(TlsHandshakeTest, FailsAgainstAPeerThatDoesNotSpeakTls) {
  enum class Peer { sendsText, repliesWithText, closes };
  struct Case {
    const char* what;
    bool tlsIsServer;
    Peer peer;
  };
  const Case cases[] = {
      {"server, peer sends plain text", true, Peer::sendsText},
      {"client, peer answers with plain text", false, Peer::repliesWithText},
      {"server, peer closes", true, Peer::closes},
      {"client, peer closes", false, Peer::closes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IoThread io;
    auto context =
        c.tlsIsServer ? testing::makeTestServerContext() : testing::makeTestClientContext();
    SocketPair sockets = connectedSockets(io.io());
    Stream::SocketPtr tlsSocket = c.tlsIsServer ? sockets.accepted : sockets.connected;
    Stream::SocketPtr plain = c.tlsIsServer ? sockets.connected : sockets.accepted;
    auto stream = boost::make_shared<SSLStream>(tlsSocket, *context, c.tlsIsServer);
    Waiter done;
    // Started before the peer acts. The peer's blocking calls stay on the test thread and use only
    // the bare socket.
    stream->asyncHandshake(done.handshake());

    const std::string text = "GET / HTTP/1.0\r\nHost: nowhere\r\n\r\n";
    switch (c.peer) {
      case Peer::sendsText:
        boost::asio::write(*plain, boost::asio::buffer(text));
        break;
      case Peer::repliesWithText: {
        char hello[5];  // the start of the client's hello
        // Waits until the client has begun to speak, so that the text is truly an answer to it.
        boost::asio::read(*plain, boost::asio::buffer(hello));
        boost::asio::write(*plain, boost::asio::buffer(text));
        break;
      }
      case Peer::closes:
        plain->close();
        break;
    }
    Outcome outcome = done.wait();
    EXPECT_TRUE(outcome.ec) << "handshake succeeded";
    EXPECT_EQ(outcome.thread, io.id());
    // Text that is no TLS record fails inside the TLS library and carries its category. After a
    // mere close the error may come from the socket instead, so its category is left open.
    if (c.peer != Peer::closes) {
      EXPECT_EQ(outcome.ec.category(), boost::asio::error::get_ssl_category())
          << outcome.ec.message();
    }
    stream->shutdown();
    plain->close();
    // Passes an empty step through the I/O thread, giving a wrongly repeated handler the chance to
    // run before the count.
    io.run([] {});
    EXPECT_EQ(done.calls(), 1u);
  }
}

TEST_F(TlsHandshakeTest, ShutdownEndsAHandshakeInProgress) {
  IoThread io;
  auto context = testing::makeTestServerContext();
  SocketPair sockets = connectedSockets(io.io());
  auto stream = boost::make_shared<SSLStream>(sockets.accepted, *context, true);
  EXPECT_TRUE(stream->isServer());
  Waiter done;
  stream->asyncHandshake(done.handshake());
  // The client never says anything; the handshake waits until closed.
  stream->shutdown();
  // The silent client would leave this waiting for the whole deadline if the shutdown did not end
  // the handshake.
  Outcome outcome = done.wait();
  EXPECT_TRUE(outcome.ec);
  // The handshake held the stream; dropping ours must not cut it short.
  stream.reset();
  io.run([] {});
  EXPECT_EQ(done.calls(), 1u);
}

}  // namespace
}  // namespace net::messaging

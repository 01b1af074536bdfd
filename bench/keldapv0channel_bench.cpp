// Framed channel throughput over loopback, clear and TLS: 64-byte messages
// (messages per second) and 64 KiB messages (bytes per second) from a session
// queue on one node to a session on the other, each node's I/O on a thread of
// its own. Beside each, the baseline: a raw Boost.Asio socket pair (or TLS
// stream pair) moving the same frames, one gathered write and two reads per
// frame, in the same run.

#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "bench/bench_instance.h"
#include "common/classlib/singleton.h"
#include "net/messaging/channelfeeder.h"
#include "net/messaging/channellistener.h"
#include "net/messaging/clearstream.h"
#include "net/messaging/keldapv0channel.h"
#include "net/messaging/peerstatistics.h"
#include "net/messaging/prioscheduler.h"
#include "net/messaging/queue.h"
#include "net/messaging/rrscheduler.h"
#include "net/messaging/sessiontable.h"
#include "net/messaging/sslstream.h"
#include "net/messaging/testing/iothread.h"
#include "net/messaging/testing/testtls.h"
#include "net/messaging/transportheader.h"
#include "platform/environment.h"

namespace {

using boost::asio::ip::tcp;
using namespace net::messaging;

// Smaller than a batch of 2000, so ChannelPair::run() must be ready for a refused enqueue.
constexpr int kSessionDepth = 1024;

using net::messaging::testing::IoThread;

// Counts what arrives at the receiving session. `messages` is raised last and with release order,
// so a thread that reads it with acquire also sees the bytes of the messages counted.
struct Counting : SessionCallback {
  void handle(const boost::intrusive_ptr<BufferVector>& message, const Guid&,
              std::uint32_t) override {
    bytes.fetch_add(message->totalSize(), std::memory_order_relaxed);
    messages.fetch_add(1, std::memory_order_release);
  }
  std::string name() const override { return "BenchSink"; }
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> bytes{0};
};

// Ignores every event: the benchmark sends only session messages and shuts both channels down
// itself.
struct Nobody : IChannelListener {
  void onChannelBroken() override {}
  void onChannelBrokenAsync(const boost::shared_ptr<Channel>&) override {}
  void onControlMessage(std::uint16_t, std::uint32_t, boost::intrusive_ptr<Buffer>, ChannelPriority,
                        ChannelMode) override {}
};

struct SocketPair {
  boost::shared_ptr<tcp::socket> accepted;
  boost::shared_ptr<tcp::socket> connected;
};

// Connecting before accepting works on one thread because the acceptor already listens once
// constructed, and the kernel completes the connection in its backlog. Each socket belongs to the
// io_context passed for its side.
SocketPair connect(boost::asio::io_context& serverIo, boost::asio::io_context& clientIo) {
  tcp::acceptor acceptor(serverIo, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  SocketPair pair{boost::make_shared<tcp::socket>(serverIo),
                  boost::make_shared<tcp::socket>(clientIo)};
  pair.connected->connect(acceptor.local_endpoint());
  acceptor.accept(*pair.accepted);
  // Without this, Nagle's algorithm could hold back 64-byte frames until earlier data is
  // acknowledged. Channel and baseline both get their sockets here, so they run under the same
  // setting.
  pair.accepted->set_option(tcp::no_delay(true));
  pair.connected->set_option(tcp::no_delay(true));
  return pair;
}

struct Tls {
  std::unique_ptr<boost::asio::ssl::context> server = testing::makeTestServerContext();
  std::unique_ptr<boost::asio::ssl::context> client = testing::makeTestClientContext();
};

// Built on the first TLS run and kept until the process ends; clear runs never create the
// contexts.
Tls& tls() {
  static Tls contexts;
  return contexts;
}

// Node A sends through its session queue and channel to node B's session 7.
class ChannelPair {
 public:
  // Builds both nodes in one process: sockets, streams, channels and handshake first, then the
  // scheduler tree, and the link from feeder to channel last.
  explicit ChannelPair(bool secure)
      : pool_(4 * kSessionDepth),
        a_(Guid::generate()),
        b_(Guid::generate()),
        sessions_(boost::make_shared<SessionTable>()),
        sink_(boost::make_shared<Counting>()),
        listener_(boost::make_shared<Nobody>()),
        feeder_(new ChannelFeeder(&pool_)) {
    SocketPair sockets = connect(ioA_.io(), ioB_.io());
    boost::shared_ptr<Stream> streamA, streamB;
    // The two ends must take opposite TLS roles. The accepted socket was created on ioA_, so node
    // A, the sender, is the TLS server.
    if (secure) {
      streamA = boost::make_shared<SSLStream>(sockets.accepted, *tls().server, true);
      streamB = boost::make_shared<SSLStream>(sockets.connected, *tls().client, false);
    } else {
      streamA = boost::make_shared<ClearStream>(sockets.accepted);
      streamB = boost::make_shared<ClearStream>(sockets.connected);
    }
    // Each channel gets the io_context its socket was created on and the GUID of the other node.
    sender_ = boost::make_shared<KeldapV0Channel>(ioA_.io(), pool_, b_, streamA, kPriorityLow,
                                                  kModeClear);
    receiver_ = boost::make_shared<KeldapV0Channel>(ioB_.io(), pool_, a_, streamB, kPriorityLow,
                                                    kModeClear);
    // Both handshakes are started before waiting, since in TLS neither can finish without the
    // other. The handlers refer to this local counter, so the wait also keeps it alive until both
    // have run.
    std::atomic<int> handshakes{0};
    sender_->postHandler([&](const boost::system::error_code&) { ++handshakes; });
    receiver_->postHandler([&](const boost::system::error_code&) { ++handshakes; });
    while (handshakes.load() < 2) std::this_thread::yield();

    // The number must equal the one given to Queue below. Registered before the channels start, so
    // the first message already finds its session.
    sessions_->add(7, sink_, 0x01);
    feeder_->setEnabled(true);
    // The qualified name calls the SchedulerTree version directly, without virtual dispatch.
    feeder_->SchedulerTree::setVerified();
    feeder_->setSecureMode(true);
    // Messages climb the tree built here: queue_ to rr_, rr_ to prio_, prio_ to feeder_, and from
    // there to sender_.
    prio_ = new PrioScheduler;
    feeder_->attach(prio_.get(), 0);
    rr_ = new RRScheduler;
    prio_->addProducer(rr_.get(), 2);
    queue_ = new Queue(7, false, new Semaphore(kSessionDepth, nullptr), 2);
    rr_->addProducer(queue_.get());

    statsA_ = boost::make_shared<PeerStatistics>(a_, b_);
    statsB_ = boost::make_shared<PeerStatistics>(b_, a_);
    // Only the sender gets a feeder; the receiver has no queue to send from and takes a null one.
    // The statistics objects mirror each other, own GUID first.
    sender_->start(statsA_, sessions_, feeder_.get(), listener_);
    receiver_->start(statsB_, sessions_, nullptr, listener_);
    feeder_->setChannel(sender_, 1, 0);
  }
  // The channels are shut down before the tree is released, and the tree goes from the leaf up:
  // queue, round robin, priority.
  ~ChannelPair() {
    sender_->shutdown();
    receiver_->shutdown();
    queue_.reset();
    rr_.reset();
    prio_.reset();
  }

  // Sends `count` copies of `message` and waits until all have arrived.
  void run(const boost::intrusive_ptr<BufferVector>& message, long count) {
    // The sink's count runs on across calls, so the target is relative: a third batch of 2000
    // starts at 4000 and waits for 6000. This holds because each call returns only after its own
    // messages have arrived.
    const std::uint64_t target = sink_->messages.load() + static_cast<std::uint64_t>(count);
    for (long i = 0; i < count; ++i) {
      while (queue_->enqueue(0, message, SendOptions())) std::this_thread::yield();
    }
    while (sink_->messages.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }

 private:
  // Declared first so that it is destroyed last: the feeder and both channels were given this
  // pool. The I/O threads follow for the same reason, outliving the channel pointers below.
  QueueNodePool pool_;
  IoThread ioA_;
  IoThread ioB_;
  const Guid a_;
  const Guid b_;
  boost::shared_ptr<SessionTable> sessions_;
  boost::shared_ptr<Counting> sink_;
  boost::shared_ptr<Nobody> listener_;
  boost::intrusive_ptr<ChannelFeeder> feeder_;
  boost::intrusive_ptr<PrioScheduler> prio_;
  boost::intrusive_ptr<RRScheduler> rr_;
  boost::intrusive_ptr<Queue> queue_;
  boost::shared_ptr<PeerStatistics> statsA_;
  boost::shared_ptr<PeerStatistics> statsB_;
  boost::shared_ptr<KeldapV0Channel> sender_;
  boost::shared_ptr<KeldapV0Channel> receiver_;
};

// The baseline: the same frames over a bare stream pair, the writer chaining
// one gathered async_write per frame, the reader reading header then body.
template <typename StreamType>
class RawPair {
 public:
  // Owns the two streams but only refers to the I/O threads, which must outlive it.
  RawPair(std::unique_ptr<StreamType> writer, std::unique_ptr<StreamType> reader,
          IoThread& writerIo, IoThread& readerIo)
      : writer_(std::move(writer)),
        reader_(std::move(reader)),
        writerIo_(writerIo),
        readerIo_(readerIo) {}

  // Every plain field is set before the two posts, which hand them to the I/O threads. From then
  // on the write chain uses only the writer's fields and the read chain only the reader's.
  void run(std::size_t bodySize, long count) {
    body_.assign(bodySize, 'x');
    readBody_.resize(bodySize);
    // The size covers header and body: 78 for a 64-byte body. The header is encoded once and the
    // same 14 bytes precede each frame.
    TransportHeader header(static_cast<std::uint32_t>(14 + bodySize), 7, 0, 0);
    header.encode();
    std::memcpy(headerOut_, header.bytes(), 14);
    remainingWrites_ = count;
    remainingReads_ = count;
    done_ = false;
    boost::asio::post(readerIo_.io(), [this] { readNext(); });
    boost::asio::post(writerIo_.io(), [this] { writeNext(); });
    while (!done_.load(std::memory_order_acquire)) std::this_thread::yield();
  }

 private:
  void writeNext() {
    // Tests the old value, then decrements: with a count of 2, calls see 2, 1 and 0, giving two
    // writes and a stop.
    if (remainingWrites_-- == 0) return;
    // Header and body go out as one operation. Asio copies the buffer descriptors but not the
    // memory, so the bytes must be in members that outlast this function.
    std::array<boost::asio::const_buffer, 2> buffers = {boost::asio::buffer(headerOut_, 14),
                                                        boost::asio::buffer(body_)};
    boost::asio::async_write(*writer_, buffers,
                             [this](const boost::system::error_code& ec, std::size_t) {
                               // The next write starts only from the completion of this one, as
                               // two async_write operations on one stream must not overlap.
                               if (!ec) writeNext();
                             });
  }
  void readNext() {
    if (remainingReads_ == 0) {
      // Reached once the last body is complete. The release pairs with the acquire load in run().
      done_.store(true, std::memory_order_release);
      return;
    }
    boost::asio::async_read(*reader_, boost::asio::buffer(headerIn_, 14),
                            [this](const boost::system::error_code& ec, std::size_t) {
                              if (ec) return;
                              // The body length comes from readBody_, not from the received
                              // header, so writer and reader depend on the same bodySize given to
                              // run().
                              boost::asio::async_read(
                                  *reader_, boost::asio::buffer(readBody_),
                                  [this](const boost::system::error_code& e, std::size_t) {
                                    if (e) return;
                                    // Counted after the body, not the header, so zero means that
                                    // whole frames have arrived.
                                    --remainingReads_;
                                    readNext();
                                  });
                            });
  }

  std::unique_ptr<StreamType> writer_;
  std::unique_ptr<StreamType> reader_;
  IoThread& writerIo_;
  IoThread& readerIo_;
  std::uint8_t headerOut_[14];
  std::uint8_t headerIn_[14];
  std::vector<char> body_;
  std::vector<char> readBody_;
  long remainingWrites_ = 0;
  long remainingReads_ = 0;
  // The flag that the benchmark thread polls while the I/O threads work, hence atomic; the two
  // counters above need no such protection from it.
  std::atomic<bool> done_{false};
};

// `size` is the payload alone, held in a single buffer; the channel's framing comes on top.
boost::intrusive_ptr<BufferVector> messageOfSize(std::size_t size) {
  boost::intrusive_ptr<BufferVector> message(new BufferVector);
  boost::intrusive_ptr<Buffer> buffer(new HeapBuffer(size));
  std::memset(buffer->data(), 'x', size);
  message->append(buffer);
  return message;
}

// Messages per iteration: 128,000 payload bytes at size 64 and 131,072,000 at 65536.
constexpr long kBatch = 2000;

// Shared by both benchmarks and counts payload only, so header bytes inflate neither byte rate.
void report(benchmark::State& state, std::size_t size) {
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(size));
}

void BM_Channel(benchmark::State& state) {
  const bool secure = state.range(0) != 0;
  const auto size = static_cast<std::size_t>(state.range(1));
  // Connection, handshake and scheduler tree are set up once, outside the timed loop.
  ChannelPair pair(secure);
  const auto message = messageOfSize(size);
  for (auto _ : state) pair.run(message, kBatch);
  report(state, size);
}

void BM_RawAsio(benchmark::State& state) {
  const bool secure = state.range(0) != 0;
  const auto size = static_cast<std::size_t>(state.range(1));
  // Declared before the sockets, so the io_contexts are still there when the sockets are
  // destroyed.
  IoThread writerIo;
  IoThread readerIo;
  SocketPair sockets = connect(writerIo.io(), readerIo.io());
  if (secure) {
    using TlsStream = boost::asio::ssl::stream<tcp::socket&>;
    // The stream type holds a reference to its socket, so `sockets` must outlive the pair; the
    // clear branch moves the sockets into it instead.
    auto writer = std::make_unique<TlsStream>(*sockets.accepted, *tls().server);
    auto reader = std::make_unique<TlsStream>(*sockets.connected, *tls().client);
    // These handshakes block until the other side answers, so one side needs a second thread. The
    // join must come before the streams are moved, because the lambda uses `writer` by reference.
    std::thread serverSide([&] { writer->handshake(boost::asio::ssl::stream_base::server); });
    reader->handshake(boost::asio::ssl::stream_base::client);
    serverSide.join();
    RawPair<TlsStream> pair(std::move(writer), std::move(reader), writerIo, readerIo);
    for (auto _ : state) pair.run(size, kBatch);
  } else {
    RawPair<tcp::socket> pair(std::make_unique<tcp::socket>(std::move(*sockets.accepted)),
                              std::make_unique<tcp::socket>(std::move(*sockets.connected)),
                              writerIo, readerIo);
    for (auto _ : state) pair.run(size, kBatch);
  }
  // Closes the sockets of the TLS branch. In the clear branch these are moved-from objects with
  // nothing open, and any error is ignored.
  boost::system::error_code ignored;
  sockets.accepted->close(ignored);
  sockets.connected->close(ignored);
  report(state, size);
}

// Arguments: (TLS, message size).
#define CHANNEL_ARGS \
  ->ArgNames({"tls", "size"})->Args({0, 64})->Args({0, 65536})->Args({1, 64})->Args({1, 65536})

// The work happens on the I/O threads, so the CPU time of the benchmark thread would not reflect
// it; wall-clock time does.
BENCHMARK(BM_Channel) CHANNEL_ARGS->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawAsio) CHANNEL_ARGS->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return runBenchmarks(argc, argv);
}

// Messages through the core message service over loopback: round-trip latency
// (a session send to the other node's receive callback, which sends it back)
// and echoed messages per second, for 64-byte and 64 KiB messages on clear
// channels. Beside them, in the same run, the baseline of a raw Boost.Asio
// socket pair echoing the same sizes (one write and one read each way).

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "bench/bench_instance.h"
#include "common/classlib/keldaconfig.h"
#include "net/messaging/messageserviceimpl.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/testing/testtls.h"

namespace {

using boost::asio::ip::tcp;
using namespace net::messaging;

constexpr std::uint32_t kSession = 40;
constexpr std::uint32_t kClearSession = 0x20;  // encryption disabled: clear channels
constexpr int kWindow = 64;                    // messages in flight for the rate

unsigned short freePort(const char* address) {
  boost::asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address(address), 0));
  return probe.local_endpoint().port();
}

boost::intrusive_ptr<BufferVector> makeMessage(std::size_t size) {
  boost::intrusive_ptr<BufferVector> message(new BufferVector);
  boost::intrusive_ptr<Buffer> buffer(new HeapBuffer(size));
  std::memset(buffer->data(), 0x5A, size);
  message->append(buffer);
  return message;
}

// Sends every message back to its sender (on the I/O thread).
struct Echo : SessionCallback {
  void handle(const boost::intrusive_ptr<BufferVector>& message, const Guid& sender,
              std::uint32_t mflags) override {
    boost::system::error_code error;
    while (!session->send(message, sender, mflags, error) && error == makeErrorCode(queue_full)) {
    }
  }
  std::string name() const override { return "BenchEcho"; }
  boost::shared_ptr<Session> session;
};

struct Counting : SessionCallback {
  void handle(const boost::intrusive_ptr<BufferVector>&, const Guid&, std::uint32_t) override {
    replies.fetch_add(1, std::memory_order_release);
  }
  std::string name() const override { return "BenchSink"; }
  std::atomic<std::uint64_t> replies{0};
};

// Two services, A sending and B echoing, connected by A's discovery.
struct Pair {
  Pair()
      : a(Guid::filled(0xA0),
          {{tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), freePort("127.0.0.1")),
            true}},
          true, false),
        b(Guid::filled(0x0B),
          {{tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), freePort("127.0.0.2")),
            true}},
          true, false) {
    if (a.start() != 0 || b.start() != 0) throw std::runtime_error("start failed");
    SessionOptions options;
    options.flags = kClearSession;
    options.queueDepth = 4096;
    echo = boost::make_shared<Echo>();
    echo->session = b.joinSession(kSession, echo, options);
    sink = boost::make_shared<Counting>();
    session = a.joinSession(kSession, sink, options);
    if (a.discoverPeer(*b.getLocalEndpoints().begin(), true) != Guid::filled(0x0B))
      throw std::runtime_error("discover failed");
  }
  ~Pair() {
    session.reset();
    echo->session.reset();
    a.stop();
    b.stop();
  }
  void send(const boost::intrusive_ptr<BufferVector>& message) {
    boost::system::error_code error;
    while (!session->send(message, Guid::filled(0x0B), 0, error)) {
      if (error != makeErrorCode(queue_full) && error != makeErrorCode(no_channel))
        throw std::runtime_error(error.message());
    }
  }
  void waitReplies(std::uint64_t count) {
    while (sink->replies.load(std::memory_order_acquire) < count) {
    }
  }

  MessageServiceImpl a;
  MessageServiceImpl b;
  boost::shared_ptr<Echo> echo;
  boost::shared_ptr<Counting> sink;
  boost::shared_ptr<Session> session;
};

void BM_ServiceRoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Pair pair;
  const auto message = makeMessage(size);
  std::uint64_t sent = 0;
  pair.send(message);  // the channels come up
  pair.waitReplies(++sent);
  for (auto _ : state) {
    pair.send(message);
    pair.waitReplies(++sent);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size) * 2);
}

void BM_ServiceRate(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Pair pair;
  const auto message = makeMessage(size);
  std::uint64_t sent = 0;
  pair.send(message);
  pair.waitReplies(++sent);
  for (auto _ : state) {
    for (int i = 0; i < kWindow; ++i) pair.send(message);
    sent += kWindow;
    pair.waitReplies(sent);
  }
  state.SetItemsProcessed(state.iterations() * kWindow);
  state.SetBytesProcessed(state.iterations() * kWindow * static_cast<std::int64_t>(size) * 2);
}

// The baseline: a blocking socket pair over loopback; the far end echoes each
// 16-byte header and body back.
struct RawPair {
  explicit RawPair(std::size_t size) : body(size), acceptor(io), client(io), server(io) {
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    client.set_option(tcp::no_delay(true));
    server.set_option(tcp::no_delay(true));
    echoer = std::thread([this] {
      std::vector<char> buffer(16 + body.size());
      boost::system::error_code error;
      while (boost::asio::read(server, boost::asio::buffer(buffer), error), !error) {
        boost::asio::write(server, boost::asio::buffer(buffer), error);
        if (error) break;
      }
    });
  }
  ~RawPair() {
    boost::system::error_code ignored;
    client.shutdown(tcp::socket::shutdown_both, ignored);
    echoer.join();
  }
  void send() {
    const std::array<boost::asio::const_buffer, 2> out{boost::asio::buffer(header),
                                                       boost::asio::buffer(body)};
    boost::asio::write(client, out);
  }
  void receive() {
    const std::array<boost::asio::mutable_buffer, 2> in{boost::asio::buffer(header),
                                                        boost::asio::buffer(body)};
    boost::asio::read(client, in);
  }
  std::array<char, 16> header{};
  std::vector<char> body;
  boost::asio::io_context io;
  tcp::acceptor acceptor;
  tcp::socket client;
  tcp::socket server;
  std::thread echoer;
};

void BM_RawAsioRoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  RawPair pair(size);
  for (auto _ : state) {
    pair.send();
    pair.receive();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size) * 2);
}

void BM_RawAsioRate(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  RawPair pair(size);
  // One at a time for large messages: the blocking writer must never wait on
  // an echoer that waits on it.
  const int window = size > 1024 ? 1 : kWindow;
  for (auto _ : state) {
    for (int i = 0; i < window; ++i) pair.send();
    for (int i = 0; i < window; ++i) pair.receive();
  }
  state.SetItemsProcessed(state.iterations() * window);
  state.SetBytesProcessed(state.iterations() * window * static_cast<std::int64_t>(size) * 2);
}

BENCHMARK(BM_ServiceRoundTrip)->Arg(64)->Arg(65536)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAsioRoundTrip)->Arg(64)->Arg(65536)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServiceRate)->Arg(64)->Arg(65536)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAsioRate)->Arg(64)->Arg(65536)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  BenchInstance instance;
  // Peers open secure channels besides the clear ones the sessions use: the
  // accepting side needs its TLS files (made now, nothing committed).
  net::messaging::testing::writeTestSecurity(KeldaConfig::instanceDir(), KeldaConfig::staticDir());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

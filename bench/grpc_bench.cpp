// Two-way calls of echo with a 16-byte string through group RPC: the bench
// process calls a testnode process over loopback (core message service on
// both sides), with 1 and 8 calling threads; calls per second and the p50 and
// p99 latency of each thread's calls (averaged over the threads). Beside it,
// in the same run, the baseline: a stock Thrift TThreadedServer with
// TBinaryProtocol over a loopback TCP socket (buffered transport) serving the
// same IDL, one connection per calling thread.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>
#include <boost/asio/ip/tcp.hpp>

#include "bench/bench_instance.h"
#include "common/classlib/keldaconfig.h"
#include "net/grpc/grouprpcservice.h"
#include "net/grpc/testing/GrpcTest.h"
#include "net/grpc/testing/testservice.h"
#include "net/messaging/messageserviceimpl.h"
#include "net/messaging/testing/testtls.h"

namespace {

using boost::asio::ip::tcp;
using net::grpc::testing::GrpcTestClient;

// Payload of the set-up probe and of both benchmarks. The calling threads share it without a lock,
// since none of them changes it.
const std::string kText(16, 'x');
// Ten seconds, for the measured calls; the probe in GroupRpcSetup uses one second instead, so that
// an early failure is retried sooner.
constexpr std::int64_t kTimeoutMicros = 10'000'000;

// Port 0 lets the kernel choose an unused port. The acceptor closes on return, which frees the
// port for the caller to bind.
unsigned short freePort(const char* address) {
  boost::asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address(address), 0));
  return probe.local_endpoint().port();
}

// A testnode process on its own instance directory, driven through its
// standard input and output.
class RemoteNode {
 public:
  // Writes the node's configuration and keys before the fork, then returns only after the child
  // has printed its ready line, so a constructed RemoteNode can take commands at once.
  RemoteNode(const std::filesystem::path& dir, const char* address, unsigned short port) {
    std::filesystem::create_directories(dir / "myconf" / "static");
    net::messaging::testing::writeTestTlsFiles(dir / "tls");
    std::ofstream(dir / "myconf" / "static" / "keldafs.xml")
        << "<?xml version=\"1.0\"?>\n<root><Logging><LogFileName>" << (dir / "node.log").string()
        << "</LogFileName></Logging><ControlPlane><Security><Key>tls/node.key</Key>"
        << "<Certificate>tls/node.crt</Certificate><DhFile>tls/dh.pem</DhFile></Security>"
        << "</ControlPlane></root>\n";
    int in[2];
    int out[2];
    // `in` carries commands to the child and `out` its answers. O_CLOEXEC closes the child's
    // copies of all four ends at exec, while the dup2 copies on descriptors 0 and 1 don't inherit
    // the flag and stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // The child never leaves this block: execl replaces the process, and if that fails, _exit ends
    // it without running the parent's destructors or exit handlers.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const std::string portText = std::to_string(port);
      ::execl(TESTNODE_PATH, TESTNODE_PATH, "--instance-dir", dir.c_str(), "--port",
              portText.c_str(), "--address", address, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    // With the parent's copy of out[1] closed, a child that dies early causes end of file here.
    // readLine then returns an empty string and the prefix check throws, where an open copy would
    // leave the read blocked.
    const std::string ready = readLine();
    if (ready.rfind("ready ", 0) != 0) throw std::runtime_error("testnode: " + ready);
    // "ready " takes 6 characters; the next 36 are the GUID in text form.
    guid_ = Guid::fromString(ready.substr(6, 36));
  }
  // SIGKILL can't be caught, so waitpid is sure to see the child end, and it also reaps it.
  ~RemoteNode() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(input_);
    ::close(output_);
  }

  // Strict lock-step: one line out, one line back. The newline is added here; a `line` with a
  // newline of its own would be two commands and put later answers out of step.
  std::string command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("write to testnode");
    }
    return readLine();
  }
  const Guid& guid() const { return guid_; }

 private:
  // Reads one byte at a time so that nothing after the newline is consumed and no buffer has to be
  // kept between calls. End of file or a read error also ends the line, so callers must compare
  // the text with what they expect.
  std::string readLine() {
    std::string line;
    char c = 0;
    while (::read(output_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  Guid guid_;
};

// The bench node: its message service and group RPC, connected to the
// testnode serving GrpcTest.
struct GroupRpcSetup {
  GroupRpcSetup(const std::filesystem::path& dir)
      : remotePort(freePort("127.0.0.2")),
        remote(dir, "127.0.0.2", remotePort),
        messages(Guid::filled(0xBE),
                 {{tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), freePort("127.0.0.1")),
                   true}},
                 true, false),
        rpc(Guid::filled(0xBE), &messages) {
    // Local services first, then the remote ones, then discovery, then a probe call: each step
    // relies on those before it, and a failure throws.
    if (messages.start() != 0 || rpc.start() != 0) throw std::runtime_error("start failed");
    if (remote.command("grpc start") != "ok" || remote.command("serve GrpcTest") != "ok") {
      throw std::runtime_error("testnode refused to serve");
    }
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.2"), remotePort);
    // Comparing with the GUID from the ready line proves that the peer answering on this port is
    // the child started above.
    if (messages.discoverPeer(endpoint, true) != remote.guid()) {
      throw std::runtime_error("discover failed");
    }
    // Until the channels carry calls both ways.
    GrpcTestClient client(rpc.makeClientProtocol(remote.guid(), "GrpcTest", 1'000'000));
    // Attempts 0 to 100 may fail and are repeated; a failure of attempt 101 is passed on to the
    // caller.
    for (int attempt = 0;; ++attempt) {
      try {
        std::string result;
        client.echo(result, kText);
        break;
      } catch (const std::exception&) {
        if (attempt > 100) throw;
      }
    }
  }
  // Reverse of the start order, as rpc works through messages. The testnode is killed later, when
  // `remote` is destroyed.
  ~GroupRpcSetup() {
    rpc.stop();
    messages.stop();
  }

  // Declaration order is initialization order: remote needs the port, and rpc holds a pointer to
  // messages, so it must come after it and be destroyed before it.
  unsigned short remotePort;
  RemoteNode remote;
  net::messaging::MessageServiceImpl messages;
  net::grpc::GroupRpcService rpc;
};

// The baseline server: the same processor on a threaded Thrift server.
struct ThriftSetup {
  ThriftSetup() : port(freePort("127.0.0.1")) {
    using namespace apache::thrift;
    auto socket = std::make_shared<transport::TServerSocket>("127.0.0.1", port);
    // Buffered transport and binary protocol must match what BM_ThriftThreadedServerEcho builds on
    // the client side, or the two ends can't read each other.
    server = std::make_unique<server::TThreadedServer>(
        net::grpc::testing::makeTestProcessor(std::make_shared<net::grpc::testing::TestHandler>()),
        socket, std::make_shared<transport::TBufferedTransportFactory>(),
        std::make_shared<protocol::TBinaryProtocolFactory>());
    // serve() blocks until stop(), hence a thread of its own. It captures `this`, so the object
    // must stay where it is.
    thread = std::thread([this] { server->serve(); });
    // serve() listens asynchronously: retry the first connection.
    for (int attempt = 0;; ++attempt) {
      try {
        auto probe = std::make_shared<transport::TSocket>("127.0.0.1", port);
        probe->open();
        probe->close();
        break;
      } catch (const std::exception&) {
        // With 1 ms of sleep after each failure, this gives the server at least a second to start
        // listening.
        if (attempt > 1000) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  // stop() makes serve() return; the join must follow, because destroying a joinable std::thread
  // terminates the process.
  ~ThriftSetup() {
    server->stop();
    thread.join();
  }

  int port;
  std::unique_ptr<apache::thrift::server::TThreadedServer> server;
  std::thread thread;
};

// Benchmark functions receive only a State, so main() passes the set-ups through these. They are
// written before and after the run, and the benchmark threads only read them.
GroupRpcSetup* groupRpc = nullptr;
ThriftSetup* thrift = nullptr;

// Runs `call` once per iteration and reports the thread's p50 and p99.
template <typename Call>
void measure(benchmark::State& state, Call call) {
  std::vector<double> micros;
  // Room for 65,536 samples, to keep reallocation out of the early iterations. Growth beyond that
  // adds to the iteration time but not to a sample, as the clock is read before push_back runs.
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    call();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  // Takes the sample at the rounded-down rank: with 1,000 samples, p99 is index 0.99 * 999 = 989.
  // The empty check comes first because size() - 1 would wrap around.
  const auto at = [&](double q) {
    return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))];
  };
  // kAvgThreads divides the sum over the threads by their number, so with 8 threads this is the
  // mean of eight percentiles, not a percentile of all calls together.
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

// Each thread builds its own client, since a Thrift client keeps protocol state between sending
// and receiving; all of them share the one GroupRpcService.
void BM_GroupRpcEcho(benchmark::State& state) {
  GrpcTestClient client(
      groupRpc->rpc.makeClientProtocol(groupRpc->remote.guid(), "GrpcTest", kTimeoutMicros));
  std::string result;
  measure(state, [&] { client.echo(result, kText); });
}

void BM_ThriftThreadedServerEcho(benchmark::State& state) {
  using namespace apache::thrift;
  auto socket = std::make_shared<transport::TSocket>("127.0.0.1", thrift->port);
  auto transport = std::make_shared<transport::TBufferedTransport>(socket);
  GrpcTestClient client(std::make_shared<protocol::TBinaryProtocol>(transport));
  // Opened before measure(), so the TCP connect is in no sample.
  transport->open();
  std::string result;
  measure(state, [&] { client.echo(result, kText); });
  transport->close();
}

// Callers spend much of each call waiting, so rates are based on wall-clock time, not on their CPU
// time.
BENCHMARK(BM_GroupRpcEcho)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThriftThreadedServerEcho)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// Doesn't use runBenchmarks() because the set-ups must live between Initialize and Shutdown. With
// SIGPIPE ignored, writing to a dead testnode returns an error, which command() turns into an
// exception, instead of killing the process.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  BenchInstance instance;
  // The bench node's secure channels need its TLS files (made now).
  net::messaging::testing::writeTestSecurity(KeldaConfig::instanceDir(), KeldaConfig::staticDir());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    // The inner block destroys both set-ups, and so ends the testnode and the server thread, while
    // `instance` still exists.
    GroupRpcSetup rpcSetup(KeldaConfig::instanceDir() / "remote");
    ThriftSetup thriftSetup;
    groupRpc = &rpcSetup;
    thrift = &thriftSetup;
    benchmark::RunSpecifiedBenchmarks();
    groupRpc = nullptr;
    thrift = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}

// The Paxos wire path of one node, per message with a 100-byte body:
//   - envelope write: MessageDispatcher::send to another node (id buffer put
//     in front of the shared body, handed to a session that takes it);
//   - own-node delivery: send to this node, run the loop, handler reads the
//     body;
//   - read: the dispatcher's reader (reset, id, body);
// each beside the bare Apache Thrift TBinaryProtocol doing the same writes
// or reads on a TMemoryBuffer, measured in the same run.

#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <boost/make_shared.hpp>

#include "bench/bench_instance.h"
#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/thriftio/buffer.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/host/messagedispatcher.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
using net::messaging::BufferVector;
using net::messaging::ThriftBuffer;
using net::messaging::ThriftDeserializer;
using raru::paxos::Address;
using raru::paxos::MessageDispatcher;

// On the wire this takes 14 bytes, a 4-byte count and 10 characters, so id and body together make
// 114.
const std::string kId = "vault-0001";
const std::string kBody(96, 'x');  // 4-byte count + 96 bytes = 100

// Takes every message and keeps none.
class SinkSession : public net::messaging::Session {
 public:
  // The override below would hide the base class's other send overloads, so the using declaration
  // brings them back.
  SinkSession() : Session(1024 * 1024) {}
  using Session::send;
  bool send(const boost::intrusive_ptr<BufferVector>&, const Guid&, std::uint32_t,
            const net::messaging::SendOptions&, boost::system::error_code& error) override {
    // Clearing the error and returning true reports a completed send. No reference to the chain is
    // stored, so nothing piles up over the iterations.
    error = {};
    return true;
  }
};

class SinkProvider : public raru::paxos::SessionProvider {
 public:
  boost::shared_ptr<net::messaging::Session> joinSession(
      std::uint32_t, const boost::shared_ptr<net::messaging::SessionCallback>&,
      const net::messaging::SessionOptions&) override {
    // The callback is ignored, so no message comes back into the dispatcher through these
    // sessions.
    return boost::make_shared<SinkSession>();
  }
  bool isPeerConnected(const Guid&) override { return true; }
};

class ReadBody : public MessageDispatcher::Handler {
 public:
  void handle(const Address&, raru::paxos::MessageType, ThriftDeserializer& reader) override {
    benchmark::DoNotOptimize(reader.readString());
  }
};

// Serializes the body once, outside the timed loops; the callers pass the same chain to send on
// every iteration.
boost::intrusive_ptr<BufferVector> bodyChain() {
  boost::intrusive_ptr<ThriftBuffer> body(new ThriftBuffer);
  body->serializer().writeString(kBody);
  boost::intrusive_ptr<BufferVector> chain(new BufferVector);
  chain->append(body);
  return chain;
}

// Declaration order matters: the dispatcher takes self, handler and loop in its initializer, so
// they must be built first. Destruction runs in reverse, so the dispatcher goes before the
// provider and the loop it was given.
struct Node {
  kelda::ManualClock clock;
  kelda::EventLoop loop{"paxosbench", 20, 60, clock};
  SinkProvider provider;
  boost::shared_ptr<ReadBody> handler = boost::make_shared<ReadBody>();
  const Guid self = Guid::generate();
  MessageDispatcher dispatcher{self, handler, loop};
  Node() {
    dispatcher.start(provider, 15);
    dispatcher.enableDelivery();
  }
};

void BM_EnvelopeWrite(benchmark::State& state) {
  Node node;
  // A freshly generated Guid differs from the node's own, which makes this a send to another node;
  // the loop is never run here.
  const Address peer = raru::paxos::makeAddress(Guid::generate(), kId);
  const auto chain = bodyChain();
  for (auto _ : state) {
    benchmark::DoNotOptimize(node.dispatcher.send(peer, raru::paxos::msg_p2a, chain));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareThriftWrite(benchmark::State& state) {
  auto transport = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(transport);
  for (auto _ : state) {
    // Rewinds the buffer but keeps its memory. Without this it would grow by 114 bytes on each
    // pass and the figure would include reallocation.
    transport->resetBuffer();
    protocol.writeString(kId);
    protocol.writeBinary(kBody);
    benchmark::DoNotOptimize(transport->available_read());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_OwnNodeDelivery(benchmark::State& state) {
  Node node;
  const Address own = raru::paxos::makeAddress(node.self, kId);
  const auto chain = bodyChain();
  for (auto _ : state) {
    node.dispatcher.send(own, raru::paxos::msg_p2a, chain);
    // Running the loop inside the iteration counts the handler's read in the time and keeps
    // undelivered messages from queuing up.
    node.loop.runUntilIdle();
  }
  state.SetItemsProcessed(state.iterations());
}

// Both read benchmarks decode these bytes, id first and body second. In the binary protocol
// writeString and writeBinary share one layout, a 4-byte count before the data.
std::string payload() {
  auto transport = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(transport);
  protocol.writeString(kId);
  protocol.writeBinary(kBody);
  return transport->getBufferAsString();
}

void BM_Read(benchmark::State& state) {
  const std::string bytes = payload();
  ThriftDeserializer reader;
  for (auto _ : state) {
    reader.reset(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    benchmark::DoNotOptimize(reader.readString());
    benchmark::DoNotOptimize(reader.readString());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareThriftRead(benchmark::State& state) {
  const std::string bytes = payload();
  auto transport = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(transport);
  // Declared outside the loop so that both strings keep their capacity from one pass to the next.
  std::string id;
  std::string body;
  for (auto _ : state) {
    // By default the transport only observes the memory it is given, so nothing is copied and
    // bytes must outlive the reads. The const_cast is needed for the parameter type; the loop only
    // reads.
    transport->resetBuffer(reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())),
                           static_cast<std::uint32_t>(bytes.size()));
    // Thrift versions with a message size limit count consumed bytes across reads, and this call
    // restores the allowance. Without it, 114 bytes per pass would add up until a long run
    // exceeded the limit for a single message. The new bytes are still unread here, so the buffer
    // itself stays as set.
    transport->readEnd();
    protocol.readString(id);
    protocol.readBinary(body);
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_EnvelopeWrite);
BENCHMARK(BM_BareThriftWrite);
BENCHMARK(BM_OwnNodeDelivery);
BENCHMARK(BM_Read);
BENCHMARK(BM_BareThriftRead);

}  // namespace

int main(int argc, char** argv) {
  return runBenchmarks(argc, argv);
}

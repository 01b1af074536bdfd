// Feeds arbitrary bytes to the group RPC server's request path (outer header,
// processor look-up, the test service's processor) and to the client's reply
// path (outer header, correlator, the generated client reading the reply).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <thrift/protocol/TBinaryProtocol.h>
#include <boost/make_shared.hpp>

#include "common/classlib/testing/test_instance.h"
#include "net/grpc/framing.h"
#include "net/grpc/grouprpcservice.h"
#include "net/grpc/grouprpcserviceimpl.h"
#include "net/grpc/testing/GrpcTest.h"
#include "net/grpc/testing/linkedmessageservice.h"
#include "net/grpc/testing/testservice.h"
#include "net/grpc/tunitransport.h"

namespace {

using namespace net::grpc;

// Swallows what the node sends to the fuzzer's peer.
class Sink : public net::messaging::SessionCallback {
 public:
  void handle(const boost::intrusive_ptr<net::messaging::BufferVector>&, const Guid&,
              std::uint32_t) override {}
  std::string name() const override { return "sink"; }
};

// The correlator of the call whose reply the input may be.
constexpr std::uint64_t kCorrelator = (std::uint64_t{0x5EED} << 32) | 7;

struct World {
  World() {
    handler->wakeAll();  // a fuzzed sleep answers at once
    rpc.start();
    rpc.registerProcessor("GrpcTest", testing::makeTestProcessor(handler));
    sinkSession =
        peer.joinSession(kSessionId, boost::make_shared<Sink>(), net::messaging::SessionOptions());
    // A valid reply to the call, taking it out of the map when the input did not.
    auto transport = std::make_shared<TBufferTransport>();
    OuterHeader{"GrpcTest", kCorrelator}.write(transport);
    apache::thrift::protocol::TBinaryProtocol out(transport);
    out.writeMessageBegin("echo", apache::thrift::protocol::T_REPLY, 0);
    std::string text = "x";
    testing::GrpcTest_echo_result result;
    result.success = text;
    result.__isset.success = true;
    result.write(&out);
    out.writeMessageEnd();
    validReply = transport->getOutputBuffer();
  }
  ~World() { rpc.stop(); }

  // The process set-up (singletons, logging) comes before everything else.
  const bool instance = (TestInstance::get(), true);
  testing::FakeNetwork network;
  const Guid nodeId = Guid::filled(0xA1);
  const Guid peerId = Guid::filled(0xF2);
  testing::LinkedMessageService node{network, nodeId};
  testing::LinkedMessageService peer{network, peerId};
  GroupRpcService rpc{nodeId, &node};
  std::shared_ptr<testing::TestHandler> handler = std::make_shared<testing::TestHandler>();
  boost::shared_ptr<net::messaging::Session> sinkSession;
  boost::intrusive_ptr<net::messaging::Buffer> validReply;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Destroyed at exit before the check for singletons left alive.
  static World instance;
  World* const world = &instance;
  boost::intrusive_ptr<net::messaging::Buffer> input(new net::messaging::HeapBuffer(size));
  if (size > 0) std::copy(data, data + size, input->data());
  auto& impl = *world->rpc.impl();

  // As a request from a verified peer.
  impl.server().handleRequest(world->peerId, false, input);

  // As the reply to a pending echo call, read by the generated client.
  impl.setCorrelatorCounterForTesting(kCorrelator - 1);
  auto transport =
      std::make_shared<TUniTransport>(world->rpc.impl(), world->peerId, "GrpcTest", 60'000'000);
  testing::GrpcTestClient client(std::make_shared<TUniProtocolShim>(transport));
  client.send_echo("x");
  impl.client().handleResponse(world->peerId, input);
  if (!transport->current()->isDone())
    impl.client().handleResponse(world->peerId, world->validReply);
  try {
    std::string result;
    client.recv_echo(result);
  } catch (const std::exception&) {
  }
  return 0;
}

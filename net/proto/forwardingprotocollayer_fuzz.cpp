// Fuzz target for the forwarding layer's receive path: whatever a neighbour
// sends on a forwarding session, the layer delivers it or relays at most one
// copy, never to this node, back to the neighbour or to the claimed source.
// Input: one byte choosing the neighbour and the route, then the frame body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <boost/make_shared.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/logger.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/test_instance.h"
#include "net/proto/forwardingheader.h"
#include "net/proto/forwardingprotocollayer.h"
#include "net/proto/protocolconfigurators.h"
#include "net/proto/testing/fakes.h"

namespace {

using namespace net::proto;
using testing::node;

// What lives for the whole run (the singletons would otherwise be made anew
// for every input).
struct Process {
  Process() : logger((TestInstance::get(), getLogger("net.proto.forwardingprotocollayer"))) {}
  boost::shared_ptr<KeldaLogger> logger;
  SingletonWrapper<StaticConfig const> config;
  SingletonWrapper<FeatureLevel const> level;
  kelda::EventLoop loop{"fwdfuzz", 10, 11};
  testing::FakeCapabilities capabilities;
  ForwardingProtocolConfigurator configurator{&capabilities};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Process process;
  if (size < 1) return 0;
  const Guid local = node(1);
  const Guid neighbour = node(static_cast<std::uint8_t>(2 + (data[0] & 3)));
  // Routes that try to send the message back where it came from.
  auto selector = boost::make_shared<testing::TableRouteSelector>();
  if ((data[0] & 0x10) != 0) selector->routes[node(3)] = neighbour;
  if ((data[0] & 0x20) != 0) selector->routes[node(4)] = local;
  if ((data[0] & 0x40) != 0) selector->routes[node(5)] = node(2);
  process.configurator.setRouteSelector(selector);

  auto session = boost::make_shared<testing::FakeSession>();
  auto callback = boost::make_shared<testing::RecordingCallback>();
  auto bottom = boost::make_shared<BottomProtocolLayer>(&process.loop, session);
  auto layer = boost::make_shared<ForwardingProtocolLayer>(local, 2, &process.configurator,
                                                           &process.loop, bottom, process.level);
  auto top = boost::make_shared<TopProtocolLayer>(&process.loop, layer, callback);

  MessagePtr message(new net::messaging::BufferVector);
  const std::size_t bodySize = size - 1;
  if (bottom->allocateUpCall(0, bodySize, message)) {
    std::size_t at = 1;
    for (const auto& buffer : *message) {
      std::copy_n(data + at, buffer->size(), buffer->data());
      at += buffer->size();
    }
    bottom->receiveUpCall(message, neighbour, 0);
  }
  process.loop.runUntilIdle();

  const auto sent = session->sent();
  if (sent.size() > 1) std::abort();
  for (const auto& copy : sent) {
    if (copy.destination == local || copy.destination == neighbour) std::abort();
    auto header = ForwardingHeaderBuffer::decode(
        reinterpret_cast<const std::uint8_t*>(copy.bytes.data()), copy.bytes.size());
    if (!header) std::abort();
    header->toHostOrder();
    if (copy.destination == header->source()) std::abort();
  }
  for (const auto& delivered : callback->delivered()) {
    if (delivered.source == local || delivered.source.isNil()) std::abort();
  }
  top->shutdown();
  process.configurator.resetRouteSelector();
  return 0;
}

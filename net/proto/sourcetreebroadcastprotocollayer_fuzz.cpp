// Fuzz target for the broadcast layer's receive path: whatever header a
// neighbour sends, the layer never sends a copy to this node or back to the
// neighbour, relays at most numMembers - 1 copies of the tree message, and
// delivers nothing in this node's own name.
// Input: one byte choosing the neighbour, then the frame body (header and
// body).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <boost/make_shared.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/logger.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/test_instance.h"
#include "net/proto/protocolconfigurators.h"
#include "net/proto/sourcetreebroadcastheader.h"
#include "net/proto/sourcetreebroadcastprotocollayer.h"
#include "net/proto/testing/fakes.h"

namespace {

using namespace net::proto;
using testing::node;

struct Process {
  Process()
      : logger((TestInstance::get(), getLogger("net.proto.sourcetreebroadcastprotocollayer"))) {
    for (std::uint8_t n = 2; n < 10; ++n) capabilities.known.insert(node(n));
    provider->localDomain = node(0x21);
    provider->localPeers = {node(0x10)};
    for (std::uint8_t d = 0x20; d < 0x30; ++d) provider->candidates[node(d)] = {node(0x11)};
    configurator.setBroadcastTreeProvider(provider);
  }
  boost::shared_ptr<KeldaLogger> logger;
  SingletonWrapper<StaticConfig const> config;
  kelda::EventLoop loop{"stbfuzz", 10, 11};
  testing::FakeCapabilities capabilities;
  boost::shared_ptr<testing::FakeTreeProvider> provider =
      boost::make_shared<testing::FakeTreeProvider>();
  SourceTreeBroadcastProtocolConfigurator configurator{&capabilities};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Process process;
  if (size < 1) return 0;
  const Guid local = node(1);
  const Guid neighbour = node(static_cast<std::uint8_t>(2 + (data[0] & 7)));
  auto session = boost::make_shared<testing::FakeSession>();
  auto callback = boost::make_shared<testing::RecordingCallback>();
  auto bottom = boost::make_shared<BottomProtocolLayer>(&process.loop, session);
  auto layer = boost::make_shared<SourceTreeBroadcastProtocolLayer>(local, &process.configurator,
                                                                    &process.loop, bottom);
  auto top = boost::make_shared<TopProtocolLayer>(&process.loop, layer, callback);

  MessagePtr message(new net::messaging::BufferVector);
  std::size_t numMembers = 0;
  if (bottom->allocateUpCall(0, size - 1, message)) {
    std::size_t at = 1;
    for (const auto& buffer : *message) {
      std::copy_n(data + at, buffer->size(), buffer->data());
      at += buffer->size();
    }
    numMembers = (*message->begin())->data()[6];
    bottom->receiveUpCall(message, neighbour, 0);
  }
  process.loop.runUntilIdle();

  std::size_t treeCopies = 0;
  for (const auto& copy : session->sent()) {
    if (copy.destination == local || copy.destination == neighbour) std::abort();
    if (copy.bytes.size() < SourceTreeBroadcastHeaderV0::kSize) std::abort();
    if (copy.bytes[1] != FAILURE_DOMAIN_LOCAL) ++treeCopies;
  }
  if (treeCopies > 0 && treeCopies + 1 > numMembers) std::abort();
  // Nothing goes up in this node's own name.
  for (const auto& delivery : callback->delivered()) {
    if (delivery.source == local) std::abort();
  }
  top->shutdown();
  return 0;
}

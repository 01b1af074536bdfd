/*
 * Runs the forwarding layer between the real bottom and top layers, with a fake session below, a
 * recording callback above and a route table in place of real routing. Sends enter at the top and
 * are read back from the session; received frames enter at the bottom and end in the callback, in
 * the session as a relay, or nowhere. Relays are posted to the event loop, so the loop has to run
 * before the results are examined. The table-driven tests call SetUp again for each case to start
 * with empty recorders.
 */
#include "net/proto/forwardingprotocollayer.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/messagingerror.h"
#include "net/proto/forwardingheader.h"
#include "net/proto/testing/fakes.h"

namespace net::proto {
namespace {

using net::messaging::SendOptions;
using testing::FakeCapabilities;
using testing::FakeSession;
using testing::messageOf;
using testing::node;
using testing::RecordingCallback;
using testing::TableRouteSelector;

const Guid kLocal = node(1);
const Guid kHop = node(2);
const Guid kDestination = node(3);
// The header's source and the node that hands the frame over are different ids, so a delivery
// under the wrong one of the two is noticed.
const Guid kOrigin = node(4);
const Guid kNeighbour = node(6);

std::string wireHeader(std::uint8_t ttl, std::uint8_t priority, std::uint16_t sessionId,
                       const Guid& source, const Guid& destination) {
  // Uses the class that the layer itself uses, so these tests compare field values; the exact byte
  // layout is pinned by the header's own test.
  ForwardingHeaderBuffer header(ttl, priority, sessionId, source, destination);
  header.toNetworkOrder();
  return std::string(header.data(), header.data() + ForwardingHeaderBuffer::kSize);
}

class ForwardingLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestInstance::get();
    // Level 1252 is above the 524 limit, so forwarding is on unless a test lowers it after this.
    level.emplace();
    (*level)->setForTesting(1252, 1252);
    selector = boost::make_shared<TableRouteSelector>();
    session = boost::make_shared<FakeSession>();
    callback = boost::make_shared<RecordingCallback>();
    configurator.setRouteSelector(selector);
    bottom = boost::make_shared<BottomProtocolLayer>(&loop, session);
    layer = boost::make_shared<ForwardingProtocolLayer>(kLocal, 2, &configurator, &loop, bottom,
                                                        SingletonWrapper<FeatureLevel const>());
    top = boost::make_shared<TopProtocolLayer>(&loop, layer, callback);
  }

  // Receives `bytes` as the transport does: asks for buffers, fills them.
  void receive(const std::string& bytes, const Guid& neighbour) {
    MessagePtr message(new net::messaging::BufferVector);
    // A frame of 44 bytes is split into a 40-byte header buffer and a 4-byte body buffer. Frames
    // under 40 bytes fail this assertion, so tests of short input call the layers directly.
    ASSERT_TRUE(bottom->allocateUpCall(5, bytes.size(), message));
    std::size_t at = 0;
    for (const auto& buffer : *message) {
      std::copy_n(bytes.data() + at, buffer->size(), buffer->data());
      at += buffer->size();
    }
    bottom->receiveUpCall(message, neighbour, 5);
    // Without this a relay would still be waiting in the loop and the session would look unused.
    loop.runUntilIdle();
  }

  std::optional<SingletonWrapper<FeatureLevel>> level;
  // The loop needs the process set-up before it is made.
  const bool instance_ = (TestInstance::get(), true);
  // Members are initialised in declaration order, so this has to stay below instance_.
  kelda::EventLoop loop{"fwdtest", 10, 11};
  FakeCapabilities capabilities;
  ForwardingProtocolConfigurator configurator{&capabilities};
  boost::shared_ptr<TableRouteSelector> selector;
  boost::shared_ptr<FakeSession> session;
  boost::shared_ptr<RecordingCallback> callback;
  boost::shared_ptr<BottomProtocolLayer> bottom;
  boost::shared_ptr<ForwardingProtocolLayer> layer;
  boost::shared_ptr<TopProtocolLayer> top;
};

TEST_F(ForwardingLayerTest, SendPaths) {
  struct Case {
    const char* what;
    std::uint32_t level;
    std::optional<std::uint8_t> ttl;
    bool routed;            // the selector sends kDestination through kHop
    // Separates two kinds of direct send: 1 means the selector answered with the destination, 0
    // that the layer decided without asking.
    int asked;              // selector questions
    Guid to;                // where the frame goes
    std::uint32_t frameId;  // its session id
    std::string header;     // its header, "" for none
  };
  // Direct frames carry session 5, the low byte of 0x8005, and no header. Levels 524 and 525 lie
  // on either side of the limit. The routed rows expect priority 2 from the layer's constructor,
  // and TTL 4 from the configured default unless the options name one.
  const Case cases[] = {
      {"no route: direct", 1252, std::nullopt, false, 1, kDestination, 5, ""},
      {"ttl 0: direct, selector not asked", 1252, 0, true, 0, kDestination, 5, ""},
      {"level 524: direct", 524, std::nullopt, true, 0, kDestination, 5, ""},
      {"level 525: routed", 525, std::nullopt, true, 1, kHop, 0x8012,
       wireHeader(4, 2, 0x8005, kLocal, kDestination)},
      {"ttl from the options", 1252, 9, true, 1, kHop, 0x8012,
       wireHeader(9, 2, 0x8005, kLocal, kDestination)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the selector and session, so the counts below belong to this case alone. It also
    // puts the level back to 1252, which is why the case's level is set afterwards.
    SetUp();
    (*level)->setForTesting(c.level, c.level);
    if (c.routed) selector->routes[kDestination] = kHop;
    SendOptions options;
    options.compositeSessionId = 0x8005;
    options.ttl = c.ttl;
    auto message = messageOf("body");
    boost::system::error_code error;
    ASSERT_TRUE(top->sendDownCall(message, kDestination, 6, options, error));
    EXPECT_EQ(selector->asked(), c.asked);
    ASSERT_EQ(session->sent().size(), 1u);
    const auto sent = session->sent()[0];
    EXPECT_EQ(sent.destination, c.to);
    EXPECT_EQ(sent.options.compositeSessionId, std::optional<std::uint32_t>(c.frameId));
    EXPECT_EQ(sent.bytes, c.header + "body");
    EXPECT_EQ(sent.mflags, 6u);
    // The caller's own list never carries our header.
    EXPECT_EQ(message->bufferCount(), 1u);
  }
}

TEST_F(ForwardingLayerTest, SendErrors) {
  boost::system::error_code error;
  // Empty options have no composite session id, so the send fails before the layer below is
  // called.
  EXPECT_FALSE(top->sendDownCall(messageOf("x"), kDestination, 0, {}, error));
  EXPECT_EQ(error, net::messaging::makeErrorCode(net::messaging::required_parameter_missing));
  EXPECT_TRUE(session->sent().empty());

  // A refused header-path send leaves the message as it was and tells the
  // selector about the unreachable hop; a full queue does not.
  selector->routes[kDestination] = kHop;
  session->refuse(kHop, net::messaging::unknown_peer);
  SendOptions options;
  options.compositeSessionId = 0x8005;
  options.priority = net::messaging::kPriorityHigh;
  auto message = messageOf("body");
  EXPECT_FALSE(top->sendDownCall(message, kDestination, 0, options, error));
  EXPECT_EQ(error, net::messaging::makeErrorCode(net::messaging::unknown_peer));
  EXPECT_EQ(message->bufferCount(), 1u);
  EXPECT_EQ(testing::bytesOf(*message), "body");
  // The fake session records a refused frame as well, which lets its header be checked: the high
  // priority from the options appears as 3 instead of the default 2.
  EXPECT_EQ(session->sent()[0].bytes, wireHeader(4, 3, 0x8005, kLocal, kDestination) + "body");
  EXPECT_EQ(selector->unreachable(), std::vector<Guid>{kHop});
  session->refuse(kHop, net::messaging::queue_full);
  EXPECT_FALSE(top->sendDownCall(message, kDestination, 0, options, error));
  // The single entry is the one left by the unknown_peer send.
  EXPECT_EQ(selector->unreachable().size(), 1u);
}

TEST_F(ForwardingLayerTest, AllocationReservesTheHeader) {
  MessagePtr message(new net::messaging::BufferVector);
  // One byte short is refused before a buffer is appended, so the list stays empty.
  EXPECT_FALSE(bottom->allocateUpCall(0, 39, message));
  EXPECT_TRUE(message->empty());
  ASSERT_TRUE(bottom->allocateUpCall(0, 40, message));
  ASSERT_EQ(message->bufferCount(), 2u);
  EXPECT_EQ((*message->begin())->size(), 40u);
  // A frame with nothing after its header still gets a body buffer, of size 0.
  EXPECT_EQ((*std::next(message->begin()))->size(), 0u);
}

TEST_F(ForwardingLayerTest, ReceivePaths) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<Guid> route;      // next hop for kDestination, if any
    std::string deliveredFrom;      // "" when nothing is delivered
    std::optional<Guid> relayedTo;  // where a relay goes
    std::uint32_t relayId;
    std::uint8_t relayTtl;
  };
  const std::nullopt_t no = std::nullopt;
  // The first row shows that TTL 0 does not stop a delivery. In the relay rows, TTL 1 goes out as
  // 0 and TTL 4 as 3. The row with session 0x4005 is addressed to this node, which proves the
  // session check also guards deliveries. The row whose destination is the neighbour sets no
  // route: the selector then names the destination, and that is where the frame came from.
  const Case cases[] = {
      {"for this node with ttl 0: delivered as the source",
       wireHeader(0, 2, 0x8005, kOrigin, kLocal) + "body", no, kOrigin.toString(), no, 0, 0},
      {"relay, last hop on the destination's session",
       wireHeader(1, 3, 0x8005, kOrigin, kDestination) + "body", no, "", kDestination, 0x8005, 0},
      {"relay through another hop on the relay session",
       wireHeader(4, 3, 0x8005, kOrigin, kDestination) + "body", kHop, "", kHop, 0x8012, 3},
      {"ttl 0 for another node: dropped", wireHeader(0, 2, 0x8005, kOrigin, kDestination) + "b", no,
       "", no, 0, 0},
      {"nil source", wireHeader(3, 2, 0x8005, Guid(), kLocal) + "b", no, "", no, 0, 0},
      {"nil destination", wireHeader(3, 2, 0x8005, kOrigin, Guid()) + "b", no, "", no, 0, 0},
      {"source is this node", wireHeader(3, 2, 0x8005, kLocal, kDestination) + "b", no, "", no, 0,
       0},
      {"not a forwarding session", wireHeader(3, 2, 0x4005, kOrigin, kLocal) + "b", no, "", no, 0,
       0},
      {"destination is the neighbour", wireHeader(3, 2, 0x8005, kOrigin, kNeighbour) + "b", no, "",
       no, 0, 0},
      {"next hop is the source", wireHeader(3, 2, 0x8005, kOrigin, kDestination) + "b", kOrigin, "",
       no, 0, 0},
      {"next hop is this node", wireHeader(3, 2, 0x8005, kOrigin, kDestination) + "b", kLocal, "",
       no, 0, 0},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // With no entry the next hop is the destination itself, which makes the relay a last hop.
    if (c.route) selector->routes[kDestination] = *c.route;
    receive(c.bytes, kNeighbour);
    const auto delivered = callback->delivered();
    if (c.deliveredFrom.empty()) {
      EXPECT_TRUE(delivered.empty());
    } else {
      ASSERT_EQ(delivered.size(), 1u);
      // Must be the source from the header, not kNeighbour, which handed the frame over.
      EXPECT_EQ(delivered[0].source.toString(), c.deliveredFrom);
      EXPECT_EQ(delivered[0].bytes, "body");
      EXPECT_EQ(delivered[0].mflags, 5u);
    }
    const auto sent = session->sent();
    if (!c.relayedTo) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, *c.relayedTo);
    EXPECT_EQ(sent[0].options.compositeSessionId, std::optional<std::uint32_t>(c.relayId));
    // Both relay rows carry priority 3 in the header; it has to reach the send options too, not
    // just the relayed bytes.
    EXPECT_EQ(sent[0].options.priority,
              std::optional<net::messaging::ChannelPriority>(net::messaging::kPriorityHigh));
    // The header keeps destination session 0x8005 even where the frame itself is addressed to
    // 0x8012; of its fields only the TTL differs from what was received.
    EXPECT_EQ(sent[0].bytes, wireHeader(c.relayTtl, 3, 0x8005, kOrigin, kDestination) + "body");
    EXPECT_EQ(sent[0].mflags, 5u);
  }
}

TEST_F(ForwardingLayerTest, AFirstBufferOfTheWrongSizeIsDropped) {
  // One size on each side of 40: a first buffer that is too long is refused just like one that is
  // too short.
  for (std::size_t size : {39u, 41u}) {
    SCOPED_TRACE(size);
    SetUp();
    // Built by hand, without allocateUpCall, which would have put a buffer of exactly 40 bytes
    // first.
    auto message = messageOf(std::string(size, '\0'));
    message->append(messageOf("body")->popFront());
    bottom->receiveUpCall(message, kHop, 0);
    loop.runUntilIdle();
    EXPECT_TRUE(callback->delivered().empty());
    EXPECT_TRUE(session->sent().empty());
  }
}

}  // namespace
}  // namespace net::proto

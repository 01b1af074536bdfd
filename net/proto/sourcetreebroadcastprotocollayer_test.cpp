/*
 * Exercises the broadcast layer between a real bottom and top layer, with a fake session catching
 * what goes down and a recording callback catching what comes up. Sends enter at the top with a
 * tree supplied by the fake provider; received frames enter at the bottom, and relays appear in
 * the session once the event loop has run. Most cases are table rows that call SetUp() again for a
 * fresh stack. The loop, capabilities and configurator survive that call, so a row must set again
 * whatever it needs in them.
 */
#include "net/proto/sourcetreebroadcastprotocollayer.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/messagingerror.h"
#include "net/proto/sourcetreebroadcastheader.h"
#include "net/proto/testing/fakes.h"

namespace net::proto {
namespace {

using net::messaging::makeErrorCode;
using net::messaging::SendOptions;
using testing::FakeCapabilities;
using testing::FakeSession;
using testing::FakeTreeProvider;
using testing::FixedTree;
using testing::messageOf;
using testing::node;
using testing::RecordingCallback;

// Has to be the first member of a node tree that is sent, since the layer only sends trees rooted
// at itself; on receive it must be some later member.
const Guid kLocal = node(1);

// Serialises with the same header class as the layer, so a comparison against it checks the field
// values chosen, not the byte layout itself. `parents` is one entry shorter than `members`,
// because the root has none: parents[i] is the index of the parent of members[i + 1].
std::string headerBytes(std::uint8_t tag, std::uint8_t ttl, const std::vector<Guid>& members,
                        const std::vector<std::uint8_t>& parents, std::uint8_t priority = 3) {
  SourceTreeBroadcastHeaderBuffer header(tag, ttl, priority, 0x2005, members, parents);
  return std::string(header.data(), header.data() + header.size());
}

class BroadcastLayerTest : public ::testing::Test {
 protected:
  // Also called by the table tests at the start of each row, to drop the sends, refusals and
  // deliveries of the row before. Each layer takes the one below it, so the stack is built from
  // the session upward.
  void SetUp() override {
    TestInstance::get();
    session = boost::make_shared<FakeSession>();
    callback = boost::make_shared<RecordingCallback>();
    provider = boost::make_shared<FakeTreeProvider>();
    // Also undoes a clearBroadcastTreeProvider() left by an earlier row.
    configurator.setBroadcastTreeProvider(provider);
    bottom = boost::make_shared<BottomProtocolLayer>(&loop, session);
    layer =
        boost::make_shared<SourceTreeBroadcastProtocolLayer>(kLocal, &configurator, &loop, bottom);
    top = boost::make_shared<TopProtocolLayer>(&loop, layer, callback);
  }

  // Passes the layer's option check for tree types 0 (node tree) and 1 (failure-domain tree). The
  // cast lets a test pass a type outside that range, such as 7.
  static SendOptions broadcastOptions(int treeType) {
    SendOptions options;
    options.broadcast = 1;
    options.compositeSessionId = 0x2005;
    options.treeType = static_cast<net::messaging::BroadcastTreeType>(treeType);
    return options;
  }

  // Attempts in the order they were made, including those the session refused.
  std::vector<Guid> destinations() {
    std::vector<Guid> to;
    for (const auto& sent : session->sent()) to.push_back(sent.destination);
    return to;
  }

  // Feeds one frame in as if `from` had sent it. The bytes must cover at least the 1098-byte
  // header, or the allocation is refused; that assertion leaves only this helper, not the calling
  // test.
  void receive(const std::string& bytes, const Guid& from) {
    MessagePtr message(new net::messaging::BufferVector);
    ASSERT_TRUE(bottom->allocateUpCall(0, bytes.size(), message));
    // The layers choose how the space is split into buffers, so the flat string is spread over
    // them in order, `at` marking the next unread byte.
    std::size_t at = 0;
    for (const auto& buffer : *message) {
      std::copy_n(bytes.data() + at, buffer->size(), buffer->data());
      at += buffer->size();
    }
    bottom->receiveUpCall(message, from, 0);
    // Relays are posted to the loop rather than sent inside receiveUpCall, so without this the
    // session would look empty.
    loop.runUntilIdle();
  }

  // The loop needs the process set-up before it is made.
  const bool instance_ = (TestInstance::get(), true);
  // Members are initialised in declaration order, so this must stay below instance_.
  kelda::EventLoop loop{"bcasttest", 10, 11};
  FakeCapabilities capabilities;
  // The layer keeps a bare pointer to this. Being declared before `layer`, it is destroyed after
  // it.
  SourceTreeBroadcastProtocolConfigurator configurator{&capabilities};
  boost::shared_ptr<FakeTreeProvider> provider;
  boost::shared_ptr<FakeSession> session;
  boost::shared_ptr<RecordingCallback> callback;
  boost::shared_ptr<BottomProtocolLayer> bottom;
  boost::shared_ptr<SourceTreeBroadcastProtocolLayer> layer;
  boost::shared_ptr<TopProtocolLayer> top;
};

TEST_F(BroadcastLayerTest, RefusedOptionsAndMissingProvider) {
  boost::system::error_code error;
  auto message = messageOf("body");
  // Has a composite id but no broadcast flag, so the id alone must not be enough.
  SendOptions unicast;
  unicast.compositeSessionId = 0x2005;
  EXPECT_FALSE(top->sendDownCall(message, kLocal, 0, unicast, error));
  EXPECT_EQ(error, makeErrorCode(net::messaging::required_parameter_missing));
  EXPECT_FALSE(top->sendDownCall(message, kLocal, 0, broadcastOptions(7), error));
  EXPECT_EQ(error, makeErrorCode(net::messaging::required_parameter_missing));
  // The options in the next send are valid, which leaves the missing provider as the reason for
  // the failure.
  configurator.clearBroadcastTreeProvider();
  EXPECT_FALSE(top->sendDownCall(message, kLocal, 0, broadcastOptions(0), error));
  EXPECT_EQ(error, makeErrorCode(net::messaging::full_broadcast_failure));
  // Covers all three sends above, as the session was not renewed in between.
  EXPECT_TRUE(session->sent().empty());
  EXPECT_EQ(testing::bytesOf(*message), "body");
}

// Checks the root's first step: who is sent a copy, how refusals combine into one error, and which
// nodes are reported to the provider.
TEST_F(BroadcastLayerTest, NodeTreeSends) {
  struct Case {
    const char* what;
    std::vector<Guid> members;
    std::vector<std::uint8_t> parents;
    std::vector<std::pair<Guid, int>> refusals;
    bool result;
    boost::system::error_code error;
    // Attempted sends, so a child that refuses is listed too.
    std::vector<Guid> sentTo;
    // Nodes reported to the provider: those refusing with unknown_peer or no_channel, but not with
    // queue_full, which says nothing about reachability.
    std::vector<Guid> unreachable;
  };
  const boost::system::error_code ok;
  const auto e = [](int value) { return makeErrorCode(value); };
  // With parents {0, 0, 1}, node(2) and node(3) hang off the root and node(4) off index 1,
  // node(2), so the root sends two copies. With {1, 0} no send is expected although the entry of
  // node(3) is 0: a zero after a non-zero entry does not count as a child of the root. One refusal
  // in three gives the partial error and two in two the full one, while a single queue_full
  // outranks the partial error.
  const Case cases[] = {
      {"only this node", {kLocal}, {}, {}, true, ok, {}, {}},
      {"parents 0,0,1: the root's children only",
       {kLocal, node(2), node(3), node(4)},
       {0, 0, 1},
       {},
       true,
       ok,
       {node(2), node(3)},
       {}},
      {"parents 1,0: nobody", {kLocal, node(2), node(3)}, {1, 0}, {}, true, ok, {}, {}},
      {"root is another node",
       {node(2), kLocal},
       {0},
       {},
       false,
       boost::system::error_code(134, boost::system::system_category()),
       {},
       {}},
      {"one of three refuses",
       {kLocal, node(2), node(3), node(4)},
       {0, 0, 0},
       {{node(3), net::messaging::unknown_peer}},
       false,
       e(net::messaging::partial_broadcast_failure),
       {node(2), node(3), node(4)},
       {node(3)}},
      {"all refuse",
       {kLocal, node(2), node(3)},
       {0, 0},
       {{node(2), net::messaging::no_channel}, {node(3), net::messaging::no_channel}},
       false,
       e(net::messaging::full_broadcast_failure),
       {node(2), node(3)},
       {node(2), node(3)}},
      {"queue full",
       {kLocal, node(2), node(3)},
       {0, 0},
       {{node(2), net::messaging::queue_full}},
       false,
       e(net::messaging::queue_full),
       {node(2), node(3)},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // A child outside this set would get the bare body, and the header comparison below would
    // fail.
    capabilities.capable = {node(2), node(3), node(4)};
    provider->nodeTree = boost::make_shared<FixedTree>(c.members, c.parents);
    for (const auto& [to, error] : c.refusals) session->refuse(to, error);
    auto message = messageOf("body");
    boost::system::error_code error;
    EXPECT_EQ(top->sendDownCall(message, kLocal, 4, broadcastOptions(0), error), c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(destinations(), c.sentTo);
    EXPECT_EQ(provider->unreachable(), c.unreachable);
    // The header must go on a new buffer list; the caller's message still holds just its body.
    EXPECT_EQ(message->bufferCount(), 1u);
    for (const auto& sent : session->sent()) {
      // Without a ttl in the options the header carries the member count, so four members give ttl
      // 4; without a priority it carries 2.
      EXPECT_EQ(sent.bytes, headerBytes(NODE_TREE, static_cast<std::uint8_t>(c.members.size()),
                                        c.members, c.parents, 2) +
                                "body");
      EXPECT_EQ(sent.options.compositeSessionId, std::optional<std::uint32_t>(0x2005));
      EXPECT_EQ(sent.mflags, 4u);
    }
  }
}

// node(3) is missing from the capable set, so it gets the body without a header, and its composite
// id goes from 0x2005 to 5, losing the 0x2000 bit.
TEST_F(BroadcastLayerTest, AnIncapableChildGetsThePlainBody) {
  capabilities.capable = {node(2)};
  provider->nodeTree = boost::make_shared<FixedTree>(std::vector<Guid>{kLocal, node(2), node(3)},
                                                     std::vector<std::uint8_t>{0, 0});
  boost::system::error_code error;
  SendOptions options = broadcastOptions(0);
  // Overrides the default, which would be 3 for this three-member tree.
  options.ttl = 1;
  ASSERT_TRUE(top->sendDownCall(messageOf("body"), kLocal, 0, options, error));
  const auto sent = session->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes.size(), 1098u + 4);
  EXPECT_EQ(sent[0].bytes[2], 1);  // ttl from the options
  EXPECT_EQ(sent[1].bytes, "body");
  EXPECT_EQ(sent[1].options.compositeSessionId, std::optional<std::uint32_t>(5));
}

// A send of this type has two parts, local peers and one messenger for each child domain, and the
// result must combine both: two refusing peers with two accepting messengers still make a partial
// failure.
TEST_F(BroadcastLayerTest, FailureDomainSends) {
  const Guid domainB = node(0x21);
  const Guid domainC = node(0x22);
  struct Case {
    const char* what;
    std::vector<Guid> localPeers;
    std::vector<std::uint8_t> parents;  // of {own domain, B, C}
    std::vector<std::pair<Guid, int>> refusals;
    bool result;
    int error;
  };
  const Case cases[] = {
      {"no peers, no child domains", {}, {}, {}, true, 0},
      {"local peers refuse, domains accept",
       {node(5), node(6)},
       {0, 0},
       {{node(5), net::messaging::no_channel}, {node(6), net::messaging::no_channel}},
       false,
       net::messaging::partial_broadcast_failure},
      {"everything refuses",
       {node(5)},
       {0, 0},
       {{node(5), net::messaging::no_channel},
        {node(7), net::messaging::no_channel},
        {node(8), net::messaging::no_channel}},
       false,
       net::messaging::full_broadcast_failure},
      {"all accept", {node(5)}, {0, 0}, {}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    std::vector<Guid> members = {node(0x20)};
    // A tree of only the own domain has one member and no parent entries, which keeps the
    // one-shorter rule.
    if (!c.parents.empty()) members = {node(0x20), domainB, domainC};
    provider->domainTree = boost::make_shared<FixedTree>(members, c.parents);
    provider->localPeers = c.localPeers;
    // One candidate per domain, so a single refusal by node(7) or node(8) fails the whole domain.
    provider->candidates[domainB] = {node(7)};
    provider->candidates[domainC] = {node(8)};
    for (const auto& [to, error] : c.refusals) session->refuse(to, error);
    auto message = messageOf("body");
    boost::system::error_code error;
    EXPECT_EQ(top->sendDownCall(message, node(9), 0, broadcastOptions(1), error), c.result);
    EXPECT_EQ(error.value(), c.error);
    EXPECT_EQ(message->bufferCount(), 1u);
    for (const auto& sent : session->sent()) {
      const bool local = sent.destination == node(5) || sent.destination == node(6);
      // Local peers get tag 3, which a receiver delivers without relaying; messengers get tag 2,
      // which they spread further in their own domain and to child domains.
      EXPECT_EQ(static_cast<int>(sent.bytes[1]), local ? 3 : 2);
    }
  }
}

TEST_F(BroadcastLayerTest, FailureDomainTreeChoice) {
  // With no child domains and no local peers nothing needs sending, and both provider slots hold
  // the same tree, so askedTree alone shows which one was requested.
  auto tree =
      boost::make_shared<FixedTree>(std::vector<Guid>{node(0x20)}, std::vector<std::uint8_t>{});
  provider->domainTree = tree;
  provider->domainTreeForAll = tree;
  boost::system::error_code error;
  top->sendDownCall(messageOf("b"), allFdGuid, 0, broadcastOptions(1), error);
  EXPECT_EQ(provider->askedTree, "all");
  top->sendDownCall(messageOf("b"), node(3), 0, broadcastOptions(1), error);
  EXPECT_EQ(provider->askedTree, "domain");
  // Otherwise "domain" from the previous send would remain and hide that a tree given in the
  // options makes the provider lookup unnecessary.
  provider->askedTree.clear();
  SendOptions withTree = broadcastOptions(1);
  withTree.broadcastTree = tree;
  top->sendDownCall(messageOf("b"), allFdGuid, 0, withTree, error);
  EXPECT_EQ(provider->askedTree, "");
}

// Calls sendToFailureDomain directly to see the result for one domain before it is merged with
// others. Candidates are tried in order until one accepts.
TEST_F(BroadcastLayerTest, MessengerCandidates) {
  const Guid domain = node(0x21);
  struct Case {
    const char* what;
    // No value leaves the domain without an entry in the provider, whereas an empty vector makes
    // an entry with nobody in it; both must end in no_channel and one reported failure.
    std::optional<std::vector<Guid>> candidates;
    std::vector<std::pair<Guid, int>> refusals;
    int error;
    std::vector<Guid> sentTo;
    int failures;
  };
  // A queue_full from node(7) is still returned after node(8) accepts, while an unknown_peer is
  // forgotten once a later candidate takes the message.
  const Case cases[] = {
      {"first accepts", std::vector<Guid>{node(7), node(8)}, {}, 0, {node(7)}, 0},
      {"unknown peer, then accepted",
       std::vector<Guid>{node(7), node(8)},
       {{node(7), net::messaging::unknown_peer}},
       0,
       {node(7), node(8)},
       1},
      {"queue full, then accepted",
       std::vector<Guid>{node(7), node(8)},
       {{node(7), net::messaging::queue_full}},
       net::messaging::queue_full,
       {node(7), node(8)},
       1},
      {"all refuse",
       std::vector<Guid>{node(7)},
       {{node(7), net::messaging::no_channel}},
       net::messaging::full_broadcast_failure,
       {node(7)},
       1},
      {"empty candidate list", std::vector<Guid>{}, {}, net::messaging::no_channel, {}, 1},
      {"no candidate list", std::nullopt, {}, net::messaging::no_channel, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (c.candidates) provider->candidates[domain] = *c.candidates;
    for (const auto& [to, error] : c.refusals) session->refuse(to, error);
    EXPECT_EQ(layer->sendToFailureDomain(provider, messageOf("b"), domain, 0, broadcastOptions(1))
                  .value(),
              c.error);
    EXPECT_EQ(destinations(), c.sentTo);
    EXPECT_EQ(provider->messengerFailures(), c.failures);
  }
}

// Checks for each header whether the body goes up and who gets a relay. The two are independent: a
// frame with ttl 0, or a domain-tree frame without a provider, is delivered but not relayed.
TEST_F(BroadcastLayerTest, ReceivePaths) {
  const Guid root = node(7);
  const Guid parent = node(2);
  const std::vector<Guid> inner = {root, parent, kLocal, node(3), node(4)};
  // This node is index 2: its own entry is 1, so its parent is node(2), and the two entries of 2
  // make node(3) and node(4) its children.
  const std::vector<std::uint8_t> innerParents = {0, 1, 2, 2};
  const std::vector<Guid> domains = {node(0x20), node(0x21), node(0x22)};
  struct Case {
    const char* what;
    std::string header;
    Guid from;
    bool withProvider;
    bool delivered;
    std::vector<Guid> sentTo;
    // Compared only for node-tree copies; a received ttl of 3 must leave as 2.
    int sentTtl = 0;
  };
  // In the cycle row, {2, 1} makes node(2) and this node each other's parent. The neighbour is
  // then the right parent, and only the walk towards the root, which never arrives, exposes the
  // frame.
  const Case cases[] = {
      {"inner node",
       headerBytes(NODE_TREE, 3, inner, innerParents),
       parent,
       true,
       true,
       {node(3), node(4)},
       2},
      {"leaf", headerBytes(NODE_TREE, 3, {root, kLocal}, {0}), root, true, true, {}},
      {"ttl 0", headerBytes(NODE_TREE, 0, inner, innerParents), parent, true, true, {}},
      {"tag 3", headerBytes(FAILURE_DOMAIN_LOCAL, 1, {root}, {}), parent, false, true, {}},
      {"tag 2 naming this node",
       headerBytes(FAILURE_DOMAIN_TREE, 2, {kLocal, node(0x21), node(0x22)}, {0, 1}),
       parent,
       true,
       false,
       {}},
      {"tag 3 naming no root",
       headerBytes(FAILURE_DOMAIN_LOCAL, 1, {Guid()}, {}),
       parent,
       false,
       false,
       {}},
      {"tag 3 naming this node",
       headerBytes(FAILURE_DOMAIN_LOCAL, 1, {kLocal}, {}),
       parent,
       false,
       false,
       {}},
      {"tag 0", headerBytes(0, 1, inner, innerParents), parent, true, false, {}},
      {"tag 4", headerBytes(4, 1, inner, innerParents), parent, true, false, {}},
      {"tag 2 without provider",
       headerBytes(FAILURE_DOMAIN_TREE, 2, domains, {0, 1}),
       parent,
       false,
       true,
       {}},
      {"tag 2: local copy and relay",
       headerBytes(FAILURE_DOMAIN_TREE, 2, domains, {0, 1}),
       parent,
       true,
       true,
       {node(5), node(8)}},
      {"not listed", headerBytes(NODE_TREE, 3, {root, parent}, {0}), parent, true, false, {}},
      {"listed twice",
       headerBytes(NODE_TREE, 3, {root, kLocal, kLocal}, {0, 1}),
       root,
       true,
       false,
       {}},
      {"cycle", headerBytes(NODE_TREE, 3, {root, parent, kLocal}, {2, 1}), parent, true, false, {}},
      {"neighbour is not the parent",
       headerBytes(NODE_TREE, 3, inner, innerParents),
       node(3),
       true,
       false,
       {}},
      {"root unknown", headerBytes(NODE_TREE, 3, {node(6), kLocal}, {0}), node(6), true, false, {}},
      {"this node is the root",
       headerBytes(NODE_TREE, 3, {kLocal, parent}, {0}),
       parent,
       true,
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // node(6) is absent, and the unknown-root row depends on that. node(0x20) is present because
    // the domain-tree rows carry it as first member.
    capabilities.known = {root, parent, node(0x20)};
    // Must come after SetUp(), which installs the provider again.
    if (!c.withProvider) configurator.clearBroadcastTreeProvider();
    // Index 1 of `domains`, so with parents {0, 1} the domain 0x22 is the child to relay to,
    // through its candidate node(8).
    provider->localDomain = node(0x21);
    provider->localPeers = {node(5)};
    provider->candidates[node(0x22)] = {node(8)};
    receive(c.header + "body", c.from);
    const auto delivered = callback->delivered();
    if (c.delivered) {
      ASSERT_EQ(delivered.size(), 1u);
      EXPECT_EQ(delivered[0].bytes, "body");
      // The source handed up is the first member of the header, not the neighbour the frame came
      // from.
      EXPECT_EQ(delivered[0].source,
                SourceTreeBroadcastHeaderV0::member(
                    reinterpret_cast<const std::uint8_t*>(c.header.data()), 0));
    } else {
      EXPECT_TRUE(delivered.empty());
    }
    EXPECT_EQ(destinations(), c.sentTo);
    for (const auto& sent : session->sent()) {
      EXPECT_EQ(sent.bytes.substr(1098), "body");
      // Relays take their priority from the header, where the default 3 of headerBytes stands for
      // high, and carry no composite id.
      EXPECT_EQ(sent.options.priority,
                std::optional<net::messaging::ChannelPriority>(net::messaging::kPriorityHigh));
      EXPECT_FALSE(sent.options.compositeSessionId);
      if (sent.bytes[1] == NODE_TREE) {
        EXPECT_EQ(sent.bytes[2], c.sentTtl);
      }
    }
    // The inner-node row also makes two sends, so the tag is needed to pick out the domain-tree
    // row.
    if (c.sentTo.size() == 2 && c.header[1] == FAILURE_DOMAIN_TREE) {
      // The local copy keeps the received ttl; the relay is one lower.
      EXPECT_EQ(session->sent()[0].bytes[1], FAILURE_DOMAIN_LOCAL);
      EXPECT_EQ(session->sent()[0].bytes[2], 2);
      EXPECT_EQ(session->sent()[1].bytes[1], FAILURE_DOMAIN_TREE);
      EXPECT_EQ(session->sent()[1].bytes[2], 1);
    }
  }
}

TEST_F(BroadcastLayerTest, HeadersWithAnUnusableMemberCountOrSize) {
  capabilities.known = {node(7)};
  // The root is known and is also the neighbour, so the patched count in byte 6 is what makes the
  // frame unusable.
  std::string zero = headerBytes(FAILURE_DOMAIN_LOCAL, 1, {node(7), kLocal}, {0});
  zero[6] = 0;
  std::string many = zero;
  many[6] = 65;
  // Both frames go through the same stack, so the checks at the end catch a delivery or relay from
  // either.
  for (const auto& header : {zero, many}) {
    receive(header + "body", node(7));
  }
  MessagePtr small(new net::messaging::BufferVector);
  // One byte short of the header: allocation must fail and leave the list empty.
  EXPECT_FALSE(bottom->allocateUpCall(0, 1097, small));
  EXPECT_TRUE(small->empty());
  // Hands the short frame over without allocateUpCall, so receiveUpCall has to check the size for
  // itself.
  auto wrong = messageOf(std::string(1097, '\0'));
  bottom->receiveUpCall(wrong, node(7), 0);
  EXPECT_TRUE(callback->delivered().empty());
  EXPECT_TRUE(session->sent().empty());
}

}  // namespace
}  // namespace net::proto

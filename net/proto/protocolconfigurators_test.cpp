/*
 * Tests how route selection, broadcast trees and knowledge about peers are supplied through
 * objects that can be replaced at run time. The forwarding configurator falls back to a built-in
 * selector, while the broadcast configurator may hold no provider at all. The capabilities
 * provider answers from a peer table that can be set, cleared or destroyed underneath it, and must
 * then say no rather than fail.
 */
#include "net/proto/protocolconfigurators.h"

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/testing/test_instance.h"
#include "net/messaging/negotiatortable.h"
#include "net/messaging/peer.h"
#include "net/messaging/peerstatistics.h"
#include "net/messaging/peertable.h"
#include "net/messaging/queuenode.h"
#include "net/messaging/sessiontable.h"
#include "net/messaging/testing/manualpeerruntime.h"
#include "net/proto/testing/fakes.h"

namespace net::proto {
namespace {

using testing::node;

TEST(ForwardingConfiguratorTest, SelectorsSetResetAndRefused) {
  PeerCapabilitiesProvider provider;
  ForwardingProtocolConfigurator configurator(&provider);
  EXPECT_EQ(configurator.getPeerCapabilitiesProvider(), &provider);
  const auto null = configurator.getRouteSelector();
  // The default selector names the destination itself as the next hop, so a message goes direct.
  // An empty Guid comes back unchanged.
  EXPECT_EQ(null->selectNextHop(node(3)), node(3));
  EXPECT_EQ(null->selectNextHop(Guid()), Guid());
  // The default selector has no other route to offer, so the report must not change its answer.
  null->reportUnreachable(node(3));
  EXPECT_EQ(null->selectNextHop(node(3)), node(3));

  auto table = boost::make_shared<testing::TableRouteSelector>();
  configurator.setRouteSelector(table);
  EXPECT_EQ(configurator.getRouteSelector(), table);
  // The layers call through the selector without a test: none may be empty.
  EXPECT_THROW(configurator.setRouteSelector(nullptr), std::invalid_argument);
  EXPECT_EQ(configurator.getRouteSelector(), table);
  const auto held = configurator.getRouteSelector();
  configurator.resetRouteSelector();
  // Compares pointers, not behaviour: a reset brings back the very object that was there at the
  // start.
  EXPECT_EQ(configurator.getRouteSelector(), null);
  EXPECT_EQ(held->selectNextHop(node(4)), node(4));  // a copy stays usable
}

TEST(BroadcastConfiguratorTest, ProviderSetAndCleared) {
  PeerCapabilitiesProvider provider;
  SourceTreeBroadcastProtocolConfigurator configurator(&provider);
  // Unlike the route selector, the tree provider may be absent, so code that fetches it has to
  // test the pointer.
  EXPECT_FALSE(configurator.getBroadcastTreeProvider());
  auto tree = boost::make_shared<testing::FakeTreeProvider>();
  configurator.setBroadcastTreeProvider(tree);
  EXPECT_EQ(configurator.getBroadcastTreeProvider(), tree);
  configurator.clearBroadcastTreeProvider();
  EXPECT_FALSE(configurator.getBroadcastTreeProvider());
}

TEST(PeerCapabilitiesProviderTest, AnswersOnlyFromALiveTable) {
  TestInstance::get();
  boost::asio::io_context io;
  // The pool and the io_context are declared outside the block below so that they outlive the
  // peer, which is handed a plain pointer to the one and a reference to the other.
  net::messaging::QueueNodePool pool(16);
  auto runtime = std::make_shared<net::messaging::testing::ManualPeerRuntime>();
  PeerCapabilitiesProvider provider;
  const Guid known = node(2);
  EXPECT_FALSE(provider.isKnownPeer(known));
  {
    auto table = boost::make_shared<net::messaging::PeerTable>();
    table->add(boost::make_shared<net::messaging::Peer>(
        known, node(1), io, &pool, std::vector<net::messaging::ListenEndpoint>{},
        boost::make_shared<net::messaging::PeerStatistics>(node(1), known), nullptr,
        boost::make_shared<net::messaging::SessionTable>(),
        boost::make_shared<net::messaging::NegotiatorTable>(), nullptr, runtime));
    provider.setPeerTable(table);
    EXPECT_TRUE(provider.isKnownPeer(known));
    EXPECT_FALSE(provider.isKnownPeer(node(3)));
    // Known but never negotiated: no stacks.
    EXPECT_FALSE(provider.supportsProtocolStacks(known));
    EXPECT_FALSE(provider.supportsForwarding(known));
    EXPECT_FALSE(provider.supportsSourceTreeBroadcast(known));
    provider.clearPeerTable();
    EXPECT_FALSE(provider.isKnownPeer(known));
    // Set again so that the block ends with the provider still pointed at the table.
    provider.setPeerTable(table);
    table->dropAll();
    runtime->runCancelled();
  }
  // The table went without clearPeerTable.
  EXPECT_FALSE(provider.isKnownPeer(known));
  EXPECT_FALSE(provider.supportsProtocolStacks(known));
  runtime->reset();
}

}  // namespace
}  // namespace net::proto

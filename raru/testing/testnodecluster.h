// Links between testnode processes for the tests that run several of them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/messaging/testing/testnodeprocess.h"

namespace raru {
namespace testing {

// Has each pair of nodes discover each other once, from the node listed
// first, and waits until every ordered pair's channel carries a message.
// Once, from one side: testnode's message service is accept-only, so neither
// node of a pair initiates by itself. Were the second node to discover the
// first while the first's set of channels to it is still being negotiated
// (discovery waits 5 s for it, which a loaded machine can exceed), each
// would keep the channels the other negotiated and shut down its own, and
// the link would go down on both sides for good: at once, or only after the
// messages went through, leaving a restarted member without the leader's
// heartbeats and so without the state transfer that brings it up to date.
// `fresh` names the nodes just (re)started: only pairs with one of them are
// linked again (all by default). Fails the calling test with gtest
// assertions; check HasFatalFailure() after it.
inline void connect(const std::vector<net::messaging::testing::NodeProcess*>& nodes,
                    const std::vector<net::messaging::testing::NodeSetup*>& setups,
                    const std::function<bool(std::size_t)>& fresh = {}) {
  using net::messaging::testing::endpointText;
  using net::messaging::testing::sendWhenReady;
  const auto linked = [&](std::size_t i, std::size_t j) { return !fresh || fresh(i) || fresh(j); };
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (std::size_t j = i + 1; j < nodes.size(); ++j) {
      if (!linked(i, j)) continue;
      ASSERT_EQ(nodes[i]->command("peer " + setups[j]->guid + " " + endpointText(*setups[j])),
                "ok");
    }
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      if (i == j || !linked(i, j)) continue;
      ASSERT_TRUE(sendWhenReady(*nodes[i], "send 40 " + setups[j]->guid + " 00"));
    }
  }
}

}  // namespace testing
}  // namespace raru

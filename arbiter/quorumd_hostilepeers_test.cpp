// quorumd with a real node connected, and a program on its port that speaks
// the protocol as no node does: it poisons the channels it holds and goes on
// using them, or holds channels that contradict what their set agreed, and
// reads nothing. quorumd closes what it cannot use, takes no more of its
// descriptors or its message pool for such a client than for a node, answers
// arbctl and keeps the node all along, and stops at once on SIGTERM.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "arbiter/testing/connectionflood.h"
#include "arbiter/testing/fakenodeconnection.h"
#include "arbiter/testing/quorumdprocess.h"
#include "common/classlib/guid.h"
#include "common/classlib/settings.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/acceptbounds.h"
#include "net/messaging/channeltypes.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "testsupport/temp_dir.h"

namespace arbiter::testing {
namespace {

using net::messaging::testing::kNodeDeadline;
using net::messaging::testing::makeNodeDir;
using net::messaging::testing::NodeProcess;
using net::messaging::testing::NodeSetup;
using net::messaging::testing::startNode;

// quorumd started on a fresh instance, with a test node in.
struct ArbiterWithNode {
  QuorumdInstance instance;
  std::unique_ptr<QuorumdProcess> quorumd;
  std::unique_ptr<NodeProcess> node;
};

// Starts quorumd (with the descriptor limit `limit` when given) and a node
// that peers with it; a test failure, and nulls, when either does not come.
ArbiterWithNode startArbiterWithNode(std::optional<std::uint64_t> limit = std::nullopt) {
  ArbiterWithNode arbiter;
  arbiter.instance = makeQuorumdInstance("127.0.0.1");
  arbiter.quorumd = limit ? startQuorumdAtLimit(arbiter.instance, *limit, *limit)
                          : startQuorumd(arbiter.instance);
  if (!arbiter.quorumd) return arbiter;
  NodeSetup setup = makeNodeDir("127.0.0.1");
  arbiter.node = startNode(setup);
  std::string answer;
  if (peerWhileFlooded(*arbiter.node, arbiter.instance, answer).count() < 0) {
    ADD_FAILURE() << "the node never got in: " << answer;
    arbiter.node.reset();
  }
  return arbiter;
}

// Every port of `address`.
boost::asio::ip::tcp::endpoint fromAnyPort(const std::string& address) {
  return {boost::asio::ip::make_address(address), 0};
}

// The lines of quorumd's log that hold `text`.
int logLines(const QuorumdInstance& instance, const std::string& text) {
  std::ifstream log(instance.logFile());
  std::string line;
  int count = 0;
  while (std::getline(log, line)) count += line.find(text) != std::string::npos;
  return count;
}

// A client under a node id of its own negotiates one clear channel, poisons
// it and sends 5,000 pings on it (130 KB), as if the channel went on. quorumd
// answers the poison, sends nothing else on the channel, and closes it; the
// pings take nothing of the message pool, so that arbctl is answered and the
// node keeps its connection.
TEST(QuorumdHostilePeers, AClientThatPoisonsItsChannelAndPingsOnIsClosedAndKeepsNobodyOut) {
  TestInstance::get();
  ArbiterWithNode arbiter = startArbiterWithNode();
  ASSERT_TRUE(arbiter.quorumd && arbiter.node);
  const QuorumdInstance& instance = arbiter.instance;

  const std::string source = floodSources(205, 1).front();
  FakeNodeConnection client(source, endpointOf(instance), Guid::generate(),
                            fakeNodeCaps(source, std::nullopt));
  ASSERT_EQ(client.error(), "");
  constexpr std::uint32_t kPings = 5000;
  ASSERT_EQ(client.write(poisonFrame() + pingFrames(kPings)), "");
  // Everything read: quorumd has taken every ping in.
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return socketsConnectedTo(arbiter.quorumd->pid(), fromAnyPort(source)).unread == 0; },
      kNodeDeadline));

  const ArbctlResult info =
      runArbctl(TestInstance::get().freshDir(), "127.0.0.1", instance.endpoint(), "info");
  EXPECT_EQ(info.line, infoLine(instance));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.readUntilClosed(kNodeDeadline));
  const auto closedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked);
  std::string answer;
  EXPECT_GE(peerWhileFlooded(*arbiter.node, instance, answer).count(), 0) << answer;

  expectCleanStop(*arbiter.quorumd);
  EXPECT_EQ(logLines(instance, "The peer poisoned a channel in use"), 1);
  EXPECT_EQ(logLines(instance, "Peer timeout"), 0);
  std::cout << "the client's channel closed " << closedAfter.count()
            << " ms after arbctl's answer; quorumd logged " << logLines(instance, "Failed to send")
            << " lines of control messages not sent" << std::endl;
}

// From one address, as many node ids as the address may hold peers each
// negotiate a clear channel and a secure one, poison the secure channel and
// then replace their clear channel again and again (which keeps a Peer that
// is connected alive), holding every connection open and reading nothing, at
// a descriptor limit of 1024. A poisoned channel no longer stays open beside
// the two sockets that the descriptor fit counts per peer: quorumd closes it,
// and then holds two sockets per id at most, the channels replaced
// included.
TEST(QuorumdHostilePeers, ChannelsThatTheirClientPoisonedCountAgainstItsSockets) {
  TestInstance::get();
  ArbiterWithNode arbiter = startArbiterWithNode(1024);
  ASSERT_TRUE(arbiter.quorumd && arbiter.node);
  ASSERT_TRUE(arbiter.quorumd->waitForLine("using 298 and 298")) << arbiter.quorumd->output();
  const QuorumdInstance& instance = arbiter.instance;
  constexpr int kIds = settings::kMaxAcceptedPeersPerAddress.defaultValue;
  constexpr int kReplacements = 3;

  const std::string source = floodSources(206, 1).front();
  std::vector<Guid> ids;
  for (int i = 0; i < kIds; ++i) ids.push_back(Guid::generate());
  std::vector<std::unique_ptr<FakeNodeConnection>> held;
  auto open = [&](const Guid& id, int mode) {
    held.push_back(std::make_unique<FakeNodeConnection>(source, endpointOf(instance), id,
                                                        fakeNodeCaps(source, mode)));
    return held.back()->error();
  };
  std::vector<boost::asio::ip::tcp::endpoint> poisoned;
  for (const Guid& id : ids) {
    ASSERT_EQ(open(id, net::messaging::kModeClear), "");
    ASSERT_EQ(open(id, net::messaging::kModeSecure), "");
    ASSERT_EQ(held.back()->write(poisonFrame()), "");
    poisoned.push_back(held.back()->localEndpoint());
  }
  const pid_t pid = arbiter.quorumd->pid();
  auto poisonedHeld = [&] {
    std::size_t open = 0;
    for (const auto& endpoint : poisoned) open += socketsConnectedTo(pid, endpoint).sockets;
    return open;
  };
  // Rounds of replacements until quorumd holds no poisoned channel: a
  // Peer whose channel is replaced while connected counts as alive, so that
  // nothing but the poison ends these channels.
  int rounds = 0;
  const auto start = std::chrono::steady_clock::now();
  while (rounds < kReplacements ||
         (poisonedHeld() != 0 && std::chrono::steady_clock::now() - start < kNodeDeadline)) {
    for (const Guid& id : ids) ASSERT_EQ(open(id, net::messaging::kModeClear), "") << rounds;
    ++rounds;
    testsupport::waitUntil([&] { return poisonedHeld() == 0; }, std::chrono::seconds(1));
  }
  EXPECT_EQ(poisonedHeld(), 0u) << "after " << rounds << " rounds of replacements";
  std::size_t sockets = 0;
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        sockets = socketsConnectedTo(pid, fromAnyPort(source)).sockets;
        return sockets <= net::messaging::kSocketsPerAcceptedPeer * kIds;
      },
      kNodeDeadline))
      << sockets << " sockets held for " << kIds << " ids";
  const ArbctlResult info =
      runArbctl(TestInstance::get().freshDir(), "127.0.0.1", instance.endpoint(), "info");
  EXPECT_EQ(info.line, infoLine(instance));
  std::cout << held.size() << " connections negotiated and held; quorumd holds " << sockets
            << " of them" << std::endl;

  expectCleanStop(*arbiter.quorumd);
}

// A client holds a clear channel whose record announces no secure mode and a
// secure one under the same id, in either order, and reads nothing. quorumd
// refuses the secure channel the set did not agree on, and a stop closes
// whatever the client's Peer holds: SIGTERM ends quorumd while the client
// still holds its connections.
TEST(QuorumdHostilePeers, AStopEndsWhateverAClientHoldsOpen) {
  TestInstance::get();
  struct Case {
    const char* name;
    bool secureFirst;
  };
  const Case cases[] = {
      {"a clear channel without secure mode, then a secure one", false},
      {"a secure channel, then a clear one without secure mode", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArbiterWithNode arbiter = startArbiterWithNode();
    ASSERT_TRUE(arbiter.quorumd && arbiter.node);
    const std::string source = floodSources(207, 1).front();
    const Guid id = Guid::generate();
    std::vector<std::unique_ptr<FakeNodeConnection>> held;
    auto open = [&](std::optional<int> secureMode) {
      held.push_back(std::make_unique<FakeNodeConnection>(source, endpointOf(arbiter.instance), id,
                                                          fakeNodeCaps(source, secureMode)));
      return held.back()->error();
    };
    if (c.secureFirst) {
      ASSERT_EQ(open(net::messaging::kModeSecure), "");
      ASSERT_EQ(open(std::nullopt), "");
    } else {
      ASSERT_EQ(open(std::nullopt), "");
      ASSERT_EQ(open(net::messaging::kModeSecure), "");
    }
    const auto stopped = std::chrono::steady_clock::now();
    expectCleanStop(*arbiter.quorumd);
    std::cout << c.name << ": quorumd exited "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - stopped)
                     .count()
              << " ms after SIGTERM" << std::endl;
  }
}

}  // namespace
}  // namespace arbiter::testing

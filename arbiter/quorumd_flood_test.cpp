// quorumd flooded with idle connections within its bounds, started with
// the descriptor limits that systemd and login shells give programs (a soft
// limit of 1024): it raises the soft limit to the hard one, or, where the
// hard one is 1024 too, lowers its bounds to fit and says so; either way the
// flood keeps out neither a control call nor a node whose connection was
// cut. (The unit's own limit is shown under systemd in
// quorumd_systemd_test.cpp.) Besides, a few node ids from one address
// negotiate their channel again and again, holding every connection open:
// quorumd closes the channels they replaced.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "arbiter/descriptorfit.h"
#include "arbiter/testing/connectionflood.h"
#include "arbiter/testing/fakenodeconnection.h"
#include "arbiter/testing/quorumdprocess.h"
#include "common/classlib/guid.h"
#include "common/classlib/settings.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/acceptbounds.h"
#include "net/messaging/negotiatorimpl.h"
#include "net/messaging/peercapabilities.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "net/messaging/transportheader.h"
#include "platform/descriptor_limit.h"
#include "testsupport/temp_dir.h"

namespace arbiter::testing {
namespace {

using net::messaging::testing::kNodeDeadline;
using net::messaging::testing::makeNodeDir;
using net::messaging::testing::NodeSetup;
using net::messaging::testing::startNode;

// The flood: 8 idle connections (the per-address bound) from each
// of 250 addresses, each opened again when quorumd closes it.
constexpr int kFloodSources = 250;
constexpr int kFloodPerSource = 8;

// The soft and hard "Max open files" of process `pid`.
std::string openFilesLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + ":" + hard;
  }
  return "(no limit of open files for process " + std::to_string(pid) + ")";
}

std::size_t openDescriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

TEST(QuorumdFlood, AFloodWithinTheBoundsKeepsNobodyOutUnderASoftLimitOf1024) {
  TestInstance::get();
  // The flood's own descriptors.
  std::error_code error;
  const platform::DescriptorLimit own = platform::raiseDescriptorLimit(error);
  constexpr std::uint64_t kFloodSize = kFloodSources * kFloodPerSource;
  if (own.soft < kFloodSize + 256) {
    GTEST_SKIP() << "this process may hold " << own.soft << " descriptors, fewer than the flood's "
                 << kFloodSize << " and its own";
  }
  struct Case {
    const char* name;
    std::uint64_t hard;  // the soft limit is 1024
    const char* limitSeen;
    bool lowered;
  };
  const Case cases[] = {
      // As a login shell or systemd's default gives it: raised.
      {"soft 1024, hard 4096", 4096, "4096:4096", false},
      // Nothing to raise: the bounds are lowered to fit.
      {"soft 1024, hard 1024", 1024, "1024:1024", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hard > own.hard) {
      std::cout << c.name << ": skipped, this process's hard limit is " << own.hard << std::endl;
      continue;
    }
    QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
    auto quorumd = startQuorumdAtLimit(instance, 1024, c.hard);
    ASSERT_TRUE(quorumd);
    EXPECT_EQ(openFilesLimit(quorumd->pid()), c.limitSeen);
    const std::string warning =
        "The descriptor limit 1024 is below the 3202 descriptors that "
        "/Net/Messaging/MaxPendingNegotiations 1024 and /Net/Messaging/MaxAcceptedPeers 1024 "
        "need (one per negotiation, two per peer, 130 of quorumd's own): using 298 and 298; "
        "raise the limit (LimitNOFILE=) to 3202 to keep them";
    int warnings = 0;
    for (const std::string& line : quorumd->lines()) warnings += line == warning;
    EXPECT_EQ(warnings, c.lowered ? 1 : 0) << quorumd->output();

    // A cluster node, in before the flood.
    NodeSetup nodeSetup = makeNodeDir("127.0.0.1");
    auto node = startNode(nodeSetup);
    std::string answer;
    ASSERT_GE(peerWhileFlooded(*node, instance, answer).count(), 0) << answer;

    ConnectionFlood flood(endpointOf(instance), floodSources(200, kFloodSources), kFloodPerSource);
    // The flood runs at full strength: quorumd closes what its bounds do
    // not hold, and each comes again.
    ASSERT_TRUE(flood.waitForFullStrength(kNodeDeadline)) << flood.summary();

    // The node's connection is cut (killed), and it comes back under its id.
    node->kill();
    node = startNode(nodeSetup);
    const auto backIn = peerWhileFlooded(*node, instance, answer);
    EXPECT_GE(backIn.count(), 0) << answer << "; " << flood.summary();

    const auto asked = std::chrono::steady_clock::now();
    const ArbctlResult info =
        runArbctl(TestInstance::get().freshDir(), "127.0.0.1", instance.endpoint(), "info");
    const auto answered = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    EXPECT_EQ(info.line, infoLine(instance)) << flood.summary();
    const std::size_t held = openDescriptors(quorumd->pid());
    std::cout << c.name << ": " << flood.summary() << "; quorumd held " << held
              << " descriptors; the node was back in after " << backIn.count()
              << " ms; arbctl info answered after " << answered.count() << " ms" << std::endl;

    expectCleanStop(*quorumd);
  }
}

// Connections that send a well-formed negotiation frame asking for a secure
// channel and never start TLS, 8 from each of 100 addresses, each opened
// again when quorumd closes it: more than the 298 negotiations that quorumd
// holds at a descriptor limit of 1024, and each would stall in its TLS
// set-up until the negotiation time-out. Fewer addresses than places: a node
// whose connection was cut and every arbctl run still get in.
TEST(QuorumdFlood, StalledTlsSetUpsFromFewerAddressesThanPlacesKeepNobodyOut) {
  TestInstance::get();
  constexpr int kSources = 100;
  constexpr int kPerSource = 8;
  std::error_code error;
  if (platform::raiseDescriptorLimit(error).soft < kSources * kPerSource + 256) {
    GTEST_SKIP() << "this process cannot hold the flood's " << kSources * kPerSource
                 << " descriptors";
  }
  QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
  auto quorumd = startQuorumdAtLimit(instance, 1024, 1024);
  ASSERT_TRUE(quorumd);
  ASSERT_TRUE(quorumd->waitForLine("using 298 and 298")) << quorumd->output();

  NodeSetup nodeSetup = makeNodeDir("127.0.0.1");
  auto node = startNode(nodeSetup);
  std::string answer;
  ASSERT_GE(peerWhileFlooded(*node, instance, answer).count(), 0) << answer;

  ConnectionFlood flood(endpointOf(instance), floodSources(203, kSources), kPerSource,
                        secureNegotiationFrame(Guid::generate().toString()));
  ASSERT_TRUE(flood.waitForFullStrength(kNodeDeadline)) << flood.summary();

  node->kill();
  node = startNode(nodeSetup);
  const auto backIn = peerWhileFlooded(*node, instance, answer);
  EXPECT_GE(backIn.count(), 0) << answer << "; " << flood.summary();

  // Each run negotiates anew; a run refused would answer with an error.
  constexpr int kRuns = 3;
  int answered = 0;
  for (int run = 0; run < kRuns; ++run) {
    const ArbctlResult info =
        runArbctl(TestInstance::get().freshDir(), "127.0.0.1", instance.endpoint(), "info");
    EXPECT_EQ(info.line, infoLine(instance)) << flood.summary();
    answered += info.status == 0;
  }
  std::cout << flood.summary() << "; the node was back in after " << backIn.count()
            << " ms; arbctl info answered " << answered << " of " << kRuns << std::endl;

  expectCleanStop(*quorumd);
}

// A fake node's connection, negotiated and then held open without reading:
// connects from `source`, sends a negotiation frame under `node` for one
// clear channel of priority 1, and reads quorumd's negotiation frame. Empty
// on success, else what failed.
std::string negotiateAndHold(boost::asio::ip::tcp::socket& socket, const std::string& source,
                             const boost::asio::ip::tcp::endpoint& target, const Guid& node) {
  boost::system::error_code error;
  socket.open(boost::asio::ip::tcp::v4(), error);
  if (!error) socket.bind({boost::asio::ip::make_address(source), 0}, error);
  // A quorumd without a descriptor to accept with would leave the read
  // below waiting for good.
  const timeval generous{std::chrono::seconds(net::messaging::testing::kNodeDeadline).count(), 0};
  if (!error && ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &generous,
                             sizeof generous) != 0) {
    return "setsockopt SO_RCVTIMEO failed";
  }
  if (!error) socket.connect(target, error);
  net::messaging::PeerCapabilities caps;
  caps.supportedSockets = 1;
  caps.channelPriority = net::messaging::kPriorityLow;
  caps.nonPreferredEndpoints = {{boost::asio::ip::make_address(source), 9}};
  if (!error) {
    boost::asio::write(
        socket, boost::asio::buffer(net::messaging::makeNegotiationFrame(node, caps)), error);
  }
  net::messaging::TransportHeader header;
  if (!error) boost::asio::read(socket, boost::asio::buffer(header.bytes(), 14), error);
  if (!error) header.decode(error);
  std::string body(error ? 0 : header.bodyLength(), '\0');
  if (!error) boost::asio::read(socket, boost::asio::buffer(body), error);
  return error ? error.message() : std::string();
}

// From one address, node ids up to the bound of accepted peers per address
// negotiate their channel again and again, as a program that reconnects
// without closing does (or a node that crashes without a reset at each
// reconnection, leaving a half-open connection behind): each new channel
// replaces its id's last one, and every connection stays open, never read
// after the negotiation. Together they are more connections than the limit
// of 1024 holds; quorumd closes the replaced channels itself, so that what
// the address makes it hold stays within what the descriptor fit counts for
// one address (its pending negotiations, two sockets per accepted peer, and
// quorumd's own), and arbctl is answered while they are all held.
TEST(QuorumdFlood, ChannelsReplacedAgainAndAgainFromOneAddressKeepNobodyOut) {
  TestInstance::get();
  constexpr int kIds = settings::kMaxAcceptedPeersPerAddress.defaultValue;
  constexpr int kRounds = 130;
  constexpr std::uint64_t kHeld = kIds * kRounds;
  std::error_code error;
  const platform::DescriptorLimit own = platform::raiseDescriptorLimit(error);
  if (own.soft < kHeld + 256) {
    GTEST_SKIP() << "this process may hold " << own.soft << " descriptors, fewer than the " << kHeld
                 << " connections held and its own";
  }
  QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
  auto quorumd = startQuorumdAtLimit(instance, 1024, 1024);
  ASSERT_TRUE(quorumd);
  ASSERT_EQ(openFilesLimit(quorumd->pid()), "1024:1024");
  const std::uint64_t counted =
      kOwnDescriptors + kDescriptorsPerListenEndpoint +
      net::messaging::kDefaultMaxPendingNegotiationsPerAddress +
      net::messaging::kSocketsPerAcceptedPeer * static_cast<std::uint64_t>(kIds);

  const std::string source = floodSources(204, 1).front();
  const boost::asio::ip::tcp::endpoint target = endpointOf(instance);
  std::vector<Guid> ids;
  for (int i = 0; i < kIds; ++i) ids.push_back(Guid::generate());
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> held;
  std::size_t most = 0;
  std::string failed;
  for (int round = 0; round < kRounds && failed.empty(); ++round) {
    for (const Guid& id : ids) {
      held.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
      const std::string outcome = negotiateAndHold(*held.back(), source, target, id);
      most = std::max(most, openDescriptors(quorumd->pid()));
      // Beyond what the fit counts, a flood from more addresses, or this one
      // going on, takes quorumd's last descriptor.
      if (!outcome.empty() || most > counted) {
        failed = "negotiation " + std::to_string(held.size()) + " (round " + std::to_string(round) +
                 " of " + id.toString() + "): " + (outcome.empty() ? "answered" : outcome) +
                 "; quorumd held " + std::to_string(most) + " descriptors, " +
                 std::to_string(counted) + " counted for one address";
        break;
      }
    }
  }
  EXPECT_EQ(failed, "");

  const ArbctlResult info =
      runArbctl(TestInstance::get().freshDir(), "127.0.0.1", instance.endpoint(), "info");
  EXPECT_EQ(info.line, infoLine(instance));
  std::cout << held.size() << " connections negotiated and held; quorumd held " << most
            << " descriptors at most, " << counted << " counted for one address" << std::endl;

  expectCleanStop(*quorumd);
}

}  // namespace
}  // namespace arbiter::testing

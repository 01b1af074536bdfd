// quorumd flooded with idle connections within its bounds, started with
// the descriptor limits that systemd and login shells give programs (a soft
// limit of 1024): it raises the soft limit to the hard one, or, where the
// hard one is 1024 too, lowers its bounds to fit and says so; either way the
// flood keeps out neither a control call nor a node whose connection was
// cut. (The unit's own limit is shown under systemd in
// quorumd_systemd_test.cpp.)
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "arbiter/testing/connectionflood.h"
#include "arbiter/testing/quorumdprocess.h"
#include "common/classlib/guid.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/testing/testnodeprocess.h"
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

// Retries `peer` until the node is in (its negotiation may meet the flood's
// churn); the time it took, or -1 ms when it never got in.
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
    QuorumdProcess::Options options;
    options.descriptorLimit = {{1024, c.hard}};
    auto quorumd = startQuorumd(instance, options);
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

    const boost::asio::ip::tcp::endpoint target(boost::asio::ip::make_address(instance.address),
                                                instance.port);
    ConnectionFlood flood(target, floodSources(200, kFloodSources), kFloodPerSource);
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
    EXPECT_EQ(info.line, "info " + instance.guid + " 1252 1252 1252 0 Release 1.0.0.0")
        << flood.summary();
    const std::size_t held = openDescriptors(quorumd->pid());
    std::cout << c.name << ": " << flood.summary() << "; quorumd held " << held
              << " descriptors; the node was back in after " << backIn.count()
              << " ms; arbctl info answered after " << answered.count() << " ms" << std::endl;

    quorumd->signal(SIGTERM);
    EXPECT_EQ(quorumd->waitForExit(), 0) << quorumd->output();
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
  QuorumdProcess::Options options;
  options.descriptorLimit = {{1024, 1024}};
  auto quorumd = startQuorumd(instance, options);
  ASSERT_TRUE(quorumd);
  ASSERT_TRUE(quorumd->waitForLine("using 298 and 298")) << quorumd->output();

  NodeSetup nodeSetup = makeNodeDir("127.0.0.1");
  auto node = startNode(nodeSetup);
  std::string answer;
  ASSERT_GE(peerWhileFlooded(*node, instance, answer).count(), 0) << answer;

  const boost::asio::ip::tcp::endpoint target(boost::asio::ip::make_address(instance.address),
                                              instance.port);
  ConnectionFlood flood(target, floodSources(203, kSources), kPerSource,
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
    EXPECT_EQ(info.line, "info " + instance.guid + " 1252 1252 1252 0 Release 1.0.0.0")
        << flood.summary();
    answered += info.status == 0;
  }
  std::cout << flood.summary() << "; the node was back in after " << backIn.count()
            << " ms; arbctl info answered " << answered << " of " << kRuns << std::endl;

  quorumd->signal(SIGTERM);
  EXPECT_EQ(quorumd->waitForExit(), 0) << quorumd->output();
}

}  // namespace
}  // namespace arbiter::testing

// The UDP reachability monitor: two monitors announcing to each other over
// loopback, aging in virtual time, hostile datagrams, receive errors and the
// bounds on what is recorded and where announcements go.
#include "net/messaging/udpreachabilitymonitor.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/channelfactory.h"
#include "net/messaging/negotiatortable.h"
#include "net/messaging/peer.h"
#include "net/messaging/peertable.h"
#include "net/messaging/sessiontable.h"
#include "net/messaging/testing/iothread.h"
#include "net/messaging/testing/manualpeerruntime.h"
#include "testsupport/temp_dir.h"

namespace net::messaging {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using testsupport::waitUntil;

constexpr auto kMonitorDeadline = std::chrono::seconds(30);

unsigned short freeUdpPort(const char* host) {
  boost::asio::io_context io;
  udp::socket probe(io, udp::endpoint(make_address(host), 0));
  return probe.local_endpoint().port();
}

std::string datagram(const Guid& sender) {
  return std::string(kReachabilityPrefix) + sender.toString();
}

// A node's surroundings for the monitor: a peer table whose Peers never
// connect (their negotiations are fakes nobody completes).
struct Surroundings {
  Surroundings(const Guid& id, const char* host)
      : id(id),
        endpoint(make_address(host), freeUdpPort(host)),
        pool(64),
        factory(boost::make_shared<ChannelFactory>(io.io(), pool,
                                                   std::vector<ListenEndpoint>{{endpoint, true}})),
        peers(boost::make_shared<PeerTable>()),
        runtime(std::make_shared<testing::ManualPeerRuntime>()) {}
  ~Surroundings() {
    peers->dropAll();
    runtime->reset();
  }

  // The endpoints count as the node's other (not preferred) ones until a
  // negotiation tells the preferred ones.
  boost::shared_ptr<Peer> addPeer(const Guid& remote, const EndpointSet& endpoints) {
    auto peer = boost::make_shared<Peer>(
        remote, id, io.io(), &pool, std::vector<ListenEndpoint>{{endpoint, true}},
        boost::make_shared<PeerStatistics>(id, remote), factory, boost::make_shared<SessionTable>(),
        boost::make_shared<NegotiatorTable>(), nullptr, runtime);
    peer->setAcceptOnly(true);
    peers->add(peer);
    peer->setEndpoints(endpoints);
    return peer;
  }

  const Guid id;
  const tcp::endpoint endpoint;
  QueueNodePool pool;
  testing::IoThread io;
  boost::shared_ptr<ChannelFactory> factory;
  boost::shared_ptr<PeerTable> peers;
  std::shared_ptr<testing::ManualPeerRuntime> runtime;
};

class ReachabilityTest : public ::testing::Test {
 protected:
  ReachabilityTest() {
    log4cxx::Logger::getLogger("net.messaging")->setAdditivity(false);
    log4cxx::Logger::getLogger("net.messaging.reachabilitymonitor")
        ->setLevel(log4cxx::Level::getDebug());
  }
  ~ReachabilityTest() override { log4cxx::Logger::getLogger("net.messaging")->setAdditivity(true); }

  bool logged(const std::string& part) {
    for (const auto& record : capture_.records()) {
      if (record.message.find(part) != std::string::npos) return true;
    }
    return false;
  }

  static boost::shared_ptr<UdpReachabilityMonitor> makeMonitor(
      Surroundings& node, std::shared_ptr<PeerRuntime> runtime = nullptr) {
    return boost::make_shared<UdpReachabilityMonitor>(
        node.id, std::set<tcp::endpoint>{node.endpoint}, node.peers, std::move(runtime));
  }

  // Sends `bytes` from `from` to the monitor's socket.
  static void sendFrom(const address& from, const tcp::endpoint& to, const std::string& bytes) {
    boost::asio::io_context io;
    udp::socket socket(io, udp::endpoint(from, 0));
    socket.send_to(boost::asio::buffer(bytes), udp::endpoint(to.address(), to.port()));
  }

  const bool instance_ = (TestInstance::get(), true);
  // Loading the configuration configures logging: both before the capture
  // and the level are set.
  SingletonWrapper<StaticConfig const> config_;
  const bool logging_ = (getLogger("net.messaging.ReachabilityMonitor"), true);
  CaptureGuard capture_{log4cxx::Logger::getLogger("net.messaging")};
  const Guid a_ = Guid::filled(0xA1);
  const Guid b_ = Guid::filled(0xB2);
  const Guid c_ = Guid::filled(0xC3);
};

TEST_F(ReachabilityTest, TwoMonitorsHearEachOther) {
  Surroundings nodeA(a_, "127.0.0.1");
  Surroundings nodeB(b_, "127.0.0.2");
  nodeA.addPeer(b_, {nodeB.endpoint});
  auto monitorA = makeMonitor(nodeA);
  auto monitorB = makeMonitor(nodeB);
  monitorA->start();
  monitorB->start();
  monitorA->startAnnouncements(b_);
  // B learns of A only after A's first announcement went out: A is heard at
  // its next one.
  auto sent = Counter::find("reachability-monitor-announcer-count");
  ASSERT_TRUE(sent);
  ASSERT_TRUE(waitUntil([&] { return sent->get() >= 1; }, kMonitorDeadline));
  nodeB.addPeer(a_, {nodeA.endpoint});
  monitorB->startAnnouncements(a_);
  monitorA->startAnnouncements(b_);  // a restart keeps the one announcer
  EXPECT_EQ(monitorA->announcerCount(), 1u);

  const std::set<address> onA{make_address("127.0.0.1")};
  const std::set<address> onB{make_address("127.0.0.2")};
  EXPECT_TRUE(
      waitUntil([&] { return monitorB->getLocalAddresses(a_, make_address("127.0.0.1")) == onB; },
                kMonitorDeadline));
  EXPECT_TRUE(
      waitUntil([&] { return monitorA->getLocalAddresses(b_, make_address("127.0.0.2")) == onA; },
                kMonitorDeadline));
  EXPECT_TRUE(monitorB->getLocalAddresses(a_, make_address("127.0.0.3")).empty());
  EXPECT_EQ(monitorB->reachable().size(), 1u);  // refreshed, not added again
  monitorA->checkInvariants();

  // A peer that leaves the table ends its announcer at the next expiry.
  nodeA.peers->remove(b_)->drop();
  EXPECT_TRUE(waitUntil([&] { return monitorA->announcerCount() == 0; }, kMonitorDeadline));

  monitorB->stop();
  EXPECT_TRUE(monitorB->getLocalAddresses(a_, make_address("127.0.0.1")).empty());
  monitorA->stop();
}

TEST_F(ReachabilityTest, EntriesAgeOutAtTheSeventhPassInVirtualTime) {
  Surroundings node(b_, "127.0.0.2");
  node.addPeer(a_, {});
  auto clock = std::make_shared<testing::ManualPeerRuntime>();
  auto monitor = makeMonitor(node, clock);
  monitor->start();
  const tcp::endpoint target = node.endpoint;
  sendFrom(make_address("127.0.0.1"), target, datagram(a_));
  ASSERT_TRUE(waitUntil([&] { return monitor->reachable().size() == 1; }, kMonitorDeadline));

  auto ageOfOnly = [&]() -> std::optional<std::uint32_t> {
    auto entries = monitor->reachable();
    if (entries.empty()) return std::nullopt;
    return entries.begin()->second;
  };
  // The aging pass re-arms its timer on "ReachableMon" after it counted the
  // ages: a step of the clock taken before that would pass the timer by.
  const std::size_t armed = clock->pendingTimers();
  auto step = [&] {
    ASSERT_TRUE(waitUntil([&] { return clock->pendingTimers() == armed; }, kMonitorDeadline));
    clock->advance(std::chrono::seconds(10));
  };
  for (std::uint32_t pass = 1; pass <= 6; ++pass) {
    step();
    ASSERT_TRUE(waitUntil([&] { return ageOfOnly() == pass; }, kMonitorDeadline)) << pass;
    monitor->checkInvariants();
  }
  // A refresh sets the age back to 0.
  sendFrom(make_address("127.0.0.1"), target, datagram(a_));
  ASSERT_TRUE(waitUntil([&] { return ageOfOnly() == 0u; }, kMonitorDeadline));
  for (std::uint32_t pass = 1; pass <= 6; ++pass) {
    step();
    ASSERT_TRUE(waitUntil([&] { return ageOfOnly() == pass; }, kMonitorDeadline)) << pass;
  }
  step();
  EXPECT_TRUE(waitUntil([&] { return !ageOfOnly().has_value(); }, kMonitorDeadline));
  monitor->stop();
  clock->reset();
}

TEST_F(ReachabilityTest, HostileDatagramsAreDroppedAndTheSocketGoesOn) {
  Surroundings node(b_, "127.0.0.2");
  node.addPeer(a_, {});
  node.addPeer(c_, {});
  auto monitor = makeMonitor(node);
  monitor->start();
  const Guid stranger = Guid::filled(0x5E);
  struct Case {
    const char* name;
    std::string bytes;
    bool recorded;
    bool unknownLine;
  };
  const std::string full = datagram(a_);
  const Case cases[] = {
      {"empty", "", false, true},
      {"8 bytes", "REACHABL", false, true},
      {"bad prefix", "REACHABX:" + a_.toString(), false, true},
      {"44 bytes", full.substr(0, 44), false, false},
      {"garbage guid", "REACHABL:" + std::string(36, 'z'), false, false},
      {"node without a Peer", datagram(stranger), false, false},
      {"trailing bytes", full + "trailing", true, false},
      {"exact", full, true, false},
  };
  std::uint8_t source = 10;
  for (const Case& c : cases) {
    // Each case from its own address, followed by a good datagram of another
    // known node from the same address: once that is recorded, the case's
    // datagram has been read.
    const address from = make_address("127.0.1." + std::to_string(source++));
    sendFrom(from, node.endpoint, c.bytes);
    sendFrom(from, node.endpoint, datagram(c_));
    ASSERT_TRUE(
        waitUntil([&] { return !monitor->getLocalAddresses(c_, from).empty(); }, kMonitorDeadline))
        << c.name;
    EXPECT_EQ(!monitor->getLocalAddresses(a_, from).empty(), c.recorded) << c.name;
    EXPECT_TRUE(monitor->getLocalAddresses(stranger, from).empty()) << c.name;
    if (c.unknownLine) {
      EXPECT_TRUE(logged("] Received unknown message from " + from.to_string())) << c.name;
    }
  }
  monitor->checkInvariants();
  monitor->stop();
}

TEST_F(ReachabilityTest, ReceiveErrorsAreLoggedAndReceivingGoesOn) {
  Surroundings node(b_, "127.0.0.2");
  node.addPeer(a_, {});
  auto monitor = makeMonitor(node);
  monitor->start();
  // Three errors in a row: the first is retried at once, the others after a
  // pause; the socket keeps receiving.
  monitor->injectReceiveErrors(3);
  EXPECT_TRUE(waitUntil(
      [&] {
        sendFrom(make_address("127.0.0.1"), node.endpoint, datagram(a_));
        return !monitor->getLocalAddresses(a_, make_address("127.0.0.1")).empty();
      },
      kMonitorDeadline));
  EXPECT_TRUE(logged("] Receive failed: "));
  monitor->stop();
}

TEST_F(ReachabilityTest, AtMost64AddressPairsPerNode) {
  Surroundings node(b_, "127.0.0.2");
  node.addPeer(a_, {});
  auto monitor = makeMonitor(node);
  monitor->start();
  for (int i = 1; i <= 70; ++i) {
    const address from = make_address("127.0.2." + std::to_string(i));
    sendFrom(from, node.endpoint, datagram(a_));
    ASSERT_TRUE(
        waitUntil([&] { return !monitor->getLocalAddresses(a_, from).empty(); }, kMonitorDeadline))
        << i;
    EXPECT_LE(monitor->reachable().size(), UdpReachabilityMonitor::kMaxPairsPerPeer);
  }
  EXPECT_EQ(monitor->reachable().size(), UdpReachabilityMonitor::kMaxPairsPerPeer);
  monitor->checkInvariants();
  monitor->stop();
}

TEST_F(ReachabilityTest, AnnouncesToAtMost16UnicastEndpoints) {
  Surroundings node(a_, "127.0.0.1");
  // Two endpoints that listen, three that are no node's own, and twenty
  // others; in set order the listening ones come among the first sixteen.
  boost::asio::io_context io;
  udp::socket first(io, udp::endpoint(make_address("127.0.3.1"), 0));
  udp::socket second(io, udp::endpoint(make_address("127.0.3.2"), 0));
  const auto tcpOf = [](const udp::endpoint& e) { return tcp::endpoint(e.address(), e.port()); };
  EndpointSet endpoints{tcpOf(first.local_endpoint()), tcpOf(second.local_endpoint()),
                        tcp::endpoint(make_address("224.0.0.1"), 5000),
                        tcp::endpoint(make_address("0.0.0.0"), 5000),
                        tcp::endpoint(make_address("255.255.255.255"), 5000)};
  for (int i = 1; i <= 20; ++i) {
    endpoints.insert(tcp::endpoint(make_address("127.0.4." + std::to_string(i)), 9));
  }
  node.addPeer(b_, endpoints);
  auto clock = std::make_shared<testing::ManualPeerRuntime>();
  auto monitor = makeMonitor(node, clock);
  monitor->start();
  auto sent = Counter::find("reachability-monitor-announcer-count");
  auto bytes = Counter::find("reachability-monitor-announcer-bytes");
  ASSERT_TRUE(sent && bytes);
  const std::uint64_t sentBefore = sent->get();
  const std::uint64_t bytesBefore = bytes->get();
  // The announcer's timer is armed on "ReachableMon": the clock steps once it is.
  const std::size_t armed = clock->pendingTimers();
  monitor->startAnnouncements(b_);
  ASSERT_TRUE(waitUntil([&] { return clock->pendingTimers() == armed + 1; }, kMonitorDeadline));
  clock->advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(waitUntil([&] { return sent->get() == sentBefore + 16; }, kMonitorDeadline));
  EXPECT_EQ(bytes->get(), bytesBefore + 16 * kReachabilityDatagramSize);

  std::array<char, 100> buffer{};
  udp::endpoint from;
  for (udp::socket* socket : {&first, &second}) {
    const std::size_t size = socket->receive_from(boost::asio::buffer(buffer), from);
    EXPECT_EQ(std::string(buffer.data(), size), datagram(a_));
    EXPECT_EQ(from.address(), make_address("127.0.0.1"));
  }
  monitor->stop();
  clock->reset();
}

// The announcement schedule in virtual time: 10 ms after the start, then
// 250, 500 and 1000 ms apart, nothing in between. Starting the announcements
// to the node again (the accept path does so for every channel it takes over)
// sends the next one 10 ms later and begins the doubling anew: that is how two
// datagrams come a few milliseconds apart while a node's channels come in.
TEST_F(ReachabilityTest, AnnouncementsDoubleTheirIntervalAndStartAgainOnRequest) {
  using std::chrono::milliseconds;
  Surroundings node(b_, "127.0.0.2");
  node.addPeer(a_, {tcp::endpoint(make_address("127.0.5.1"), 9)});
  auto clock = std::make_shared<testing::ManualPeerRuntime>();
  auto monitor = makeMonitor(node, clock);
  monitor->start();
  auto sent = Counter::find("reachability-monitor-announcer-count");
  const std::uint64_t before = sent->get();
  std::uint64_t count = 0;
  // The announcer's timer is armed on "ReachableMon": wait until it is.
  auto armedIn = [&](milliseconds delay) {
    return waitUntil(
        [&] {
          const auto delays = clock->pendingDelays();
          return std::count(delays.begin(), delays.end(), delay) == 1;
        },
        kMonitorDeadline);
  };
  auto announcedAfter = [&](milliseconds gap) {
    if (!armedIn(gap) ||
        !waitUntil([&] { return monitor->sendsInFlight() == 0; }, kMonitorDeadline))
      return false;
    clock->advance(gap - milliseconds(1));
    EXPECT_EQ(sent->get(), before + count);
    clock->advance(milliseconds(1));
    ++count;
    return waitUntil([&] { return sent->get() == before + count; }, kMonitorDeadline);
  };
  monitor->startAnnouncements(a_);
  for (int gap : {10, 250, 500, 1000}) {
    SCOPED_TRACE(gap);
    ASSERT_TRUE(announcedAfter(milliseconds(gap)));
  }
  ASSERT_TRUE(armedIn(milliseconds(2000)));
  clock->advance(milliseconds(16));
  monitor->startAnnouncements(a_);
  ASSERT_TRUE(announcedAfter(milliseconds(10)));
  ASSERT_TRUE(announcedAfter(milliseconds(250)));
  EXPECT_EQ(monitor->announcerCount(), 1u);
  monitor->stop();
  clock->reset();
}

TEST_F(ReachabilityTest, IntervalsOfZeroOrLessFallBackToTheirDefaults) {
  SingletonWrapper<StaticConfig> config;
  config->addValue("Net/ReachabilityMonitor/AgingCycleIntervalSec", "0");
  config->addValue("Net/ReachabilityMonitor/InitialAnnouncementIntervalMsec", "-5");
  Surroundings node(b_, "127.0.0.2");
  node.addPeer(a_, {tcp::endpoint(make_address("127.0.5.1"), 9)});
  auto clock = std::make_shared<testing::ManualPeerRuntime>();
  auto monitor = makeMonitor(node, clock);
  monitor->start();
  EXPECT_TRUE(logged("Net/ReachabilityMonitor/AgingCycleIntervalSec is 0, not positive; using 10"));
  auto sent = Counter::find("reachability-monitor-announcer-count");
  const std::uint64_t before = sent->get();
  // Timers are armed on "ReachableMon" (the announcer's after each
  // announcement): the clock steps only once they are.
  const std::size_t armed = clock->pendingTimers();
  auto whenArmed = [&] {
    return waitUntil([&] { return clock->pendingTimers() == armed + 1; }, kMonitorDeadline);
  };
  monitor->startAnnouncements(a_);
  EXPECT_TRUE(logged(
      "Net/ReachabilityMonitor/InitialAnnouncementIntervalMsec is -5, not positive; using 125"));
  // Announcements at 10 ms and then 250 ms later, not in a flood.
  ASSERT_TRUE(whenArmed());
  clock->advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(waitUntil([&] { return sent->get() == before + 1; }, kMonitorDeadline));
  ASSERT_TRUE(whenArmed());
  // The first announcement's sends complete on "ReachableMon" after the
  // counter moved; one still in flight would make the next one skip.
  ASSERT_TRUE(waitUntil([&] { return monitor->sendsInFlight() == 0; }, kMonitorDeadline));
  clock->advance(std::chrono::milliseconds(249));
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(waitUntil([&] { return sent->get() == before + 2; }, kMonitorDeadline));
  // Aging every 10 s.
  sendFrom(make_address("127.0.0.1"), node.endpoint, datagram(a_));
  ASSERT_TRUE(waitUntil([&] { return monitor->reachable().size() == 1; }, kMonitorDeadline));
  ASSERT_TRUE(whenArmed());
  clock->advance(std::chrono::seconds(10));
  EXPECT_TRUE(
      waitUntil([&] { return monitor->reachable().begin()->second == 1; }, kMonitorDeadline));
  monitor->stop();
  clock->reset();
  config->remove("Net/ReachabilityMonitor/AgingCycleIntervalSec");
  config->remove("Net/ReachabilityMonitor/InitialAnnouncementIntervalMsec");
}

TEST(ReachabilityDatagramTest, ReadsOnlyAnnouncements) {
  const Guid node = Guid::filled(0x42);
  const std::string good = std::string(kReachabilityPrefix) + node.toString();
  struct Case {
    std::string bytes;
    DatagramKind kind;
  };
  const Case cases[] = {
      {"", DatagramKind::unknown},
      {"REACHABL", DatagramKind::unknown},
      {"reachabl:" + node.toString(), DatagramKind::unknown},
      {"REACHABL:", DatagramKind::unparsable},
      {good.substr(0, 44), DatagramKind::unparsable},
      {good, DatagramKind::announcement},
      {good + std::string(1000, '\0'), DatagramKind::announcement},
  };
  for (const Case& c : cases) {
    Guid sender;
    EXPECT_EQ(readReachabilityDatagram(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                       c.bytes.size(), sender),
              c.kind)
        << c.bytes;
    if (c.kind == DatagramKind::announcement) {
      EXPECT_EQ(sender, node);
    }
  }
}

}  // namespace
}  // namespace net::messaging

#include "net/messaging/peer.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <boost/make_shared.hpp>

#include "common/classlib/mutex.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/peertable.h"
#include "net/messaging/queuebundle.h"
#include "net/messaging/schedulerbundles.h"
#include "net/messaging/semaphore.h"
#include "net/messaging/sendoptions.h"
#include "net/messaging/testing/manualpeerruntime.h"
#include "net/messaging/testing/scriptedchannel.h"
#include "net/messaging/testing/testmessages.h"

namespace net::messaging {
namespace {

using boost::asio::ip::tcp;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using testing::ManualPeerRuntime;
using testing::ScriptedChannel;
using ChannelPtr = boost::shared_ptr<ScriptedChannel>;

const tcp::endpoint kRemoteEndpoint(boost::asio::ip::make_address("10.0.0.2"), 7700);
const auto kLocalAddress = boost::asio::ip::make_address("10.0.0.1");

// Reachability as the test sets it, counting the questions.
class FakeReachability : public ReachabilityMonitor {
 public:
  void startAnnouncements(const Guid&) override {}
  std::set<boost::asio::ip::address> getLocalAddresses(
      const Guid& peer, const boost::asio::ip::address& remote) override {
    kelda::MutexLock lock(mutex_);
    ++queries_;
    auto found = heard_.find({peer, remote});
    return found == heard_.end() ? std::set<boost::asio::ip::address>() : found->second;
  }
  void hear(const Guid& peer, const boost::asio::ip::address& remote,
            const boost::asio::ip::address& local) {
    kelda::MutexLock lock(mutex_);
    heard_[{peer, remote}].insert(local);
  }
  int queries() {
    kelda::MutexLock lock(mutex_);
    return queries_;
  }

 private:
  kelda::Mutex mutex_;
  std::map<std::pair<Guid, boost::asio::ip::address>, std::set<boost::asio::ip::address>> heard_
      GUARDED_BY(mutex_);
  int queries_ GUARDED_BY(mutex_) = 0;
};

// Sets a key of the static configuration for the test's duration.
class ConfigSetting {
 public:
  ConfigSetting(const std::string& key, const std::optional<std::string>& value) : key_(key) {
    saved_ = config_->get(key);
    set(value);
  }
  ~ConfigSetting() { set(saved_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (!value) {
      if (config_->exists(key_)) config_->remove(key_);
    } else if (config_->exists(key_)) {
      config_->setValue(key_, *value);
    } else {
      config_->addValue(key_, *value);
    }
  }
  SingletonWrapper<StaticConfig> config_;
  const std::string key_;
  std::optional<std::string> saved_;
};

// A Peer in virtual time with channel doubles, its log captured. The test
// thread stands in for the I/O thread and, when asked, for the clean-up
// thread.
class PeerTest : public ::testing::Test {
 protected:
  PeerTest()
      : logger_((TestInstance::get(), getLogger("net.messaging.peer"))),
        capture_(log4cxx::Logger::getLogger("net.messaging.peer")),
        pool_(256),
        runtime_(std::make_shared<ManualPeerRuntime>()),
        negotiators_(boost::make_shared<NegotiatorTable>()),
        reachability_(boost::make_shared<FakeReachability>()) {
    log4cxx::Logger::getLogger("net.messaging.peer")->setLevel(log4cxx::Level::getTrace());
    log4cxx::Logger::getLogger("net.messaging.peer")->setAdditivity(false);
    Peer::resetLogLimitsForTesting();
  }

  ~PeerTest() override {
    if (peer_) peer_->drop();
    runtime_->runCancelled();
    runtime_->runThreads();
    runtime_->reset();
    negotiators_->abortAll();
    peer_.reset();
    log4cxx::Logger::getLogger("net.messaging.peer")->setAdditivity(true);
  }

  // A Peer for which this node initiates (the remote identifier orders first)
  // or one that waits for the other node.
  // Fresh identifiers each time: the statistics' counters are named after
  // them, and a Peer made before may still be alive.
  boost::shared_ptr<Peer> makePeer(bool master) {
    const Guid a = Guid::generate();
    const Guid b = Guid::generate();
    remote_ = master ? std::min(a, b) : std::max(a, b);
    local_ = master ? std::max(a, b) : std::min(a, b);
    peer_ = boost::make_shared<Peer>(
        remote_, local_, io_, &pool_,
        std::vector<ListenEndpoint>{{tcp::endpoint(kLocalAddress, 7700), true}},
        boost::make_shared<PeerStatistics>(local_, remote_), nullptr,
        boost::make_shared<SessionTable>(), negotiators_, reachability_, runtime_);
    EXPECT_EQ(peer_->isMaster(), master);
    return peer_;
  }

  NegotiationResult result(const ChannelPtr& channel, bool accepted, std::uint32_t sockets,
                           bool secure) {
    NegotiationResult r;
    r.peerIdentity = remote_;
    r.peerCaps.nonPreferredEndpoints = {kRemoteEndpoint};
    r.peerCaps.secureModeSupported = secure;
    r.peerCaps.sessionNegotiation = 2;
    r.channel = channel;
    r.remoteEndpoint = kRemoteEndpoint;
    r.localEndpoint = tcp::endpoint(kLocalAddress, 40000);
    r.accepted = accepted;
    r.negotiatedSockets = sockets;
    return r;
  }

  // Connects a Peer that waits for the other node with `clear` clear and
  // `secure` secure channels, handed over as accepted negotiations.
  std::vector<ChannelPtr> connectAccepted(int clear, int secure) {
    makePeer(false);
    std::vector<ChannelPtr> channels;
    const auto sockets = static_cast<std::uint32_t>(clear);
    for (int mode = 0; mode <= 1; ++mode) {
      for (int priority = 1; priority <= (mode == 0 ? clear : secure); ++priority) {
        channels.push_back(boost::make_shared<ScriptedChannel>(
            static_cast<ChannelPriority>(priority), static_cast<ChannelMode>(mode)));
        EXPECT_TRUE(
            peer_->handleUnsolicitedResult(result(channels.back(), true, sockets, secure > 0)));
        peer_->checkInvariants();
      }
    }
    EXPECT_EQ(peer_->snapshot().state, CONNECTED);
    return channels;
  }

  // Delivers a pong for ping `sequence` sent at `sendTime` on (priority, mode).
  void pong(std::uint32_t sequence, std::uint64_t sendTime, ChannelPriority priority = kPriorityLow,
            ChannelMode mode = kModeClear) {
    peer_->onControlMessage(0, kPongFlags, makePingBody(PingMessage{sendTime, sequence}), priority,
                            mode);
  }

  void advance(milliseconds step) { runtime_->advance(step); }

  int logged(const std::string& text) const { return capture_.count(text); }

  boost::shared_ptr<KeldaLogger> logger_;
  CaptureGuard capture_;
  boost::asio::io_context io_;
  QueueNodePool pool_;
  std::shared_ptr<ManualPeerRuntime> runtime_;
  boost::shared_ptr<NegotiatorTable> negotiators_;
  boost::shared_ptr<FakeReachability> reachability_;
  Guid remote_, local_;
  boost::shared_ptr<Peer> peer_;
};

TEST_F(PeerTest, StartsWaitingWithPlaceholders) {
  makePeer(true);
  const PeerSnapshot shot = peer_->snapshot();
  EXPECT_EQ(shot.state, WAITING_FOR_NEGOTIATION);
  EXPECT_EQ(shot.peerTimeoutMs, 30000u);
  EXPECT_EQ(peer_->getConnectionStatus(), ConnectionStatus::notConnected);
  EXPECT_TRUE(peer_->estimate().is_not_a_date_time());
  EXPECT_EQ(peer_->getLastResponseTime(), 0);
  // Role settings: the first explicit role wins.
  peer_->setInitiator(true);
  peer_->setAcceptOnly(true);
  EXPECT_EQ(peer_->snapshot().connectRole, 2);
  peer_->checkInvariants();
}

TEST_F(PeerTest, EndpointsListPreferredOnesFirst) {
  makePeer(false);
  auto channel = boost::make_shared<ScriptedChannel>(kPriorityLow, kModeClear);
  NegotiationResult accepted = result(channel, true, 1, false);
  const tcp::endpoint preferred(boost::asio::ip::make_address("127.0.0.9"), 7000);
  const tcp::endpoint low(boost::asio::ip::make_address("127.0.0.1"), 7000);
  accepted.peerCaps.preferredEndpoints = {preferred};
  accepted.peerCaps.nonPreferredEndpoints = {low, preferred};
  EXPECT_TRUE(peer_->handleUnsolicitedResult(accepted));
  // Set order would put 127.0.0.1 first; the preferred endpoint leads, once.
  EXPECT_EQ(peer_->getEndpointsPreferredFirst(), (std::vector<tcp::endpoint>{preferred, low}));
  peer_->drop();
  EXPECT_TRUE(peer_->getEndpointsPreferredFirst().empty());
}

TEST_F(PeerTest, RolesAndKnownEndpoints) {
  makePeer(true);
  reachability_->hear(remote_, kRemoteEndpoint.address(), kLocalAddress);
  // Accept-only first: the Peer never initiates, whatever comes later.
  peer_->setAcceptOnly(true);
  peer_->setInitiator(true);
  EXPECT_FALSE(peer_->isMaster());
  EXPECT_TRUE(peer_->setEndpoints({kRemoteEndpoint}));
  EXPECT_EQ(peer_->snapshot().state, WAITING_FOR_NEGOTIATION);
  EXPECT_EQ(logged("entering WAITING_FOR_NEGOTIATION, isMaster: 0 mPreferredEndpoints: 0 "
                   "mNonPreferrred: 1"),
            1);
  peer_->setAcceptOnly(false);
  EXPECT_TRUE(peer_->isMaster());  // by identifier order
  peer_->setInitiator(false);      // still waiting: connects now
  EXPECT_EQ(peer_->snapshot().state, NEGOTIATING);
  const std::size_t made = runtime_->negotiators().size();
  // The same set again changes nothing and restarts nothing.
  EXPECT_TRUE(peer_->setEndpoints({kRemoteEndpoint}));
  EXPECT_EQ(runtime_->negotiators().size(), made);
  peer_->checkInvariants();
}

// The master opens clear 1, 2, 3, then secure 1, 2, 3 over the path of the
// first, and is CONNECTED after the sixth.
TEST_F(PeerTest, MasterOpensThreeClearThenThreeSecureChannels) {
  makePeer(true);
  reachability_->hear(remote_, kRemoteEndpoint.address(), kLocalAddress);
  ASSERT_TRUE(peer_->setEndpoints({kRemoteEndpoint}));
  EXPECT_EQ(peer_->snapshot().state, NEGOTIATING);
  EXPECT_EQ(peer_->getConnectionStatus(), ConnectionStatus::negotiating);
  const std::vector<std::pair<int, int>> order = {{1, 0}, {2, 0}, {3, 0}, {1, 1}, {2, 1}, {3, 1}};
  std::vector<ChannelPtr> channels;
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    auto negotiator = runtime_->lastNegotiator();
    ASSERT_TRUE(negotiator);
    EXPECT_EQ(negotiator->priority, order[i].first);
    EXPECT_EQ(negotiator->mode, order[i].second);
    EXPECT_EQ(negotiator->remote, kRemoteEndpoint);
    EXPECT_EQ(negotiator->local, kLocalAddress);
    EXPECT_EQ(negotiators_->size(), 1u);
    channels.push_back(boost::make_shared<ScriptedChannel>(
        static_cast<ChannelPriority>(order[i].first), static_cast<ChannelMode>(order[i].second)));
    negotiator->completeNow({}, result(channels.back(), false, 3, true));
    EXPECT_EQ(channels.back()->starts, 1);
    EXPECT_EQ(channels.back()->preferred, 1u);  // 10.0.0.2 is not a preferred endpoint
    peer_->checkInvariants();
    if (i + 1 < order.size()) {
      EXPECT_EQ(peer_->snapshot().state, MULTISOCKET_NEGOTIATING);
    }
  }
  const PeerSnapshot shot = peer_->snapshot();
  EXPECT_EQ(shot.state, CONNECTED);
  EXPECT_EQ(shot.channelsInUse, 3u);
  EXPECT_EQ(shot.secureChannelsInUse, 3u);
  EXPECT_EQ(shot.channelTimeoutMs, 90000u);
  EXPECT_EQ(negotiators_->size(), 0u);
  EXPECT_TRUE(peer_->waitConnected(milliseconds(0)));
  for (const auto& channel : channels) EXPECT_EQ(channel->poisons, 0);
  EXPECT_EQ(peer_->getLastResponseTime(), static_cast<std::int64_t>(runtime_->nowMillis()));
}

TEST_F(PeerTest, OneSocketConnectsAtOnce) {
  auto channels = connectAccepted(1, 0);
  const PeerSnapshot shot = peer_->snapshot();
  EXPECT_EQ(shot.channelTimeoutMs, 30000u);
  EXPECT_EQ(shot.negotiatedSockets, 1u);
  EXPECT_EQ(channels[0]->poisons, 0);
  EXPECT_EQ(logged("entering CONNECTED"), 1);
}

// A connected master refuses a channel the other node negotiated; a Peer
// that waits refuses none.
TEST_F(PeerTest, ConnectedMasterRefusesAcceptedChannels) {
  makePeer(true);
  reachability_->hear(remote_, kRemoteEndpoint.address(), kLocalAddress);
  peer_->setEndpoints({kRemoteEndpoint});
  auto first = boost::make_shared<ScriptedChannel>(kPriorityLow, kModeClear);
  runtime_->lastNegotiator()->completeNow({}, result(first, false, 1, false));
  ASSERT_EQ(peer_->snapshot().state, CONNECTED);
  auto intruder = boost::make_shared<ScriptedChannel>(kPriorityLow, kModeClear);
  EXPECT_TRUE(peer_->handleUnsolicitedResult(result(intruder, true, 1, false)));
  EXPECT_EQ(intruder->poisons, 1);
  EXPECT_EQ(intruder->shutdowns, 1);
  EXPECT_EQ(first->poisons, 0);
  EXPECT_EQ(peer_->snapshot().state, CONNECTED);
  EXPECT_EQ(peer_->snapshot().channelsInUse, 1u);
  peer_->checkInvariants();
}

TEST_F(PeerTest, PingsRotateThroughTheChannelsInUse) {
  struct Case {
    int clear, secure;
    std::vector<std::pair<int, int>> pings;  // (priority, mode) in order
  };
  const std::vector<Case> cases = {
      {3, 0, {{2, 0}, {3, 0}, {1, 0}, {2, 0}, {3, 0}, {1, 0}}},
      {3, 3, {{2, 0}, {3, 0}, {1, 1}, {2, 1}, {3, 1}, {1, 0}, {2, 0}}},
      {1, 1, {{1, 1}, {1, 0}, {1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.clear) + "+" + std::to_string(c.secure));
    if (peer_) {
      peer_->drop();
      runtime_->reset();
    }
    auto channels = connectAccepted(c.clear, c.secure);
    // 500, 550, 605 ... ms: ten seconds hold more pings than the case lists.
    advance(milliseconds(10000));
    std::vector<std::tuple<std::uint32_t, int, int>> sent;  // sequence, priority, mode
    for (const auto& channel : channels) {
      for (const auto& control : channel->controls()) {
        EXPECT_EQ(control.mflags, static_cast<int>(kPingFlags));
        EXPECT_EQ(control.sessionId, 0);
        sent.emplace_back(control.ping.sequence, channel->priority(), channel->mode());
      }
    }
    std::sort(sent.begin(), sent.end());
    ASSERT_GE(sent.size(), c.pings.size());
    for (std::size_t i = 0; i < c.pings.size(); ++i) {
      EXPECT_EQ(std::get<0>(sent[i]), i + 1);
      EXPECT_EQ(std::make_pair(std::get<1>(sent[i]), std::get<2>(sent[i])), c.pings[i]) << i;
    }
  }
}

TEST_F(PeerTest, PongsCountOnlyForTheLastTwentyPings) {
  auto channels = connectAccepted(1, 0);
  advance(milliseconds(40000));  // about 23 pings, no time-out test yet
  const std::uint32_t last = peer_->snapshot().pingSequence;
  ASSERT_GE(last, 21u);
  struct Case {
    std::uint32_t sequence;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {last - 20, false}, {last + 1, false}, {last - 19, true}, {last, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sequence);
    const std::int64_t before = peer_->getLastResponseTime();
    advance(milliseconds(1));
    pong(c.sequence, runtime_->nowMillis() - 7);
    const std::int64_t after = peer_->getLastResponseTime();
    EXPECT_EQ(after != before, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(after, static_cast<std::int64_t>(runtime_->nowMillis()));
    }
  }
  EXPECT_EQ(logged("Ping RTT=7ms"), 2);
  // A ping gets its pong on the clear channel of (sequence mod channels) + 1,
  // with the ping's body; a short body gets nothing.
  const std::size_t before = channels[0]->controls().size();
  peer_->onControlMessage(9, kPingFlags, makePingBody(PingMessage{1234, 5}), kPriorityLow,
                          kModeClear);
  boost::intrusive_ptr<Buffer> shortBody(new HeapBuffer(4));
  peer_->onControlMessage(9, kPingFlags, shortBody, kPriorityLow, kModeClear);
  auto controls = channels[0]->controls();
  ASSERT_EQ(controls.size(), before + 1);
  EXPECT_EQ(controls.back().mflags, static_cast<int>(kPongFlags));
  EXPECT_EQ(controls.back().sessionId, 9);
  EXPECT_EQ(controls.back().ping.sendTime, 1234u);
  EXPECT_EQ(controls.back().ping.sequence, 5u);
  // A short pong body refreshes nothing and gives no round-trip time.
  const std::int64_t lastResponse = peer_->getLastResponseTime();
  advance(milliseconds(1));
  boost::intrusive_ptr<Buffer> shortPong(new HeapBuffer(11));
  peer_->onControlMessage(0, kPongFlags, shortPong, kPriorityLow, kModeClear);
  EXPECT_EQ(peer_->getLastResponseTime(), lastResponse);
  EXPECT_EQ(logged("Ping RTT="), 2);
}

// A silent peer is given up at the first tick at the full ping interval,
// about 54.6 s after CONNECTED; the master then retries, the other side waits.
TEST_F(PeerTest, SilentPeerTimesOut) {
  for (bool master : {false, true}) {
    SCOPED_TRACE(master ? "master" : "waiting side");
    if (peer_) {
      peer_->drop();
      runtime_->reset();
    }
    ChannelPtr channel = boost::make_shared<ScriptedChannel>(kPriorityLow, kModeClear);
    if (master) {
      makePeer(true);
      reachability_->hear(remote_, kRemoteEndpoint.address(), kLocalAddress);
      peer_->setEndpoints({kRemoteEndpoint});
      runtime_->lastNegotiator()->completeNow({}, result(channel, false, 1, false));
    } else {
      channel = connectAccepted(1, 0)[0];
    }
    ASSERT_EQ(peer_->snapshot().state, CONNECTED);
    advance(milliseconds(54000));
    EXPECT_EQ(peer_->snapshot().state, CONNECTED);
    EXPECT_EQ(peer_->snapshot().pingSequence, 25u);
    // The 26th tick, at about 54.6 s.
    for (int step = 0; step < 200 && peer_->snapshot().state == CONNECTED; ++step) {
      advance(milliseconds(10));
    }
    EXPECT_EQ(peer_->snapshot().pingSequence, 26u);
    EXPECT_EQ(peer_->snapshot().state, master ? RETRY_WAITING : WAITING_FOR_NEGOTIATION);
    EXPECT_EQ(channel->shutdowns, 1);
    EXPECT_GE(logged("Peer timeout, response > 54"), 1);
    peer_->checkInvariants();
  }
}

// Pongs on one channel keep the peer alive but not the other channels.
TEST_F(PeerTest, ChannelWithoutPongsTimesOut) {
  auto channels = connectAccepted(3, 0);
  EXPECT_EQ(peer_->snapshot().channelTimeoutMs, 45000u);
  std::size_t answered = 0;
  for (int step = 0; step < 700 && peer_->snapshot().state == CONNECTED; ++step) {
    advance(milliseconds(100));
    std::vector<ScriptedChannel::Control> pings;
    for (const auto& channel : channels) {
      for (const auto& control : channel->controls()) pings.push_back(control);
    }
    std::sort(pings.begin(), pings.end(),
              [](const auto& a, const auto& b) { return a.ping.sequence < b.ping.sequence; });
    for (; answered < pings.size(); ++answered) {
      pong(pings[answered].ping.sequence, pings[answered].ping.sendTime);  // always on (1, 0)
    }
  }
  EXPECT_EQ(peer_->snapshot().state, WAITING_FOR_NEGOTIATION);
  EXPECT_EQ(logged("Peer timeout"), 0);
  EXPECT_EQ(logged("Peer channel timeout - response > "), 1);
}

// Without reachability data a master retries after 125 ms, doubling up to
// 10 s for the rest of its life.
TEST_F(PeerTest, RetryDelaysDoubleUpToTenSeconds) {
  makePeer(true);
  peer_->setEndpoints({kRemoteEndpoint});
  EXPECT_EQ(peer_->snapshot().state, RETRY_WAITING);
  const std::vector<int> waits = {125, 250, 500, 1000, 2000, 4000, 8000, 10000, 10000};
  for (int wait : waits) {
    SCOPED_TRACE(wait);
    const int queries = reachability_->queries();
    runtime_->advance(microseconds(wait * 1000 - 1));
    EXPECT_EQ(reachability_->queries(), queries);
    runtime_->advance(microseconds(1));
    EXPECT_EQ(reachability_->queries(), queries + 1);
    EXPECT_EQ(peer_->snapshot().state, RETRY_WAITING);
    peer_->checkInvariants();
  }
  // Heard at last: the next retry negotiates.
  reachability_->hear(remote_, kRemoteEndpoint.address(), kLocalAddress);
  advance(milliseconds(10000));
  EXPECT_EQ(peer_->snapshot().state, NEGOTIATING);
}

// A master whose candidate fails tries the next, then waits to retry.
TEST_F(PeerTest, FailedNegotiationsWalkTheCandidates) {
  makePeer(true);
  const auto second = boost::asio::ip::make_address("10.0.0.9");
  reachability_->hear(remote_, kRemoteEndpoint.address(), kLocalAddress);
  reachability_->hear(remote_, kRemoteEndpoint.address(), second);
  peer_->setEndpoints({kRemoteEndpoint});
  auto first = runtime_->lastNegotiator();
  EXPECT_EQ(first->local, kLocalAddress);  // the preferred local address first
  first->completeNow(boost::asio::error::connection_refused, NegotiationResult());
  auto next = runtime_->lastNegotiator();
  EXPECT_EQ(next->local, second);
  EXPECT_EQ(peer_->snapshot().state, NEGOTIATING);
  next->completeNow(boost::asio::error::connection_refused, NegotiationResult());
  EXPECT_EQ(peer_->snapshot().state, RETRY_WAITING);
  EXPECT_EQ(negotiators_->size(), 0u);
  peer_->checkInvariants();
}

// Reports of one breakage are absorbed while the clean-up is staged; the
// channels the clean-up retired are recognised when they end.
TEST_F(PeerTest, BreakageIsCleanedUpOnce) {
  auto channels = connectAccepted(3, 0);
  peer_->onChannelBrokenAsync(channels[1]);
  EXPECT_TRUE(peer_->snapshot().cleanupStaged);
  peer_->onChannelBrokenAsync(channels[1]);
  peer_->onChannelBrokenAsync(channels[2]);
  EXPECT_EQ(runtime_->stagedThreads(), 1u);
  EXPECT_EQ(logged("Channel cleanup already staged"), 2);
  EXPECT_EQ(runtime_->runThreads(), 1u);
  PeerSnapshot shot = peer_->snapshot();
  EXPECT_EQ(shot.state, WAITING_FOR_NEGOTIATION);
  EXPECT_FALSE(shot.cleanupStaged);
  EXPECT_EQ(shot.channelsInUse, 0u);
  EXPECT_EQ(channels[0]->poisons, 1);
  EXPECT_EQ(channels[2]->poisons, 1);
  EXPECT_EQ(channels[1]->poisons, 0);
  EXPECT_EQ(shot.cleanupChannels, 2u);
  // Their poison exchanges end: expected, nothing staged.
  peer_->onChannelBrokenAsync(channels[0]);
  peer_->onChannelBrokenAsync(channels[2]);
  peer_->onChannelBrokenAsync(channels[1]);  // no longer in the feeder
  EXPECT_EQ(runtime_->stagedThreads(), 0u);
  EXPECT_EQ(logged("A channel died that was already marked for cleanup"), 3);
  EXPECT_EQ(peer_->snapshot().cleanupChannels, 0u);
  peer_->checkInvariants();
}

// A time-out anywhere turns the clean-up into dropping every channel.
TEST_F(PeerTest, TimedOutChannelDropsAll) {
  for (bool laterReport : {false, true}) {
    SCOPED_TRACE(laterReport ? "time-out reported while staged" : "time-out broke the channel");
    if (peer_) {
      peer_->drop();
      runtime_->reset();
    }
    auto channels = connectAccepted(3, 0);
    if (laterReport) {
      peer_->onChannelBrokenAsync(channels[0]);
      channels[2]->lastErrorValue = ETIMEDOUT;
      peer_->onChannelBrokenAsync(channels[2]);
    } else {
      channels[0]->lastErrorValue = ETIMEDOUT;
      peer_->onChannelBrokenAsync(channels[0]);
    }
    runtime_->runThreads();
    EXPECT_EQ(channels[1]->shutdowns, 1);
    EXPECT_EQ(channels[2]->shutdowns, 1);
    EXPECT_EQ(channels[1]->poisons, 0);
    EXPECT_EQ(peer_->snapshot().state, WAITING_FOR_NEGOTIATION);
    peer_->checkInvariants();
  }
}

TEST_F(PeerTest, DropBeforeTheCleanupThreadRan) {
  auto channels = connectAccepted(1, 0);
  peer_->onChannelBrokenAsync(channels[0]);
  peer_->drop();
  EXPECT_EQ(logged("Decrementing waiters due to unexecuted cleanup thread"), 1);
  EXPECT_EQ(runtime_->runThreads(), 1u);
  EXPECT_EQ(logged("Channel cleanup thread started."), 1);
  EXPECT_EQ(logged("Returning from onChannelBroken due to SHUTDOWN state"), 1);
  EXPECT_EQ(peer_->snapshot().state, SHUTDOWN);
  EXPECT_EQ(peer_->attach(nullptr, kModeClear), makeErrorCode(unknown_peer));
  EXPECT_TRUE(peer_->getEndpoints().empty());
  EXPECT_FALSE(peer_->setEndpoints({kRemoteEndpoint}));
  peer_->drop();
  EXPECT_EQ(logged("Dropping this Peer"), 2);
  peer_->checkInvariants();
}

// The clean-up holds the Peer for its run: the Peer outlives every other
// reference until the clean-up has finished.
TEST_F(PeerTest, CleanupThreadKeepsThePeerAlive) {
  auto channels = connectAccepted(1, 0);
  peer_->onChannelBrokenAsync(channels[0]);
  std::vector<std::function<void()>> cleanup = runtime_->takeThreads();
  ASSERT_EQ(cleanup.size(), 1u);
  runtime_->runCancelled();
  runtime_->reset();  // the timers let go of the Peer
  boost::weak_ptr<Peer> watch = peer_;
  peer_.reset();
  EXPECT_FALSE(watch.expired());
  cleanup[0]();
  EXPECT_EQ(logged("Channel cleanup complete, establish a new set of channels"), 1);
  cleanup.clear();
  runtime_->runCancelled();
  runtime_->reset();
  EXPECT_TRUE(watch.expired());
}

// A Peer dropped while its clean-up runs on a real thread: once awaitCleanup()
// returns, that thread has let go of the Peer, so whoever dropped it may
// release what the Peer uses (a thread that detached itself could still hold
// it then).
TEST_F(PeerTest, AwaitCleanupOutlastsARealCleanupThread) {
  // The clean-up runs on a real thread that waits at a gate first.
  class GatedThreadRuntime : public ManualPeerRuntime {
   public:
    std::thread startThread(std::function<void()> work) override {
      return std::thread([gate = gate_, work = std::move(work)] {
        gate.wait();
        work();
      });
    }
    void open() { opener_.set_value(); }

   private:
    std::promise<void> opener_;
    std::shared_future<void> gate_ = opener_.get_future().share();
  };
  auto gated = std::make_shared<GatedThreadRuntime>();
  runtime_ = gated;
  auto channels = connectAccepted(1, 0);
  peer_->onChannelBrokenAsync(channels[0]);
  peer_->drop();
  runtime_->runCancelled();
  runtime_->reset();  // the timers let go of the Peer
  boost::shared_ptr<Peer> peer;
  peer.swap(peer_);
  gated->open();
  peer->awaitCleanup();
  EXPECT_EQ(logged("Returning from onChannelBroken due to SHUTDOWN state"), 1);
  EXPECT_EQ(peer.use_count(), 1);
  peer->awaitCleanup();  // nothing left to join
}

// Records that a misbehaving node could make the accepting side hand over:
// each is refused with its channel shut down; nothing ends the process.
TEST_F(PeerTest, UnusableAcceptedRecordsAreRefused) {
  struct Case {
    const char* name;
    int priority;
    std::uint32_t sockets;
  };
  const std::vector<Case> cases = {{"priority 0", 0, 3},
                                   {"priority 4", 4, 3},
                                   {"priority -1", -1, 3},
                                   {"no sockets", 1, 0},
                                   {"priority 2 of one socket", 2, 1},
                                   {"priority 3 of two sockets", 3, 2},
                                   {"FastPath without sockets", 5, 0}};
  makePeer(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel =
        boost::make_shared<ScriptedChannel>(static_cast<ChannelPriority>(c.priority), kModeClear);
    EXPECT_TRUE(peer_->handleUnsolicitedResult(result(channel, true, c.sockets, false)));
    EXPECT_EQ(channel->shutdowns, 1);
    EXPECT_EQ(channel->starts, 0);
    EXPECT_EQ(peer_->snapshot().state, WAITING_FOR_NEGOTIATION);
    peer_->checkInvariants();
  }
  // A second FastPath channel before any clear one.
  auto fastPath = boost::make_shared<ScriptedChannel>(kPriorityFastPath, kModeClear);
  peer_->handleUnsolicitedResult(result(fastPath, true, 1, false));
  auto second = boost::make_shared<ScriptedChannel>(kPriorityFastPath, kModeClear);
  peer_->handleUnsolicitedResult(result(second, true, 1, false));
  EXPECT_EQ(second->shutdowns, 1);
  EXPECT_EQ(fastPath->shutdowns, 0);
  // Without endpoints a record is refused too.
  auto bare = boost::make_shared<ScriptedChannel>(kPriorityLow, kModeClear);
  NegotiationResult noEndpoints = result(bare, true, 1, false);
  noEndpoints.peerCaps.nonPreferredEndpoints.clear();
  peer_->handleUnsolicitedResult(noEndpoints);
  EXPECT_EQ(bare->shutdowns, 1);
  EXPECT_EQ(logged("Negotiation endpoints are missing"), 1);
}

TEST_F(PeerTest, PeerTimeoutSetting) {
  struct Case {
    std::optional<std::string> text;
    std::uint32_t expected;
    bool warned;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 30000, false},
      {"5", 10000, false},
      {"60", 60000, false},
      {"abc", 30000, true},
      {"4294967", 4294967000u, false},
      {"4294968", 4294967000u, true},
      {"-1", 4294967000u, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(missing)"));
    ConfigSetting setting("Net/PeerTimeout", c.text);
    const int before = logged("Net/PeerTimeout");
    if (peer_) peer_->drop();
    peer_.reset();
    makePeer(false);
    EXPECT_EQ(peer_->snapshot().peerTimeoutMs, c.expected);
    EXPECT_EQ(logged("Net/PeerTimeout") - before, c.warned ? 1 : 0);
  }
}

// A clean-up thread that cannot start leaves the Peer able to handle the next
// report, and its pings going.
TEST_F(PeerTest, CleanupThreadThatCannotStart) {
  auto channels = connectAccepted(2, 0);
  runtime_->failThreads = true;
  peer_->onChannelBrokenAsync(channels[0]);
  EXPECT_EQ(logged("Unable to start the channel cleanup thread"), 1);
  EXPECT_FALSE(peer_->snapshot().cleanupStaged);
  EXPECT_EQ(peer_->snapshot().state, CONNECTED);
  const std::uint32_t sequence = peer_->snapshot().pingSequence;
  advance(milliseconds(600));
  EXPECT_GT(peer_->snapshot().pingSequence, sequence);
  runtime_->failThreads = false;
  peer_->onChannelBrokenAsync(channels[0]);
  EXPECT_EQ(runtime_->stagedThreads(), 1u);
  runtime_->runThreads();
  EXPECT_EQ(peer_->snapshot().state, WAITING_FOR_NEGOTIATION);
  peer_->checkInvariants();
}

// The master's next negotiation cannot start: it retries later instead of
// staying in MULTISOCKET_NEGOTIATING with sending disabled.
TEST_F(PeerTest, FurtherChannelThatCannotStartRetries) {
  makePeer(true);
  reachability_->hear(remote_, kRemoteEndpoint.address(), kLocalAddress);
  peer_->setEndpoints({kRemoteEndpoint});
  runtime_->refuseNegotiatorStarts(true);
  auto first = boost::make_shared<ScriptedChannel>(kPriorityLow, kModeClear);
  runtime_->lastNegotiator()->completeNow({}, result(first, false, 3, false));
  EXPECT_EQ(peer_->snapshot().state, RETRY_WAITING);
  EXPECT_EQ(first->poisons, 1);  // the half set is given up
  peer_->checkInvariants();
}

// Entering RETRY_WAITING retires the live channels of the old set: the next
// set counts from zero, and the old channels' ends are expected.
TEST_F(PeerTest, RetryRetiresTheOldSet) {
  makePeer(true);
  reachability_->hear(remote_, kRemoteEndpoint.address(), kLocalAddress);
  peer_->setEndpoints({kRemoteEndpoint});
  auto one = boost::make_shared<ScriptedChannel>(kPriorityLow, kModeClear);
  runtime_->lastNegotiator()->completeNow({}, result(one, false, 3, false));
  auto two = boost::make_shared<ScriptedChannel>(kPriorityNormal, kModeClear);
  runtime_->lastNegotiator()->completeNow({}, result(two, false, 3, false));
  ASSERT_EQ(peer_->snapshot().channelsInUse, 2u);
  runtime_->lastNegotiator()->completeNow(boost::asio::error::connection_reset,
                                          NegotiationResult());
  EXPECT_EQ(peer_->snapshot().state, RETRY_WAITING);
  EXPECT_EQ(one->poisons, 1);
  EXPECT_EQ(two->poisons, 1);
  advance(milliseconds(125));
  ASSERT_EQ(peer_->snapshot().state, NEGOTIATING);
  auto fresh = boost::make_shared<ScriptedChannel>(kPriorityLow, kModeClear);
  runtime_->lastNegotiator()->completeNow({}, result(fresh, false, 3, false));
  EXPECT_EQ(peer_->snapshot().channelsInUse, 1u);
  EXPECT_EQ(peer_->snapshot().state, MULTISOCKET_NEGOTIATING);
  // The old channels end later; the new connection goes on.
  peer_->onChannelBrokenAsync(one);
  peer_->onChannelBrokenAsync(two);
  EXPECT_EQ(runtime_->stagedThreads(), 0u);
  EXPECT_EQ(fresh->poisons, 0);
  peer_->checkInvariants();
}

// The accepting side gives up a set still incomplete 60 s (six negotiation
// time-outs) after its first channel.
TEST_F(PeerTest, AcceptingSideGivesUpAnIncompleteSet) {
  makePeer(false);
  auto first = boost::make_shared<ScriptedChannel>(kPriorityLow, kModeClear);
  peer_->handleUnsolicitedResult(result(first, true, 3, true));
  EXPECT_EQ(peer_->snapshot().state, MULTISOCKET_NEGOTIATING);
  advance(milliseconds(59999));
  EXPECT_EQ(peer_->snapshot().state, MULTISOCKET_NEGOTIATING);
  advance(milliseconds(1));
  EXPECT_EQ(peer_->snapshot().state, WAITING_FOR_NEGOTIATION);
  EXPECT_EQ(first->shutdowns, 1);
  EXPECT_EQ(logged("Channel set still incomplete 60000 ms after its first channel"), 1);
  peer_->checkInvariants();
}

// A retired channel whose other side never ends the poison exchange (a node
// that crashed without a reset, a program that reads nothing) is closed by
// the Peer one negotiation time-out after it was retired, however it was
// retired; one whose exchange ends in time is left to end by itself. The
// late report of a channel the Peer closed changes nothing, and the
// channels in use go on untouched.
TEST_F(PeerTest, ARetiredChannelIsClosedOneNegotiationTimeOutAfterItsRetirement) {
  const milliseconds timeout = runtime_->negotiationTimeout();
  struct Retirement {
    std::vector<ChannelPtr> retired;
    std::vector<ChannelPtr> inUse;
  };
  struct Case {
    const char* name;
    std::function<Retirement()> retire;
  };
  const std::vector<Case> cases = {
      {"replaced by a newer channel of its priority and mode",
       [&] {
         auto channels = connectAccepted(1, 1);
         auto newer = boost::make_shared<ScriptedChannel>(kPriorityLow, kModeClear);
         EXPECT_TRUE(peer_->handleUnsolicitedResult(result(newer, true, 1, true)));
         return Retirement{{channels[0]}, {newer, channels[1]}};
       }},
      {"left from a set another channel of which broke",
       [&] {
         auto channels = connectAccepted(3, 0);
         peer_->onChannelBrokenAsync(channels[1]);
         runtime_->runThreads();
         return Retirement{{channels[0], channels[2]}, {}};
       }},
  };
  for (const Case& c : cases) {
    for (const bool answered : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (answered ? ", answered in time" : ", never answered"));
      if (peer_) {
        peer_->drop();
        runtime_->reset();
      }
      const Retirement retirement = c.retire();
      const PeerState state = peer_->snapshot().state;
      for (const auto& channel : retirement.retired) EXPECT_EQ(channel->poisons, 1);
      EXPECT_EQ(peer_->snapshot().cleanupChannels, retirement.retired.size());
      advance(timeout - milliseconds(1));
      for (const auto& channel : retirement.retired) {
        EXPECT_EQ(channel->shutdowns, 0);
        if (answered) peer_->onChannelBrokenAsync(channel);
      }
      advance(milliseconds(1));
      for (const auto& channel : retirement.retired) {
        EXPECT_EQ(channel->shutdowns, answered ? 0 : 1);
        if (!answered) peer_->onChannelBrokenAsync(channel);
      }
      EXPECT_EQ(peer_->snapshot().cleanupChannels, 0u);
      advance(timeout);
      for (const auto& channel : retirement.retired)
        EXPECT_EQ(channel->shutdowns, answered ? 0 : 1);
      EXPECT_EQ(runtime_->stagedThreads(), 0u);
      for (const auto& channel : retirement.inUse) {
        EXPECT_EQ(channel->poisons, 0);
        EXPECT_EQ(channel->shutdowns, 0);
      }
      EXPECT_EQ(peer_->snapshot().state, state);
      peer_->checkInvariants();
    }
  }
}

// A node that replaces a channel again before the one it replaced has ended
// leaves one retired channel per priority and mode behind: each newer
// retirement closes the older of its priority and mode at once, never one of
// another mode, nor a channel in use.
TEST_F(PeerTest, ReplacingAChannelAgainClosesTheOneItReplacedBefore) {
  auto channels = connectAccepted(1, 1);
  auto replace = [&](ChannelMode mode) {
    auto newer = boost::make_shared<ScriptedChannel>(kPriorityLow, mode);
    EXPECT_TRUE(peer_->handleUnsolicitedResult(result(newer, true, 1, true)));
    return newer;
  };
  const ChannelPtr secure = replace(kModeSecure);
  std::vector<ChannelPtr> clear = {channels[0]};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("replacement " + std::to_string(round + 1));
    clear.push_back(replace(kModeClear));
    for (std::size_t i = 0; i + 1 < clear.size(); ++i) {
      EXPECT_EQ(clear[i]->poisons, 1);
      // The one replaced last waits for its answer.
      EXPECT_EQ(clear[i]->shutdowns, i + 2 == clear.size() ? 0 : 1) << "channel " << i;
    }
    EXPECT_EQ(clear.back()->poisons, 0);
    EXPECT_EQ(clear.back()->shutdowns, 0);
    EXPECT_EQ(channels[1]->shutdowns, 0);  // the secure one replaced: it waits
    EXPECT_EQ(secure->poisons, 0);
    const PeerSnapshot shot = peer_->snapshot();
    EXPECT_EQ(shot.cleanupChannels, 2u);
    EXPECT_EQ(shot.state, CONNECTED);
    EXPECT_EQ(shot.channelsInUse, 1u);
    EXPECT_EQ(shot.secureChannelsInUse, 1u);
    peer_->checkInvariants();
  }
  EXPECT_EQ(logged("Closing a channel marked for cleanup: a newer channel of its priority and "
                   "mode was retired"),
            3);
}

// A Peer bounded to a number of sockets (as the message service bounds those
// it counts, to two) keeps retired channels waiting only while its channels
// in use leave room for them, the newest kept; a channel in use is never
// closed for the bound.
TEST_F(PeerTest, ABoundedPeerKeepsRetiredChannelsWithinItsSockets) {
  struct Case {
    const char* name;
    int clear;
    int secure;
    std::size_t bound;
    std::vector<ChannelMode> replaced;  // each replaced once, in this order
    std::size_t waiting;                // of the replaced ones, the last ones wait
  };
  const std::vector<Case> cases = {
      {"one channel in use", 1, 0, 2, {kModeClear}, 1},
      {"two channels in use", 1, 1, 2, {kModeClear}, 0},
      {"two channels in use, both replaced", 1, 1, 2, {kModeClear, kModeSecure}, 0},
      {"three channels in use, above the bound", 3, 0, 2, {kModeClear}, 0},
      {"two channels in use, a bound of three", 1, 1, 3, {kModeClear, kModeSecure}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (peer_) {
      peer_->drop();
      runtime_->reset();
    }
    std::vector<ChannelPtr> inUse = connectAccepted(c.clear, c.secure);
    peer_->setSocketBound(c.bound);
    std::vector<ChannelPtr> replaced;
    for (const ChannelMode mode : c.replaced) {
      const std::size_t slot = mode == kModeClear ? 0 : static_cast<std::size_t>(c.clear);
      replaced.push_back(inUse[slot]);
      inUse[slot] = boost::make_shared<ScriptedChannel>(kPriorityLow, mode);
      EXPECT_TRUE(peer_->handleUnsolicitedResult(
          result(inUse[slot], true, static_cast<std::uint32_t>(c.clear), c.secure > 0)));
      peer_->checkInvariants();
    }
    for (std::size_t i = 0; i < replaced.size(); ++i) {
      EXPECT_EQ(replaced[i]->poisons, 1);
      EXPECT_EQ(replaced[i]->shutdowns, i + c.waiting < replaced.size() ? 1 : 0)
          << "replaced " << i;
    }
    for (const auto& channel : inUse) {
      EXPECT_EQ(channel->poisons, 0);
      EXPECT_EQ(channel->shutdowns, 0);
    }
    EXPECT_EQ(peer_->snapshot().cleanupChannels, c.waiting);
    EXPECT_EQ(peer_->snapshot().state, CONNECTED);
  }
  // Without the bound both replaced channels wait; set again, it closes them.
  peer_->setSocketBound(std::nullopt);
  auto clear = boost::make_shared<ScriptedChannel>(kPriorityLow, kModeClear);
  EXPECT_TRUE(peer_->handleUnsolicitedResult(result(clear, true, 1, true)));
  EXPECT_EQ(peer_->snapshot().cleanupChannels, 2u);
  peer_->setSocketBound(2);
  EXPECT_EQ(peer_->snapshot().cleanupChannels, 0u);
  EXPECT_EQ(clear->shutdowns, 0);
  EXPECT_GE(logged("Closing a channel marked for cleanup: the peer would hold more than 2 sockets"),
            1);
  peer_->checkInvariants();
}

// A node that agreed on fewer sockets gets no channel of a priority above
// them, in either mode, whatever the channel's own record says: each is
// refused and shut down, and the set in use stays as it was.
TEST_F(PeerTest, ChannelsAboveTheAgreedSocketsAreRefused) {
  auto channels = connectAccepted(1, 1);
  for (const ChannelMode mode : {kModeClear, kModeSecure}) {
    for (const ChannelPriority priority : {kPriorityNormal, kPriorityHigh}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", priority " + std::to_string(priority));
      auto above = boost::make_shared<ScriptedChannel>(priority, mode);
      EXPECT_TRUE(peer_->handleUnsolicitedResult(result(above, true, 3, true)));
      EXPECT_EQ(above->shutdowns, 1);
      EXPECT_EQ(above->starts, 0);
      const PeerSnapshot shot = peer_->snapshot();
      EXPECT_EQ(shot.state, CONNECTED);
      EXPECT_EQ(shot.channelsInUse, 1u);
      EXPECT_EQ(shot.secureChannelsInUse, 1u);
      peer_->checkInvariants();
    }
  }
  for (const auto& channel : channels) {
    EXPECT_EQ(channel->poisons, 0);
    EXPECT_EQ(channel->shutdowns, 0);
  }
  EXPECT_EQ(logged("Refusing a channel that cannot be used (3 sockets)"), 4);
}

// What hostile attempts leave behind: a Peer that only a connecting node
// made, watched by a table that forgets idle ones (as the message service
// does), is gone one idle time after the attempt ended, whatever the attempt;
// while it has a channel set, it stays. Its idle time counts from the end of
// the attempt.
TEST_F(PeerTest, PeersOfEndedAttemptsGoAfterTheirIdleTime) {
  constexpr milliseconds kIdle(10000);
  struct Case {
    const char* name;
    // Runs the attempt on peer_; returns the virtual time it lasted.
    std::function<milliseconds()> attempt;
  };
  auto record = [this](int priority, std::uint32_t sockets, bool endpoints) {
    auto channel =
        boost::make_shared<ScriptedChannel>(static_cast<ChannelPriority>(priority), kModeClear);
    NegotiationResult r = result(channel, true, sockets, false);
    if (!endpoints) r.peerCaps.nonPreferredEndpoints.clear();
    peer_->handleUnsolicitedResult(r);
    return channel;
  };
  const std::vector<Case> cases = {
      {"a record without endpoints",
       [&] {
         record(1, 1, false);
         return milliseconds(0);
       }},
      {"a record of priority 4",
       [&] {
         record(4, 1, true);
         return milliseconds(0);
       }},
      {"a record without sockets",
       [&] {
         record(1, 0, true);
         return milliseconds(0);
       }},
      {"a channel that breaks after a while",
       [&] {
         auto channel = record(1, 1, true);
         EXPECT_EQ(peer_->snapshot().state, CONNECTED);
         advance(milliseconds(20000));
         EXPECT_TRUE(runtime_->stagedThreads() == 0 && !peer_->isIdle());
         EXPECT_FALSE(peer_->idleSinceMicros());
         peer_->onChannelBrokenAsync(channel);
         runtime_->runThreads();
         return milliseconds(20000);
       }},
      {"a set never completed",
       [&] {
         record(1, 3, true);
         advance(milliseconds(60000));  // the accepting side gives it up
         return milliseconds(60000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = boost::make_shared<PeerTable>();
    table->add(makePeer(false));
    peer_->setIdleHandler(
        [table](const boost::shared_ptr<Peer>& idle) {
          table->remove(idle->getIdentity());
          idle->drop();
        },
        kIdle);
    c.attempt();
    EXPECT_TRUE(peer_->isIdle());
    EXPECT_EQ(peer_->idleSinceMicros(), runtime_->clock().nowMicros());
    advance(kIdle - milliseconds(1));
    EXPECT_EQ(table->size(), 1u);
    advance(milliseconds(1));
    EXPECT_EQ(table->size(), 0u);
    EXPECT_EQ(peer_->snapshot().state, SHUTDOWN);
    peer_->checkInvariants();
  }
  // Without its handler (a component named the node) a Peer stays.
  auto table = boost::make_shared<PeerTable>();
  table->add(makePeer(false));
  peer_->setIdleHandler(
      [table](const boost::shared_ptr<Peer>& idle) { table->remove(idle->getIdentity()); }, kIdle);
  peer_->setIdleHandler(nullptr, kIdle);
  advance(kIdle * 3);
  EXPECT_EQ(table->size(), 1u);
}

// A peer without secure support: the feeder never hands messages of
// encrypted sessions (mode 1) to its clear channel.
TEST_F(PeerTest, EncryptedSessionsNeverDrainIntoClearChannels) {
  auto channels = connectAccepted(1, 0);
  EXPECT_EQ(logged("Peer does not support secure channels"), 1);
  auto table = boost::make_shared<PeerTable>();
  table->add(peer_);
  boost::shared_ptr<PrioSchedulerBundle> prio[2];
  boost::shared_ptr<RRSchedulerBundle> rr[2];
  std::unique_ptr<QueueBundle> queues[2];
  boost::intrusive_ptr<Semaphore> semaphore(new Semaphore(16, nullptr));
  for (int mode = 0; mode <= 1; ++mode) {
    prio[mode] = boost::make_shared<PrioSchedulerBundle>(
        table, table->makeAttachFunction(static_cast<ChannelMode>(mode)));
    rr[mode] = boost::make_shared<RRSchedulerBundle>(prio[mode], prio[mode]->bindAddProducer(1));
    queues[mode] = std::make_unique<QueueBundle>(rr[mode], rr[mode]->bindAddProducer(), 40 + mode,
                                                 true, semaphore, 1);
  }
  boost::intrusive_ptr<BufferVector> message(new BufferVector);
  message->append(new HeapBuffer(8));
  EXPECT_FALSE(queues[1]->enqueue(remote_, 0, message, SendOptions()));
  ChannelFeeder* feeder = channels[0]->feeder();
  ASSERT_NE(feeder, nullptr);
  EXPECT_EQ(feeder->dequeueForChannel(1, kModeClear), nullptr);
  EXPECT_FALSE(queues[0]->enqueue(remote_, 0, message, SendOptions()));
  QueueNode* node = feeder->dequeueForChannel(1, kModeClear);
  ASSERT_NE(node, nullptr);
  pool_.release(node);
  peer_->drop();
  table->remove(remote_);
  for (auto& queue : queues) queue.reset();
}

// The other side poisons a channel in use and keeps it open (pinging, say):
// the channel can send nothing more, so the Peer gives up its set as after a
// broken channel and retires that channel with the others. Its own poison
// ends the exchange, and the negotiation time-out closes it at the latest;
// the Peer that waits for the other node is then idle.
TEST_F(PeerTest, AChannelThePeerPoisonedLeavesItsSlotAndIsRetired) {
  const milliseconds timeout = runtime_->negotiationTimeout();
  struct Case {
    const char* name;
    bool master;
    int clear, secure;
    std::size_t poisoned;  // index among the channels
    PeerState after;
  };
  const std::vector<Case> cases = {
      {"the one channel of the waiting side", false, 1, 0, 0, WAITING_FOR_NEGOTIATION},
      {"the secure channel beside the clear one", false, 1, 1, 1, WAITING_FOR_NEGOTIATION},
      {"one of three clear channels", false, 3, 0, 1, WAITING_FOR_NEGOTIATION},
      // Out of candidates, as after a broken channel.
      {"the one channel of the master", true, 1, 0, 0, RETRY_WAITING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (peer_) {
      peer_->drop();
      runtime_->reset();
    }
    std::vector<ChannelPtr> channels;
    if (c.master) {
      makePeer(true);
      reachability_->hear(remote_, kRemoteEndpoint.address(), kLocalAddress);
      peer_->setEndpoints({kRemoteEndpoint});
      channels.push_back(boost::make_shared<ScriptedChannel>(kPriorityLow, kModeClear));
      runtime_->lastNegotiator()->completeNow({}, result(channels[0], false, 1, false));
      ASSERT_EQ(peer_->snapshot().state, CONNECTED);
    } else {
      channels = connectAccepted(c.clear, c.secure);
    }
    const ChannelPtr poisoned = channels[c.poisoned];
    poisoned->usable = false;  // as a channel the other side poisoned is
    peer_->onChannelPoisonedAsync(poisoned);
    peer_->onChannelPoisonedAsync(poisoned);  // told twice: staged once
    EXPECT_EQ(runtime_->stagedThreads(), 1u);
    EXPECT_EQ(runtime_->runThreads(), 1u);
    PeerSnapshot shot = peer_->snapshot();
    EXPECT_EQ(shot.state, c.after);
    EXPECT_EQ(shot.channelsInUse, 0u);
    EXPECT_EQ(shot.secureChannelsInUse, 0u);
    EXPECT_EQ(shot.cleanupChannels, channels.size());
    for (const auto& channel : channels) {
      EXPECT_EQ(channel->poisons, 1);
      EXPECT_EQ(channel->shutdowns, 0);
    }
    peer_->checkInvariants();

    // Nobody ends the exchanges: the Peer closes them all.
    advance(timeout);
    for (const auto& channel : channels) EXPECT_EQ(channel->shutdowns, 1);
    EXPECT_EQ(peer_->snapshot().cleanupChannels, 0u);
    EXPECT_EQ(peer_->isIdle(), !c.master);
    peer_->checkInvariants();
  }
  EXPECT_EQ(logged("The peer poisoned a channel in use, cleaning up remaining channels"),
            static_cast<int>(cases.size()));
}

// A channel in use that the other side poisons while a clean-up is staged
// for a channel it has since replaced: the clean-up, which finds nothing to
// do for the broken one, gives the set up for the poisoned one.
TEST_F(PeerTest, AChannelPoisonedWhileACleanupIsStagedIsRetiredByIt) {
  auto channels = connectAccepted(1, 0);
  peer_->onChannelBrokenAsync(channels[0]);
  auto newer = boost::make_shared<ScriptedChannel>(kPriorityLow, kModeClear);
  EXPECT_TRUE(peer_->handleUnsolicitedResult(result(newer, true, 1, false)));
  newer->usable = false;
  peer_->onChannelPoisonedAsync(newer);
  EXPECT_EQ(runtime_->stagedThreads(), 1u);
  EXPECT_EQ(runtime_->runThreads(), 1u);
  const PeerSnapshot shot = peer_->snapshot();
  EXPECT_EQ(shot.state, WAITING_FOR_NEGOTIATION);
  EXPECT_EQ(shot.channelsInUse, 0u);
  EXPECT_EQ(newer->poisons, 1);
  advance(runtime_->negotiationTimeout());
  EXPECT_EQ(newer->shutdowns, 1);
  peer_->checkInvariants();
}

// The other side's poison on a channel the Peer no longer uses is no news:
// one it retired keeps waiting among the retired (and is closed on time), one
// it refused stays closed; the set in use goes on.
TEST_F(PeerTest, APoisonOnAChannelNotInUseChangesNothing) {
  auto channels = connectAccepted(1, 1);
  auto newer = boost::make_shared<ScriptedChannel>(kPriorityLow, kModeClear);
  EXPECT_TRUE(peer_->handleUnsolicitedResult(result(newer, true, 1, true)));
  auto refused = boost::make_shared<ScriptedChannel>(kPriorityHigh, kModeClear);
  EXPECT_TRUE(peer_->handleUnsolicitedResult(result(refused, true, 1, true)));
  EXPECT_EQ(refused->shutdowns, 1);
  auto fastPath = boost::make_shared<ScriptedChannel>(kPriorityFastPath, kModeClear);
  for (const ChannelPtr& channel : {channels[0], refused, fastPath}) {
    peer_->onChannelPoisonedAsync(channel);
  }
  EXPECT_EQ(runtime_->stagedThreads(), 0u);
  PeerSnapshot shot = peer_->snapshot();
  EXPECT_EQ(shot.state, CONNECTED);
  EXPECT_EQ(shot.cleanupChannels, 1u);
  advance(runtime_->negotiationTimeout());
  EXPECT_EQ(channels[0]->shutdowns, 1);
  EXPECT_EQ(peer_->snapshot().state, CONNECTED);
  EXPECT_EQ(newer->poisons, 0);
  EXPECT_EQ(channels[1]->poisons, 0);
  EXPECT_EQ(logged("The peer poisoned a channel in use"), 0);
  peer_->checkInvariants();
}

// A pong is meant for the clear channel of (sequence mod channels) + 1; one
// that cannot take it (poisoned by the other side, or refusing: its queue is
// at its bound) passes it to another usable channel of the mode, or the pong
// is dropped and counted. A ping of the Peer's own goes the same way.
TEST_F(PeerTest, PingsAndPongsGoOnAUsableChannelOrAreDroppedAndCounted) {
  struct Case {
    const char* name;
    int clear;
    std::vector<std::size_t> unusable;
    std::vector<std::size_t> refusing;
    int carriedBy;  // index of the channel that takes the pong, -1: none
  };
  const std::vector<Case> cases = {
      {"the channel meant is usable", 3, {}, {}, 0},
      {"the channel meant was poisoned", 3, {0}, {}, 1},
      {"two of three poisoned", 3, {0, 1}, {}, 2},
      {"the one channel poisoned", 1, {0}, {}, -1},
      {"the one channel refuses", 1, {}, {0}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (peer_) {
      peer_->drop();
      runtime_->reset();
    }
    auto channels = connectAccepted(c.clear, 0);
    for (std::size_t i : c.unusable) channels[i]->usable = false;
    for (std::size_t i : c.refusing) channels[i]->acceptControl = false;
    std::vector<std::size_t> before;
    for (const auto& channel : channels) before.push_back(channel->controls().size());
    const std::uint64_t dropped = testing::counterValue("net-messaging-control-dropped");
    // Sequence 3 is meant for priority 1 whatever the number of channels.
    peer_->onControlMessage(4, kPingFlags, makePingBody(PingMessage{99, 3}), kPriorityHigh,
                            kModeClear);
    for (std::size_t i = 0; i < channels.size(); ++i) {
      const auto controls = channels[i]->controls();
      const bool carries = static_cast<int>(i) == c.carriedBy;
      // A channel that refuses has still been offered the pong.
      const bool offered =
          carries || std::find(c.refusing.begin(), c.refusing.end(), i) != c.refusing.end();
      ASSERT_EQ(controls.size(), before[i] + (offered ? 1 : 0)) << "channel " << i;
      if (offered) {
        EXPECT_EQ(controls.back().mflags, static_cast<int>(kPongFlags));
        EXPECT_EQ(controls.back().sessionId, 4);
        EXPECT_EQ(controls.back().ping.sequence, 3u);
      }
    }
    EXPECT_EQ(testing::counterValue("net-messaging-control-dropped"),
              dropped + (c.carriedBy < 0 ? 1 : 0));

    // The Peer's own pings: none reaches a channel that cannot send.
    advance(milliseconds(10000));
    for (std::size_t i : c.unusable) EXPECT_EQ(channels[i]->controls().size(), before[i]);
  }
  EXPECT_GE(logged("Failed to send Pong control message."), 1);
}

// The messages queued for a node whose channel takes none of them hold a
// quarter of the pool at most; the next sends are refused as "queue full",
// and each message taken off makes room for one more.
TEST_F(PeerTest, TheMessagesQueuedForANodeHoldAQuarterOfThePoolAtMost) {
  auto channels = connectAccepted(1, 0);
  auto table = boost::make_shared<PeerTable>();
  table->add(peer_);
  auto prio = boost::make_shared<PrioSchedulerBundle>(table, table->makeAttachFunction(kModeClear));
  auto rr = boost::make_shared<RRSchedulerBundle>(prio, prio->bindAddProducer(1));
  // A session far deeper than the pool: the Peer's share is what holds.
  boost::intrusive_ptr<Semaphore> depth(new Semaphore(1000, nullptr));
  auto queues = std::make_unique<QueueBundle>(rr, rr->bindAddProducer(), 50, true, depth, 1);
  const std::uint32_t share = pool_.size() / Peer::kPoolShareDivisor;
  std::uint32_t queued = 0;
  boost::system::error_code error;
  while (queued <= pool_.size() &&
         !(error = queues->enqueue(remote_, 0, testing::messageOf(8), SendOptions()))) {
    ++queued;
  }
  EXPECT_EQ(queued, share);
  EXPECT_EQ(error, makeErrorCode(queue_full));
  EXPECT_EQ(pool_.available(), pool_.size() - share);
  EXPECT_EQ(testing::counterValue("session-50-queue-full"), 1u);
  QueueNode* node = channels[0]->feeder()->dequeueForChannel(1, kModeClear);
  ASSERT_NE(node, nullptr);
  pool_.release(node);
  EXPECT_FALSE(queues->enqueue(remote_, 0, testing::messageOf(8), SendOptions()));
  EXPECT_EQ(queues->enqueue(remote_, 0, testing::messageOf(8), SendOptions()),
            makeErrorCode(queue_full));
  peer_->drop();
  table->remove(remote_);
  queues.reset();
  EXPECT_EQ(pool_.available(), pool_.size());
}

// Every socket a Peer holds counts against its bound, whatever its channel's
// state: a channel that the other side poisoned and that is still in its slot
// (its report not yet handled) counts too, so that a channel replaced beside
// it is closed at once instead of making a third socket.
TEST_F(PeerTest, EveryOpenSocketOfAPeerCountsAgainstItsBound) {
  struct Case {
    const char* name;
    bool secureUnusable;
    int replacedShutdowns;
  };
  const std::vector<Case> cases = {
      {"both channels usable", false, 1},
      {"the secure one poisoned by the other side", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (peer_) {
      peer_->drop();
      runtime_->reset();
    }
    auto channels = connectAccepted(1, 1);
    peer_->setSocketBound(2);
    channels[1]->usable = !c.secureUnusable;
    auto newer = boost::make_shared<ScriptedChannel>(kPriorityLow, kModeClear);
    EXPECT_TRUE(peer_->handleUnsolicitedResult(result(newer, true, 1, true)));
    EXPECT_EQ(channels[0]->poisons, 1);
    EXPECT_EQ(channels[0]->shutdowns, c.replacedShutdowns);
    EXPECT_EQ(peer_->snapshot().cleanupChannels, 0u);
    EXPECT_EQ(channels[1]->shutdowns, 0);
    EXPECT_EQ(newer->shutdowns, 0);
    peer_->checkInvariants();
  }
}

// A secure channel is taken only into a set whose first channel announced
// secure mode: the other records are refused and closed, whatever the secure
// channel's own record says, and the set goes on as it was.
TEST_F(PeerTest, ASecureChannelItsSetDidNotAgreeOnIsRefused) {
  struct Case {
    const char* name;
    bool setSecure;      // what the first clear channel announced
    bool channelSecure;  // what the secure channel's own record says
    bool taken;
  };
  const std::vector<Case> cases = {
      {"set without secure mode, channel announcing it", false, true, false},
      {"set without secure mode, channel not announcing it", false, false, false},
      {"set with secure mode", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (peer_) {
      peer_->drop();
      runtime_->reset();
    }
    makePeer(false);
    auto clear = boost::make_shared<ScriptedChannel>(kPriorityLow, kModeClear);
    EXPECT_TRUE(peer_->handleUnsolicitedResult(result(clear, true, 1, c.setSecure)));
    auto secure = boost::make_shared<ScriptedChannel>(kPriorityLow, kModeSecure);
    EXPECT_TRUE(peer_->handleUnsolicitedResult(result(secure, true, 1, c.channelSecure)));
    const PeerSnapshot shot = peer_->snapshot();
    EXPECT_EQ(shot.state, CONNECTED);
    EXPECT_EQ(shot.secureChannelsInUse, c.taken ? 1u : 0u);
    EXPECT_EQ(secure->starts, c.taken ? 1 : 0);
    EXPECT_EQ(secure->shutdowns, c.taken ? 0 : 1);
    EXPECT_EQ(clear->poisons + clear->shutdowns, 0);
    peer_->checkInvariants();
  }
}

// A drop shuts every channel down, whatever the set announced: a secure
// channel that came first, and then a clear one that agreed on no secure
// mode, is closed too (left open, it would keep the message service's stop
// waiting for the other side).
TEST_F(PeerTest, DropClosesEveryChannelWhateverItsSetAnnounced) {
  struct Case {
    const char* name;
    bool secureFirst;
    bool clearAnnouncesSecure;
  };
  const std::vector<Case> cases = {
      {"clear, then secure, both in secure mode", false, true},
      {"secure first, then clear without secure mode", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (peer_) {
      peer_->drop();
      runtime_->reset();
    }
    makePeer(false);
    auto clear = boost::make_shared<ScriptedChannel>(kPriorityLow, kModeClear);
    auto secure = boost::make_shared<ScriptedChannel>(kPriorityLow, kModeSecure);
    if (c.secureFirst) {
      EXPECT_TRUE(peer_->handleUnsolicitedResult(result(secure, true, 1, true)));
      EXPECT_TRUE(peer_->handleUnsolicitedResult(result(clear, true, 1, c.clearAnnouncesSecure)));
    } else {
      EXPECT_TRUE(peer_->handleUnsolicitedResult(result(clear, true, 1, c.clearAnnouncesSecure)));
      EXPECT_TRUE(peer_->handleUnsolicitedResult(result(secure, true, 1, true)));
    }
    EXPECT_EQ(secure->starts, 1);
    peer_->drop();
    EXPECT_EQ(clear->shutdowns, 1);
    EXPECT_EQ(secure->shutdowns, 1);
    peer_->checkInvariants();
  }
}

}  // namespace
}  // namespace net::messaging

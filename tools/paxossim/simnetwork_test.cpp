/*
 * Tests SimNetwork with three nodes on a manual clock and a seeded random stream. The fixture
 * joins a Recorder to each node; tests send through the sessions, and drain() alternates
 * deliveries with clock steps until nothing is in flight. They then compare what the recorders
 * noted, and when, with the order, losses and times expected. Some tests build several networks in
 * one run, while the clock and the random stream carry on from one to the next.
 */
#include "tools/paxossim/simnetwork.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "common/thriftio/buffer.h"

namespace raru {
namespace paxos {
namespace sim {
namespace simnetworktest {
namespace {

// Records what reaches a node: "<sender byte>:<flags>:<payload>", and when.
class Recorder : public net::messaging::SessionCallback {
 public:
  void handle(const boost::intrusive_ptr<net::messaging::BufferVector>& message, const Guid& sender,
              std::uint32_t mflags) override {
    std::string payload;
    for (const auto& b : *message)
      payload.append(reinterpret_cast<const char*>(b->data()), b->size());
    // With one-digit sender and flags the prefix is four characters, as in "1:1:57", which the
    // sorting by number below relies on.
    got.push_back(std::to_string(sender.bytes()[15]) + ":" + std::to_string(mflags) + ":" +
                  payload);
    at.push_back(clock->nowMicros());
  }
  std::string name() const override { return "recorder"; }
  std::vector<std::string> got;
  std::vector<std::uint64_t> at;
  const kelda::Clock* clock = nullptr;
};

Guid guid(std::uint8_t n) {
  Guid::Bytes bytes{};
  bytes[15] = n;
  return Guid(bytes);
}

class SimNetworkTest : public ::testing::Test {
 protected:
  // Appends to recorders_ and sessions_, so a test that builds again clears both first; otherwise
  // index 0 would still mean the old network's node, whose session refers to a network that is
  // gone.
  void build(SimNetwork::Faults faults) {
    network_ = std::make_unique<SimNetwork>(random_, clock_, faults);
    for (std::uint8_t n = 1; n <= 3; ++n) {
      network_->addNode(guid(n));
      network_->setUp(n - 1, true);
      recorders_.push_back(boost::make_shared<Recorder>());
      recorders_.back()->clock = &clock_;
      sessions_.push_back(network_->provider(n - 1).joinSession(15, recorders_.back(), {}));
    }
  }

  // `from` is a node index but `to` is the last byte of an id, one higher than the index: send(0,
  // 2, ...) goes from the first node to the second. The call must succeed even when the network
  // loses the message.
  void send(int from, std::uint8_t to, std::uint32_t flags, const std::string& text) {
    boost::intrusive_ptr<net::messaging::Buffer> buffer(
        new net::messaging::HeapBuffer(text.size()));
    std::copy(text.begin(), text.end(), buffer->data());
    boost::system::error_code error;
    EXPECT_TRUE(sessions_[static_cast<std::size_t>(from)]->send(buffer, guid(to), flags, error));
  }

  // Delivers everything, moving the clock as far as needed.
  void drain() {
    while (network_->inFlight() > 0) {
      // When deliverNext() returns false with messages in flight, the earliest lies in the future,
      // so the subtraction cannot wrap.
      if (!network_->deliverNext()) clock_.advanceMicros(network_->nextDue() - clock_.nowMicros());
    }
  }

  SimRandom random_{42};
  kelda::ManualClock clock_{1000};
  std::unique_ptr<SimNetwork> network_;
  std::vector<boost::shared_ptr<Recorder>> recorders_;
  std::vector<boost::shared_ptr<net::messaging::Session>> sessions_;
};

TEST_F(SimNetworkTest, WithoutFaultsDeliversInOrderAfterTheDelayWithFlagsAndSender) {
  build({});
  send(0, 2, 9, "a");
  send(0, 2, 10, "b");
  send(2, 1, 7, "c");
  EXPECT_FALSE(network_->deliverNext());  // nothing is due yet
  drain();
  EXPECT_EQ(recorders_[1]->got, (std::vector<std::string>{"1:9:a", "1:10:b"}));
  EXPECT_EQ(recorders_[0]->got, (std::vector<std::string>{"3:7:c"}));
  // The clock starts at 1000 and the default latency is 1000. All three messages fall due at 2000,
  // so their order comes from the sequence number alone.
  EXPECT_EQ(clock_.nowMicros(), 2000u);
}

TEST_F(SimNetworkTest, DownNodesAndPartitionsLoseMessagesUntilHealed) {
  build({});
  send(0, 2, 1, "in flight to a node that goes down");
  network_->setUp(1, false);
  // Node index 1 is down and addresses itself here; the send reports success but puts nothing in
  // flight.
  send(1, 1, 1, "from a down node");
  drain();
  network_->setUp(1, true);
  // Going down made the network forget the callback, so without this join the node would miss
  // everything for that reason and the partition would not be tested.
  sessions_[1] = network_->provider(1).joinSession(15, recorders_[1], {});
  send(0, 2, 1, "cut in flight");
  // Separates the first node from the other two while "cut in flight" is under way; it was sent
  // within one group and is lost at delivery.
  network_->partition({0, 1, 1});
  send(0, 2, 1, "across");
  send(1, 3, 1, "within");
  drain();
  EXPECT_TRUE(recorders_[0]->got.empty());
  EXPECT_TRUE(recorders_[1]->got.empty());
  EXPECT_EQ(recorders_[2]->got, (std::vector<std::string>{"2:1:within"}));
  EXPECT_FALSE(network_->provider(0).isPeerConnected(guid(3)));
  network_->heal();
  EXPECT_TRUE(network_->provider(0).isPeerConnected(guid(3)));
  send(0, 3, 1, "healed");
  drain();
  EXPECT_EQ(recorders_[2]->got.back(), "1:1:healed");
}

TEST_F(SimNetworkTest, LossDuplicationAndReorderingFollowTheSeed) {
  auto run = [this](std::uint64_t seed) {
    random_ = SimRandom(seed);
    recorders_.clear();
    sessions_.clear();
    build({0.2, 0.2, true});
    for (int i = 0; i < 200; ++i) send(0, 2, 1, std::to_string(i));
    drain();
    return recorders_[1]->got;
  };
  const auto first = run(7);
  // The second run starts at a later clock time, but all due times shift alike, and `got` holds no
  // times.
  EXPECT_EQ(run(7), first);
  EXPECT_NE(run(8), first);
  // These counts belong to the last network built, the one with seed 8. Of 200 sends about 40 are
  // lost, and about 32 of the other 160 are duplicated.
  EXPECT_GT(network_->lost, 10u);
  EXPECT_GT(network_->duplicated, 10u);
  std::vector<std::string> sorted = first;
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a.substr(4)) < std::stoi(b.substr(4));
  });
  EXPECT_NE(sorted, first);  // reordered
}

// A healed network keeps each link's order (a series of fragments can
// complete), and draws as it did, so the schedule after healing replays.
TEST_F(SimNetworkTest, HealingEndsReorderingButKeepsTheDraws) {
  build({0, 0, true});
  network_->heal();
  for (int i = 0; i < 100; ++i) send(0, 2, 1, std::to_string(i));
  drain();
  std::vector<std::string> inOrder;
  for (int i = 0; i < 100; ++i) inOrder.push_back("1:1:" + std::to_string(i));
  EXPECT_EQ(recorders_[1]->got, inOrder);

  // Same seed as random_, advanced by one draw per send. The next values agree only if the healed
  // network drew exactly that often, so the zero loss and duplication rates must draw nothing.
  SimRandom unhealed(42);
  for (int i = 0; i < 100; ++i) unhealed.next();  // one jitter per send
  EXPECT_EQ(random_.between(0, 1000000), unhealed.between(0, 1000000));
}

TEST_F(SimNetworkTest, LinksTakeTheirLatencyAndSendAtMostTheirRate) {
  struct Case {
    const char* name;
    std::uint64_t latency;
    std::uint64_t rate;  // bytes per second, 0: unbounded
    std::vector<std::size_t> sizes;
    std::vector<std::uint64_t> arrivals;  // after the sends
  };
  // In the third case 1000 bytes at 10000 per second take 100000 micros. The messages leave at
  // 100000, 200000 and 200100, and each arrives 500 later.
  const Case cases[] = {
      {"the default: 1 ms, no rate", 1000, 0, {1000, 1000}, {1000, 1000}},
      {"no latency, no rate: due at once", 0, 0, {1000, 1}, {0, 0}},
      {"each waits for the link to send what went before",
       500,
       10000,
       {1000, 1000, 1},
       {100500, 200500, 200600}},
      {"a part of a microsecond counts whole", 0, 3, {1}, {333334}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorders_.clear();
    sessions_.clear();
    build({});
    network_->setLinks(c.latency, c.rate);
    const std::uint64_t start = clock_.nowMicros();
    for (const std::size_t size : c.sizes) send(0, 2, 1, std::string(size, 'x'));
    send(0, 3, 1, "another link waits for nothing");
    drain();
    std::vector<std::uint64_t> arrivals;
    for (const std::uint64_t at : recorders_[1]->at) arrivals.push_back(at - start);
    EXPECT_EQ(arrivals, c.arrivals);
    EXPECT_EQ(recorders_[2]->at.size(), 1u);
    // The sum starts at 30, the length of the text sent to the third node.
    EXPECT_EQ(network_->deliveredBytes,
              std::accumulate(c.sizes.begin(), c.sizes.end(), std::size_t{30}));
  }
  // An idle link sends at once: the backlog of earlier messages is gone.
  clock_.advanceMicros(5000000);
  // The network is still that of the last case, 3 bytes per second without latency, so one byte
  // again takes 333334 micros.
  const std::uint64_t now = clock_.nowMicros();
  send(0, 2, 1, "x");
  drain();
  EXPECT_EQ(recorders_[1]->at.back(), now + 333334);
}

TEST_F(SimNetworkTest, WithoutReorderingEachLinkKeepsSendingOrderUnderLossAndDuplication) {
  for (const std::uint64_t rate : {std::uint64_t{0}, std::uint64_t{2000}}) {
    SCOPED_TRACE(rate);
    recorders_.clear();
    sessions_.clear();
    build({0.2, 0.2, false});
    network_->setLinks(1000, rate);
    // Starting at 1000 gives every payload four digits, so the order of the strings is the order
    // of the numbers. Duplicates are equal and still count as sorted.
    for (int i = 0; i < 200; ++i) send(0, 2, 1, std::to_string(1000 + i));
    drain();
    ASSERT_GT(recorders_[1]->got.size(), 100u);
    EXPECT_TRUE(std::is_sorted(recorders_[1]->got.begin(), recorders_[1]->got.end()));
    EXPECT_TRUE(std::is_sorted(recorders_[1]->at.begin(), recorders_[1]->at.end()));
  }
  // The rate holds under reordering too: 200 messages of 4 bytes at 2000
  // bytes a second take 0.4 s to go out, whatever the jitter.
  recorders_.clear();
  sessions_.clear();
  build({0, 0, true});
  network_->setLinks(0, 2000);
  const std::uint64_t start = clock_.nowMicros();
  for (int i = 0; i < 200; ++i) send(0, 2, 1, std::to_string(1000 + i));
  drain();
  // Messages leave 2000 micros apart, while the jitter can reach 99000, so a message can be
  // overtaken by many later ones.
  EXPECT_FALSE(std::is_sorted(recorders_[1]->got.begin(), recorders_[1]->got.end()));
  // The jitter only adds to a departure, so the last arrival cannot come before the last message
  // has gone out.
  EXPECT_GE(recorders_[1]->at.back(), start + 400000);
}

}  // namespace
}  // namespace simnetworktest
}  // namespace sim
}  // namespace paxos
}  // namespace raru

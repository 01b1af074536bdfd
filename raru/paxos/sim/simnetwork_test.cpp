/*
 * Tests the simulated network with three nodes, a seeded random source and a manually advanced
 * clock. The fixture joins a Recorder to a session on each node; tests send through the sessions,
 * drain until nothing is in flight and compare the recorded strings. Nodes are indexed from 0 but
 * their guids count from 1, so index 0 shows up as sender 1.
 */
#include "raru/paxos/sim/simnetwork.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "net/messaging/buffer.h"

namespace raru {
namespace paxos {
namespace sim {
namespace {

// Records what reaches a node: "<sender byte>:<flags>:<payload>".
class Recorder : public net::messaging::SessionCallback {
 public:
  void handle(const boost::intrusive_ptr<net::messaging::BufferVector>& message, const Guid& sender,
              std::uint32_t mflags) override {
    std::string payload;
    for (const auto& b : *message)
      payload.append(reinterpret_cast<const char*>(b->data()), b->size());
    got.push_back(std::to_string(sender.bytes()[15]) + ":" + std::to_string(mflags) + ":" +
                  payload);
  }
  std::string name() const override { return "recorder"; }
  std::vector<std::string> got;
};

// Sets only the last byte, the one Recorder prints as the sender.
Guid guid(std::uint8_t n) {
  Guid::Bytes bytes{};
  bytes[15] = n;
  return Guid(bytes);
}

class SimNetworkTest : public ::testing::Test {
 protected:
  void build(SimNetwork::Faults faults) {
    network_ = std::make_unique<SimNetwork>(random_, clock_, faults);
    for (std::uint8_t n = 1; n <= 3; ++n) {
      network_->addNode(guid(n));
      network_->setUp(n - 1, true);
      recorders_.push_back(boost::make_shared<Recorder>());
      sessions_.push_back(network_->provider(n - 1).joinSession(15, recorders_.back(), {}));
    }
  }

  // The sender is an index and the receiver a guid number: send(0, 2, ...) goes from the first
  // node to the second. The call must succeed even when the message is lost later.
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
  // The clock started at 1000, so the delay without faults is 1000 microseconds.
  EXPECT_EQ(clock_.nowMicros(), 2000u);
}

TEST_F(SimNetworkTest, DownNodesAndPartitionsLoseMessagesUntilHealed) {
  build({});
  send(0, 2, 1, "in flight to a node that goes down");
  network_->setUp(1, false);
  send(1, 1, 1, "from a down node");
  drain();
  network_->setUp(1, true);
  // The same recorder joins again, so a message surviving the outage would still show up in its
  // list.
  sessions_[1] = network_->provider(1).joinSession(15, recorders_[1], {});
  send(0, 2, 1, "cut in flight");
  // One group number per node index: node 0 is alone, 1 and 2 are together. The message already
  // under way from 0 to 1 is lost as well.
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
    // build appends, so without clearing, recorders_[1] would still be the earlier run's. The
    // sessions also go before build replaces their network.
    recorders_.clear();
    sessions_.clear();
    build({0.2, 0.2, true});
    for (int i = 0; i < 200; ++i) send(0, 2, 1, std::to_string(i));
    drain();
    return recorders_[1]->got;
  };
  const auto first = run(7);
  EXPECT_EQ(run(7), first);
  EXPECT_NE(run(8), first);
  // These counts come from the seed 8 run, whose network was built last.
  EXPECT_GT(network_->lost, 10u);
  EXPECT_GT(network_->duplicated, 10u);
  std::vector<std::string> sorted = first;
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    // Skips the "1:1:" prefix and compares numbers, since as text "10" sorts before "9".
    // Duplicates are equal strings, so their order among themselves does not matter.
    return std::stoi(a.substr(4)) < std::stoi(b.substr(4));
  });
  EXPECT_NE(sorted, first);  // reordered
}

}  // namespace
}  // namespace sim
}  // namespace paxos
}  // namespace raru

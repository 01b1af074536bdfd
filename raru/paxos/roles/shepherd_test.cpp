#include "raru/paxos/roles/shepherd.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "common/classlib/ndc.h"
#include "common/classlib/testing/capture_appender.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/testing/rolefixture.h"

namespace raru {
namespace paxos {
namespace {

class ShepherdTest : public testing::RoleFixture {
 protected:
  void make() {
    onLoop([&] { shepherd_ = Shepherd::create(20, proposal(4), 101, replica(2), sender_); });
  }

  boost::shared_ptr<Shepherd> shepherd_;
};

// Each resend waits twice as long as the one before, from 2 s up to 16 s:
// at a fixed 2 s, the Shepherds of a follower's full window sent more
// msg_propose than a link of 1 KiB/s carried, and the msg_p1b and msg_p2b
// on that link waited behind them until the schedule ended (seed
// 205002545).
TEST_F(ShepherdTest, ProposesAtStartThenBacksOffUntilStopped) {
  make();
  EXPECT_EQ(shepherd_->max_resend_wait(), boost::posix_time::seconds(16));
  auto sent = take(msg_propose);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, replica(2));
  // The body is the slot then the proposal; the prefix is the sender's.
  net::messaging::ThriftDeserializer reader;
  readerOver(reader, sent[0].body);
  EXPECT_EQ(reader.readI64(), 20);
  Proposal p;
  reader.read(p);
  EXPECT_EQ(p, proposal(4));
  EXPECT_EQ(reader.remaining(), 0u);

  advance(2 * kSecond - 1000);
  EXPECT_TRUE(sender_->messages.empty());
  advance(1000);
  EXPECT_EQ(take(msg_propose).size(), 1u);
  // The seconds after the start at which msg_propose went out again.
  std::vector<std::uint64_t> sentAt;
  for (std::uint64_t second = 3; second <= 80; ++second) {
    advance(kSecond);
    const auto again = take(msg_propose);
    EXPECT_LE(again.size(), 1u) << second;
    if (!again.empty()) sentAt.push_back(second);
  }
  EXPECT_EQ(sentAt, (std::vector<std::uint64_t>{6, 14, 30, 46, 62, 78}));

  onLoop([&] { shepherd_->stop(); });
  onLoop([&] { shepherd_->stop(); });  // a second stop only logs
  advance(20 * kSecond);
  EXPECT_TRUE(sender_->messages.empty());
}

TEST_F(ShepherdTest, ReleasingItStopsIt) {
  make();
  sender_->messages.clear();
  onLoop([&] { shepherd_.reset(); });
  advance(10 * kSecond);
  EXPECT_TRUE(sender_->messages.empty());
  // Released off the loop, where its timer cannot be cancelled: the timer
  // fires into nothing.
  make();
  shepherd_.reset();
  sender_->messages.clear();
  advance(10 * kSecond);
  EXPECT_TRUE(sender_->messages.empty());
}

TEST_F(ShepherdTest, TheTimerLogsWithTheStateMachineAndConfigurationAsContext) {
  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.shepherd"));
  log4cxx::Logger::getLogger("paxos.shepherd")->setLevel(log4cxx::Level::getDebug());
  onLoop([&] {
    kelda::ndc::Scope caller("caller");
    shepherd_ = Shepherd::create(20, proposal(4), 101, replica(2), sender_);
  });
  advance(2 * kSecond);
  log4cxx::Logger::getLogger("paxos.shepherd")->setLevel(nullptr);
  std::vector<std::string> sends;
  for (const auto& r : capture.records())
    if (r.message.find("Sending propose message") != std::string::npos) sends.push_back(r.message);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_NE(sends[0].find("[caller] Sending propose message"), std::string::npos) << sends[0];
  // The timer pushes both: every context text shows, outermost first.
  EXPECT_NE(sends[1].find("[sm 101] Sending propose message"), std::string::npos) << sends[1];
  EXPECT_EQ(capture.count("Starting Shepherd"), 1);
  onLoop([&] { shepherd_.reset(); });
}

}  // namespace
}  // namespace paxos
}  // namespace raru

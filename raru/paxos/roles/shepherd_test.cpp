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

TEST_F(ShepherdTest, ProposesAtStartAndEveryTwoSecondsUntilStopped) {
  make();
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
  advance(10 * kSecond);
  EXPECT_EQ(take(msg_propose).size(), 5u);

  onLoop([&] { shepherd_->stop(); });
  onLoop([&] { shepherd_->stop(); });  // a second stop only logs
  advance(10 * kSecond);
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

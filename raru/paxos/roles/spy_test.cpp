/*
 * Drives a Spy on the fixture's event loop, with its messages collected and time moved on by hand.
 * Each completion is appended to completions_, so the tests can tell a missing callback from a
 * repeated one. Answers mostly go straight to count_response(); one test sends encoded bodies
 * through handle_message() to cover the decoding. The spy is created, called and destroyed on the
 * loop, as its timer needs.
 */
#include "raru/paxos/roles/spy.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "common/classlib/testing/capture_appender.h"
#include "raru/paxos/roles/errorcode.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/testing/rolefixture.h"

namespace raru {
namespace paxos {
namespace {

using testing::nodeAddress;

class SpyTest : public testing::RoleFixture {
 protected:
  // A test may have released its spy already. One that is left has to be destroyed on the loop,
  // because its destructor cancels the timer.
  ~SpyTest() override {
    if (spy_) onLoop([&] { spy_.reset(); });
  }

  struct Completion {
    boost::system::error_code error;
    std::string value;
  };

  // Builds and starts a spy for replicas given as pairs of node number and voting weight. Node 1
  // is the local one throughout.
  void make(const std::vector<std::pair<std::uint8_t, std::int32_t>>& weights) {
    configuration_ = testing::weightedConfiguration(1, weights);
    onLoop([&] {
      spy_ = Spy::create(
          local_, "read-me", configuration_, sender_,
          [this](const boost::system::error_code& error, const std::string& value) {
            completions_.push_back({error, value});
          },
          boost::posix_time::seconds(5));
    });
  }
  void answer(std::uint8_t from, std::int64_t slot, const std::string& value) {
    onLoop([&] { spy_->count_response(nodeAddress(from), slot, value); });
  }

  // The spy keeps a reference to this address, so it is declared before spy_ and destroyed after
  // it.
  const Address local_ = nodeAddress(1);
  Configuration configuration_;
  boost::shared_ptr<Spy> spy_;
  std::vector<Completion> completions_;
};

TEST_F(SpyTest, StartBroadcastsTheReadToEveryReplica) {
  make({{1, 1}, {2, 1}, {3, 1}});
  const auto sent = take(msg_read);
  ASSERT_EQ(sent.size(), 3u);
  // The messages come in the order of the configuration, nodes 1 to 3. The local node is sent one
  // too, since its answer is needed to complete the read.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].to, nodeAddress(static_cast<std::uint8_t>(i + 1)));
    net::messaging::ThriftDeserializer reader;
    readerOver(reader, sent[i].body);
    EXPECT_EQ(reader.readString(), "read-me");
  }
}

TEST_F(SpyTest, EdgeCases) {
  struct Answer {
    std::uint8_t from;
    std::int64_t slot;
    std::string value;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::int32_t>> weights;
    std::vector<Answer> answers;
    std::size_t completedAfter;  // answers after which it completed; 0: not by answers
    bool timeout;                // then let the time-out pass
    int error;                   // ErrorCode of the completion; -1: none at all
    std::string value;
  };
  const std::vector<std::pair<std::uint8_t, std::int32_t>> three{{1, 1}, {2, 1}, {3, 1}};
  // With three replicas of weight 1 a majority is 2. Nodes 2 and 3 reach it in the second case,
  // yet the read waits for node 1 and then returns slot 9, not the local slot 8. Among five
  // replicas two answers fall short of 3, so only the time-out completes the read. A local replica
  // of weight 3 out of 5 is a majority alone.
  const Case cases[] = {
      {"one replica, the local one", {{1, 1}}, {{1, 4, "l"}}, 1, false, err_success, "l"},
      {"a remote quorum waits for the local answer",
       three,
       {{2, 7, "seven"}, {3, 9, "nine"}, {1, 8, "eight"}},
       3,
       false,
       err_success,
       "nine"},
      {"equal slots keep the first value",
       three,
       {{1, 5, "first"}, {2, 5, "second"}},
       2,
       false,
       err_success,
       "first"},
      {"a counted replica's repeat may raise the value",
       three,
       {{2, 3, "old"}, {2, 9, "new"}, {1, 1, "local"}},
       3,
       false,
       err_success,
       "new"},
      {"time-out after the local answer: the best so far",
       {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}},
       {{2, 6, "remote"}, {1, 4, "local"}},
       0,
       true,
       err_success,
       "remote"},
      {"time-out with the local answer alone",
       three,
       {{1, 4, "local"}},
       0,
       true,
       err_success,
       "local"},
      {"time-out with remote answers only", three, {{2, 6, "remote"}}, 0, true, err_timed_out, ""},
      {"answers after completion are ignored",
       three,
       {{1, 1, "a"}, {2, 1, "b"}, {3, 9, "c"}},
       2,
       true,
       err_success,
       "a"},
      {"weights: a heavy local replica alone",
       {{1, 3}, {2, 1}, {3, 1}},
       {{1, 2, "l"}},
       1,
       false,
       err_success,
       "l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    completions_.clear();
    make(c.weights);
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      answer(c.answers[i].from, c.answers[i].slot, c.answers[i].value);
      // Checked after every answer, so completing too early fails as surely as not completing or
      // calling back twice.
      EXPECT_EQ(completions_.size(), c.completedAfter != 0 && i + 1 >= c.completedAfter ? 1u : 0u)
          << "after answer " << i + 1;
    }
    // One second past the spy's time-out of five. In the case that has already completed, this
    // shows that the time-out adds no second callback.
    if (c.timeout) advance(6 * kSecond);
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_EQ(completions_[0].error, makeErrorCode(static_cast<ErrorCode>(c.error)));
    EXPECT_EQ(completions_[0].value, c.value);
    onLoop([&] { spy_.reset(); });
  }
}

TEST_F(SpyTest, AnAnswerFromOutsideTheConfigurationDecidesNothing) {
  make({{1, 1}, {2, 1}, {3, 1}});
  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.spy"));
  answer(1, 5, "local");
  // Had node 9 carried weight, it would have made a quorum with the local answer; had its slot
  // counted, 100 would have displaced 5.
  answer(9, 100, "outsider");         // higher slot, no member
  EXPECT_TRUE(completions_.empty());  // and no weight either
  EXPECT_EQ(spy_->best_slot(), 5);
  answer(2, 6, "member");
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_EQ(completions_[0].value, "member");
  // The limiter behind this warning is shared by the whole process, so the count holds only while
  // the tests together stay within its allowance.
  EXPECT_EQ(capture.count("not a replica of configuration"), 1);
}

TEST_F(SpyTest, AnswersAreReadFromTheBodyAndAMalformedOneIsDropped) {
  // One local replica makes the first counted answer complete the read, so an empty completions_
  // after the two bad messages proves that neither was counted.
  make({{1, 1}});
  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.spy"));
  const auto deliver = [&](MessageType type, const std::vector<std::uint8_t>& body) {
    onLoop([&] {
      net::messaging::ThriftDeserializer reader;
      readerOver(reader, body);
      spy_->handle_message(nodeAddress(1), type, reader);
    });
  };
  deliver(msg_read_response, {0, 0, 0});  // the slot is cut short
  EXPECT_EQ(capture.count("Error reading slot"), 1);
  deliver(msg_read, {});
  EXPECT_EQ(capture.count("StateMachine received unexpected message type"), 1);
  EXPECT_TRUE(completions_.empty());
  // The slot is written before the value, the order in which the reader takes them.
  deliver(msg_read_response, bytesOf([](net::messaging::ThriftBuffer& b) {
            b.protocol().writeI64(12);
            b.serializer().writeString("value");
          }));
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_EQ(completions_[0].value, "value");
}

TEST_F(SpyTest, StopCancelsTheTimeOut) {
  make({{1, 1}, {2, 1}});
  onLoop([&] { spy_->stop(); });
  // Twice the time-out passes. A stopped read is not completed with an error; its callback is
  // simply never called.
  advance(10 * kSecond);
  EXPECT_TRUE(completions_.empty());
}

}  // namespace
}  // namespace paxos
}  // namespace raru

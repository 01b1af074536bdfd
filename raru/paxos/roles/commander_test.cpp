#include "raru/paxos/roles/commander.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "common/classlib/testing/capture_appender.h"
#include "raru/paxos/roles/peerwarning.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/testing/configscope.h"
#include "raru/paxos/roles/testing/rolefixture.h"

namespace raru {
namespace paxos {
namespace {

using testing::ConfigScope;

class CommanderTest : public testing::RoleFixture {
 protected:
  CommanderTest() { detail::resetPeerWarnings(); }

  void make(const Configuration& c, const PValue& pv) {
    configuration_ = c;
    onLoop([&] { commander_ = Commander::create(leader_, configuration_, pv, sender_); });
  }
  void answer(std::uint8_t from, const BallotNumber& b, bool accepted = true) {
    onLoop([&] { commander_->handle_p2b(replica(from), b, accepted); });
  }
  // The PValues of the msg_p2a sent since the last call, one per recipient.
  std::vector<PValue> p2as() {
    std::vector<PValue> out;
    for (const auto& s : take(msg_p2a)) {
      net::messaging::ThriftDeserializer reader;
      readerOver(reader, s.body);
      out.push_back(read_p2a(reader));
    }
    return out;
  }

  const PValue pvalue_ = makePValue(ballot(5), 12, proposal(7));
  Configuration configuration_;
  boost::shared_ptr<Commander> commander_;

  static PValue makePValue(const BallotNumber& b, std::int64_t slot, const Proposal& p) {
    PValue pv;
    pv.ballot_number = b;
    pv.slot_number = slot;
    pv.proposal = p;
    return pv;
  }
};

TEST_F(CommanderTest, AMajorityDecidesOnceAndTheDecisionGoesOutFirst) {
  make(configuration({1, 1, 1}), pvalue_);
  const auto firstRound = take(msg_p2a);
  ASSERT_EQ(firstRound.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(firstRound[i].to, replica(i + 1));
  std::size_t decisionsSentAtReport = 0;
  leader_.onReport = [&] { decisionsSentAtReport = sender_->messages.size(); };

  answer(2, ballot(5));
  EXPECT_TRUE(leader_.decisions.empty());
  answer(2, ballot(5));  // a retransmitted answer counts once
  EXPECT_TRUE(leader_.decisions.empty());
  answer(3, ballot(5));
  ASSERT_EQ(leader_.decisions.size(), 1u);
  EXPECT_EQ(leader_.decisions[0], pvalue_);
  EXPECT_TRUE(commander_->decided());
  EXPECT_EQ(decisionsSentAtReport, 3u);
  const auto decisions = take(msg_decision);
  ASSERT_EQ(decisions.size(), 3u);
  net::messaging::ThriftDeserializer reader;
  readerOver(reader, decisions[0].body);
  const SlotProposal decided = read_decision(reader);
  EXPECT_EQ(decided.slot, 12);
  EXPECT_EQ(decided.proposal, proposal(7));

  // Later answers, even a higher ballot, change nothing; the timer is off.
  answer(1, ballot(5));
  answer(1, ballot(9), false);
  EXPECT_EQ(leader_.decisions.size(), 1u);
  EXPECT_TRUE(leader_.preemptions.empty());
  advance(60 * kSecond);
  EXPECT_TRUE(sender_->messages.empty());
}

TEST_F(CommanderTest, AnswersThatDoNotCount) {
  struct Case {
    const char* name;
    std::uint8_t from;
    BallotNumber ballot;
    bool accepted;
    bool preempts;
  };
  const Case cases[] = {
      {"rejection with a higher ballot", 2, ballot(6), false, true},
      {"acceptance with a higher ballot", 2, ballot(6), true, true},
      {"same number, higher leader", 2, ballot(5, 3), false, true},
      {"rejection with its own ballot", 2, ballot(5), false, false},
      {"acceptance with a lower ballot", 2, ballot(4), true, false},
      {"rejection with a lower ballot", 2, ballot(4), false, false},
      {"acceptance from outside", 9, ballot(5), true, false},
      {"higher ballot from outside", 9, ballot(60), false, false},
  };
  for (const auto& c : cases) {
    leader_ = testing::RecordingLeader();
    make(configuration({1, 1}), pvalue_);
    answer(c.from, c.ballot, c.accepted);
    answer(1, ballot(5));
    // With two replicas a counted answer of the first would decide.
    EXPECT_TRUE(leader_.decisions.empty()) << c.name;
    ASSERT_EQ(leader_.preemptions.size(), c.preempts ? 1u : 0u) << c.name;
    if (c.preempts) {
      EXPECT_EQ(leader_.preemptions[0], c.ballot) << c.name;
    }
    answer(2, ballot(5));
    EXPECT_EQ(leader_.decisions.size(), 1u) << c.name;
    onLoop([&] { commander_.reset(); });
  }
}

TEST_F(CommanderTest, AHeavyReplicaAndOneOtherDecide) {
  make(configuration({2, 1, 1}), pvalue_);
  answer(2, ballot(5));  // weight 1
  answer(3, ballot(5));  // weight 1
  EXPECT_TRUE(leader_.decisions.empty());
  answer(1, ballot(5));  // weight 2
  EXPECT_EQ(leader_.decisions.size(), 1u);
}

// Acceptances of two ballots are no majority: one acceptor voted for the
// old ballot, another for the new one; together they must not decide, or a
// Leader that re-ballots its Commanders could decide two values for a slot.
TEST_F(CommanderTest, SetBallotStartsTheCountAfresh) {
  make(configuration({1, 1, 1}), pvalue_);
  answer(1, ballot(5));
  onLoop([&] { commander_->set_ballot(ballot(8, 2)); });
  answer(2, ballot(8, 2));
  EXPECT_TRUE(leader_.decisions.empty());
  answer(1, ballot(5));  // the old ballot no longer counts
  EXPECT_TRUE(leader_.decisions.empty());
  // The next p2a carries the new ballot.
  sender_->messages.clear();
  advance(7 * kSecond);
  const auto again = p2as();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].ballot_number, ballot(8, 2));
  answer(3, ballot(8, 2));
  ASSERT_EQ(leader_.decisions.size(), 1u);
  EXPECT_EQ(leader_.decisions[0].ballot_number, ballot(8, 2));
}

// The Leader hears of every msg_p2a as it goes out, under the ballot it
// carried: its record of what each slot was offered depends on it.
TEST_F(CommanderTest, EveryP2aIsReportedWithTheBallotItCarried) {
  make(configuration({1, 1, 1}), pvalue_);
  EXPECT_EQ(leader_.p2aSent, std::vector<PValue>{pvalue_});
  onLoop([&] { commander_->set_ballot(ballot(8, 2)); });
  EXPECT_EQ(leader_.p2aSent.size(), 1u);  // nothing went out yet
  advance(7 * kSecond);
  const PValue reballoted = makePValue(ballot(8, 2), 12, proposal(7));
  EXPECT_EQ(leader_.p2aSent, (std::vector<PValue>{pvalue_, reballoted}));
  onLoop([&] { commander_->stop(); });
  advance(60 * kSecond);
  EXPECT_EQ(leader_.p2aSent.size(), 2u);
}

TEST_F(CommanderTest, ADecidedCommanderStaysDecided) {
  make(configuration({1, 1, 1}), pvalue_);
  answer(1, ballot(5));
  answer(2, ballot(5));
  ASSERT_EQ(leader_.decisions.size(), 1u);
  onLoop([&] { commander_->set_ballot(ballot(9)); });
  EXPECT_TRUE(commander_->decided());
  EXPECT_EQ(commander_->pvalue(), pvalue_);
  answer(3, ballot(9));
  answer(1, ballot(9));
  EXPECT_EQ(leader_.decisions.size(), 1u);
  sender_->messages.clear();
  advance(60 * kSecond);
  EXPECT_TRUE(sender_->messages.empty());
}

TEST_F(CommanderTest, RetriesAfterOneIntervalUntilStopped) {
  make(configuration({1, 1, 1}), pvalue_);
  EXPECT_EQ(commander_->retry_timeout(), boost::posix_time::seconds(7));
  EXPECT_EQ(p2as().size(), 3u);
  advance(7 * kSecond - 1000);
  EXPECT_TRUE(p2as().empty());
  advance(1000);
  const auto second = p2as();
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[2], pvalue_);
  onLoop([&] { commander_->stop(); });
  advance(120 * kSecond);
  EXPECT_TRUE(p2as().empty());
  // Releasing the Commander stops it too.
  make(configuration({1, 1, 1}), pvalue_);
  onLoop([&] { commander_.reset(); });
  sender_->messages.clear();
  advance(120 * kSecond);
  EXPECT_TRUE(sender_->messages.empty());
  // Released off the loop, where its timer cannot be cancelled: the timer
  // fires into nothing.
  make(configuration({1, 1, 1}), pvalue_);
  commander_.reset();
  sender_->messages.clear();
  advance(120 * kSecond);
  EXPECT_TRUE(sender_->messages.empty());
}

// On a link slower than the retry interval the answers to the first msg_p2a
// come after the retry: resent at a fixed pace, msg_p2a queued on the link
// faster than it carried them, and the answers and every other message
// behind them waited longer and longer. Unanswered, each retry waits twice
// as long as the one before, up to the cap; a new ballot starts afresh
// and goes out within one interval, whatever the wait was.
TEST_F(CommanderTest, AnUnansweredCommanderBacksOffAndANewBallotStartsAfresh) {
  ConfigScope config(
      "<Raru><Paxos><P2ARetryTimeoutInSeconds>2</P2ARetryTimeoutInSeconds></Paxos></Raru>");
  make(configuration({1, 1, 1}), pvalue_);
  EXPECT_EQ(commander_->max_retry_wait(), boost::posix_time::seconds(16));
  answer(1, ballot(5));  // its own acceptor: no majority yet
  // The seconds after `from` at which msg_p2a went out, until `until`, with
  // the ballot each carried.
  std::uint64_t now = 0;
  auto sends = [&](std::uint64_t until) {
    std::vector<std::pair<std::uint64_t, BallotNumber>> out;
    for (; now < until; ++now) {
      advance(kSecond);
      const auto sent = p2as();
      if (!sent.empty()) out.emplace_back(now + 1, sent.front().ballot_number);
    }
    return out;
  };
  sender_->messages.clear();
  using Sends = std::vector<std::pair<std::uint64_t, BallotNumber>>;
  EXPECT_EQ(sends(80), (Sends{{2, ballot(5)},
                              {6, ballot(5)},
                              {14, ballot(5)},
                              {30, ballot(5)},
                              {46, ballot(5)},
                              {62, ballot(5)},
                              {78, ballot(5)}}));
  // At 80 s the next retry is due at 94 s; the new ballot goes out by 82 s.
  onLoop([&] { commander_->set_ballot(ballot(8, 2)); });
  EXPECT_EQ(commander_->retry_wait(), boost::posix_time::seconds(2));
  EXPECT_EQ(
      sends(120),
      (Sends{{82, ballot(8, 2)}, {86, ballot(8, 2)}, {94, ballot(8, 2)}, {110, ballot(8, 2)}}));
  // Its own ballot again is no new ballot: the wait goes on from where it is.
  onLoop([&] { commander_->set_ballot(ballot(8, 2)); });
  EXPECT_EQ(commander_->retry_wait(), boost::posix_time::seconds(16));
  // Answered at last: decided, and nothing more goes out.
  answer(1, ballot(8, 2));
  answer(3, ballot(8, 2));
  ASSERT_EQ(leader_.decisions.size(), 1u);
  sender_->messages.clear();
  advance(120 * kSecond);
  EXPECT_TRUE(p2as().empty());
}

// An acceptor that answered with a higher ballot refuses every msg_p2a of
// this one: resending it only fed the link. The refused Commander sends
// nothing until its Leader moves it to a newer ballot; it tells the Leader
// of the refusal again at each retry, as the answer to a resend would, so
// that the Leader keeps seeking that ballot; and acceptances of its ballot
// that still come in count.
TEST_F(CommanderTest, ARefusedCommanderSendsNothingUntilItsLeaderHoldsANewerBallot) {
  struct Case {
    const char* name;
    BallotNumber refusal;
    bool accepted;
  };
  const Case cases[] = {
      {"a rejection with a higher ballot", ballot(6), false},
      {"an acceptance with a higher ballot", ballot(6, 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leader_ = testing::RecordingLeader();
    make(configuration({1, 1, 1}), pvalue_);
    EXPECT_EQ(p2as().size(), 3u);
    answer(2, c.refusal, c.accepted);
    EXPECT_EQ(commander_->state(), Commander::State::refused);
    ASSERT_EQ(leader_.preemptions.size(), 1u);
    answer(3, ballot(9, 3), false);  // the highest refusal is the one told again
    advance(300 * kSecond);
    EXPECT_TRUE(p2as().empty());
    // Told again at 7 and 21 s, then every 16 s up to 293 s.
    ASSERT_EQ(leader_.preemptions.size(), 2u + 19u);
    EXPECT_EQ(leader_.preemptions.back(), ballot(9, 3));
    // Its own ballot from the Leader again changes nothing.
    onLoop([&] { commander_->set_ballot(ballot(5)); });
    advance(60 * kSecond);
    EXPECT_TRUE(p2as().empty());
    // A newer ballot: msg_p2a of it within one interval, a majority decides.
    onLoop([&] { commander_->set_ballot(ballot(12)); });
    EXPECT_EQ(commander_->state(), Commander::State::proposing);
    advance(7 * kSecond);
    const auto again = p2as();
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0].ballot_number, ballot(12));
    answer(1, ballot(12));
    answer(2, ballot(12));
    ASSERT_EQ(leader_.decisions.size(), 1u);
    EXPECT_EQ(leader_.decisions[0].ballot_number, ballot(12));
    onLoop([&] { commander_.reset(); });
  }
  // Refused by one acceptor, it still decides when a majority of the others
  // accepts its ballot: the value may be chosen.
  leader_ = testing::RecordingLeader();
  make(configuration({1, 1, 1}), pvalue_);
  sender_->messages.clear();
  answer(3, ballot(6), false);
  answer(1, ballot(5));
  answer(2, ballot(5));
  ASSERT_EQ(leader_.decisions.size(), 1u);
  EXPECT_EQ(commander_->state(), Commander::State::decided);
  EXPECT_EQ(take(msg_decision).size(), 3u);
}

TEST_F(CommanderTest, RetrySettings) {
  struct Case {
    const char* value;
    std::int64_t seconds;
    std::int64_t capSeconds;
    bool warns;
  };
  // The cap on the back-off: 16 s, whatever the interval below it (a
  // shorter interval notices a loss sooner, it does not make a slow link
  // faster), and never below one interval.
  const Case cases[] = {
      {"1", 1, 16, false}, {"3", 3, 16, false}, {"0", 7, 16, true},    {"-4", 7, 16, true},
      {"x", 7, 16, false}, {"", 7, 16, false},  {"10", 10, 16, false}, {"90", 90, 90, false},
  };

  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.commander"));
  for (const auto& c : cases) {
    ConfigScope config(std::string("<Raru><Paxos><P2ARetryTimeoutInSeconds>") + c.value +
                       "</P2ARetryTimeoutInSeconds></Paxos></Raru>");
    const int before = capture.count("P2ARetryTimeoutInSeconds");
    make(configuration({1}), pvalue_);
    EXPECT_EQ(commander_->retry_timeout(), boost::posix_time::seconds(c.seconds)) << c.value;
    EXPECT_EQ(commander_->max_retry_wait(), boost::posix_time::seconds(c.capSeconds)) << c.value;
    EXPECT_EQ(capture.count("P2ARetryTimeoutInSeconds") - before, c.warns ? 1 : 0) << c.value;
    onLoop([&] { commander_.reset(); });
  }
}

TEST_F(CommanderTest, MessageBodies) {
  struct Case {
    const char* name;
    std::function<void(net::messaging::ThriftBuffer&)> body;
    bool counts;
  };
  const BallotNumber own = ballot(5);
  const Case cases[] = {
      {"ballot and true",
       [&](net::messaging::ThriftBuffer& out) {
         own.write(&out.protocol());
         out.protocol().writeBool(true);
       },
       true},
      {"ends after the ballot",
       [&](net::messaging::ThriftBuffer& out) { own.write(&out.protocol()); }, true},
      {"ballot and false",
       [&](net::messaging::ThriftBuffer& out) {
         own.write(&out.protocol());
         out.protocol().writeBool(false);
       },
       false},
      {"empty", [](net::messaging::ThriftBuffer&) {}, false},
      {"cut ballot",
       [](net::messaging::ThriftBuffer& out) {
         out.protocol().writeFieldBegin("", ::apache::thrift::protocol::T_I64, 1);
       },
       false},
  };
  for (const auto& c : cases) {
    leader_ = testing::RecordingLeader();
    make(configuration({1}), pvalue_);
    const auto bytes = bytesOf(c.body);
    net::messaging::ThriftDeserializer reader;
    readerOver(reader, bytes);
    onLoop([&] { commander_->handle_message(replica(1), msg_p2b, reader); });
    EXPECT_EQ(leader_.decisions.size(), c.counts ? 1u : 0u) << c.name;
    onLoop([&] { commander_.reset(); });
  }
  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.commander"));
  make(configuration({1}), pvalue_);
  net::messaging::ThriftDeserializer reader;
  onLoop([&] { commander_->handle_message(replica(1), msg_p1b, reader); });
  EXPECT_EQ(capture.count("StateMachine received unexpected message type: 8"), 1);
}

TEST_F(CommanderTest, TheLeaderMayReleaseTheCommanderInsideItsReport) {
  make(configuration({1}), pvalue_);
  leader_.onReport = [&] { commander_.reset(); };
  answer(1, ballot(5));
  EXPECT_EQ(leader_.decisions.size(), 1u);
  EXPECT_FALSE(commander_);
  make(configuration({1}), pvalue_);
  answer(1, ballot(6), false);
  EXPECT_EQ(leader_.preemptions.size(), 1u);
  EXPECT_FALSE(commander_);
}

TEST_F(CommanderTest, TheNullCommanderDoesNothing) {
  const auto& null = Commander::null_commander();
  EXPECT_EQ(null, Commander::null_commander());
  onLoop([&] {
    null->start();
    null->handle_p2b(replica(1), ballot(5), true);
    net::messaging::ThriftDeserializer reader;
    null->handle_message(replica(1), msg_p2b, reader);
    null->set_ballot(ballot(9));
    null->stop();
  });
  EXPECT_EQ(null->proposal_id(), ProposalId());
  EXPECT_EQ(null->pvalue().ballot_number.number, 0);
  EXPECT_TRUE(sender_->messages.empty());
  advance(60 * kSecond);
  EXPECT_TRUE(leader_.decisions.empty());
}

}  // namespace
}  // namespace paxos
}  // namespace raru

#include "raru/paxos/roles/scout.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "common/classlib/testing/capture_appender.h"
#include "raru/paxos/roles/crossreplicasharedstate.h"
#include "raru/paxos/roles/peerwarning.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/testing/configscope.h"
#include "raru/paxos/roles/testing/rolefixture.h"

namespace raru {
namespace paxos {
namespace {

using testing::ConfigScope;

class ScoutTest : public testing::RoleFixture {
 protected:
  ScoutTest() { detail::resetPeerWarnings(); }

  void make(const Configuration& c, const BallotNumber& b = ballot(5)) {
    configuration_ = c;
    onLoop([&] { scout_ = Scout::create(leader_, configuration_, b, sender_, 40, &env_.shared); });
  }
  void answer(std::uint8_t from, const BallotNumber& b, const std::set<PValue>& pvals = {},
              std::int64_t gcOut = 0) {
    onLoop([&] { scout_->handle_p1b(replica(from), b, pvals, gcOut); });
  }
  // Hands `scout_` a msg_p1b body written by `write`.
  void receive(std::uint8_t from, const std::function<void(net::messaging::ThriftBuffer&)>& write,
               MessageType type = msg_p1b) {
    const auto bytes = bytesOf(write);
    net::messaging::ThriftDeserializer reader;
    readerOver(reader, bytes);
    onLoop([&] { scout_->handle_message(replica(from), type, reader); });
  }
  static PValue pv(std::int64_t b, std::int64_t slot, std::int64_t id) {
    PValue value;
    value.ballot_number = ballot(b);
    value.slot_number = slot;
    value.proposal = proposal(id);
    return value;
  }

  Configuration configuration_;
  boost::shared_ptr<Scout> scout_;
};

TEST_F(ScoutTest, AMajorityAdoptsWithTheGatheredValuesAndTheHighestGcOut) {
  onLoop([&] { env_.shared.raise_max_gc_out(9); });  // reported to an earlier Scout
  make(configuration({1, 1, 1}));
  const auto p1as = take(msg_p1a);
  ASSERT_EQ(p1as.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(p1as[i].to, replica(i + 1));
    net::messaging::ThriftDeserializer reader;
    readerOver(reader, p1as[i].body);
    const P1aBody body = read_p1a(reader);
    EXPECT_EQ(body.ballot_number, ballot(5));
    EXPECT_EQ(body.highest_known_slot, 40);
  }

  answer(2, ballot(5), {pv(3, 41, 1), pv(4, 42, 2)}, 7);
  EXPECT_TRUE(leader_.adoptions.empty());
  answer(2, ballot(5), {pv(3, 43, 3)}, 8);  // counts once, adds its values
  EXPECT_TRUE(leader_.adoptions.empty());
  EXPECT_EQ(env_.shared.max_gc_out(), 9);
  answer(1, ballot(4), {}, 11);  // below the ballot: no promise
  answer(3, ballot(5), {pv(4, 42, 2), pv(2, 42, 5)}, 5);
  ASSERT_EQ(leader_.adoptions.size(), 1u);
  const auto& adoption = leader_.adoptions[0];
  EXPECT_EQ(adoption.ballot, ballot(5));
  // The same PValue twice is one element; two for one slot are two.
  const std::set<PValue> expected{pv(3, 41, 1), pv(4, 42, 2), pv(3, 43, 3), pv(2, 42, 5)};
  EXPECT_EQ(adoption.accepted, expected);
  EXPECT_EQ(adoption.max_gc_out, 11);
  EXPECT_EQ(env_.shared.max_gc_out(), 11);
  // Only the promises of the ballot say what the gathered values cover.
  EXPECT_EQ(adoption.promised_gc_out, 8);

  // Adopted: the timer is off.
  sender_->messages.clear();
  advance(60 * kSecond);
  EXPECT_TRUE(sender_->messages.empty());
}

TEST_F(ScoutTest, PreemptionAndAnswersBelowTheBallot) {
  make(configuration({1, 1, 1}));
  // A rejecting reply: higher ballot, no values, no gc_out.
  receive(2, [](net::messaging::ThriftBuffer& out) {
    ballot(8, 3).write(&out.protocol());
    out.protocol().writeSetBegin(::apache::thrift::protocol::T_STRUCT, 0);
  });
  ASSERT_EQ(leader_.preemptions.size(), 1u);
  EXPECT_EQ(leader_.preemptions[0], ballot(8, 3));
  EXPECT_EQ(scout_->highest_ballot_seen(), ballot(8, 3));
  EXPECT_EQ(env_.shared.max_gc_out(), 0);
  // A lower preempting ballot is reported but leaves the highest seen.
  answer(3, ballot(6));
  EXPECT_EQ(leader_.preemptions.size(), 2u);
  EXPECT_EQ(scout_->highest_ballot_seen(), ballot(8, 3));
  // An answer below the ballot only raises max_gc_out.
  answer(1, ballot(4), {pv(4, 50, 1)}, 21);
  EXPECT_EQ(env_.shared.max_gc_out(), 21);
  EXPECT_EQ(leader_.preemptions.size(), 2u);
  EXPECT_TRUE(scout_->pvalues().empty());
  // A preempted Scout keeps trying until the Leader stops it.
  sender_->messages.clear();
  advance(7 * kSecond);
  EXPECT_EQ(take(msg_p1a).size(), 3u);
  // The one vote at ballot 5 so far is not a majority.
  answer(1, ballot(5));
  EXPECT_TRUE(leader_.adoptions.empty());
}

TEST_F(ScoutTest, RaiseToHighestBallotSeen) {
  make(configuration({1, 1, 1}));
  answer(2, ballot(8, 2));
  struct Case {
    BallotNumber in;
    bool raised;
    BallotNumber out;
  };
  const Case cases[] = {
      {ballot(7, 3), true, ballot(8, 2)},  {ballot(8, 1), true, ballot(8, 2)},
      {nullBallot, true, ballot(8, 2)},    {ballot(8, 2), false, ballot(8, 2)},
      {ballot(8, 3), false, ballot(8, 3)}, {ballot(20), false, ballot(20)},
  };
  for (const auto& c : cases) {
    BallotNumber b = c.in;
    EXPECT_EQ(scout_->raise_to_highest_ballot_seen(b), c.raised) << c.in;
    EXPECT_EQ(b, c.out) << c.in;
  }
}

// A reply from outside the configuration might carry made-up values, a
// garbage-collection mark or a huge ballot: none of it may take effect.
TEST_F(ScoutTest, RepliesOfNonReplicasAreIgnored) {
  make(configuration({1, 1, 1}));
  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.scout"));
  answer(9, ballot(5), {pv(4, 45, 1)}, 100);
  answer(9, ballot(900), {}, 100);
  onLoop([&] {
    // Same node, another state machine: not the replica either.
    scout_->handle_p1b(makeAddress(hostGuid(replica(2)), "other"), ballot(5), {pv(4, 46, 1)}, 7);
  });
  EXPECT_TRUE(scout_->pvalues().empty());
  EXPECT_EQ(env_.shared.max_gc_out(), 0);
  EXPECT_TRUE(leader_.preemptions.empty());
  EXPECT_EQ(scout_->highest_ballot_seen(), ballot(5));
  EXPECT_EQ(capture.count("not a replica of configuration 1"), 3);
  answer(1, ballot(5));
  EXPECT_TRUE(leader_.adoptions.empty());
  answer(2, ballot(5));
  ASSERT_EQ(leader_.adoptions.size(), 1u);
  EXPECT_TRUE(leader_.adoptions[0].accepted.empty());
}

// Found by seed 19 (3 nodes, every fault, permanent crashes).
TEST_F(ScoutTest, ARefusalCarryingItsOwnBallotIsNoPromise) {
  // The acceptor promised ballot 5 to this Scout and then refused an older
  // msg_p1a of the same leader: the refusal names ballot 5 but carries
  // none of the values the acceptor holds. Counted as a promise, it would
  // let the Scout adopt without them.
  make(configuration({1, 1, 1}));
  answer(1, ballot(5), {pv(3, 41, 1)}, 0);
  receive(2, [](net::messaging::ThriftBuffer& out) {  // a refusal: no gc_out
    ballot(5).write(&out.protocol());
    out.protocol().writeSetBegin(::apache::thrift::protocol::T_STRUCT, 0);
  });
  EXPECT_TRUE(leader_.adoptions.empty());
  EXPECT_TRUE(leader_.preemptions.empty());
  answer(2, ballot(5), {pv(4, 42, 2)}, 0);
  ASSERT_EQ(leader_.adoptions.size(), 1u);
  const std::set<PValue> expected{pv(3, 41, 1), pv(4, 42, 2)};
  EXPECT_EQ(leader_.adoptions[0].accepted, expected);
}

TEST_F(ScoutTest, MessageBodies) {
  using ::apache::thrift::protocol::T_STRUCT;
  struct Case {
    const char* name;
    std::function<void(net::messaging::ThriftBuffer&)> body;
    bool counted;
    std::int64_t gcOut;
    const char* warning;
  };
  const PValue value = pv(2, 60, 1);
  const Case cases[] = {
      {"accepting with gc_out",
       [&](net::messaging::ThriftBuffer& out) {
         ballot(5).write(&out.protocol());
         out.protocol().writeSetBegin(T_STRUCT, 1);
         value.write(&out.protocol());
         out.protocol().writeI64(33);
       },
       true, 33, nullptr},
      // Without gc_out a reply is a refusal, even at the Scout's own ballot.
      {"ends after pvals",
       [&](net::messaging::ThriftBuffer& out) {
         ballot(5).write(&out.protocol());
         out.protocol().writeSetBegin(T_STRUCT, 0);
       },
       false, 0, nullptr},
      {"cut gc_out",
       [&](net::messaging::ThriftBuffer& out) {
         ballot(5).write(&out.protocol());
         out.protocol().writeSetBegin(T_STRUCT, 0);
         out.protocol().writeI32(7);
       },
       false, 0, nullptr},
      {"no ballot", [](net::messaging::ThriftBuffer&) {}, false, 0,
       "Error reading ballot_number: "},
      {"pvals cut",
       [&](net::messaging::ThriftBuffer& out) {
         ballot(5).write(&out.protocol());
         out.protocol().writeSetBegin(T_STRUCT, 2);
         value.write(&out.protocol());
       },
       false, 0, "Error reading pvals: "},
  };
  for (const auto& c : cases) {
    leader_ = testing::RecordingLeader();
    CaptureGuard capture(log4cxx::Logger::getLogger("paxos.scout"));
    make(configuration({1}));
    const std::int64_t before = env_.shared.max_gc_out();
    receive(1, c.body);
    EXPECT_EQ(leader_.adoptions.size(), c.counted ? 1u : 0u) << c.name;
    if (c.counted) {
      EXPECT_EQ(leader_.adoptions[0].max_gc_out, std::max(before, c.gcOut)) << c.name;
      EXPECT_EQ(leader_.adoptions[0].promised_gc_out, c.gcOut) << c.name;
    }
    if (c.warning) {
      EXPECT_EQ(capture.count(c.warning), 1) << c.name;
    }
    onLoop([&] { scout_.reset(); });
  }
  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.scout"));
  make(configuration({1}));
  receive(
      1, [](net::messaging::ThriftBuffer&) {}, msg_p2b);
  EXPECT_EQ(capture.count("StateMachine received unexpected message type: 10"), 1);
}

// Each msg_p1a draws a msg_p1b with every value an acceptor holds: on a
// link slower than the retry interval, resent at a fixed pace they queued
// ahead of the answers that would adopt the ballot. Unanswered, each retry
// waits twice as long as the one before, up to the cap (16 s here).
TEST_F(ScoutTest, RetriesBackOffUntilStopped) {
  make(configuration({1, 1, 1}));
  EXPECT_EQ(scout_->retry_timeout(), boost::posix_time::seconds(7));
  EXPECT_EQ(scout_->max_retry_wait(), boost::posix_time::seconds(16));
  EXPECT_EQ(take(msg_p1a).size(), 3u);
  answer(1, ballot(5));  // one promise: no quorum yet
  std::vector<std::uint64_t> sentAt;
  for (std::uint64_t second = 1; second <= 240; ++second) {
    advance(kSecond);
    const auto sent = take(msg_p1a);
    if (!sent.empty()) sentAt.push_back(second);
    EXPECT_TRUE(sent.empty() || sent.size() == 3u) << second;
  }
  std::vector<std::uint64_t> expected{7, 21};
  for (std::uint64_t at = 37; at <= 240; at += 16) expected.push_back(at);
  EXPECT_EQ(sentAt, expected);
  onLoop([&] { scout_->stop(); });
  advance(60 * kSecond);
  EXPECT_TRUE(sender_->messages.empty());
  // Releasing it stops it too.
  make(configuration({1, 1, 1}));
  onLoop([&] { scout_.reset(); });
  sender_->messages.clear();
  advance(60 * kSecond);
  EXPECT_TRUE(sender_->messages.empty());
}

// A short interval notices a lost msg_p1a sooner, but the waits still grow
// to 16 s: on a link of 1 KiB/s a msg_p1b with a window of values takes
// about 4 s to cross, and a Scout that asked again every four intervals of
// 1 s queued one more of them ahead of the answer each time it asked.
TEST_F(ScoutTest, AShortIntervalBacksOffToTheSameCap) {
  struct Case {
    const char* interval;
    std::vector<std::uint64_t> sentAt;  // seconds after the start, up to 80
  };
  const Case cases[] = {{"1", {1, 3, 7, 15, 31, 47, 63, 79}}, {"3", {3, 9, 21, 37, 53, 69}}};
  for (const auto& c : cases) {
    ConfigScope config(std::string("<Raru><Paxos><P1ARetryTimeoutInSeconds>") + c.interval +
                       "</P1ARetryTimeoutInSeconds></Paxos></Raru>");
    make(configuration({1, 1, 1}));
    take(msg_p1a);
    answer(1, ballot(5));  // one promise: no quorum yet
    std::vector<std::uint64_t> sentAt;
    for (std::uint64_t second = 1; second <= 80; ++second) {
      advance(kSecond);
      if (!take(msg_p1a).empty()) sentAt.push_back(second);
    }
    EXPECT_EQ(sentAt, c.sentAt) << c.interval;
    onLoop([&] { scout_.reset(); });
  }
}

TEST_F(ScoutTest, RetrySettings) {
  struct Case {
    const char* value;
    std::int64_t seconds;
    std::int64_t capSeconds;
  };
  const Case cases[] = {{"1", 1, 16},  {"2", 2, 16}, {"0", 7, 16},     {"-1", 7, 16},
                        {"7s", 7, 16}, {"9", 9, 16}, {"100", 100, 100}};
  for (const auto& c : cases) {
    ConfigScope config(std::string("<Raru><Paxos><P1ARetryTimeoutInSeconds>") + c.value +
                       "</P1ARetryTimeoutInSeconds></Paxos></Raru>");
    make(configuration({1, 1, 1}));
    EXPECT_EQ(scout_->retry_timeout(), boost::posix_time::seconds(c.seconds)) << c.value;
    EXPECT_EQ(scout_->max_retry_wait(), boost::posix_time::seconds(c.capSeconds)) << c.value;
    take(msg_p1a);
    advance(static_cast<std::uint64_t>(c.seconds) * kSecond);
    EXPECT_EQ(take(msg_p1a).size(), 3u) << c.value;
    onLoop([&] { scout_.reset(); });
  }
}

TEST_F(ScoutTest, TheLeaderMayReleaseTheScoutInsideItsReport) {
  make(configuration({1}));
  leader_.onReport = [&] { scout_.reset(); };
  answer(1, ballot(5), {pv(4, 45, 1)});
  ASSERT_EQ(leader_.adoptions.size(), 1u);
  EXPECT_EQ(leader_.adoptions[0].accepted.size(), 1u);
  EXPECT_FALSE(scout_);
  make(configuration({1}));
  answer(1, ballot(6));
  EXPECT_EQ(leader_.preemptions.size(), 1u);
  EXPECT_FALSE(scout_);
  sender_->messages.clear();
  advance(60 * kSecond);
  EXPECT_TRUE(sender_->messages.empty());
}

}  // namespace
}  // namespace paxos
}  // namespace raru

/*
 * Drives broadcast(), PrependDelegatingSender and the shared send counter table, mostly through
 * DispatchSendStrategy objects whose messages end in a scripted fake session. A send goes from the
 * strategy through dispatcher_ to provider_.session, leaving marks in the send counters, stats_
 * and trace_ that the tests then compare. The send counters belong to the process and can carry
 * counts over from elsewhere, so tests usually read them first and check the difference. The
 * session, stats_ and trace_ are new for each fixture test and are checked against absolute
 * numbers. One test leaves the fixture out and uses a sender that only counts, so that strategies
 * can be made on several threads.
 */
#include "raru/paxos/roles/sendstrategy.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/counter.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/perfstats.h"
#include "common/classlib/testing/test_instance.h"
#include "common/classlib/tracebuffer.h"
#include "net/messaging/messagingerror.h"
#include "raru/paxos/host/dispatchsendstrategy.h"
#include "raru/paxos/host/messagedispatcher.h"
#include "raru/paxos/host/statscollector.h"
#include "raru/paxos/host/testing/fakesession.h"

namespace raru {
namespace paxos {
namespace {

using net::messaging::BufferVector;
using net::messaging::ThriftBuffer;
using Bytes = std::vector<std::uint8_t>;

// Fills the handler place that a dispatcher needs; the tests look at what is sent, never at what
// is delivered.
class NullHandler : public MessageDispatcher::Handler {
 public:
  void handle(const Address&, MessageType, net::messaging::ThriftDeserializer&) override {}
};

// Joins the buffers of a chain, so a comparison sees the message's bytes and not how they are
// split into buffers.
Bytes bytesOf(const BufferVector& chain) {
  Bytes bytes;
  for (const auto& buffer : chain) {
    bytes.insert(bytes.end(), buffer->data(), buffer->data() + buffer->size());
  }
  return bytes;
}

// Gives 0 both for a counter at zero and for one that is not registered; a test that must tell
// these apart calls Counter::find itself.
std::uint64_t counterValue(const std::string& name) {
  const auto counter = Counter::find(name);
  return counter ? counter->get() : 0;
}

class SendStrategyTest : public ::testing::Test {
 protected:
  SendStrategyTest() {
    kelda::PerfStats::instance().resetAll();
    kelda::PerfStats::instance().start(false);
    dispatcher_.start(provider_, 15);
  }
  // Runs before the members are destroyed, so the statistics stop while loop_, dispatcher_ and
  // stats_ still exist.
  ~SendStrategyTest() override { kelda::PerfStats::instance().stop(); }

  // Each call makes a separate strategy over the same dispatcher, stats and trace, so the sends of
  // two strategies in one test add up there.
  boost::shared_ptr<DispatchSendStrategy> dispatchStrategy() {
    return boost::make_shared<DispatchSendStrategy>(dispatcher_, *stats_, trace_);
  }
  // Addresses made here differ only in the last Guid byte, so `last` alone decides their order.
  Address remote(std::uint8_t last) const {
    Guid::Bytes bytes{};
    bytes[0] = 0xee;
    bytes[15] = last;
    return makeAddress(Guid(bytes), "v");
  }
  // One buffer with the four bytes 1, 2, 3, 4: the Thrift binary protocol writes the most
  // significant byte first.
  boost::intrusive_ptr<BufferVector> body() const {
    boost::intrusive_ptr<ThriftBuffer> buffer(new ThriftBuffer);
    buffer->protocol().writeI32(0x01020304);
    boost::intrusive_ptr<BufferVector> chain(new BufferVector);
    chain->append(buffer);
    return chain;
  }

  // The order of the members matters: loop_ takes clock_, and dispatcher_ and stats_ take loop_,
  // so each is built after what it uses and destroyed before it.
  TestInstance& instance_ = TestInstance::get();
  kelda::ManualClock clock_;
  kelda::EventLoop loop_{"sendtest", 20, 60, clock_};
  testing::FakeSessionProvider provider_;
  MessageDispatcher dispatcher_{Guid::generate(), boost::make_shared<NullHandler>(), loop_};
  boost::shared_ptr<StatsCollector> stats_ = StatsCollector::create(loop_);
  std::shared_ptr<kelda::TraceBuffer> trace_ = std::make_shared<kelda::TraceBuffer>("test", 64);
};

TEST_F(SendStrategyTest, BroadcastTriesEveryReplicaAndReturnsTheLastFailure) {
  const auto strategy = dispatchStrategy();
  const auto gone = net::messaging::makeErrorCode(net::messaging::no_channel);
  // One result for each send, in sending order: only the second fails. The success of the third
  // must not clear that error, because broadcast() overwrites its result only on failure.
  provider_.session->script = {{}, gone, {}};
  const std::uint64_t type0 = counterValue("paxos-msg-p1a-send-counter");
  const std::uint64_t total0 = counterValue("paxos-msg-num-msg-types-send-counter");
  // As (weight, address) the replicas are (1, 3), (2, 1) and (1, 2), which sort to (1, 2), (1, 3),
  // (2, 1). Sorting by address alone would put remote(1) first, so the checks below can tell the
  // two orders apart.
  const Configuration configuration =
      makeConfiguration(3, {makeWeightedReplica(remote(3), 1), makeWeightedReplica(remote(1), 2),
                            makeWeightedReplica(remote(2), 1)});
  EXPECT_EQ(broadcast(strategy, configuration, msg_p1a, body()), gone);
  ASSERT_EQ(provider_.session->sent.size(), 3u);
  // Set order: weight first, then address.
  EXPECT_EQ(provider_.session->sent[0].destination, hostGuid(remote(2)));
  EXPECT_EQ(provider_.session->sent[1].destination, hostGuid(remote(3)));
  EXPECT_EQ(provider_.session->sent[2].destination, hostGuid(remote(1)));
  // Three and not two: the send that failed is counted as well.
  EXPECT_EQ(counterValue("paxos-msg-p1a-send-counter"), type0 + 3);
  EXPECT_EQ(counterValue("paxos-msg-num-msg-types-send-counter"), total0 + 3);
  EXPECT_EQ(stats_->count(msg_p1a, false), 3);
  EXPECT_EQ(stats_->count(msg_num_msg_types, false), 3);
  // Two points for each of the three sends, the failed one included.
  ASSERT_EQ(trace_->points().size(), 6u);
  EXPECT_STREQ(trace_->points()[0].label, "before send");
  EXPECT_STREQ(trace_->points()[1].label, "after send");
  EXPECT_EQ(trace_->points()[1].value1, msg_p1a);
}

TEST_F(SendStrategyTest, BroadcastToNobodySucceedsAndSendsNothing) {
  const auto strategy = dispatchStrategy();
  // With no destination the loop never runs and the default error_code comes back, which means
  // success.
  EXPECT_FALSE(broadcast(strategy, std::list<Address>(), msg_decision, body()));
  EXPECT_FALSE(broadcast(strategy, nullConfiguration, msg_decision, body()));
  EXPECT_TRUE(provider_.session->sent.empty());
  EXPECT_TRUE(trace_->points().empty());
}

TEST_F(SendStrategyTest, ThePrefixGoesInFrontOnceAndTheCallersChainStays) {
  const auto sender =
      boost::make_shared<PrependDelegatingSender<std::int64_t>>(dispatchStrategy(), 5);
  const auto chain = body();
  const std::list<Address> to = {remote(1), remote(2)};
  EXPECT_FALSE(broadcast(sender, to, msg_p2a, chain));
  EXPECT_FALSE(sender->send(remote(1), msg_p2a, chain));
  // The sender prepends to a copy of the chain. Prepending in place would leave extra buffers here
  // and give the second message the prefix twice.
  EXPECT_EQ(chain->bufferCount(), 1u);
  // From the front: the address's "v" behind a four-byte length of 1, the prefix 5 as eight bytes,
  // then the four bytes of body(). The "v" comes first because the delegate gets the message with
  // the prefix already on it.
  const Bytes expected = {0, 0, 0, 1, 'v', 0, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4};
  ASSERT_EQ(provider_.session->sent.size(), 3u);
  for (const auto& sent : provider_.session->sent) EXPECT_EQ(bytesOf(*sent.message), expected);
  EXPECT_EQ(provider_.session->sent[1].destination, hostGuid(remote(2)));
}

TEST_F(SendStrategyTest, StrategiesShareTheProcessWideCounters) {
  const auto first = dispatchStrategy();
  const auto second = dispatchStrategy();
  // Compares pointers, so both strategies must hold the same Counter object, not merely equal
  // counts.
  EXPECT_EQ(first->counters().at("paxos-msg-p2a-send-counter"),
            second->counters().at("paxos-msg-p2a-send-counter"));
  // Types 0 to 19 and the total, which has entry 20.
  EXPECT_EQ(first->counters().size(), 21u);
  const std::uint64_t before = counterValue("paxos-msg-p2a-send-counter");
  first->send(remote(1), msg_p2a, body());
  second->send(remote(1), msg_p2a, body());
  EXPECT_EQ(counterValue("paxos-msg-p2a-send-counter"), before + 2);
}

TEST_F(SendStrategyTest, TheSendCountersLiveWhileAStrategyDoesAndComeBackForTheNext) {
  const std::string name = "paxos-msg-p2a-send-counter";
  {
    auto first = dispatchStrategy();
    const auto second = dispatchStrategy();
    const auto held = Counter::find(name);
    ASSERT_TRUE(held);
    const std::uint64_t before = held->get();
    // Drops one of two references to the table; the one in `second` keeps the table and its
    // counters alive.
    first.reset();
    // The survivor still counts on the registered counter.
    EXPECT_FALSE(second->send(remote(1), msg_p2a, body()));
    EXPECT_EQ(held->get(), before + 1);
    EXPECT_EQ(Counter::find(name), held);
  }
  // Nobody else in this test holds a send counter: they went with the last
  // strategy.
  EXPECT_FALSE(Counter::find(name));
  // `held` ended with the block too; a reference kept here would have kept its counter registered.
  EXPECT_FALSE(Counter::find("paxos-msg-num-msg-types-send-counter"));
  const auto third = dispatchStrategy();
  EXPECT_EQ(third->counters().size(), 21u);
  // The new table found no counter under this name and made one starting at 0, so the counts below
  // can be absolute.
  EXPECT_EQ(counterValue(name), 0u);
  EXPECT_FALSE(third->send(remote(1), msg_p2a, body()));
  EXPECT_FALSE(third->send(remote(2), msg_p2a, body()));
  EXPECT_EQ(counterValue(name), 2u);
  EXPECT_EQ(counterValue("paxos-msg-num-msg-types-send-counter"), 2u);
  EXPECT_EQ(third->counters().at(name), Counter::find(name));
}

// Counts what it is given and sends nothing: strategies usable on any thread.
class CountOnlySender : public SendStrategy {
 public:
  using SendStrategy::send;
  boost::system::error_code send(const Address&, MessageType type,
                                 const boost::intrusive_ptr<BufferVector>&) override {
    incrementSendCounter(type);
    return {};
  }
};

TEST(SendCounterTableTest, StrategiesMadeAndDroppedOnManyThreadsCountEverySend) {
  // The fixture does this through instance_; a plain TEST has to ask for the instance itself.
  TestInstance::get();
  // Held by the test alone, so that the table comes and goes with the
  // threads' strategies while the counts stay readable.
  boost::intrusive_ptr<Counter> p2b;
  boost::intrusive_ptr<Counter> total;
  {
    const CountOnlySender first;
    p2b = Counter::find("paxos-msg-p2b-send-counter");
    total = Counter::find("paxos-msg-num-msg-types-send-counter");
  }
  ASSERT_TRUE(p2b && total);
  const std::uint64_t before = p2b->get(), totalBefore = total->get();
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  const Address to = makeAddress(Guid::generate(), "v");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&to] {
      for (int round = 0; round < kRounds; ++round) {
        // A new strategy every round lets the table expire and be rebuilt while other threads do
        // the same. Two threads may build at once; since p2b and total stay registered, either
        // table finds those same two counters and no count is lost.
        CountOnlySender sender;
        // The empty chain does no harm, as CountOnlySender never looks at the body.
        sender.send(to, msg_p2b, boost::intrusive_ptr<BufferVector>());
        EXPECT_EQ(sender.counters().size(), 21u);
      }
    });
  }
  // The totals are read only after every thread has ended: 4 threads with 300 rounds make 1200
  // sends.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(p2b->get(), before + kThreads * kRounds);
  EXPECT_EQ(total->get(), totalBefore + kThreads * kRounds);
  EXPECT_EQ(Counter::find("paxos-msg-p2b-send-counter"), p2b);
}

TEST_F(SendStrategyTest, ATypeOutsideTheTravellingOnesIsRefusedUncounted) {
  const auto strategy = dispatchStrategy();
  const std::uint64_t total0 = counterValue("paxos-msg-num-msg-types-send-counter");
  // 20 is the total's own entry, 25 lies past the table and -1 before it; none of them is a type
  // that can be sent.
  for (const std::int32_t type : {20, 25, -1}) {
    EXPECT_EQ(strategy->send(remote(1), static_cast<MessageType>(type), body()),
              boost::system::errc::invalid_argument);
  }
  EXPECT_TRUE(provider_.session->sent.empty());
  EXPECT_TRUE(trace_->points().empty());
  // Type 20 does have a counter, so letting it reach incrementSendCounter would raise the total by
  // two, once as the type and once as the total.
  EXPECT_EQ(counterValue("paxos-msg-num-msg-types-send-counter"), total0);
  EXPECT_EQ(stats_->count(msg_num_msg_types, false), 0);
  // Counting a type without a counter changes nothing either.
  strategy->incrementSendCounter(static_cast<MessageType>(25));
  // Index 25 is above 20, so no entry is found and the method returns before it reaches the total.
  EXPECT_EQ(counterValue("paxos-msg-num-msg-types-send-counter"), total0);
}

TEST_F(SendStrategyTest, SendCounterNames) {
  const auto strategy = dispatchStrategy();
  struct Case {
    std::int32_t type;
    const char* name;
  };
  // The names lose "msg_" and turn each remaining "_" into "-". 21 has no type name, which gives
  // the empty string.
  const Case cases[] = {{0, "paxos-msg-heartbeat-send-counter"},
                        {12, "paxos-msg-read-response-send-counter"},
                        {17, "paxos-msg-state-machine-destroyed-send-counter"},
                        {19, "paxos-msg-sync-response-frag-send-counter"},
                        {20, "paxos-msg-num-msg-types-send-counter"},
                        {21, ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(strategy->sendCounterName(static_cast<MessageType>(c.type)), c.name);
  }
}

TEST_F(SendStrategyTest, OwnNodeSendsAreCountedAndPostedToo) {
  const auto strategy = dispatchStrategy();
  const Guid self = Guid::generate();
  // This dispatcher has the Guid of the destination and is never started with provider_, so the
  // send has to succeed without a session.
  MessageDispatcher local(self, boost::make_shared<NullHandler>(), loop_);
  DispatchSendStrategy toSelf(local, *stats_, trace_);
  EXPECT_FALSE(toSelf.send(makeAddress(self, "v"), msg_read, body()));
  EXPECT_EQ(stats_->count(msg_read, false), 1);
  // Runs what the send posted to loop_ while `local` still exists.
  loop_.runUntilIdle();
}

}  // namespace
}  // namespace paxos
}  // namespace raru

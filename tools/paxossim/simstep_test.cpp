#include "tools/paxossim/simstep.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/testing/test_instance.h"
#include "common/thriftio/buffer.h"
#include "raru/paxos/roles/fatalstoragefailure.h"
#include "raru/paxos/roles/testing/heardstoragefailures.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "tools/paxossim/simnetwork.h"
#include "tools/paxossim/simrandom.h"

namespace raru {
namespace paxos {
namespace sim {
namespace simsteptest {
namespace {

constexpr std::uint64_t kStart = 1000000000;  // whole milliseconds, as timers count
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

class Count : public net::messaging::SessionCallback {
 public:
  void handle(const boost::intrusive_ptr<net::messaging::BufferVector>&, const Guid&,
              std::uint32_t) override {
    ++received;
  }
  std::string name() const override { return "count"; }
  int received = 0;
};

Guid guid(std::uint8_t n) {
  Guid::Bytes bytes{};
  bytes[15] = n;
  return Guid(bytes);
}

// Two nodes on links of 1 ms; node 1 counts what reaches it.
struct TwoNodes {
  TwoNodes() {
    for (std::uint8_t n = 1; n <= 2; ++n) {
      network.addNode(guid(n));
      network.setUp(n - 1, true);
    }
    from = network.provider(0).joinSession(15, boost::make_shared<Count>(), {});
    to = network.provider(1).joinSession(15, count, {});
  }
  void send() {
    boost::intrusive_ptr<net::messaging::Buffer> buffer(new net::messaging::HeapBuffer(1));
    boost::system::error_code error;
    ASSERT_TRUE(from->send(buffer, guid(2), 0, error));
  }

  SimRandom random{1};
  kelda::ManualClock clock{kStart};
  SimNetwork network{random, clock, {}};
  boost::shared_ptr<Count> count = boost::make_shared<Count>();
  boost::shared_ptr<net::messaging::Session> from;
  boost::shared_ptr<net::messaging::Session> to;
};

// The clock moves to the earliest of the next message and the caller's next
// event, never back, and stays when nothing at all is due.
TEST(SimStepTest, DeliverOrAdvanceMovesTheClockToWhatFallsDueFirst) {
  struct Case {
    const char* name;
    bool message;             // one in flight, due 1000 us from now
    std::uint64_t elsewhere;  // the caller's next event; kNever: none
    bool due;
    std::uint64_t clock;  // where the clock stands after the call
  };
  const Case cases[] = {
      {"the caller's event first", true, kStart + 500, true, kStart + 500},
      {"the message first", true, kStart + 5000, true, kStart + 1000},
      {"the message, nothing elsewhere", true, kNever, true, kStart + 1000},
      {"only the caller's event", false, kStart + 700, true, kStart + 700},
      {"the caller's event already past", false, kStart - 10, true, kStart},
      {"nothing at all", false, kNever, false, kStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoNodes nodes;
    if (c.message) nodes.send();
    int asked = 0;
    EXPECT_EQ(deliverOrAdvance(nodes.network, nodes.clock,
                               [&] {
                                 ++asked;
                                 return c.elsewhere;
                               }),
              c.due);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(nodes.clock.nowMicros(), c.clock);
    EXPECT_EQ(nodes.count->received, 0);  // a message is delivered in a step of its own
  }
}

TEST(SimStepTest, DeliverOrAdvanceDeliversADueMessageWithoutAskingOrMovingTheClock) {
  TwoNodes nodes;
  nodes.send();
  nodes.clock.advanceMicros(1000);
  int asked = 0;
  EXPECT_TRUE(deliverOrAdvance(nodes.network, nodes.clock, [&] {
    ++asked;
    return kStart;
  }));
  EXPECT_EQ(nodes.count->received, 1);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(nodes.clock.nowMicros(), kStart + 1000);
}

class RunUntilWaitingTest : public ::testing::Test {
 protected:
  TestInstance& instance_ = TestInstance::get();  // the loop's counters
  kelda::ManualClock clock_{kStart};
  kelda::EventLoop loop_{"steptest", 20, 60, clock_};
  std::vector<std::string> ran_;
};

TEST_F(RunUntilWaitingTest, RunsWorkPostedMeanwhileAndReturnsWhenTheTimerFallsDue) {
  std::shared_ptr<kelda::FunctionTimer> timer;
  loop_.post([this, &timer] {
    ran_.push_back("first");
    loop_.post([this, &timer] {
      ran_.push_back("second");
      timer = kelda::startFunctionTimer([] {}, boost::posix_time::milliseconds(300));
    });
  });
  EXPECT_EQ(runUntilWaiting(loop_, clock_, nullptr), kStart + 300000);
  EXPECT_EQ(ran_, (std::vector<std::string>{"first", "second"}));
}

TEST_F(RunUntilWaitingTest, AnIdleLoopWaitsForNothing) {
  EXPECT_EQ(runUntilWaiting(loop_, clock_, nullptr), kNever);
  EXPECT_EQ(runUntilWaiting(loop_, clock_, [] { return false; }), kNever);
}

TEST_F(RunUntilWaitingTest, ANodeThatDiedStopsTheRunBeforeItsLaterWork) {
  bool dead = false;
  loop_.post([this, &dead] {
    ran_.push_back("first");
    dead = true;
    loop_.post([this] { ran_.push_back("second"); });
  });
  EXPECT_EQ(runUntilWaiting(loop_, clock_, [&] { return dead; }), std::nullopt);
  EXPECT_EQ(ran_, (std::vector<std::string>{"first"}));
}

TEST_F(RunUntilWaitingTest, ACrashEscapingAHandlerIsTakenAsTheNodesDeath) {
  bool dead = false;
  loop_.post([&dead] {
    dead = true;
    throw testing::SimulatedCrash();
  });
  EXPECT_EQ(runUntilWaiting(loop_, clock_, [&] { return dead; }), std::nullopt);
  // Any other exception is the caller's.
  loop_.post([] { throw std::runtime_error("not a crash"); });
  EXPECT_THROW(runUntilWaiting(loop_, clock_, [] { return false; }), std::runtime_error);
}

// A durable write that the node cannot go on without fails: quorumd exits
// there (status 244), so the run hands the failure to the node's program,
// which crashes the node there, and nothing queued behind the failing item
// runs. Without a program given, the handler in force stays, and so does
// it after the run.
TEST_F(RunUntilWaitingTest, AFatalStorageFailureEndsTheNodeWhereItIsReported) {
  const testing::HeardStorageFailures heard;  // the handler in force around the runs
  testing::MemoryStore store;
  store.onCrash = [this] { loop_.stop(); };
  std::vector<std::string> exits;
  const auto program = [&](const FatalStorageFailure& failure) {
    exits.push_back(failure.subject + ", slot " + std::to_string(failure.slot));
    store.crashNow();
  };
  const auto died = [&store] { return store.crashed(); };
  const auto queue = [this] {
    loop_.post([this] {
      ran_.push_back("commit fails");
      reportFatalStorageFailure({"state machine sim", 4, "disk I/O error"});
      ran_.push_back("the failing item ends");  // as code after a catch-all would
    });
    loop_.post([this] { ran_.push_back("queued behind"); });
  };

  queue();
  EXPECT_EQ(runUntilWaiting(loop_, clock_, died, program), std::nullopt);
  EXPECT_EQ(ran_, (std::vector<std::string>{"commit fails", "the failing item ends"}));
  EXPECT_EQ(exits, std::vector<std::string>{"state machine sim, slot 4"});
  EXPECT_TRUE(store.crashed());
  EXPECT_TRUE(heard.heard().empty());
  reportFatalStorageFailure({"after the run", 0, "full"});
  EXPECT_EQ(heard.heard().size(), 1u);

  // Without a program, the failure is the handler's in force: the node goes
  // on.
  ran_.clear();
  store.restart();
  queue();
  EXPECT_EQ(runUntilWaiting(loop_, clock_, died), kNever);
  EXPECT_EQ(ran_,
            (std::vector<std::string>{"commit fails", "the failing item ends", "queued behind"}));
  EXPECT_EQ(heard.heard().size(), 2u);
  EXPECT_EQ(exits.size(), 1u);
}

}  // namespace
}  // namespace simsteptest
}  // namespace sim
}  // namespace paxos
}  // namespace raru

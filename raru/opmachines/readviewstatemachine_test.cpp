/*
 * Checks the deadline arithmetic by itself and then readView on the lightweight vault "v", from
 * refusals at once to stale, missing and malformed records. The readView helper turns the callback
 * into a plain return value and waits for the operation to be unregistered, so a row can inspect
 * recoveries and counters right after it. The last test answers the read by hand to bring in an
 * error of the read itself.
 */
#include "raru/opmachines/readviewstatemachine.h"

#include <cerrno>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "raru/testing/opmachinefixture.h"

namespace raru {
namespace {

using namespace raru::testing;
namespace pt = boost::posix_time;
using Counter_ = LightWeightRaruServiceCounter;

struct ViewOutcome {
  error_code code;
  View view;
  // 0 is neither the 2 of a good answer nor the -1 of a failure, so a default outcome can't pass
  // for either.
  std::int64_t viewId = 0;
};

TEST(OpTimeTest, DeadlinesSaturateAndSpecialTimesStaySpecial) {
  // The largest finite time lies one below the not-a-time value; sums that overflow must stop here
  // and not run into the special values.
  const std::int64_t largest = kOpTimeNotATime - 1;
  struct Row {
    const char* name;
    std::int64_t now;
    pt::time_duration timeout;
    std::int64_t deadline;
    pt::time_duration remaining;
  };
  // A negative time-out gives a past deadline, 1000 - 5000 = -4000, but the time remaining stops
  // at 0. At largest - 10 an hour no longer fits, so the deadline becomes largest and 10
  // microseconds remain. Plus infinity and not-a-time keep their special deadlines, yet their
  // remaining time is a finite largest - 1.
  const Row rows[] = {
      {"finite", 1000, pt::microseconds(500), 1500, pt::microseconds(500)},
      {"zero", 1000, pt::microseconds(0), 1000, pt::microseconds(0)},
      {"negative", 1000, pt::microseconds(-5000), -4000, pt::microseconds(0)},
      {"saturates high", largest - 10, pt::hours(1), largest, pt::microseconds(10)},
      {"plus infinity", 1000, pt::pos_infin, kOpTimePlusInfinity, pt::microseconds(largest - 1)},
      {"minus infinity", 1000, pt::neg_infin, kOpTimeMinusInfinity, pt::microseconds(0)},
      {"not a time", 1000, pt::not_a_date_time, kOpTimeNotATime, pt::microseconds(largest - 1)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::int64_t deadline = opDeadline(row.now, row.timeout);
    EXPECT_EQ(deadline, row.deadline);
    EXPECT_EQ(opRemaining(deadline, row.now), row.remaining);
  }
  // The sum lies below the smallest 64-bit value. It must stop one above minus infinity, so that a
  // finite time-out is not mistaken for an infinite one.
  EXPECT_EQ(opDeadline(std::numeric_limits<std::int64_t>::min() + 5, pt::microseconds(-100)),
            kOpTimeMinusInfinity + 1);
}

class ReadViewStateMachineTest : public OpMachineTest {
 public:
  // Returns a default ViewOutcome when the call is refused, since its callback is then not
  // awaited; callers must look at immediate before they judge the result.
  ViewOutcome readView(pt::time_duration timeout, error_code& immediate) {
    std::promise<ViewOutcome> outcome;
    auto future = outcome.get_future();
    immediate = service_->readView(
        "v", timeout, [&outcome](const error_code& code, const View& view, std::int64_t viewId) {
          outcome.set_value({code, view, viewId});
        });
    const ViewOutcome got = immediate ? ViewOutcome() : await(future);
    EXPECT_TRUE(testsupport::waitUntil([&] { return registeredOperations() == 0; }));
    return got;
  }
};

TEST_F(ReadViewStateMachineTest, OutcomeTable) {
  const std::string a = baseOf('a');
  View view;
  view.insert(Guid::generate(), 1);
  view.insert(Guid::generate(), 2);
  KeyValueSet base = lightweightRecords("v", a, 2);
  // Replaces any "_VIEW" text with that of a known view, so the rows also show that View reads
  // back what toString wrote.
  base["_VIEW"] = view.toString();
  struct Row {
    const char* name;
    const char* maxRetries;
    pt::time_duration timeout;
    std::function<void(ReadViewStateMachineTest&)> prepare;
    error_code immediate;
    error_code outcome;
    // True expects the view above with view id 2, false the empty view with -1.
    bool withView;
    std::size_t recoveries;
    std::map<Counter_, std::uint64_t> counted;
  };
  const auto none = [](ReadViewStateMachineTest&) {};
  const error_code badMessage = systemCode(EBADMSG);
  // Rows that map "v" with view id 1 are stale because the base vault's record says 2. The row
  // mapped to baseOf('f') has a readable mapping, but only base vault a was started, so sending
  // the read is what gets refused.
  const Row rows[] = {
      {"current", nullptr, pt::seconds(5), none, {}, {}, true, 0, {}},
      {"zero time-out reads once", nullptr, pt::seconds(0), none, {}, {}, true, 0, {}},
      {"stale before the deadline: recovered",
       nullptr,
       pt::seconds(10),
       [](ReadViewStateMachineTest& t) {
         // One of the ten seconds passes, so the deadline still holds and the repaired mapping
         // answers the second read.
         t.staleThenRecover("v", baseOf('a'), 2, pt::seconds(1), true);
       },
       {},
       {},
       true,
       1,
       {}},
      {"stale again after the deadline: Timed out",
       nullptr,
       pt::seconds(10),
       [](ReadViewStateMachineTest& t) {
         // The 20 s advance passes the 10 s deadline, so the second stale answer ends the call and
         // no second recovery runs.
         t.staleThenRecover("v", baseOf('a'), 2, pt::seconds(20), false);
       },
       {},
       makeRaruError(raru_timed_out),
       false,
       1,
       {}},
      {"stale with a zero time-out: Timed out",
       nullptr,
       pt::seconds(0),
       [](ReadViewStateMachineTest& t) { t.mapVault("v", baseOf('a'), 1); },
       {},
       makeRaruError(raru_timed_out),
       false,
       0,
       {}},
      {"missing view id record",
       nullptr,
       pt::seconds(5),
       [a](ReadViewStateMachineTest& t) { t.write(a, {}, {"_VIEW_ID+v"}); },
       {},
       makeRaruError(raru_not_ready),
       false,
       0,
       {}},
      {"missing view record",
       nullptr,
       pt::seconds(5),
       [a](ReadViewStateMachineTest& t) { t.write(a, {}, {"_VIEW"}); },
       {},
       makeRaruError(raru_not_ready),
       false,
       0,
       {}},
      {"malformed view id",
       nullptr,
       pt::seconds(5),
       [a](ReadViewStateMachineTest& t) {
         // "2x" begins with the current id. A parser that stopped at the first bad character would
         // read 2 and accept it; the whole text has to be a number.
         t.write(a, {{"_VIEW_ID+v", "2x"}});
       },
       {},
       badMessage,
       false,
       0,
       {}},
      {"malformed view",
       nullptr,
       pt::seconds(5),
       [a](ReadViewStateMachineTest& t) {
         // The view id is still current here, so the failure can come only from parsing the view
         // text.
         t.write(a, {{"_VIEW", "[ nobody ]"}});
       },
       {},
       badMessage,
       false,
       0,
       {}},
      {"infinite time-out", nullptr, pt::pos_infin, none, {}, {}, true, 0, {}},
      {"not-a-time time-out", nullptr, pt::not_a_date_time, none, {}, {}, true, 0, {}},
      {"minus infinite time-out, stale",
       nullptr,
       pt::neg_infin,
       [](ReadViewStateMachineTest& t) { t.mapVault("v", baseOf('a'), 1); },
       {},
       makeRaruError(raru_timed_out),
       false,
       0,
       {}},
      {"infinite time-out, stale: recovered",
       nullptr,
       pt::pos_infin,
       [](ReadViewStateMachineTest& t) {
         // Even 100000 hours must not use up an infinite time-out, so a recovery still follows.
         t.staleThenRecover("v", baseOf('a'), 2, pt::hours(100000), true);
       },
       {},
       {},
       true,
       1,
       {}},
      {"null base vault",
       nullptr,
       pt::seconds(5),
       [](ReadViewStateMachineTest& t) { t.mapVault("v", nullBaseVaultId, 0); },
       makeRaruError(raru_not_ready),
       {},
       false,
       0,
       {}},
      {"refused at once",
       nullptr,
       pt::seconds(5),
       [](ReadViewStateMachineTest& t) { t.mapVault("v", baseOf('f'), 2); },
       makeRaruError(raru_no_such_vault),
       {},
       false,
       0,
       {}},
      {"limit 2: the third stale answer is Not ready",
       "2",
       pt::seconds(5),
       [](ReadViewStateMachineTest& t) {
         // With no advance the deadline stays ahead, so the limit alone ends the call: two
         // recoveries, then Not ready and not Timed out.
         t.staleThenRecover("v", baseOf('a'), 2, pt::seconds(0), false);
       },
       {},
       makeRaruError(raru_not_ready),
       false,
       2,
       {{Counter_::ReadViewRecoveryRetries, 2}, {Counter_::RecoveryRetryLimitExceeded, 1}}},
      {"limit 0: the first stale answer is Not ready",
       "0",
       pt::seconds(5),
       [](ReadViewStateMachineTest& t) { t.mapVault("v", baseOf('a'), 1); },
       {},
       makeRaruError(raru_not_ready),
       false,
       0,
       {{Counter_::ReadViewRecoveryRetries, 0}, {Counter_::RecoveryRetryLimitExceeded, 1}}},
      {"limit 5000 (capped): Not ready from recoveries is retried",
       "5000",
       pt::seconds(5),
       [](ReadViewStateMachineTest& t) { t.staleUntilThirdRecovery("v", baseOf('a'), 2); },
       {},
       {},
       true,
       3,
       {{Counter_::ReadViewRecoveryRetries, 3}, {Counter_::RecoveryRetryLimitExceeded, 0}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ConfigOverrides scope;
    setMaxRecoveryRetries(scope, row.maxRetries);
    start({{a, base}});
    row.prepare(*this);
    // Read after start and prepare, so that counts from the setup stay out of the difference.
    const CounterCounts before = counterSnapshot(row.counted);
    error_code immediate;
    const ViewOutcome got = readView(row.timeout, immediate);
    EXPECT_SAME_CODE(immediate, row.immediate);
    EXPECT_EQ(service_->recoveryCount(), row.recoveries);
    expectCountedSince(before, row.counted);
    if (immediate) continue;
    EXPECT_SAME_CODE(got.code, row.outcome);
    EXPECT_EQ(got.view, row.withView ? view : View());
    EXPECT_EQ(got.viewId, row.withView ? 2 : -1);
  }
}

TEST_F(ReadViewStateMachineTest, AnErrorInTheReadIsTheOutcome) {
  const std::string a = baseOf('a');
  start({{a, lightweightRecords("v", a, 2)}});
  // Switched off before the call, so that the read stays open until the test completes it. roles_
  // is touched only on the core's loop throughout this test.
  onCoreLoop([&] { roles_->localReads = false; });
  std::promise<ViewOutcome> outcome;
  auto future = outcome.get_future();
  ASSERT_FALSE(service_->readView(
      "v", pt::seconds(5), [&outcome](const error_code& code, const View& view, std::int64_t id) {
        outcome.set_value({code, view, id});
      }));
  // readView may return before the request has reached the core, so the test polls until a spy
  // shows up.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    bool spied = false;
    onCoreLoop([&] { spied = !roles_->spies.empty(); });
    return spied;
  }));
  onCoreLoop([&] {
    // The spies are held weakly; lock() shows whether the request is still alive before it is
    // completed.
    auto spy = roles_->spies.back().lock();
    ASSERT_TRUE(spy);
    // The error enters as a paxos code and has to reach the caller as the Raru one.
    spy->completion(paxos::makeErrorCode(paxos::err_timed_out), "");
  });
  const ViewOutcome got = await(future);
  EXPECT_EQ(got.code, makeRaruError(raru_timed_out));
  EXPECT_EQ(got.viewId, -1);
}

}  // namespace
}  // namespace raru

/*
 * Drives reads of the lightweight vault "v" through the service, one table row at a time, and
 * checks the code returned at once, the code and values of the callback, the recoveries run and
 * the counters moved. A row first gets its retry limit and a start on the same base records, then
 * its prepare step disturbs the mapping, the records or the clock, and one read follows. The
 * snapshots come after prepare, so that only the read's own effects are compared.
 */
#include "raru/opmachines/readstatemachine.h"

#include <cerrno>
#include <functional>
#include <future>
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

struct ReadOutcome {
  error_code code;
  KeyValueSet values;
};

class ReadStateMachineTest : public OpMachineTest {};

TEST_F(ReadStateMachineTest, OutcomeTable) {
  const std::string a = baseOf('a');
  const KeyValueSet base = lightweightRecords("v", a, 2, {{"k", "1"}, {"j", "2"}});
  struct Row {
    const char* name;
    const char* maxRetries;
    std::vector<std::string> keys;
    pt::time_duration timeout;
    std::function<void(ReadStateMachineTest&)> prepare;
    // What read itself returns. When it is an error no callback is awaited, so the row's outcome
    // and values go unchecked.
    error_code immediate;
    error_code outcome;
    KeyValueSet values;
    std::size_t recoveries;
    // Expected growth of the listed counters during the read; a 0 is listed to show that a counter
    // stayed put.
    std::map<Counter_, std::uint64_t> counted;
  };
  const auto none = [](ReadStateMachineTest&) {};
  // With fix the recovery leaves a mapping that matches the record; without it the repeated read
  // is stale again. The advance decides which side of the deadline that second answer falls on: 20
  // s outruns a 10 s time-out, 1 s does not.
  const auto stale = [](pt::time_duration advance, bool fix) {
    return [advance, fix](ReadStateMachineTest& t) {
      t.staleThenRecover("v", baseOf('a'), 2, advance, fix);
    };
  };
  // Limit 2 traced: stale answers one and two each start a recovery, the third finds the limit
  // used up. That makes two recoveries, ReadRecoveryRetries 2, RecoveryRetryLimitExceeded 1, and
  // Not ready although the deadline has not passed.
  const Row rows[] = {
      // The caller's keys, unscoped; never the view id record.
      {"current", nullptr, {"k", "absent"}, pt::seconds(5), none, {}, {}, {{"k", "1"}}, 0, {}},
      {"no keys", nullptr, {}, pt::seconds(5), none, {}, {}, {}, 0, {}},
      {"zero time-out reads once",
       nullptr,
       {"j"},
       pt::seconds(0),
       none,
       {},
       {},
       {{"j", "2"}},
       0,
       {}},
      {"stale before the deadline: recovered",
       nullptr,
       {"k"},
       pt::seconds(10),
       stale(pt::seconds(1), true),
       {},
       {},
       {{"k", "1"}},
       1,
       {}},
      {"stale again after the deadline: Timed out",
       nullptr,
       {"k"},
       pt::seconds(10),
       stale(pt::seconds(20), false),
       {},
       makeRaruError(raru_timed_out),
       {},
       1,
       {}},
      {"missing view id record",
       nullptr,
       {"k"},
       pt::seconds(5),
       [a](ReadStateMachineTest& t) { t.write(a, {}, {"_VIEW_ID+v"}); },
       {},
       makeRaruError(raru_not_ready),
       {},
       0,
       {}},
      {"malformed view id",
       nullptr,
       {"k"},
       pt::seconds(5),
       [a](ReadStateMachineTest& t) {
         // "-" is no number, so the answer can't be called current or stale; it ends the read
         // without a recovery.
         t.write(a, {{"_VIEW_ID+v", "-"}});
       },
       {},
       systemCode(EBADMSG),
       {},
       0,
       {}},
      {"minus infinite time-out, stale",
       nullptr,
       {"k"},
       pt::neg_infin,
       [](ReadStateMachineTest& t) { t.mapVault("v", baseOf('a'), 1); },
       {},
       makeRaruError(raru_timed_out),
       {},
       0,
       {}},
      {"null base vault",
       nullptr,
       {"k"},
       pt::seconds(5),
       [](ReadStateMachineTest& t) { t.mapVault("v", nullBaseVaultId, 0); },
       makeRaruError(raru_not_ready),
       {},
       {},
       0,
       {}},
      {"no such vault",
       nullptr,
       {"k"},
       pt::seconds(5),
       [](ReadStateMachineTest& t) {
         LightWeightRaruService& service = *t.service_;
         // The vault map is shared with the running service, so the erase holds its mutex.
         kelda::RecursiveMutexLock lock(service.getMutex());
         service.getLightweightVaults().erase("v");
       },
       makeRaruError(raru_no_such_vault),
       {},
       {},
       0,
       {}},
      {"limit 2: the third stale answer is Not ready",
       "2",
       {"k"},
       pt::seconds(5),
       stale(pt::seconds(0), false),
       {},
       makeRaruError(raru_not_ready),
       {},
       2,
       {{Counter_::ReadRecoveryRetries, 2}, {Counter_::RecoveryRetryLimitExceeded, 1}}},
      {"limit 0: the first stale answer is Not ready",
       "0",
       {"k"},
       pt::seconds(5),
       [](ReadStateMachineTest& t) { t.mapVault("v", baseOf('a'), 1); },
       {},
       makeRaruError(raru_not_ready),
       {},
       0,
       {{Counter_::ReadRecoveryRetries, 0}, {Counter_::RecoveryRetryLimitExceeded, 1}}},
      {"limit 5000 (capped): Not ready from recoveries is retried",
       "5000",
       {"k"},
       pt::seconds(5),
       [](ReadStateMachineTest& t) { t.staleUntilThirdRecovery("v", baseOf('a'), 2); },
       {},
       {},
       {{"k", "1"}},
       3,
       {{Counter_::ReadRecoveryRetries, 3}, {Counter_::RecoveryRetryLimitExceeded, 0}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ConfigOverrides scope;
    setMaxRecoveryRetries(scope, row.maxRetries);
    start({{a, base}});
    row.prepare(*this);
    // Taken after prepare because some rows erase or overwrite "_VIEW_ID+v"; a comparison with
    // base would blame the read for that.
    const KeyValueSet prepared = records(a);
    const CounterCounts before = counterSnapshot(row.counted);
    std::promise<ReadOutcome> outcome;
    auto future = outcome.get_future();
    // The callback holds the promise by reference, so the promise has to outlive an accepted read.
    // A second callback would make set_value throw.
    const error_code immediate = service_->read(
        "v", row.keys, row.timeout, [&outcome](const error_code& code, KeyValueSet& values) {
          outcome.set_value({code, values});
        });
    EXPECT_SAME_CODE(immediate, row.immediate);
    if (!immediate) {
      // Only an accepted read fulfils the promise; waiting after a refusal would wait for nothing.
      const ReadOutcome got = await(future);
      EXPECT_SAME_CODE(got.code, row.outcome);
      EXPECT_EQ(got.values, row.values);
    }
    // The callback can run before the operation is unregistered, so the counts are read only once
    // nothing is registered.
    EXPECT_TRUE(testsupport::waitUntil([&] { return registeredOperations() == 0; }));
    EXPECT_EQ(service_->recoveryCount(), row.recoveries);
    expectCountedSince(before, row.counted);
    // A read writes nothing.
    EXPECT_EQ(records(a), prepared);
  }
}

}  // namespace
}  // namespace raru

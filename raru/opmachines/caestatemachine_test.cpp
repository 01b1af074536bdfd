/*
 * Tests compare-and-execute on a lightweight vault through the service, with base vaults whose
 * records can be read back. One table drives refusals, late errors, stale mappings and retry
 * limits, and checks for each row the immediate code, the callback, the recoveries, the counters
 * and the records left behind. A second test checks that the caller's keys are scoped and that a
 * failing comparator of the caller's is an ordinary answer.
 */
#include "raru/opmachines/caestatemachine.h"

#include <functional>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "raru/testing/opmachinefixture.h"

namespace raru {
namespace {

using namespace raru::testing;
using Counter_ = LightWeightRaruServiceCounter;

const std::string kVault = "v";

struct CaeOutcome {
  error_code code;
  bool compareMatched = false;
  KeyValueSet values;
};

class CAEStateMachineTest : public OpMachineTest {
 public:
  // Starts a compare-and-execute; `outcome` gets the callback's arguments.
  error_code compareAndExecute(const std::vector<Comparator>& comparators,
                               const std::vector<Action>& actions,
                               std::promise<CaeOutcome>& outcome, int& calls) {
    // The callback keeps references to `outcome` and `calls`, so both must outlive the operation.
    return service_->compareAndExecute(
        kVault, comparators, actions,
        [&outcome, &calls](const error_code& code, bool matched, KeyValueSet& values) {
          // A promise takes a value once and throws on a second try; counting first lets a
          // repeated callback show up in `calls` instead.
          if (++calls == 1) outcome.set_value({code, matched, values});
        });
  }

  // Moves the vault's records from base vault `from` to `to` with view id
  // `viewId`, as a recovery does, and maps it there.
  void move(const std::string& from, const std::string& to, std::int64_t viewId) {
    KeyValueSet moved;
    std::vector<std::string> gone;
    for (const auto& record : records(from)) {
      // The vault's own records are its two bookkeeping records and everything that starts with
      // "v+", such as "v+k"; other vaults' records in the same base vault stay.
      const bool mine = record.first == "_VIEW_ID+" + kVault ||
                        record.first == "_MAPPED_CONFIGURATION+" + kVault ||
                        record.first.compare(0, kVault.size() + 1, kVault + "+") == 0;
      if (!mine) continue;
      moved.insert(record);
      gone.push_back(record.first);
    }
    // Assignment replaces the moved bookkeeping records with those of the new base vault, where
    // insert() would have kept the old ones.
    for (const auto& record : lightweightRecords(kVault, to, viewId))
      moved[record.first] = record.second;
    // The records are written to the new place before they are erased from the old one.
    write(to, moved);
    write(from, {}, gone);
    mapVault(kVault, to, viewId);
  }
};

TEST_F(CAEStateMachineTest, FailureTable) {
  struct Row {
    const char* name;
    const char* maxRetries;
    // Prepares the vault (the service runs); may script the recovery.
    std::function<void(CAEStateMachineTest&)> prepare;
    // What the call itself returns. An error here goes with an empty `completed`, because a
    // refused request must not reach the callback as well.
    error_code immediate;
    std::optional<error_code> completed;  // the callback's code, when it is called
    bool compareMatched;
    std::size_t recoveries;
    // The counters that a row checks, with the increase it expects; a row need not list every
    // counter that moves.
    std::map<Counter_, std::uint64_t> counted;
    // The base vaults' records afterwards, byte for byte.
    std::map<std::string, KeyValueSet> after;
  };
  const std::string a = baseOf('a');
  const std::string b = baseOf('b');
  // The stored view id is 2. A row that maps the vault with view id 1 therefore makes the guard
  // fail, while one that keeps 2 lets it pass.
  const KeyValueSet untouched = lightweightRecords(kVault, a, 2, {{"k", "old"}});
  const KeyValueSet written = lightweightRecords(kVault, a, 2, {{"k", "new"}});
  const Row rows[] = {
      {"no such vault",
       nullptr,
       [&](CAEStateMachineTest& t) {
         LightWeightRaruService& service = *t.service_;
         // The registry may be touched only under the service mutex, as the service is already
         // running.
         kelda::RecursiveMutexLock lock(service.getMutex());
         service.getLightweightVaults().erase(kVault);
       },
       makeRaruError(raru_no_such_vault),
       std::nullopt,
       false,
       0,
       {},
       {{a, untouched}}},
      {"null base vault",
       nullptr,
       [&](CAEStateMachineTest& t) { t.mapVault(kVault, nullBaseVaultId, 0); },
       makeRaruError(raru_not_ready),
       std::nullopt,
       false,
       0,
       {},
       {{a, untouched}}},
      {"refused at once",
       nullptr,
       [&](CAEStateMachineTest& t) { t.mapVault(kVault, baseOf('f'), 2); },
       makeRaruError(raru_no_such_vault),
       std::nullopt,
       false,
       0,
       {{Counter_::CorepicoCaeFailures, 1}},
       {{a, untouched}}},
      {"error in the result",
       nullptr,
       [&](CAEStateMachineTest& t) { t.performNow(false); },
       error_code(),
       makeRaruError(raru_timed_out),
       false,
       0,
       {{Counter_::CorepicoCaeFailures, 1}},
       {{a, untouched}}},
      {"stale guard, recovery, retry in the new base vault",
       nullptr,
       [&](CAEStateMachineTest& t) {
         // The guard asks for "1" and finds "2", so the first answer is index 0. The scripted
         // recovery moves the records to b with view id 3, and the second request passes there and
         // writes "new".
         t.mapVault(kVault, a, 1);
         RecoveryScript script;
         script.rewrite = [&t, a, b](const std::string&) { t.move(a, b, 3); };
         t.setRecoveryScript(script);
       },
       error_code(),
       error_code(),
       true,
       1,
       {{Counter_::CorepicoCaeFirstIndexMismatches, 1}, {Counter_::CaeRecoveryRetries, 1}},
       {{a, {}}, {b, lightweightRecords(kVault, b, 3, {{"k", "new"}})}}},
      {"a recovery failing with Raru 2 ends it",
       nullptr,
       [&](CAEStateMachineTest& t) {
         t.mapVault(kVault, a, 1);
         RecoveryScript script;
         // A recovery code other than success or Raru 5 ends the operation with that code, so the
         // request is not sent a second time.
         script.outcomes = {makeRaruError(raru_no_such_vault)};
         t.setRecoveryScript(script);
       },
       error_code(),
       makeRaruError(raru_no_such_vault),
       false,
       1,
       {{Counter_::CorepicoCaeFirstIndexMismatches, 1}},
       {{a, untouched}}},
      {"limit 2: the third stale answer is Not ready",
       "2",
       [&](CAEStateMachineTest& t) { t.mapVault(kVault, a, 1); },
       error_code(),
       makeRaruError(raru_not_ready),
       false,
       2,
       {{Counter_::CorepicoCaeFirstIndexMismatches, 3},
        {Counter_::CaeRecoveryRetries, 2},
        {Counter_::RecoveryRetryLimitExceeded, 1}},
       {{a, untouched}}},
      {"limit 0: the first stale answer is Not ready",
       "0",
       [&](CAEStateMachineTest& t) { t.mapVault(kVault, a, 1); },
       error_code(),
       makeRaruError(raru_not_ready),
       false,
       0,
       {{Counter_::RecoveryRetryLimitExceeded, 1}},
       {{a, untouched}}},
      {"limit 5000 (capped): Not ready from recoveries is retried",
       "5000",
       [&](CAEStateMachineTest& t) { t.staleUntilThirdRecovery(kVault, a, 2); },
       error_code(),
       error_code(),
       true,
       3,
       {{Counter_::CaeRecoveryRetries, 3}},
       {{a, written}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ConfigOverrides scope;
    // With limit 2 and a mapping that stays stale, the request goes out, recovers, goes out,
    // recovers and goes out once more: three mismatches, two recoveries and one exceeded limit.
    // With limit 0 the first mismatch already ends it.
    setMaxRecoveryRetries(scope, row.maxRetries);
    // Each row starts from the same records, since earlier rows may have changed or moved them.
    start({{a, untouched}, {b, {}}});
    row.prepare(*this);
    // Taken after the preparation, so that only what the request itself counts is compared.
    const CounterCounts before = counterSnapshot(row.counted);

    std::promise<CaeOutcome> outcome;
    auto future = outcome.get_future();
    int calls = 0;
    EXPECT_SAME_CODE(compareAndExecute({makeStringEqComparator("k", "old")},
                                       {makeSetAction("k", "new")}, outcome, calls),
                     row.immediate);
    // This row's preparation called performNow(false), so the request stays pending until it is
    // completed here. The paxos timeout is expected to reach the callback as the Raru timeout.
    if (std::string(row.name) == "error in the result") {
      completePending(a, paxos::makeErrorCode(paxos::err_timed_out));
    }
    if (row.completed) {
      const CaeOutcome got = await(future);
      EXPECT_SAME_CODE(got.code, *row.completed);
      EXPECT_EQ(got.compareMatched, row.compareMatched);
      // The request's one action is a set, which returns no values.
      if (!got.code) {
        EXPECT_EQ(got.values, KeyValueSet());
      }
    }
    // The callback can be heard before the machine has left its registry on the service's loop, so
    // the checks below wait for the registry to empty.
    EXPECT_TRUE(testsupport::waitUntil([&] { return registeredOperations() == 0; }));
    // For a refused request this demands zero calls, for an accepted one exactly one.
    EXPECT_EQ(calls, row.completed ? 1 : 0);
    EXPECT_EQ(service_->recoveryCount(), row.recoveries);
    expectCountedSince(before, row.counted);
    for (const auto& vault : row.after)
      EXPECT_EQ(records(vault.first), vault.second) << vault.first;
    service_->checkInvariants();
    dropService();
  }
}

TEST_F(CAEStateMachineTest, CallersKeysAreScopedAndTheirMismatchIsAnAnswer) {
  const std::string a = baseOf('a');
  // In a pattern "_" stands for any one character, so "k_y" matches both keys while "kzy" matches
  // itself alone.
  start({{a, lightweightRecords(kVault, a, 2, {{"k_y", "1"}, {"kzy", "2"}})}});
  struct Row {
    const char* name;
    std::vector<Comparator> comparators;
    std::vector<Action> actions;
    bool compareMatched;
    KeyValueSet values;
  };
  const Row rows[] = {
      // Without comparators of the caller's the guard still goes out.
      {"no comparators", {}, {makeGetAction("kzy")}, true, {{"kzy", "2"}}},
      // The caller's first comparator is the request's second: a mismatch
      // there is an answer, not a stale mapping.
      {"caller's first comparator fails", {makeExistsComparator("absent")}, {}, false, {}},
      // A caller's pattern goes out as the caller wrote it.
      {"caller's GET pattern", {}, {makeGetAction("k_y")}, true, {{"k_y", "1"}, {"kzy", "2"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::promise<CaeOutcome> outcome;
    auto future = outcome.get_future();
    int calls = 0;
    // Stops the test on a refusal, because no callback would then come for await() to hear.
    ASSERT_FALSE(compareAndExecute(row.comparators, row.actions, outcome, calls));
    const CaeOutcome got = await(future);
    EXPECT_FALSE(got.code);
    EXPECT_EQ(got.compareMatched, row.compareMatched);
    EXPECT_EQ(got.values, row.values);
  }
  // A caller's ERASE "%" is sent unchecked too, and erases the vault's data.
  std::promise<CaeOutcome> outcome;
  auto future = outcome.get_future();
  int calls = 0;
  ASSERT_FALSE(compareAndExecute({}, {makeEraseAction("%")}, outcome, calls));
  EXPECT_FALSE(await(future).code);
  // Scoped to the vault, the pattern reaches "v+k_y" and "v+kzy" but not the bookkeeping records,
  // whose names do not start with "v+". Those must be all that is left.
  EXPECT_EQ(records(a), lightweightRecords(kVault, a, 2));
}

}  // namespace
}  // namespace raru

/*
 * Runs destroys, and clean-ups in the second test, against a service with a scripted store, then
 * compares whole base vaults with what should be left. Both tests are tables: each row starts the
 * service anew, arranges a mapping or a fault, makes the call and checks the outcome. The first
 * table covers errors, stale guards and retry limits, the second ids whose LIKE patterns reach
 * into other vaults.
 */
#include "raru/opmachines/destroyvaultstatemachine.h"

#include <cerrno>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raru/testing/opmachinefixture.h"

namespace raru {
namespace {

using namespace raru::testing;
using Counter_ = LightWeightRaruServiceCounter;

class DestroyVaultStateMachineTest : public OpMachineTest {};

// The records a successful destroy leaves of vault `id`: its "_ERASE" marker.
KeyValueSet erased(const std::string& id) {
  return {{"_ERASE+" + id, ""}};
}

TEST_F(DestroyVaultStateMachineTest, FailureTable) {
  const std::string a = baseOf('a');
  const std::string b = baseOf('b');
  // "v" and "w" share base vault `a`, so the rows also show that destroying "v" leaves the records
  // of "w" alone.
  const KeyValueSet vaultV = lightweightRecords("v", a, 2, {{"k", "x"}});
  const KeyValueSet vaultW = lightweightRecords("w", a, 1, {{"k", "y"}});
  KeyValueSet both = vaultV;
  both.insert(vaultW.begin(), vaultW.end());
  KeyValueSet wAndMarker = vaultW;
  wAndMarker.emplace("_ERASE+v", "");
  struct Row {
    const char* name;
    const char* maxRetries;
    std::function<void(DestroyVaultStateMachineTest&)> prepare;
    bool resultError;  // the core's answer is an error
    error_code outcome;
    // Base vaults handed to garbage collection, in order. Empty in the failing rows, since
    // complete schedules a collection on success only.
    std::vector<std::string> collected;
    // Expected growth of each counter during the destroy. An entry of 0 demands that the counter
    // stays put; a counter left out is not checked.
    std::map<Counter_, std::uint64_t> counted;
    // Full contents expected per base vault: a leftover record fails the row just as a missing one
    // does.
    std::map<std::string, KeyValueSet> after;
  };
  // The limit rows follow from the count in onOpResult. With limit 2, stale answers one and two
  // each start a recovery and the third makes 3 > 2 and ends the operation: three mismatches, two
  // retries, one limit exceeded. With limit 0 the first answer already gives 1 > 0, so no recovery
  // is counted.
  const Row rows[] = {
      {"no such vault",
       nullptr,
       [](DestroyVaultStateMachineTest& t) {
         LightWeightRaruService& service = *t.service_;
         kelda::RecursiveMutexLock lock(service.getMutex());
         // Only the service's mapping goes, under its mutex; the records stay in the store, which
         // is why `a` is still expected to hold both vaults.
         service.getLightweightVaults().erase("v");
       },
       false,
       makeRaruError(raru_no_such_vault),
       {},
       {},
       {{a, both}}},
      // Mapped elsewhere, the vault's records in `a` are stale: the clean-up
      // that runs first takes them (no marker).
      {"null base vault",
       nullptr,
       [](DestroyVaultStateMachineTest& t) { t.mapVault("v", nullBaseVaultId, 0); },
       false,
       makeRaruError(raru_not_ready),
       {},
       {},
       {{a, vaultW}}},
      {"refused at once",
       nullptr,
       [](DestroyVaultStateMachineTest& t) { t.mapVault("v", baseOf('f'), 2); },
       false,
       makeRaruError(raru_no_such_vault),
       {},
       {{Counter_::CorepicoCaeFailures, 1}},
       {{a, vaultW}}},
      {"error in the result",
       nullptr,
       [](DestroyVaultStateMachineTest& t) { t.performNow(false); },
       true,
       makeRaruError(raru_timed_out),
       {},
       {{Counter_::CorepicoCaeFailures, 1}},
       {{a, both}}},
      {"stale guard, recovery, destroy in the new base vault",
       nullptr,
       [&](DestroyVaultStateMachineTest& t) {
         // The stored view id is 2, so a mapping that says 1 makes the guard compare "2" with "1"
         // and fail at index 0.
         t.mapVault("v", a, 1);
         RecoveryScript script;
         // Plays the recovery's part: moves the records of "v" to `b` under view id 3 and maps it
         // there. The repeated actionOp then finds `b` and 3, its guard holds, and the marker is
         // written in `b` instead of `a`.
         script.rewrite = [&t, a, b](const std::string&) {
           t.write(b, lightweightRecords("v", b, 3, {{"k", "x"}}));
           t.write(a, {}, {"_VIEW_ID+v", "_MAPPED_CONFIGURATION+v", "v+k"});
           t.mapVault("v", b, 3);
         };
         t.setRecoveryScript(script);
       },
       false,
       error_code(),
       {b},
       {{Counter_::CorepicoCaeFirstIndexMismatches, 1}, {Counter_::DestroyVaultRecoveryRetries, 1}},
       {{a, vaultW}, {b, erased("v")}}},
      {"destroyed",
       nullptr,
       [](DestroyVaultStateMachineTest&) {},
       false,
       error_code(),
       {a},
       {},
       {{a, wAndMarker}}},
      {"limit 2: the third stale answer is Not ready",
       "2",
       [](DestroyVaultStateMachineTest& t) { t.mapVault("v", baseOf('a'), 1); },
       false,
       makeRaruError(raru_not_ready),
       {},
       {{Counter_::CorepicoCaeFirstIndexMismatches, 3},
        {Counter_::DestroyVaultRecoveryRetries, 2},
        {Counter_::RecoveryRetryLimitExceeded, 1}},
       {{a, both}}},
      {"limit 0: the first stale answer is Not ready",
       "0",
       [](DestroyVaultStateMachineTest& t) { t.mapVault("v", baseOf('a'), 1); },
       false,
       makeRaruError(raru_not_ready),
       {},
       {{Counter_::DestroyVaultRecoveryRetries, 0}, {Counter_::RecoveryRetryLimitExceeded, 1}},
       {{a, both}}},
      {"limit 5000 (capped): Not ready from recoveries is retried",
       "5000",
       [](DestroyVaultStateMachineTest& t) { t.staleUntilThirdRecovery("v", baseOf('a'), 2); },
       false,
       error_code(),
       {a},
       {{Counter_::DestroyVaultRecoveryRetries, 3}, {Counter_::RecoveryRetryLimitExceeded, 0}},
       {{a, wAndMarker}}},
      // The retry after the recovery reads the store again (the pattern
      // check); that read failing ends the operation, nothing written.
      {"store read failing on the retry",
       nullptr,
       [](DestroyVaultStateMachineTest& t) {
         t.staleThenRecover("v", baseOf('a'), 2, boost::posix_time::seconds(0), true);
         // The retry counter still reaches 1, because it is raised when the recovery is issued,
         // before the repeated attempt fails.
         t.failingCore().patternReadsLeft = 3;  // the first step's three patterns
       },
       false,
       systemCode(ECANCELED),
       {},
       {{Counter_::DestroyVaultRecoveryRetries, 1}},
       {{a, both}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ConfigOverrides scope;
    setMaxRecoveryRetries(scope, row.maxRetries);
    start({{a, both}, {b, {}}}, makeFailingReadCore);
    row.prepare(*this);
    // Taken after prepare, so that whatever the set-up itself counted is left out of the
    // comparison.
    const CounterCounts before = counterSnapshot(row.counted);
    // Run on another thread because destroyVault blocks until the answer comes, and in one row
    // this thread has to supply that answer.
    auto destroyed = std::async(std::launch::async, [this] { return service_->destroyVault("v"); });
    if (row.resultError) {
      // The command must have reached the core before it can be completed; the other thread may
      // not have got that far yet.
      ASSERT_TRUE(testsupport::waitUntil([&] { return pendingCommands(a) == 1; }));
      completePending(a, paxos::makeErrorCode(paxos::err_timed_out));
    }
    EXPECT_SAME_CODE(await(destroyed), row.outcome);
    // Polled, so the check does not depend on whether the future becomes ready before or after the
    // machine leaves the registry.
    EXPECT_TRUE(testsupport::waitUntil([&] { return registeredOperations() == 0; }));
    EXPECT_EQ(service_->collectedBaseVaults(), row.collected);
    expectCountedSince(before, row.counted);
    for (const auto& vault : row.after)
      EXPECT_EQ(records(vault.first), vault.second) << vault.first;
  }
}

// Ids that peers made before such ids were refused: each LIKE pattern of a
// destroy or clean-up is run against this node's copy first, and a step
// that would reach another vault's records is refused and writes nothing.
TEST_F(DestroyVaultStateMachineTest, PatternsThatReachOtherVaultsAreRefused) {
  const std::string a = baseOf('a');
  // Key "a" is there for the view id case: it gives vault "xVIEW_ID" the record that the pattern
  // for vault "a" would catch.
  const auto vault = [&](const std::string& id) {
    return lightweightRecords(id, a, 1, {{"k", id}, {"a", id}});
  };
  // In LIKE, "_" stands for any one character and letters match in either case. "aXb+%" needs an x
  // in second place, so it passes by "a_b+k"; and "_VIEW_ID+aXb" could catch only a key "aXb" of
  // vault "xVIEW_ID", which has just "k" and "a".
  const std::vector<std::string> all{"a_b", "aXb", "A_B", "xVIEW_ID", "a"};
  struct Row {
    const char* target;
    std::vector<std::string> present;
    error_code outcome;
  };
  const error_code refused = systemCode(EINVAL);
  const Row rows[] = {
      // "a_b+%" selects "aXb+k" and "A_B+k".
      {"a_b", all, refused},
      {"A_B", all, refused},
      // "_VIEW_ID+a" selects "xVIEW_ID+a", key "a" of vault "xVIEW_ID".
      {"a", all, refused},
      {"aXb", all, error_code()},
      {"xVIEW_ID", all, error_code()},
      // With the colliding vaults gone the same calls go through.
      {"a_b", {"a_b", "a"}, error_code()},
      {"A_B", {"A_B", "xVIEW_ID"}, error_code()},
      {"a", {"a", "a_b", "aXb"}, error_code()},
  };
  for (const auto& row : rows) {
    for (const bool cleanup : {false, true}) {
      SCOPED_TRACE(std::string(cleanup ? "clean-up of " : "destroy of ") + row.target);
      KeyValueSet present;
      for (const auto& id : row.present) {
        const KeyValueSet records = vault(id);
        present.insert(records.begin(), records.end());
      }
      start({{a, present}});
      error_code outcome;
      if (cleanup) {
        std::promise<error_code> promise;
        auto future = promise.get_future();
        outcome = service_->startVaultCleanup({a}, row.target, 1, std::move(promise));
        // An error from the start is the whole answer; the future is awaited only when the
        // clean-up really began.
        if (!outcome) outcome = await(future);
      } else {
        outcome = service_->destroyVault(row.target);
      }
      EXPECT_SAME_CODE(outcome, row.outcome);
      // Starting from everything present means a refused step must leave the store exactly as it
      // was.
      KeyValueSet expected = present;
      if (!outcome) {
        for (const auto& record : vault(row.target)) expected.erase(record.first);
        // A clean-up removes the same records as a destroy but leaves no marker.
        if (!cleanup) expected.emplace(std::string("_ERASE+") + row.target, "");
      }
      EXPECT_EQ(records(a), expected);
      EXPECT_TRUE(testsupport::waitUntil([&] { return registeredOperations() == 0; }));
    }
  }
}

}  // namespace
}  // namespace raru

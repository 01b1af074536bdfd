#include "raru/opmachines/vaultcleanupstatemachine.h"

#include <cerrno>
#include <future>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "raru/testing/opmachinefixture.h"

namespace raru {
namespace {

using namespace raru::testing;

class VaultCleanupStateMachineTest : public OpMachineTest {
 public:
  // Runs the clean-up of vault "v" over `baseVaultIds`: (immediate code,
  // the promise's code when it was accepted).
  std::pair<error_code, error_code> cleanUp(const std::set<std::string>& baseVaultIds) {
    std::promise<error_code> promise;
    auto future = promise.get_future();
    const error_code immediate =
        service_->startVaultCleanup(baseVaultIds, "v", 7, std::move(promise));
    const error_code outcome = immediate ? error_code() : await(future);
    EXPECT_TRUE(testsupport::waitUntil([&] { return registeredOperations() == 0; }));
    return {immediate, outcome};
  }
};

TEST_F(VaultCleanupStateMachineTest, EveryBaseVaultIsVisitedAndTheFirstFailureReported) {
  const std::string one = baseOf('1');
  const std::string missing = baseOf('2');
  const std::string three = baseOf('3');
  const KeyValueSet other = lightweightRecords("w", one, 4, {{"k", "w"}});
  KeyValueSet stale = lightweightRecords("v", one, 1, {{"k", "v"}, {"j", "v"}});
  stale.emplace("_ERASE+v", "");
  stale.insert(other.begin(), other.end());
  start({{one, stale}, {three, stale}});
  // The base vault in the middle is not held here: its refusal does not end
  // the walk, and it is what the caller hears.
  const auto outcome = cleanUp({one, missing, three});
  EXPECT_FALSE(outcome.first);
  EXPECT_EQ(outcome.second, makeRaruError(raru_no_such_vault));
  EXPECT_EQ(records(one), other);
  EXPECT_EQ(records(three), other);
}

TEST_F(VaultCleanupStateMachineTest, OutcomeTable) {
  const std::string one = baseOf('1');
  const std::string two = baseOf('2');
  const KeyValueSet stale = lightweightRecords("v", one, 1, {{"k", "v"}});
  struct Row {
    const char* name;
    std::set<std::string> baseVaultIds;
    bool resultError;      // the first answer is an error
    int patternReadsLeft;  // store reads before one fails (-1: none fails)
    error_code immediate;
    error_code outcome;
    KeyValueSet afterOne;  // the base vaults' records afterwards
    KeyValueSet afterTwo;
  };
  const Row rows[] = {
      {"empty set", {}, false, -1, makeRaruError(raru_no_such_vault), error_code(), stale, stale},
      {"every base vault refuses",
       {baseOf('8'), baseOf('9')},
       false,
       -1,
       makeRaruError(raru_no_such_vault),
       error_code(),
       stale,
       stale},
      // Whatever failed, the walk goes on to the last base vault.
      {"all cleaned", {one, two}, false, -1, error_code(), error_code(), {}, {}},
      {"error in a result",
       {one, two},
       true,
       -1,
       error_code(),
       makeRaruError(raru_timed_out),
       stale,
       {}},
      // The step after the first answer reads the store again (the pattern
      // check of the next base vault); that read failing ends the walk.
      {"store read failing at the second base vault",
       {one, two},
       false,
       4,
       error_code(),
       systemCode(ECANCELED),
       {},
       stale},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start({{one, stale}, {two, stale}}, makeFailingReadCore);
    failingCore().patternReadsLeft = row.patternReadsLeft;
    if (row.resultError) performNow(false);
    std::promise<error_code> promise;
    auto future = promise.get_future();
    const error_code immediate =
        service_->startVaultCleanup(row.baseVaultIds, "v", 7, std::move(promise));
    EXPECT_SAME_CODE(immediate, row.immediate);
    if (row.resultError) {
      ASSERT_TRUE(testsupport::waitUntil([&] { return pendingCommands(one) == 1; }));
      performNow(true);
      completePending(one, paxos::makeErrorCode(paxos::err_timed_out));
    }
    if (!immediate) {
      EXPECT_SAME_CODE(await(future), row.outcome);
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return registeredOperations() == 0; }));
    EXPECT_EQ(records(one), row.afterOne);
    EXPECT_EQ(records(two), row.afterTwo);
  }
}

}  // namespace
}  // namespace raru

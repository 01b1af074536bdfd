/*
 * Runs the clean-up of vault "v" over sets of base vaults and compares two results: the code
 * returned at once and, when that is no error, the code delivered through the promise. The
 * remaining records then show how far the walk got. Tests also wait until no operation is
 * registered, so one clean-up has ended before its records are checked or the next begins.
 */
#include "raru/vaultcleanupstatemachine.h"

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
    // The future has to be taken first, because the promise is moved into the call.
    std::promise<error_code> promise;
    auto future = promise.get_future();
    const error_code immediate =
        service_->startVaultCleanup(baseVaultIds, "v", 7, std::move(promise));
    // After an immediate error the future is not awaited; the empty code stands in for an outcome.
    const error_code outcome = immediate ? error_code() : await(future);
    EXPECT_TRUE(testsupport::waitUntil([&] { return registeredOperations() == 0; }));
    return {immediate, outcome};
  }
};

TEST_F(VaultCleanupStateMachineTest, EveryBaseVaultIsVisitedAndTheFirstFailureReported) {
  const std::string one = baseOf('1');
  const std::string missing = baseOf('2');
  const std::string three = baseOf('3');
  // Records of another vault in the same base vault: they must be all that is left, while those of
  // "v" and its "_ERASE+v" entry go.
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
    bool resultError;  // the first answer is an error
    error_code immediate;
    error_code outcome;
  };
  // With no base vault, or with none that accepts, the error comes back at once. This differs from
  // the test above, where one refusal among accepting base vaults arrives through the promise.
  const Row rows[] = {
      {"empty set", {}, false, makeRaruError(raru_no_such_vault), error_code()},
      {"every base vault refuses",
       {baseOf('8'), baseOf('9')},
       false,
       makeRaruError(raru_no_such_vault),
       error_code()},
      {"all cleaned", {one, two}, false, error_code(), error_code()},
      {"error in a result", {one, two}, true, error_code(), makeRaruError(raru_timed_out)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start({{one, stale}, {two, stale}});
    // Set before the clean-up starts, so that the command for `one` is still pending when the test
    // answers it with an error.
    if (row.resultError) performNow(false);
    std::promise<error_code> promise;
    auto future = promise.get_future();
    const error_code immediate =
        service_->startVaultCleanup(row.baseVaultIds, "v", 7, std::move(promise));
    EXPECT_SAME_CODE(immediate, row.immediate);
    if (row.resultError) {
      ASSERT_TRUE(testsupport::waitUntil([&] { return pendingCommands(one) == 1; }));
      // Switched back before the error is delivered, since the walk then goes on to `two`, whose
      // command this test does not complete by hand.
      performNow(true);
      completePending(one, paxos::makeErrorCode(paxos::err_timed_out));
    }
    if (!immediate) {
      EXPECT_SAME_CODE(await(future), row.outcome);
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return registeredOperations() == 0; }));
    // Whatever failed, the walk went on to the last base vault.
    if (!immediate) {
      EXPECT_EQ(records(two), KeyValueSet());
    }
  }
}

}  // namespace
}  // namespace raru

/*
 * Table-driven checks of the refusals made before a request or a new vault id is accepted. Each
 * test lists named rows of inputs with the expected verdict and runs them through one of the pure
 * functions, so rows share no state and their order does not matter. The sizes are derived from
 * the limits in the headers, which keeps the boundary rows on the boundary if a limit changes.
 */
#include "raru/core/vaultrequestchecks.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raru/core/corepicoservice.h"

namespace raru {
namespace {

using boost::system::error_code;

// Error codes compare by value and category, so an EINVAL in the generic category would not equal
// this one.
const error_code kInvalid(EINVAL, boost::system::system_category());

// Starts from a valid comparator and overwrites the type alone, so a refusal can only come from
// the type. The cast lets a row carry values outside the enumeration, such as -1 or 15.
Comparator comparatorOfType(std::int32_t type) {
  Comparator comparator = makeExistsComparator("k");
  comparator.type = static_cast<ComparatorType::type>(type);
  return comparator;
}

// The default key is short and has no wildcard, so the type alone decides the verdict.
Action actionOfType(std::int32_t type, const std::string& key = "k") {
  Action action = makeGetAction(key);
  action.type = static_cast<ActionType::type>(type);
  return action;
}

// What every replica would fail on is refused; everything a replica can
// perform passes, up to the LIKE limit itself.
TEST(VaultRequestChecks, CompareAndExecuteRequests) {
  // The limit is inclusive: 50000 wildcards pass and 50001 are refused. The plain key is just as
  // long as the refused pattern but has no wildcard, which shows that length matters only for keys
  // that go through LIKE.
  const std::string limit(kMaxLikePatternBytes, '%');
  const std::string over = limit + "%";
  const std::string longPlain(kMaxLikePatternBytes + 1, 'k');
  const struct {
    const char* name;
    std::vector<Comparator> comparators;
    std::vector<Action> actions;
    bool refused;
  } rows[] = {
      {"nothing", {}, {}, false},
      {"comparator types 0 and 14", {comparatorOfType(0), comparatorOfType(14)}, {}, false},
      {"comparator type 15", {comparatorOfType(15)}, {}, true},
      {"comparator type -1", {comparatorOfType(-1)}, {}, true},
      {"action types 0 to 3",
       {},
       {actionOfType(0), actionOfType(1), actionOfType(2), actionOfType(3)},
       false},
      {"action type 4 after a good one", {}, {makeSetAction("k", "v"), actionOfType(4)}, true},
      {"action type -1", {}, {actionOfType(-1)}, true},
      {"GET pattern at the limit", {}, {makeGetAction(limit)}, false},
      {"GET pattern over the limit", {}, {makeGetAction(over)}, true},
      {"ERASE \"_\" pattern over the limit", {}, {makeEraseAction(std::string(50001, '_'))}, true},
      {"GET plain key over the limit", {}, {makeGetAction(longPlain)}, false},
      {"SET of a pattern key over the limit", {}, {makeSetAction(over, "v")}, false},
      {"ADD of a pattern key over the limit", {}, {makeAddAction(over, 1)}, false},
      {"comparator on a pattern key over the limit", {makeExistsComparator(over)}, {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(checkCompareAndExecuteRequest(row.comparators, row.actions),
              row.refused ? kInvalid : error_code());
  }
}

// A lightweight vault's keys reach its base vault scoped: "<id>+<key>". The
// id's "_" makes a pattern of a plain key, and its length counts.
TEST(VaultRequestChecks, ScopedKeysCountAsStored) {
  // With the limit at 50000, room is 49996: "a_b+" and room bytes make exactly 50000, and one byte
  // more is refused. "ab+" takes only 3 bytes, so its rows reach the limit at room + 1 and pass it
  // at room + 2.
  const std::size_t room = kMaxLikePatternBytes - 4;  // "a_b+" takes 4 bytes
  const struct {
    const char* name;
    std::string vaultId;
    std::string key;
    bool refused;
  } rows[] = {
      {"plain id, plain key, scoped over the limit", "ab", std::string(room + 2, 'k'), false},
      {"\"_\" in the id, scoped at the limit", "a_b", std::string(room, 'k'), false},
      {"\"_\" in the id, scoped over the limit", "a_b", std::string(room + 1, 'k'), true},
      {"pattern key, scoped over the limit", "ab", std::string(room + 2, '%'), true},
      {"pattern key, scoped at the limit", "ab", std::string(room + 1, '%'), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const Action& action : {makeGetAction(row.key), makeEraseAction(row.key)}) {
      EXPECT_EQ(checkScopedCompareAndExecuteRequest(row.vaultId, {}, {action}),
                row.refused ? kInvalid : error_code());
    }
    // A SET is not performed through LIKE, so the same scoped key passes whatever its length.
    EXPECT_EQ(checkScopedCompareAndExecuteRequest(row.vaultId, {}, {makeSetAction(row.key, "v")}),
              error_code());
  }
  // Types are refused in the scoped form too, even though a key this short is never scoped for the
  // check.
  EXPECT_EQ(checkScopedCompareAndExecuteRequest("v", {comparatorOfType(15)}, {}), kInvalid);
  EXPECT_EQ(checkScopedCompareAndExecuteRequest("v", {}, {actionOfType(4)}), kInvalid);
}

TEST(VaultRequestChecks, LikeAsTheStoreRunsIt) {
  // The row "a%x" against "abc" shows the backing up: "x" fails against "b", then against "c", the
  // text runs out with "x" still unmatched, and the result is false.
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } rows[] = {
      {"a_b", "aXb", true},
      {"a_b", "A_B", true},
      {"a_b", "ab", false},
      {"ab", "AB", true},
      {"aXb", "a_b", false},
      {"_ERASE", "xErase", true},
      {"_ERASE", "Erase", false},
      {"%", "", true},
      {"a%", "abc", true},
      {"%c", "abc", true},
      {"a%c%e", "abcde", true},
      {"a%x", "abc", false},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"a\\_b", "a\\xb", true},  // no escape character
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + " LIKE " + row.text);
    EXPECT_EQ(likeMatches(row.pattern, row.text), row.matches);
  }
  EXPECT_TRUE(likeEqualEitherWay("a_b", "aXb"));
  // Only the swapped order matches here, since the "X" of the first id is no wildcard.
  EXPECT_TRUE(likeEqualEitherWay("aXb", "a_b"));
  EXPECT_TRUE(likeEqualEitherWay("AB", "ab"));
  EXPECT_FALSE(likeEqualEitherWay("a_c", "_bc"));  // neither matches the other
  EXPECT_FALSE(likeEqualEitherWay("ab", "abc"));
}

TEST(VaultRequestChecks, NewLightweightVaultIds) {
  const std::string longest(CoreRaruService::kMaxVaultIdBytes, 'i');
  const struct {
    const char* name;
    std::string vaultId;
    bool refused;
  } rows[] = {
      {"plain", "alpha", false},
      {"empty", "", false},
      {"\"_\" inside", "a_b", false},
      {"leading \"_\"", "_x", true},
      {"bare \"_\"", "_", true},
      {"longest", longest, false},
      {"1025 bytes", longest + "i", true},
      {"xErase", "xErase", true},
      {"xVIEW_ID", "xVIEW_ID", true},
      {"xmapped_configuration", "xmapped_configuration", true},
      {"xMIGRATION_VIEW_MARKER", "xMIGRATION_VIEW_MARKER", true},
      {"Erase (one short)", "Erase", false},
      {"xErased (one over)", "xErased", false},
      {"xVIEW", "xVIEW", false},
  };
  // The reserved names begin with "_", which stands for exactly one character, so an id must have
  // the same length as the name to be caught.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(checkNewLightweightVaultId(row.vaultId), row.refused ? kInvalid : error_code());
  }
}

}  // namespace
}  // namespace raru

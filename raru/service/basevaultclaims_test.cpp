/*
 * Checks the claim rules for base vaults with tables of cases: whose mapping of a lightweight
 * vault counts, whose erasures count, and which stored mapping a start picks. Each test builds its
 * ids with base(), walks its rows and calls the functions directly, so no service or store is
 * needed and no state passes from one row to the next. An absent held entry becomes the null
 * pointer that the functions read as a vault this node does not hold. The row's name goes into
 * SCOPED_TRACE because the rows share their expectations.
 */
#include "raru/service/basevaultclaims.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raru/vault/view.h"

namespace raru {
namespace basevaultclaimstest {
namespace {

// Base vault ids of three views.
std::string base(char digit) {
  // base('b') gives "Base+" followed by forty b's, so different digits give different ids.
  return "Base+" + std::string(40, digit);
}

// Gives the verdict as text so that a failed comparison prints "pending" rather than a number; "?"
// is left for a value outside the enumerators.
const char* verdictName(ClaimVerdict verdict) {
  switch (verdict) {
    case ClaimVerdict::counts:
      return "counts";
    case ClaimVerdict::pending:
      return "pending";
    case ClaimVerdict::refused:
      return "refused";
  }
  return "?";
}

// With the vault held in kB and kC named as its next, a claim from kC counts when recognised and
// is refused when not, while a recognised kD has to wait. Each row also pins whether the verdict
// needed the recognition callback.
TEST(BaseVaultClaimsTest, AMappingCountsOnlyFromTheVaultsOwnBaseVault) {
  const std::string kB = base('b');
  const std::string kC = base('c');
  const std::string kD = base('d');
  struct Row {
    const char* name;
    std::optional<LightweightVaultEntry> held;
    std::string from;
    bool recognised;
    ClaimVerdict verdict;
    // False where `held` and `from` decide alone: a claim from the holding base vault, or one
    // under the null base vault's id.
    bool asksRecognition;
  };
  const Row rows[] = {
      {"held there", LightweightVaultEntry{kB, 7, ""}, kB, false, ClaimVerdict::counts, false},
      {"held there, moving on", LightweightVaultEntry{kB, 7, kC}, kB, false, ClaimVerdict::counts,
       false},
      {"the next base vault its own named", LightweightVaultEntry{kB, 7, kC}, kC, true,
       ClaimVerdict::counts, true},
      {"the named one, not recognised", LightweightVaultEntry{kB, 7, kC}, kC, false,
       ClaimVerdict::refused, true},
      {"another recognised base vault waits", LightweightVaultEntry{kB, 7, kC}, kD, true,
       ClaimVerdict::pending, true},
      {"another recognised base vault of a settled vault waits", LightweightVaultEntry{kB, 7, ""},
       kC, true, ClaimVerdict::pending, true},
      {"another base vault, not recognised", LightweightVaultEntry{kB, 7, ""}, kC, false,
       ClaimVerdict::refused, true},
      {"not held, recognised", std::nullopt, kC, true, ClaimVerdict::counts, true},
      {"not held, not recognised", std::nullopt, kC, false, ClaimVerdict::refused, true},
      {"no view yet, recognised", LightweightVaultEntry{nullBaseVaultId, 0, ""}, kC, true,
       ClaimVerdict::counts, true},
      {"no view yet, not recognised", LightweightVaultEntry{nullBaseVaultId, 0, ""}, kC, false,
       ClaimVerdict::refused, true},
      {"the null base vault's id for a vault with no view",
       LightweightVaultEntry{nullBaseVaultId, 0, ""}, nullBaseVaultId, true, ClaimVerdict::refused,
       false},
      {"the null base vault's id for a vault it does not hold", std::nullopt, nullBaseVaultId, true,
       ClaimVerdict::refused, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int asked = 0;
    const ClaimVerdict verdict = judgeMapping(row.held ? &*row.held : nullptr, row.from, [&] {
      ++asked;
      return row.recognised;
    });
    EXPECT_STREQ(verdictName(verdict), verdictName(row.verdict));
    // Only zero against nonzero is compared, so the number of times the callback is asked is left
    // open.
    EXPECT_EQ(asked != 0, row.asksRecognition);
  }
}

// The two erasures differ during a move: for a vault held in kB and moving to kC, an erase mark in
// kC drops it, but a mapping erasure in kC does not, because the vault is still held in kB.
TEST(BaseVaultClaimsTest, ErasuresCountOnlyFromTheVaultsOwnBaseVault) {
  const std::string kB = base('b');
  const std::string kC = base('c');
  const std::string kD = base('d');
  struct Row {
    const char* name;
    std::optional<LightweightVaultEntry> held;
    std::string from;
    bool eraseMark;       // "_ERASE+L" set
    bool mappingErasure;  // "_MAPPED_CONFIGURATION+L" erased
  };
  const Row rows[] = {
      {"where it is held", LightweightVaultEntry{kB, 7, ""}, kB, true, true},
      {"where it is moving", LightweightVaultEntry{kB, 7, kC}, kC, true, false},
      {"another base vault", LightweightVaultEntry{kB, 7, kC}, kD, false, false},
      {"not held", std::nullopt, kB, false, false},
      {"the null base vault's id of a vault with no view",
       LightweightVaultEntry{nullBaseVaultId, 0, ""}, nullBaseVaultId, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const LightweightVaultEntry* held = row.held ? &*row.held : nullptr;
    EXPECT_EQ(eraseMarkCounts(held, row.from), row.eraseMark);
    EXPECT_EQ(mappingErasureCounts(held, row.from), row.mappingErasure);
  }
}

// Follows trails between claims: kB naming kC beside kC naming itself ends at kC with view 9. When
// kC names kD and kD has no claim, the move from kC is the one chosen.
TEST(BaseVaultClaimsTest, AtStartTheVaultIsWhereOneClaimLeadsOrNowhere) {
  const std::string kB = base('b');
  const std::string kC = base('c');
  const std::string kD = base('d');
  const MappingClaim settledB{kB, 7, kB};
  const MappingClaim settledC{kC, 9, kC};
  const MappingClaim trailBToC{kB, 8, kC};
  const MappingClaim trailCToD{kC, 9, kD};
  const MappingClaim movingToD{kB, 8, kD};
  struct Row {
    const char* name;
    std::vector<MappingClaim> claims;
    std::optional<MappingClaim> chosen;
    bool conflict;
  };
  const Row rows[] = {
      {"no claim", {}, std::nullopt, false},
      {"one settled", {settledB}, settledB, false},
      {"settled, with the trail of the move that led there",
       {trailBToC, settledC},
       settledC,
       false},
      {"a move under way", {trailBToC}, trailBToC, false},
      {"two moves in a row, the second under way", {trailBToC, trailCToD}, trailCToD, false},
      {"two settled", {settledB, settledC}, std::nullopt, true},
      {"settled beside a move to elsewhere", {settledC, movingToD}, std::nullopt, true},
      {"two moves under way", {trailCToD, movingToD}, std::nullopt, true},
      {"moves in a circle", {MappingClaim{kB, 8, kC}, MappingClaim{kC, 9, kB}}, std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts as the opposite of the expected value, so a call that leaves `conflict` unwritten
    // fails the row.
    bool conflict = !row.conflict;
    const auto chosen = chooseStartMapping(row.claims, conflict);
    EXPECT_EQ(chosen.has_value(), row.chosen.has_value());
    if (chosen && row.chosen) {
      EXPECT_EQ(*chosen, *row.chosen);
    }
    EXPECT_EQ(conflict, row.conflict);
  }
}

}  // namespace
}  // namespace basevaultclaimstest
}  // namespace raru

/*
 * Runs checked_slot_count over a table of proposals and first slots, checking the returned reason
 * together with the count, which must be set on acceptance and left untouched on refusal.
 */
#include "raru/paxos/roles/noopcount.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace raru {
namespace paxos {
namespace noopcounttest {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(NoopCountTest, ANoopCoversItsDecimalCountWithinTheWindowAndTheSlotRange) {
  struct Case {
    std::int32_t type;
    std::string operation;
    std::int64_t firstSlot;
    const char* refused;  // null: accepted with `count`
    // Not compared for refused rows.
    std::int64_t count;
  };
  const char* notDecimal = "is not a decimal number";
  const char* tooMany = "covers more than 32 slots";
  const char* pastEnd = "runs past the last slot";
  // The long digit strings show that the bound stops the sum before it can overflow:
  // 18446744073709551616 is refused at 184. With a trailing x, the remaining text is still
  // scanned, so the non-digit decides the reason. At the upper end, 32 slots from kMax - 32 end at
  // kMax - 1 and pass; from kMax - 31 they would end at kMax.
  const std::vector<Case> cases = {
      {ProposalType::MODIFY, "anything", kMax, nullptr, 1},
      {ProposalType::RECONFIGURE, "", 5, nullptr, 1},
      {ProposalType::NOOP, "0", 10, nullptr, 0},
      {ProposalType::NOOP, "1", 10, nullptr, 1},
      {ProposalType::NOOP, "3", 10, nullptr, 3},
      {ProposalType::NOOP, "0032", 10, nullptr, 32},
      {ProposalType::NOOP, "32", -100, nullptr, 32},
      {ProposalType::NOOP, "33", 10, tooMany, 0},
      {ProposalType::NOOP, "18446744073709551616", 10, tooMany, 0},
      {ProposalType::NOOP, "99999999999999999999x", 10, notDecimal, 0},
      {ProposalType::NOOP, "", 10, notDecimal, 0},
      {ProposalType::NOOP, "-1", 10, notDecimal, 0},
      {ProposalType::NOOP, "+3", 10, notDecimal, 0},
      {ProposalType::NOOP, " 3", 10, notDecimal, 0},
      {ProposalType::NOOP, "3 ", 10, notDecimal, 0},
      {ProposalType::NOOP, "0x10", 10, notDecimal, 0},
      // The last slot must leave room for one more.
      {ProposalType::NOOP, "1", kMax - 1, nullptr, 1},
      {ProposalType::NOOP, "2", kMax - 1, pastEnd, 0},
      {ProposalType::NOOP, "32", kMax - 32, nullptr, 32},
      {ProposalType::NOOP, "32", kMax - 31, pastEnd, 0},
      {ProposalType::NOOP, "1", kMax, pastEnd, 0},
      {ProposalType::NOOP, "0", kMax, nullptr, 0},
  };
  for (const Case& c : cases) {
    Proposal proposal;
    proposal.type = static_cast<ProposalType::type>(c.type);
    proposal.operation = c.operation;
    // No row expects -7, so a refusal that wrote even 0 would show.
    std::int64_t count = -7;
    const char* refused = checked_slot_count(proposal, c.firstSlot, count);
    const std::string label = "'" + c.operation + "' at " + std::to_string(c.firstSlot);
    if (c.refused == nullptr) {
      // The message is built only on failure, when refused is not null.
      EXPECT_EQ(refused, nullptr) << label << ": " << refused;
      EXPECT_EQ(count, c.count) << label;
    } else {
      // Must end the test here: the next line builds a string from the pointer, which may not be
      // null.
      ASSERT_NE(refused, nullptr) << label;
      // Compares text, since equal literals may have different addresses.
      EXPECT_EQ(std::string(refused), c.refused) << label;
      EXPECT_EQ(count, -7) << label;
    }
  }
}

}  // namespace
}  // namespace noopcounttest
}  // namespace paxos
}  // namespace raru

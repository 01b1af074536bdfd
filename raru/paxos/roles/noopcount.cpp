#include "raru/paxos/roles/noopcount.h"

#include <limits>
#include <string>

namespace raru {
namespace paxos {

const char* checked_slot_count(const Proposal& proposal, std::int64_t firstSlot,
                               std::int64_t& count) {
  if (proposal.type != ProposalType::NOOP) {
    count = 1;
    return nullptr;
  }
  const std::string& text = proposal.operation;
  if (text.empty()) return "is not a decimal number";
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return "is not a decimal number";
    value = value * 10 + (c - '0');
    // Leading zeros are harmless; once past the bound the rest only grows.
    if (value > kMaxNoopSlotCount) {
      for (const char rest : text) {
        if (rest < '0' || rest > '9') return "is not a decimal number";
      }
      return "covers more than 32 slots";
    }
  }
  // The last slot, firstSlot + value - 1, must leave room for a next slot.
  const std::int64_t lastAllowed = std::numeric_limits<std::int64_t>::max() - 1;
  if (value > 0 && firstSlot > lastAllowed - (value - 1)) return "runs past the last slot";
  count = value;
  return nullptr;
}

}  // namespace paxos
}  // namespace raru

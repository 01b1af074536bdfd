#include "raru/core/vaultrequestchecks.h"

#include <cerrno>

#include "raru/core/corepicoservice.h"
#include "raru/core/rarubackend.h"
#include "raru/vault/recordnames.h"
#include "raru/vault/view.h"

namespace raru {

namespace {

boost::system::error_code invalidArgument() {
  return boost::system::error_code(EINVAL, boost::system::system_category());
}

// The names of the reserved records that are followed by "+" and a
// lightweight vault id in a base vault. An erasure of such a record (or of
// all of them, "_ERASE+%") is a LIKE pattern, whose leading "_" matches any
// character.
const char* const kScopedRecordNames[] = {kViewIdRecord, kMappedConfigurationRecord, kEraseRecord,
                                          kMigrationViewMarkerRecord};

char foldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool refusedAction(const Action& action, const std::string& storedKey) {
  if (!isKnownActionType(action.type)) return true;
  return (action.type == ActionType::GET || action.type == ActionType::ERASE) &&
         isUnperformablePatternKey(storedKey);
}

}  // namespace

bool isKnownComparatorType(std::int32_t type) {
  return type >= ComparatorType::NUMERIC_EQ && type <= ComparatorType::NUMERIC_LT_OR_NOT_EXISTS;
}

bool isKnownActionType(std::int32_t type) {
  return type >= ActionType::SET && type <= ActionType::ADD;
}

bool isUnperformablePatternKey(const std::string& storedKey) {
  return storedKey.size() > kMaxLikePatternBytes && RaruBackend::isPattern(storedKey);
}

boost::system::error_code checkCompareAndExecuteRequest(const std::vector<Comparator>& comparators,
                                                        const std::vector<Action>& actions) {
  for (const auto& comparator : comparators)
    if (!isKnownComparatorType(comparator.type)) return invalidArgument();
  for (const auto& action : actions)
    if (refusedAction(action, action.keyName)) return invalidArgument();
  return {};
}

boost::system::error_code checkScopedCompareAndExecuteRequest(
    const std::string& vaultId, const std::vector<Comparator>& comparators,
    const std::vector<Action>& actions) {
  for (const auto& comparator : comparators)
    if (!isKnownComparatorType(comparator.type)) return invalidArgument();
  for (const auto& action : actions) {
    // Scoping copies the key; only a key that could be too long is copied.
    const bool mayBeTooLong = vaultId.size() + 1 + action.keyName.size() > kMaxLikePatternBytes;
    if (refusedAction(action, mayBeTooLong ? scopeKey(vaultId, action.keyName) : std::string()))
      return invalidArgument();
  }
  return {};
}

bool likeMatches(const std::string& pattern, const std::string& text) {
  // Greedy matching that backs up to the last "%" on a mismatch: each "%"
  // is retried with one more character of the text, never more than once
  // per text position, so the walk is O(pattern x text) at worst.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t starP = std::string::npos;
  std::size_t starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '%') {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() &&
               (pattern[p] == '_' || foldAscii(pattern[p]) == foldAscii(text[t]))) {
      ++p;
      ++t;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  return p == pattern.size();
}

bool likeEqualEitherWay(const std::string& a, const std::string& b) {
  return likeMatches(a, b) || likeMatches(b, a);
}

boost::system::error_code checkNewLightweightVaultId(const std::string& vaultId) {
  if (!vaultId.empty() && vaultId[0] == '_') return invalidArgument();
  if (vaultId.size() > CoreRaruService::kMaxVaultIdBytes) return invalidArgument();
  for (const char* name : kScopedRecordNames)
    if (likeMatches(name, vaultId)) return invalidArgument();
  return {};
}

}  // namespace raru

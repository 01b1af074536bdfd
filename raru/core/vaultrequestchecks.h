#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "raru/vault/vaulttypes.h"

// Refusals of requests and ids that would harm a vault once replicated. A
// compare-and-execute that no replica can perform stops its vault at that
// slot on every member, for good; a lightweight id that a reserved record's
// key, or another vault's id, matches as a LIKE pattern lets the erasure of
// one vault's records reach the other's. These are refused on the way in,
// with EINVAL (system category), before anything is proposed.
//
// Pure functions: any thread.
namespace raru {

// The longest pattern SQLite's LIKE accepts (SQLITE_MAX_LIKE_PATTERN_LENGTH);
// a longer one fails the statement on every replica.
constexpr std::size_t kMaxLikePatternBytes = 50000;

// Comparator types 0 to 14 and action types 0 to 3 are the ones a vault
// state machine performs.
bool isKnownComparatorType(std::int32_t type);
bool isKnownActionType(std::int32_t type);

// Whether a GET or ERASE of `storedKey` (the key as the vault stores it)
// goes through LIKE (RaruBackend::isPattern) with a pattern longer than
// kMaxLikePatternBytes.
bool isUnperformablePatternKey(const std::string& storedKey);

// EINVAL when a comparator's type is outside 0 to 14, an action's outside 0
// to 3, or a GET or ERASE key is an unperformable pattern as the vault
// stores it; success otherwise. The first form is for vaults that store
// keys as given (the core service's); the second for a lightweight vault,
// whose keys are stored scoped (scopeKey(vaultId, key)) in its base vault.
boost::system::error_code checkCompareAndExecuteRequest(const std::vector<Comparator>& comparators,
                                                        const std::vector<Action>& actions);
boost::system::error_code checkScopedCompareAndExecuteRequest(
    const std::string& vaultId, const std::vector<Comparator>& comparators,
    const std::vector<Action>& actions);

// SQLite's LIKE as the vault store runs it: "%" any run of characters, "_"
// any one character, ASCII letters compared with their case folded, no
// escape character. Bytes outside ASCII compare as they are and "_" takes
// one byte of them (ids and keys checked here are ASCII).
bool likeMatches(const std::string& pattern, const std::string& text);

// likeMatches one way or the other: erasing the records of either id as a
// pattern would reach the other's ("a_b" and "aXb", "ab" and "AB").
bool likeEqualEitherWay(const std::string& a, const std::string& b);

// The checks of an id for a new lightweight vault that need no registry:
// EINVAL when it begins with "_" (key k of the vault "_VIEW_ID" would be
// the view-id record of vault k), is longer than
// CoreRaruService::kMaxVaultIdBytes, or is matched by a reserved record
// name used as a LIKE pattern ("xErase": the erasure of "_ERASE+%" would
// take its data); success otherwise. The caller also refuses an id
// likeEqualEitherWay to another known lightweight id.
boost::system::error_code checkNewLightweightVaultId(const std::string& vaultId);

}  // namespace raru

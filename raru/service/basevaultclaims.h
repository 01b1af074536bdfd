#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "raru/machine/vaultmachinehost.h"

// Which base vault may change what this node holds of a lightweight vault.
// Any node can create a core vault of any id beginning with "Base+" and name
// this node in it, and then write mapping or erase records for any
// lightweight vault id there. Such records count only when they come from
// the lightweight vault's own base vault, as this node itself can tell:
// the base vault its registry holds the vault in (and the one that base
// vault named as the vault's next), or, for a vault it holds in no base
// vault yet, a base vault recognised as a base vault of its own view (see
// LightWeightRaruService::recognisesBaseVault).
//
// Pure functions over values: any thread, no locks.
namespace raru {

// A complete mapping of one lightweight vault read from base vault `from`:
// its view id and the base vault it names (`from` itself when the vault is
// settled there, another when it is moving on).
struct MappingClaim {
  std::string from;
  std::int64_t viewId = 0;
  std::string named;

  bool settled() const { return named == from; }
  friend bool operator==(const MappingClaim& a, const MappingClaim& b) {
    return a.from == b.from && a.viewId == b.viewId && a.named == b.named;
  }
};

enum class ClaimVerdict {
  counts,   // the mapping is the vault's own: apply it
  pending,  // a recognised base vault the vault's own has not named yet:
            // kept until it does (a member that lags on the old base vault
            // learns of the new one first)
  refused,  // not the vault's own: changes nothing here
};

// The verdict on a mapping from `from` for a lightweight vault that this
// node holds as `held` (null: holds none). `recognised` says whether `from`
// is a base vault of its own view here; it is asked only when the verdict
// depends on it.
// - The null base vault's id never counts: no base vault of that id holds
//   records of this service, so a vault of that id is somebody else's.
// - Held in a base vault B (not the null one): a mapping from B counts;
//   one from the base vault B named as the vault's next counts when that is
//   recognised; one from another recognised base vault is pending; anything
//   else is refused.
// - Held in the null base vault (created here, no view set yet) or not
//   held: a mapping from a recognised base vault counts, others are
//   refused.
ClaimVerdict judgeMapping(const LightweightVaultEntry* held, const std::string& from,
                          const std::function<bool()>& recognised);

// Whether an "_ERASE+L" record set in `from` drops the vault held as
// `held`: only when `from` is the base vault it is held in or moving to.
bool eraseMarkCounts(const LightweightVaultEntry* held, const std::string& from);

// Whether the erasure of "_MAPPED_CONFIGURATION+L" in `from` speaks for the
// vault held as `held`: only when `from` is the base vault it is held in.
bool mappingErasureCounts(const LightweightVaultEntry* held, const std::string& from);

// At start, from every mapping this node's store holds of one lightweight
// vault in recognised base vaults: the one to map it by. A move leaves
// mappings that name the next base vault behind it; the vault's own is the
// one settled mapping that no such trail leads past, or, with none settled,
// the one moving mapping that names a base vault holding no mapping of the
// vault (a move under way). Nothing when there are no claims; nothing with
// `conflict` set for any other picture (two settled mappings, a settled one
// beside a move to elsewhere, two moves under way): a second base vault
// claims the vault, and this node cannot tell which claim is the vault's
// own.
std::optional<MappingClaim> chooseStartMapping(const std::vector<MappingClaim>& claims,
                                               bool& conflict);

}  // namespace raru

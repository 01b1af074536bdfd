#include "raru/service/basevaultclaims.h"

#include <set>

#include "raru/vault/view.h"

namespace raru {

ClaimVerdict judgeMapping(const LightweightVaultEntry* held, const std::string& from,
                          const std::function<bool()>& recognised) {
  if (from == nullBaseVaultId) return ClaimVerdict::refused;
  if (held != nullptr && held->baseVaultId != nullBaseVaultId) {
    // The base vault the vault lives in speaks for it, whatever it names:
    // its records were decided by the vault's own members.
    if (from == held->baseVaultId) return ClaimVerdict::counts;
    if (!recognised()) return ClaimVerdict::refused;
    return from == held->newBaseVaultId ? ClaimVerdict::counts : ClaimVerdict::pending;
  }
  return recognised() ? ClaimVerdict::counts : ClaimVerdict::refused;
}

bool eraseMarkCounts(const LightweightVaultEntry* held, const std::string& from) {
  if (held == nullptr || from == nullBaseVaultId) return false;
  return from == held->baseVaultId || from == held->newBaseVaultId;
}

bool mappingErasureCounts(const LightweightVaultEntry* held, const std::string& from) {
  return held != nullptr && from != nullBaseVaultId && from == held->baseVaultId;
}

std::optional<MappingClaim> chooseStartMapping(const std::vector<MappingClaim>& claims,
                                               bool& conflict) {
  conflict = false;
  std::vector<const MappingClaim*> settled;
  std::set<std::string> holders;
  for (const auto& claim : claims) {
    holders.insert(claim.from);
    if (claim.settled()) settled.push_back(&claim);
  }
  // A move leaves a mapping naming the next base vault behind it until its
  // clean-up: those name a base vault that holds a mapping too. One that
  // names a base vault holding none is where the vault is going.
  std::vector<const MappingClaim*> heads;
  for (const auto& claim : claims) {
    if (!claim.settled() && holders.count(claim.named) == 0) heads.push_back(&claim);
  }
  if (settled.size() == 1 && heads.empty()) return *settled.front();
  if (settled.empty() && heads.size() == 1) return *heads.front();
  conflict = !claims.empty();
  return std::nullopt;
}

}  // namespace raru

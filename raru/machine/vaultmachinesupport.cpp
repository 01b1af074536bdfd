/*
 * Caps the recovery retry limit and takes machines out of their registry.
 */
#include "raru/machine/vaultmachinesupport.h"

#include <utility>

#include "common/classlib/settings.h"

namespace raru {

namespace {
constexpr std::uint32_t kRecoveryRetriesCap = 1000;
}  // namespace

std::uint32_t readMaxRecoveryRetries() {
  const auto value = settings::kMaxRecoveryRetries.get();
  // A setting of 5000 comes out as 1000.
  return value > kRecoveryRetriesCap ? kRecoveryRetriesCap : static_cast<std::uint32_t>(value);
}

VaultMachineHost::MachinePtr takeFromRegistry(VaultMachineHost::MachineRegistry& registry,
                                              const VaultMachine* machine) {
  const auto found = registry.find(machine);
  if (found == registry.end()) return nullptr;
  // Moved out before the erase, so that erasing the entry does not destroy the machine while the
  // service mutex is held.
  VaultMachineHost::MachinePtr owner = std::move(found->second);
  registry.erase(found);
  return owner;
}

}  // namespace raru

// What the operation and set-view machines of the lightweight vault service
// do alike: their recovery retry limit,
// taking a machine out of its registry and making its recovery machine.
// Internal to raru/.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/system/error_code.hpp>

#include "raru/machine/recoverstatemachine.h"
#include "raru/machine/vaultmachinehost.h"

namespace raru {

// "/Raru/MaxRecoveryRetries" (10 when not set), at most 1,000: how often a
// machine starts a recovery of its vault before it gives up.
std::uint32_t readMaxRecoveryRetries();

// Removes `machine`'s entry from `registry` and returns the owning pointer
// (null when it has none), for the caller to release after it lets go of
// the service mutex.
// REQUIRES: the service mutex, which guards `registry`.
VaultMachineHost::MachinePtr takeFromRegistry(VaultMachineHost::MachineRegistry& registry,
                                              const VaultMachine* machine);

// Makes the recovery machine of `machine`'s vault `lwVaultId` (call
// `callNumber`) through `service`, gives it to the machine through
// setRecoverStateMachine and returns it. Its completion reaches the
// machine's onRecoveryCompletion while the machine lives; a machine that
// has gone (stopped, abandoned) has nobody to tell. Throws std::logic_error
// when the service makes none.
template <typename Machine>
std::shared_ptr<RecoverStateMachine> makeMachineRecovery(const std::shared_ptr<Machine>& machine,
                                                         VaultMachineHost& service,
                                                         const std::string& lwVaultId,
                                                         std::uint64_t callNumber) {
  std::weak_ptr<Machine> weak = machine;
  auto recovery = service.createRecoverStateMachine(
      lwVaultId,
      [weak](const boost::system::error_code& error) {
        if (const auto alive = weak.lock()) alive->onRecoveryCompletion(error);
      },
      callNumber);
  if (!recovery) throw std::logic_error("no recovery machine");
  machine->setRecoverStateMachine(recovery);
  return recovery;
}

}  // namespace raru

#pragma once

#include <memory>
#include <string>

namespace raru {

class ConvStateMachine;

// Published by the vault service delegate when the count of calls in flight
// on a vault under conversion falls to zero: the vault and its registered
// conversion machine (shared). Each machine acts only on its own vault's.
class OpDrainedEvent {
 public:
  OpDrainedEvent(const std::string& vaultId, const std::shared_ptr<ConvStateMachine>& machine)
      : vaultId(vaultId), machine(machine) {}

  std::string vaultId;
  std::shared_ptr<ConvStateMachine> machine;
};

}  // namespace raru

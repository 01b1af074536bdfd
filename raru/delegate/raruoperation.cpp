/*
 * Stores a copy of the vault id that derived operations pass on when reissuing.
 */
#include "raru/delegate/raruoperation.h"

namespace raru {

RaruOperation::RaruOperation(const std::string& vaultId) : vault_id_(vaultId) {}

RaruOperation::~RaruOperation() = default;

const std::string& RaruOperation::getVaultId() const {
  return vault_id_;
}

}  // namespace raru

/*
 * Holds one operation's vault id, copied at construction and handed out by reference.
 */
#include "raru/raruoperation.h"

namespace raru {

RaruOperation::RaruOperation(const std::string& vaultId) : vaultId_(vaultId) {}

RaruOperation::~RaruOperation() = default;

const std::string& RaruOperation::getVaultId() const {
  return vaultId_;
}

}  // namespace raru

/*
 * Wraps a vault creation as a held operation; with no callback to answer, only the return value of
 * the reissue carries its result.
 */
#include "raru/delegate/createvaultoperation.h"

namespace raru {

CreateVaultOperation::CreateVaultOperation(const std::string& vaultId) : RaruOperation(vaultId) {}

std::string CreateVaultOperation::name() const {
  return "CreateVault";
}

boost::system::error_code CreateVaultOperation::reissue(detail::RaruService& service) {
  return service.createVault(getVaultId());
}

void CreateVaultOperation::fail(const boost::system::error_code&) {}

}  // namespace raru

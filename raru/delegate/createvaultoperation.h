#pragma once

#include <string>

#include "raru/delegate/raruoperation.h"

namespace raru {

// A held createVault. Nothing diverts creations today (they always reach
// the core service), but a holder may meet one all the same. It has no
// callback: fail() does nothing, and reissue()'s result goes to the holder
// alone.
class CreateVaultOperation : public RaruOperation {
 public:
  explicit CreateVaultOperation(const std::string& vaultId);

  std::string name() const override;
  boost::system::error_code reissue(detail::RaruService& service) override;
  void fail(const boost::system::error_code& error) override;
};

}  // namespace raru

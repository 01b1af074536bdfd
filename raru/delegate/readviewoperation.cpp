/*
 * Replays a held view read with its stored timeout, or answers it with the error and placeholder
 * results.
 */
#include "raru/delegate/readviewoperation.h"

namespace raru {

ReadViewOperation::ReadViewOperation(const std::string& vaultId,
                                     const boost::posix_time::time_duration& timeout,
                                     const detail::RaruService::ReadViewCallback& callback)
    : RaruOperation(vaultId), timeout_(timeout), callback_(callback) {}

std::string ReadViewOperation::name() const {
  return "ReadView";
}

boost::system::error_code ReadViewOperation::reissue(detail::RaruService& service) {
  return service.readView(getVaultId(), timeout_, callback_);
}

void ReadViewOperation::fail(const boost::system::error_code& error) {
  // The empty view is a temporary that lives until the callback returns, so a callback needing it
  // later must copy it.
  callback_(error, View(), -1);
}

}  // namespace raru

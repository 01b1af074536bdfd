/*
 * Replays a held read with its stored keys and timeout, or answers it with the error alone.
 */
#include "raru/delegate/readoperation.h"

namespace raru {

ReadOperation::ReadOperation(const std::string& vaultId, const std::vector<std::string>& keys,
                             const boost::posix_time::time_duration& timeout,
                             const detail::RaruService::ReadCallback& callback)
    : RaruOperation(vaultId), keys_(keys), timeout_(timeout), callback_(callback) {}

std::string ReadOperation::name() const {
  return "Read";
}

boost::system::error_code ReadOperation::reissue(detail::RaruService& service) {
  return service.read(getVaultId(), keys_, timeout_, callback_);
}

void ReadOperation::fail(const boost::system::error_code& error) {
  // Named because the callback takes the values by non-const reference, which a temporary could
  // not bind to.
  KeyValueSet none;
  callback_(error, none);
}

}  // namespace raru

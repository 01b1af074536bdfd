/*
 * Holds one setViewConditional call with its arguments, to be issued later on a given service or
 * answered with an error through the same callback.
 */
#include "raru/delegate/setviewconditionaloperation.h"

namespace raru {

SetViewConditionalOperation::SetViewConditionalOperation(
    const std::string& vaultId, const View& view, std::int64_t maxViewId,
    const detail::RaruService::SetViewConditionalCallback& callback)
    : RaruOperation(vaultId), view_(view), max_view_id_(maxViewId), callback_(callback) {}

std::string SetViewConditionalOperation::name() const {
  return "SetViewConditional";
}

// Returns the service's immediate code as it is; callback_ is not called here even when that code
// is an error.
boost::system::error_code SetViewConditionalOperation::reissue(detail::RaruService& service) {
  return service.setViewConditional(getVaultId(), view_, max_view_id_, callback_);
}

void SetViewConditionalOperation::fail(const boost::system::error_code& error) {
  callback_(error, false);
}

}  // namespace raru

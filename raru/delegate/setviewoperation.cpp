/*
 * Holds one setView call with its arguments, to be issued later on a given service or answered
 * with an error through the same callback.
 */
#include "raru/delegate/setviewoperation.h"

namespace raru {

SetViewOperation::SetViewOperation(const std::string& vaultId, const View& view,
                                   const detail::RaruService::SetViewCallback& callback,
                                   bool isTransitionalView)
    : RaruOperation(vaultId),
      view_(view),
      callback_(callback),
      is_transitional_view_(isTransitionalView) {}

std::string SetViewOperation::name() const {
  return "SetView";
}

// The transitional flag goes along unchanged, so the reissued call asks for the same kind of view
// change as the held one.
boost::system::error_code SetViewOperation::reissue(detail::RaruService& service) {
  return service.setView(getVaultId(), view_, callback_, is_transitional_view_);
}

void SetViewOperation::fail(const boost::system::error_code& error) {
  callback_(error);
}

}  // namespace raru

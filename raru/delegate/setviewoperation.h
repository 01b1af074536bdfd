/*
 * Declares a held call that owns its view, callback and transitional flag as const members, so
 * reissuing does not depend on the caller's arguments.
 */
#pragma once

#include <string>

#include "raru/delegate/raruoperation.h"

namespace raru {

// A held setView. fail() answers with the code alone.
class SetViewOperation : public RaruOperation {
 public:
  SetViewOperation(const std::string& vaultId, const View& view,
                   const detail::RaruService::SetViewCallback& callback, bool isTransitionalView);

  std::string name() const override;
  boost::system::error_code reissue(detail::RaruService& service) override;
  void fail(const boost::system::error_code& error) override;

 private:
  const View view_;
  const detail::RaruService::SetViewCallback callback_;
  // Plays no part in fail(); it matters to the service when the call is issued again.
  const bool is_transitional_view_;
};

}  // namespace raru

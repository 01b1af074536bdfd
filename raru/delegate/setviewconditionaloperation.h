/*
 * Declares a held call that owns its view, view id limit and callback as const members, so one
 * object can be issued again without the arguments it was built from.
 */
#pragma once

#include <cstdint>
#include <string>

#include "raru/delegate/raruoperation.h"

namespace raru {

// A held setViewConditional. fail() answers "not reconfigured".
class SetViewConditionalOperation : public RaruOperation {
 public:
  SetViewConditionalOperation(const std::string& vaultId, const View& view, std::int64_t maxViewId,
                              const detail::RaruService::SetViewConditionalCallback& callback);

  std::string name() const override;
  boost::system::error_code reissue(detail::RaruService& service) override;
  void fail(const boost::system::error_code& error) override;

 private:
  const View view_;
  const std::int64_t max_view_id_;
  // reissue() hands this to the service, while fail() calls it directly.
  const detail::RaruService::SetViewConditionalCallback callback_;
};

}  // namespace raru

#pragma once

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "raru/delegate/raruoperation.h"

namespace raru {

// A held readView. fail() answers with an empty view and the view id -1.
class ReadViewOperation : public RaruOperation {
 public:
  ReadViewOperation(const std::string& vaultId, const boost::posix_time::time_duration& timeout,
                    const detail::RaruService::ReadViewCallback& callback);

  std::string name() const override;
  boost::system::error_code reissue(detail::RaruService& service) override;
  void fail(const boost::system::error_code& error) override;

 private:
  const boost::posix_time::time_duration timeout_;
  const detail::RaruService::ReadViewCallback callback_;
};

}  // namespace raru

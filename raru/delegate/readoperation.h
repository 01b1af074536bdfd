/*
 * Declares the held form of a read, which keeps the call's arguments until it is reissued or
 * failed.
 */
#pragma once

#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "raru/delegate/raruoperation.h"

namespace raru {

// A held read. fail() answers with an empty set of values.
class ReadOperation : public RaruOperation {
 public:
  ReadOperation(const std::string& vaultId, const std::vector<std::string>& keys,
                const boost::posix_time::time_duration& timeout,
                const detail::RaruService::ReadCallback& callback);

  std::string name() const override;
  boost::system::error_code reissue(detail::RaruService& service) override;
  void fail(const boost::system::error_code& error) override;

 private:
  const std::vector<std::string> keys_;
  // Passed on whole at reissue: time spent held is not deducted, so a 4 second read held for 10
  // seconds still gets 4 seconds.
  const boost::posix_time::time_duration timeout_;
  const detail::RaruService::ReadCallback callback_;
};

}  // namespace raru

/*
 * Declares the held form of compareAndExecute, which a conversion machine keeps until it reissues
 * or fails the call.
 */
#pragma once

#include <string>
#include <vector>

#include "raru/delegate/raruoperation.h"

namespace raru {

// A held compareAndExecute. fail() answers "no match" with an empty set of
// values.
class CompareAndExecuteOperation : public RaruOperation {
 public:
  CompareAndExecuteOperation(const std::string& vaultId, const std::vector<Comparator>& comparators,
                             const std::vector<Action>& actions,
                             const detail::RaruService::CompareAndExecuteCallback& callback);

  std::string name() const override;
  boost::system::error_code reissue(detail::RaruService& service) override;
  void fail(const boost::system::error_code& error) override;

 private:
  // Copies, not references: the operation can outlive the call that created it, and with it the
  // caller's vectors.
  const std::vector<Comparator> comparators_;
  const std::vector<Action> actions_;
  const detail::RaruService::CompareAndExecuteCallback callback_;
};

}  // namespace raru

/*
 * Keeps the arguments of a diverted compareAndExecute so that it can be issued again or answered
 * with an error later.
 */
#include "raru/delegate/compareandexecuteoperation.h"

namespace raru {

CompareAndExecuteOperation::CompareAndExecuteOperation(
    const std::string& vaultId, const std::vector<Comparator>& comparators,
    const std::vector<Action>& actions,
    const detail::RaruService::CompareAndExecuteCallback& callback)
    : RaruOperation(vaultId), comparators_(comparators), actions_(actions), callback_(callback) {}

std::string CompareAndExecuteOperation::name() const {
  return "CompareAndExecute";
}

boost::system::error_code CompareAndExecuteOperation::reissue(detail::RaruService& service) {
  return service.compareAndExecute(getVaultId(), comparators_, actions_, callback_);
}

void CompareAndExecuteOperation::fail(const boost::system::error_code& error) {
  // The callback takes the values by non-const reference, so the empty set has to be a named
  // object.
  KeyValueSet none;
  callback_(error, false, none);
}

}  // namespace raru

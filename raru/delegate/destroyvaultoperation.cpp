/*
 * Carries a held destruction together with a promise, through which the reissue, the failure or
 * the destructor tells the waiting caller how it ended.
 */
#include "raru/delegate/destroyvaultoperation.h"

#include "raru/vault/raruerrorcategory.h"

namespace raru {

DestroyVaultOperation::DestroyVaultOperation(const std::string& vaultId) : RaruOperation(vaultId) {}

DestroyVaultOperation::~DestroyVaultOperation() {
  // Nobody will answer any more: the waiting caller must not wait for good.
  answer(makeRaruError(raru_not_started));
}

std::string DestroyVaultOperation::name() const {
  return "DestroyVault";
}

boost::system::error_code DestroyVaultOperation::reissue(detail::RaruService& service) {
  // If this call throws, nothing is answered here and the destructor supplies the outcome.
  const boost::system::error_code result = service.destroyVault(getVaultId());
  answer(result);
  return result;
}

void DestroyVaultOperation::fail(const boost::system::error_code& error) {
  answer(error);
}

std::future<boost::system::error_code> DestroyVaultOperation::takeOutcome() {
  return outcome_.get_future();
}

void DestroyVaultOperation::answer(const boost::system::error_code& outcome) {
  // The first answer stands. A second set_value would throw std::future_error, and the destructor
  // calls this even after a normal answer.
  if (answered_) return;
  answered_ = true;
  outcome_.set_value(outcome);
}

}  // namespace raru

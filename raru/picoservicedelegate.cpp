/*
 * Puts a call counter in front of a RaruService. Each vault operation advances the counter,
 * forwards its arguments and returns the service's error code unchanged. The counter belongs to
 * the caller and may be shared between delegates, while the service is kept alive by shared
 * ownership. Call tracing and the conversion map are state of the delegate itself.
 */
#include "raru/picoservicedelegate.h"

#include <stdexcept>
#include <utility>

namespace raru {

RaruServiceDelegate::RaruServiceDelegate(std::shared_ptr<detail::RaruService> service,
                                         std::atomic<std::uint64_t>* callSequence)
    : logger_(getLogger(__FILE__)), service_(std::move(service)), callSequence_(callSequence) {
  // Tests the member, because the parameter was emptied by the move in the initializer list.
  if (!service_) throw std::invalid_argument("service");
  // The pointer is kept without ownership, so the counter must outlive this delegate.
  if (callSequence_ == nullptr) throw std::invalid_argument("callSequence");
}

RaruServiceDelegate::~RaruServiceDelegate() = default;

// The atomic increment gives concurrent callers distinct numbers. It returns the value after the
// increment, so a counter starting at 0 yields 1 first.
std::uint64_t RaruServiceDelegate::nextCallNumber() {
  return ++*callSequence_;
}

boost::system::error_code RaruServiceDelegate::createVault(const std::string& vaultId) {
  // Counted before forwarding, so a call that the service refuses is counted as well. The other
  // operations follow the same order.
  nextCallNumber();
  return service_->createVault(vaultId);
}

boost::system::error_code RaruServiceDelegate::destroyVault(const std::string& vaultId) {
  nextCallNumber();
  return service_->destroyVault(vaultId);
}

boost::system::error_code RaruServiceDelegate::readView(
    const std::string& vaultId, boost::posix_time::time_duration timeout,
    detail::RaruService::ReadViewCallback callback) {
  nextCallNumber();
  // The callback is moved on to the service, and this delegate keeps no copy of it.
  return service_->readView(vaultId, timeout, std::move(callback));
}

boost::system::error_code RaruServiceDelegate::setView(
    const std::string& vaultId, const View& view, detail::RaruService::SetViewCallback callback,
    bool isTransitionalView) {
  nextCallNumber();
  return service_->setView(vaultId, view, std::move(callback), isTransitionalView);
}

boost::system::error_code RaruServiceDelegate::setViewConditional(
    const std::string& vaultId, const View& view, std::int64_t maxViewId,
    detail::RaruService::SetViewConditionalCallback callback) {
  nextCallNumber();
  return service_->setViewConditional(vaultId, view, maxViewId, std::move(callback));
}

boost::system::error_code RaruServiceDelegate::read(const std::string& vaultId,
                                                    const std::vector<std::string>& keys,
                                                    boost::posix_time::time_duration timeout,
                                                    detail::RaruService::ReadCallback callback) {
  nextCallNumber();
  return service_->read(vaultId, keys, timeout, std::move(callback));
}

boost::system::error_code RaruServiceDelegate::compareAndExecute(
    const std::string& vaultId, const std::vector<Comparator>& comparators,
    const std::vector<Action>& actions, detail::RaruService::CompareAndExecuteCallback callback) {
  nextCallNumber();
  return service_->compareAndExecute(vaultId, comparators, actions, std::move(callback));
}

// An atomic store, so the flag may be switched while other threads read it.
void RaruServiceDelegate::setCallTracing(bool on) {
  callTracing_.store(on);
}

bool RaruServiceDelegate::isCallTracing() const {
  return callTracing_.load();
}

// Calls made directly on the returned service bypass the counter. The constructor's check
// guarantees that there is an object to refer to.
detail::RaruService& RaruServiceDelegate::getService() {
  return *service_;
}

// Returns the member itself, so changes made by the caller persist, and the reference is valid no
// longer than the delegate.
RaruServiceDelegate::ConversionMap& RaruServiceDelegate::getConversions() {
  return conversions_;
}

}  // namespace raru

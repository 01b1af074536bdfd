#include "net/messaging/bundle.h"

namespace net {
namespace messaging {

MessageConsumerBundle::~MessageConsumerBundle() {
  registered_.clear();
}

void MessageConsumerBundle::add(MessageProducerBundle& bundle) {
  std::lock_guard<std::mutex> lock(mutex());
  registered_.push_back(bundle);
}

void MessageConsumerBundle::remove(MessageProducerBundle& bundle) {
  std::lock_guard<std::mutex> lock(mutex());
  registered_.erase(registered_.iterator_to(bundle));
}

void MessageConsumerBundle::removeDestination(std::unique_lock<std::mutex>& lock,
                                              const Guid& destination) {
  for (auto& bundle : registered_) bundle.removeDestination(lock, destination);
}

std::size_t MessageConsumerBundle::registeredCount() {
  std::lock_guard<std::mutex> lock(mutex());
  return registered_.size();
}

}  // namespace messaging
}  // namespace net

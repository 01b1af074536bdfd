/*
 * Keeps the list of lower-level bundles and passes the loss of a peer down it.
 */
#include "net/messaging/bundle.h"

namespace net {
namespace messaging {

MessageConsumerBundle::~MessageConsumerBundle() {
  // Takes no lock: mutex() is pure virtual here and the derived part that implements it is already
  // destroyed.
  registered_.clear();
}

void MessageConsumerBundle::add(MessageProducerBundle& bundle) {
  kelda::MutexLock lock(mutex());
  registered_.push_back(bundle);
}

void MessageConsumerBundle::remove(MessageProducerBundle& bundle) {
  kelda::MutexLock lock(mutex());
  // `bundle` must be registered here.
  registered_.erase(registered_.iterator_to(bundle));
}

void MessageConsumerBundle::removeDestination(const Guid& destination) {
  for (auto& bundle : registered_) bundle.removeDestination(destination);
}

std::size_t MessageConsumerBundle::registeredCount() {
  kelda::MutexLock lock(mutex());
  return registered_.size();
}

}  // namespace messaging
}  // namespace net

/*
 * Keeps one scheduler per destination at two levels and attaches producers to it. A bound attach
 * function leads to addProducer(), which gets the destination's scheduler, made through create()
 * if there is none, and hands it the producer. Each bundle is registered with its parent from
 * construction to destruction, and the loss of a destination travels down that chain.
 */
#include "net/messaging/schedulerbundles.h"

#include <new>
#include <utility>

namespace net {
namespace messaging {

namespace {

boost::system::error_code outOfMemory() {
  return boost::system::error_code(12, boost::system::system_category());
}

}  // namespace

PrioSchedulerBundle::PrioSchedulerBundle(boost::shared_ptr<MessageConsumerBundle> parent,
                                         AttachFunction attach)
    : Bundle<PrioScheduler>(std::move(parent), std::move(attach)) {
  // The parameter `parent` hides the method of that name and has been moved from, so the base's
  // copy must be reached through `this->`.
  this->parent()->add(*this);
}

PrioSchedulerBundle::~PrioSchedulerBundle() {
  parent()->remove(*this);
}

AttachFunction PrioSchedulerBundle::bindAddProducer(int index) {
  // The captured pointer keeps the bundle alive as long as a copy of the function exists.
  // shared_from_this() throws if no shared_ptr owns the bundle yet.
  boost::shared_ptr<PrioSchedulerBundle> self = shared_from_this();
  return [self, index](const Guid& destination, MessageProducer* producer) {
    return self->addProducer(destination, producer, index);
  };
}

boost::system::error_code PrioSchedulerBundle::addProducer(const Guid& destination,
                                                           MessageProducer* producer, int index) {
  boost::system::error_code error;
  // This local reference keeps the scheduler alive through the call below, even if the destination
  // is removed meanwhile.
  boost::intrusive_ptr<PrioScheduler> scheduler = get(destination, error);
  if (!scheduler) return error;
  return scheduler->addProducer(producer, index);
}

void PrioSchedulerBundle::removeDestination(const Guid& destination) {
  // The peer table holds the registry mutex while it passes the loss down.
  mutex().assertHeld();
  // This bundle's own scheduler goes first, then the bundles registered here are told. The
  // qualified call matters: a plain removeDestination() would enter this override again.
  Bundle::remove(destination);
  MessageConsumerBundle::removeDestination(destination);
}

PrioScheduler* PrioSchedulerBundle::create(boost::system::error_code& error) {
  // With nothrow, a failed allocation gives null and error 12 instead of an exception; on success
  // `error` is left untouched.
  PrioScheduler* scheduler = new (std::nothrow) PrioScheduler;
  if (scheduler == nullptr) error = outOfMemory();
  return scheduler;
}

RRSchedulerBundle::RRSchedulerBundle(boost::shared_ptr<MessageConsumerBundle> parent,
                                     AttachFunction attach)
    : Bundle<RRScheduler>(std::move(parent), std::move(attach)) {
  this->parent()->add(*this);
}

RRSchedulerBundle::~RRSchedulerBundle() {
  parent()->remove(*this);
}

AttachFunction RRSchedulerBundle::bindAddProducer() {
  boost::shared_ptr<RRSchedulerBundle> self = shared_from_this();
  return [self](const Guid& destination, MessageProducer* producer) {
    return self->addProducer(destination, producer);
  };
}

boost::system::error_code RRSchedulerBundle::addProducer(const Guid& destination,
                                                         MessageProducer* producer) {
  boost::system::error_code error;
  boost::intrusive_ptr<RRScheduler> scheduler = get(destination, error);
  if (!scheduler) return error;
  return scheduler->addProducer(producer);
}

void RRSchedulerBundle::removeDestination(const Guid& destination) {
  // The peer table holds the registry mutex while it passes the loss down.
  mutex().assertHeld();
  Bundle::remove(destination);
  MessageConsumerBundle::removeDestination(destination);
}

RRScheduler* RRSchedulerBundle::create(boost::system::error_code& error) {
  RRScheduler* scheduler = new (std::nothrow) RRScheduler;
  if (scheduler == nullptr) error = outOfMemory();
  return scheduler;
}

}  // namespace messaging
}  // namespace net

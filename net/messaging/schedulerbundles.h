#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "net/messaging/bundle.h"
#include "net/messaging/prioscheduler.h"
#include "net/messaging/rrscheduler.h"

namespace net {
namespace messaging {

// The priority schedulers of one channel mode, by destination; each is
// attached to the destination peer's feeder in the slot of the mode (through
// the peer table's attach function). Registered with the peer table; the
// round-robin bundles of the mode register with it.
//
// Held by boost::shared_ptr (bindAddProducer needs it). Thread-safety as
// Bundle; removeDestination() is called by the peer table under its registry
// mutex.
class PrioSchedulerBundle : public MessageConsumerBundle,
                            public boost::enable_shared_from_this<PrioSchedulerBundle>,
                            public MessageProducerBundle,
                            public Bundle<PrioScheduler> {
 public:
  // Registers with `parent`.
  PrioSchedulerBundle(boost::shared_ptr<MessageConsumerBundle> parent, AttachFunction attach);
  // Unregisters from the parent, then drops the schedulers it keeps.
  ~PrioSchedulerBundle() override;

  // An attach function that adds a producer to the destination's priority
  // scheduler in slot `index`; it holds this bundle.
  AttachFunction bindAddProducer(int index);

  // Adds `producer` in slot `index` of the destination's priority scheduler,
  // making the scheduler first when there is none. Errors: those of get(),
  // and 22 (system category) for a taken or invalid slot.
  boost::system::error_code addProducer(const Guid& destination, MessageProducer* producer,
                                        int index);

  // The registry mutex of the peer table.
  kelda::Mutex& mutex() override { return parent()->mutex(); }

  void removeDestination(const Guid& destination) override;

  using Bundle<PrioScheduler>::remove;
  using MessageConsumerBundle::remove;

 private:
  PrioScheduler* create(boost::system::error_code& error) override;
};

// The round-robin schedulers of one mode and priority, by destination; each
// is attached to the destination's priority scheduler in the slot of the
// priority. Registered with the mode's PrioSchedulerBundle; the sessions'
// queue bundles of the mode and priority register with it.
class RRSchedulerBundle : public MessageConsumerBundle,
                          public boost::enable_shared_from_this<RRSchedulerBundle>,
                          public MessageProducerBundle,
                          public Bundle<RRScheduler> {
 public:
  RRSchedulerBundle(boost::shared_ptr<MessageConsumerBundle> parent, AttachFunction attach);
  ~RRSchedulerBundle() override;

  // An attach function that adds a producer to the destination's round-robin
  // scheduler; it holds this bundle.
  AttachFunction bindAddProducer();

  // Adds `producer` to the destination's round-robin scheduler, making the
  // scheduler first when there is none. Errors: those of get(), and 12
  // (system category) when no entry can be allocated.
  boost::system::error_code addProducer(const Guid& destination, MessageProducer* producer);

  kelda::Mutex& mutex() override { return parent()->mutex(); }

  void removeDestination(const Guid& destination) override;

  using Bundle<RRScheduler>::remove;
  using MessageConsumerBundle::remove;

 private:
  RRScheduler* create(boost::system::error_code& error) override;
};

}  // namespace messaging
}  // namespace net

#include "net/messaging/prioscheduler.h"

#include "common/classlib/logger.h"

namespace net {
namespace messaging {

PrioScheduler::PrioScheduler() = default;

PrioScheduler::~PrioScheduler() {
  if (root_ != nullptr) {
    kelda::WriterLock lock(root_->treeLock());
    consumer_->detach(cookie_, this);
  }
  root_ = nullptr;
  consumer_.reset();
  for (MessageProducer* producer : producers_) {
    // An attached producer holds a reference, so this cannot happen while one
    // is attached; if it does, a producer points at freed memory.
    if (producer != nullptr) KELDA_ABORT("PrioScheduler destructed with producers still attached");
  }
}

boost::system::error_code PrioScheduler::addProducer(MessageProducer* producer, int index) {
  kelda::WriterLock lock(root_->treeLock());
  // Negative indexes are refused as well as those above 3: they would write
  // outside the slots.
  if (index < 0 || index >= kSlots || producers_[index] != nullptr) {
    return boost::system::error_code(22, boost::system::system_category());
  }
  producers_[index] = producer;
  producer->attach(boost::intrusive_ptr<MessageConsumer>(this), &producers_[index]);
  return boost::system::error_code();
}

QueueNode* PrioScheduler::dequeueAt(int index, bool& more) {
  // The tree's consumer holds the tree lock shared.
  root_->treeLock().assertReaderHeld();
  more = false;
  if (index < 0 || index >= kSlots || producers_[index] == nullptr) return nullptr;
  return producers_[index]->dequeue(more);
}

void PrioScheduler::detach(void* cookie, MessageProducer* /*producer*/) {
  // The detaching producer holds the tree lock exclusively; the cookie is
  // the address of its slot.
  root_->treeLock().assertHeld();
  *static_cast<MessageProducer**>(cookie) = nullptr;
}

boost::shared_ptr<Channel> PrioScheduler::notify(void* /*cookie*/, MessageProducer* /*producer*/,
                                                 int priority) {
  return consumer_->notify(cookie_, this, priority);
}

SchedulerTree* PrioScheduler::attach(const boost::intrusive_ptr<MessageConsumer>& consumer,
                                     void* cookie) {
  consumer_ = consumer;
  root_ = consumer_->root();
  cookie_ = cookie;
  return root_;
}

QueueNode* PrioScheduler::dequeue(bool& more) {
  root_->treeLock().assertReaderHeld();
  for (int index = kSlots - 1; index > 0; --index) {
    if (producers_[index] == nullptr) continue;
    if (QueueNode* node = producers_[index]->dequeue(more)) return node;
  }
  more = false;
  return nullptr;
}

}  // namespace messaging
}  // namespace net

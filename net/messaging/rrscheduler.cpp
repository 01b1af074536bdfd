#include "net/messaging/rrscheduler.h"

#include <new>

#include "common/classlib/logger.h"

namespace net {
namespace messaging {

RRScheduler::RRScheduler() = default;

RRScheduler::~RRScheduler() {
  if (root_ != nullptr) {
    kelda::WriterLock lock(root_->treeLock());
    consumer_->detach(cookie_, this);
  }
  root_ = nullptr;
  consumer_.reset();
  if (!attached_.empty()) KELDA_ABORT("RRScheduler destructed with producers still attached");
  // What is left in the ready list are entries of producers that detached
  // while queued.
  while (Entry* entry = ready_.pop()) delete entry;
}

boost::system::error_code RRScheduler::addProducer(MessageProducer* producer) {
  Entry* entry = new (std::nothrow) Entry;
  if (entry == nullptr) return boost::system::error_code(12, boost::system::system_category());
  kelda::WriterLock lock(root_->treeLock());
  entry->producer = producer;
  entry->state.store(0, std::memory_order_relaxed);
  attached_.push_back(*entry);
  producer->attach(boost::intrusive_ptr<MessageConsumer>(this), entry);
  return boost::system::error_code();
}

void RRScheduler::detach(void* cookie, MessageProducer* /*producer*/) {
  // The detaching producer holds the tree lock exclusively.
  root_->treeLock().assertHeld();
  Entry* entry = static_cast<Entry*>(cookie);
  attached_.erase(attached_.iterator_to(*entry));
  // The exclusive tree lock keeps notify() and dequeue() out, so the state
  // cannot change under us.
  if ((entry->state.load(std::memory_order_relaxed) & (Entry::kQueued | Entry::kNotified)) != 0) {
    entry->state.fetch_or(Entry::kDetached, std::memory_order_relaxed);
  } else {
    delete entry;
  }
}

boost::shared_ptr<Channel> RRScheduler::notify(void* cookie, MessageProducer* /*producer*/,
                                               int priority) {
  Entry* entry = static_cast<Entry*>(cookie);
  const std::uint32_t old =
      entry->state.fetch_or(Entry::kQueued | Entry::kNotified, std::memory_order_acq_rel);
  // Already ready or being served: the notified bit records the news.
  if ((old & (Entry::kQueued | Entry::kNotified)) != 0) return nullptr;
  ready_.push(entry);
  return consumer_->notify(cookie_, this, priority);
}

SchedulerTree* RRScheduler::attach(const boost::intrusive_ptr<MessageConsumer>& consumer,
                                   void* cookie) {
  consumer_ = consumer;
  root_ = consumer_->root();
  cookie_ = cookie;
  return root_;
}

QueueNode* RRScheduler::dequeue(bool& more) {
  for (;;) {
    Entry* entry = ready_.pop();
    if (entry == nullptr) {
      more = false;
      return nullptr;
    }
    if ((entry->state.load(std::memory_order_acquire) & Entry::kDetached) != 0) {
      delete entry;
      continue;
    }
    entry->state.fetch_and(~Entry::kNotified, std::memory_order_acq_rel);
    bool producerMore = false;
    QueueNode* node = entry->producer->dequeue(producerMore);
    if (node != nullptr && producerMore) {
      ready_.push(entry);
    } else {
      const std::uint32_t old = entry->state.fetch_and(~Entry::kQueued, std::memory_order_acq_rel);
      if ((old & Entry::kNotified) != 0) {
        // A notification came while the entry was served; it may have found
        // the queued bit set and relied on us to put the entry back.
        entry->state.fetch_or(Entry::kQueued | Entry::kNotified, std::memory_order_acq_rel);
        ready_.push(entry);
      }
    }
    if (node != nullptr) {
      more = ready_.peek() != nullptr;
      return node;
    }
  }
}

}  // namespace messaging
}  // namespace net

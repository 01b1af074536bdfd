#include "net/messaging/queue.h"

#include <exception>
#include <utility>

#include "common/classlib/perfstats.h"
#include "net/messaging/channel.h"
#include "net/messaging/messagingerror.h"

namespace net {
namespace messaging {

Queue::Queue(int sessionId, bool allowUnverified, boost::intrusive_ptr<Semaphore> semaphore,
             int priority)
    : sessionId_(sessionId),
      allowUnverified_(allowUnverified),
      semaphore_(std::move(semaphore)),
      priority_(priority),
      name_("session-" + std::to_string(sessionId)),
      queuedMessages_(findOrMakeCounter(name_ + "-queued-messages")),
      queuedBytes_(findOrMakeCounter(name_ + "-queued-bytes")),
      queueFull_(findOrMakeCounter(name_ + "-queue-full")) {}

Queue::~Queue() {
  if (root_ != nullptr) {
    kelda::WriterLock lock(root_->treeLock());
    consumer_->detach(cookie_, this);
  }
  // Nobody can reach the queue now: discard what is left. The counters go
  // down with the discarded messages, or they would keep counting messages
  // that no longer exist.
  while (QueueNode* node = queue_.pop()) {
    queuedMessages_->decrement();
    queuedBytes_->subtract(node->size);
    root_->pool()->release(node);
  }
}

SchedulerTree* Queue::attach(const boost::intrusive_ptr<MessageConsumer>& consumer, void* cookie) {
  consumer_ = consumer;
  root_ = consumer_->root();
  cookie_ = cookie;
  return root_;
}

namespace {

// The innermost open batch of this thread.
thread_local WakeBatch* openWakeBatch = nullptr;

}  // namespace

WakeBatch::WakeBatch() : outer_(openWakeBatch) {
  if (outer_ == nullptr) openWakeBatch = this;
}

WakeBatch::~WakeBatch() {
  if (outer_ != nullptr) return;
  openWakeBatch = nullptr;
  wakeAll();
}

void WakeBatch::wakeAll() {
  for (const auto& channel : channels_) {
    try {
      channel->wakeSender();
    } catch (const std::exception&) {
      // Only an allocation of the I/O service's post fails here; a
      // destructor cannot pass it on, and the other channels still go.
    }
  }
  channels_.clear();
  deferred_ = 0;
}

bool WakeBatch::defer(const boost::shared_ptr<Channel>& channel) {
  WakeBatch* const batch = openWakeBatch;
  if (batch == nullptr) return false;
  bool noted = !channel;  // a message whose channel needs no wake-up counts too
  for (const auto& kept : batch->channels_) {
    if (kept == channel) {
      noted = true;
      break;
    }
  }
  if (!noted) batch->channels_.push_back(channel);
  if (++batch->deferred_ >= kWakeEvery) batch->wakeAll();
  return true;
}

boost::system::error_code Queue::enqueue(std::uint32_t mflags,
                                         const boost::intrusive_ptr<BufferVector>& message,
                                         const SendOptions& options) {
  const std::uint32_t flags = root_->flags();
  if ((flags & SchedulerTree::kEnabled) == 0) return makeErrorCode(no_channel);
  if (!allowUnverified_ && (flags & SchedulerTree::kVerified) == 0) {
    return makeErrorCode(unverified_peer);
  }
  if (semaphore_ && !semaphore_->tryWait()) {
    queueFull_->increment();
    return makeErrorCode(queue_full);
  }
  // The destination's share: a peer that takes nothing off its queues (it
  // reads nothing, or its channel can send nothing) fills its share and no
  // more, and the pool keeps the rest for the other peers.
  const boost::intrusive_ptr<Semaphore>& share = root_->share();
  if (share && !share->tryWait()) {
    if (semaphore_) semaphore_->post();
    queueFull_->increment();
    return makeErrorCode(queue_full);
  }
  QueueNode* node = root_->pool()->allocate();
  if (node == nullptr) {
    if (share) share->post();
    if (semaphore_) semaphore_->post();
    return makeErrorCode(queue_full);
  }
  const std::uint64_t size = message->totalSize();
  node->size = size;
  node->message = message;
  node->semaphore = semaphore_;
  node->share = share;
  node->flags = mflags;
  kelda::now(node->enqueueTime);
  // Raised before the node becomes visible, so that a dequeue never lowers a
  // counter first.
  queuedMessages_->increment();
  queuedBytes_->add(size);
  node->sessionId = options.compositeSessionId ? *options.compositeSessionId
                                               : static_cast<std::uint32_t>(sessionId_);
  boost::shared_ptr<Channel> wake;
  {
    kelda::ReaderLock lock(root_->treeLock());
    queue_.push(node);
    wake = consumer_->notify(cookie_, this, priority_);
  }
  // Woken outside the tree lock: the channel takes locks of its own.
  if (!WakeBatch::defer(wake) && wake) wake->wakeSender();
  return boost::system::error_code();
}

QueueNode* Queue::dequeue(bool& more) {
  QueueNode* node = queue_.pop();
  more = node != nullptr && queue_.peek() != nullptr;
  if (node != nullptr) {
    queuedMessages_->decrement();
    queuedBytes_->subtract(node->size);
  }
  return node;
}

void intrusive_ptr_add_ref(Queue* queue) noexcept {
  queue->references_.fetch_add(1, std::memory_order_relaxed);
}

void intrusive_ptr_release(Queue* queue) noexcept {
  if (queue->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete queue;
}

}  // namespace messaging
}  // namespace net

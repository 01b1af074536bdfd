/*
 * Keeps the running timers of an event loop in a binary min-heap and fires those whose deadline
 * has come. A start computes a deadline in clock milliseconds and pushes an entry; an expiry pass
 * repeatedly takes the root and calls it, while a stop takes an entry from wherever it sits. The
 * heap holds raw pointers, and the owning reference lies inside the timer itself, so both must be
 * set and dropped together. The timer's stored index ties the two sides and has to follow each
 * move in the heap.
 */
#include "common/classlib/timerqueue.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace kelda {

namespace pt = boost::posix_time;

BaseTimer::BaseTimer() : duration_(0, 0, 0) {}

BaseTimer::~BaseTimer() = default;

void BaseTimer::setDuration(const pt::time_duration& duration) {
  duration_ = duration;
}

pt::time_duration BaseTimer::duration() const {
  return duration_;
}

bool BaseTimer::isRunning() const {
  return running_;
}

void BaseTimer::setRunning(bool running) {
  running_ = running;
}

std::uint64_t BaseTimer::deadline() const {
  return deadline_;
}

void BaseTimer::setDeadline(std::uint64_t deadlineMillis) {
  deadline_ = deadlineMillis;
}

// ---------------------------------------------------------------------------

FunctionTimer::FunctionTimer() = default;

FunctionTimer::FunctionTimer(Function function) : function_(std::move(function)) {}

std::shared_ptr<FunctionTimer> FunctionTimer::create(Function function) {
  return std::make_shared<FunctionTimer>(std::move(function));
}

std::shared_ptr<FunctionTimer> FunctionTimer::create(Function function,
                                                     const pt::time_duration& duration) {
  auto timer = std::make_shared<FunctionTimer>(std::move(function));
  timer->setDuration(duration);
  return timer;
}

void FunctionTimer::setFunction(Function function) {
  function_ = std::move(function);
}

void FunctionTimer::expired() {
  function_();
}

// ---------------------------------------------------------------------------

TimerQueue::TimerQueue(const Clock& clock) : clock_(&clock) {}

// Destroying heap_ alone would release no timer: its entries are raw pointers, and each queued
// timer holds the queue's reference to itself.
TimerQueue::~TimerQueue() {
  clear();
}

void TimerQueue::start(const std::shared_ptr<BaseTimer>& timer) {
  // An empty pointer would only fail later, on the loop's thread, far from
  // the caller that made the mistake.
  if (!timer) throw std::invalid_argument("timer");
  const pt::time_duration duration = timer->duration();
  // Checked before the cast below, where a negative count would wrap to a huge unsigned one.
  if (duration.is_special() || duration.is_negative()) throw std::invalid_argument("timer");
  if (timer->isRunning()) throw std::logic_error("timer is running");

  const std::uint64_t deadline =
      clock_->nowMillis() + static_cast<std::uint64_t>(duration.total_microseconds()) / 1000;
  // The push comes before the timer is touched, so an allocation failure leaves the timer not
  // running.
  heap_.push_back(Entry{deadline, nextStartOrder_++, timer.get()});
  timer->setDeadline(deadline);
  timer->setRunning(true);
  timer->queueIndex_ = heap_.size() - 1;
  timer->queue_ = this;
  // The timer now owns itself and stays alive until take() moves this reference out.
  timer->queueReference_ = timer;
  siftUp(heap_.size() - 1);
}

void TimerQueue::place(std::size_t index, const Entry& entry) {
  heap_[index] = entry;
  entry.timer->queueIndex_ = index;
}

void TimerQueue::siftUp(std::size_t index) {
  // A copy, because its slot is overwritten as parents shift down; it is written once, at its
  // final index.
  const Entry entry = heap_[index];
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (!entry.before(heap_[parent])) break;
    place(index, heap_[parent]);
    index = parent;
  }
  place(index, entry);
}

void TimerQueue::siftDown(std::size_t index) {
  const Entry entry = heap_[index];
  const std::size_t size = heap_.size();
  for (;;) {
    std::size_t child = 2 * index + 1;
    if (child >= size) break;
    // The earlier child must rise; the later one would end up above its earlier sibling.
    if (child + 1 < size && heap_[child + 1].before(heap_[child])) ++child;
    if (!heap_[child].before(entry)) break;
    place(index, heap_[child]);
    index = child;
  }
  place(index, entry);
}

std::shared_ptr<BaseTimer> TimerQueue::take(std::size_t index) {
  BaseTimer* timer = heap_[index].timer;
  const Entry last = heap_.back();
  heap_.pop_back();
  if (index < heap_.size()) {
    // The last entry fills the hole and moves whichever way its key says.
    place(index, last);
    // The last entry can come from another branch and be earlier than the hole's parent. With
    // deadlines 1, 10, 2, 11, 12, 3, 4, taking index 3 puts 4 below 10, so it must go up.
    if (index > 0 && last.before(heap_[(index - 1) / 2])) {
      siftUp(index);
    } else {
      siftDown(index);
    }
  }
  timer->setRunning(false);
  timer->queue_ = nullptr;
  return std::move(timer->queueReference_);
}

bool TimerQueue::stop(const std::shared_ptr<BaseTimer>& timer) {
  // The timer knows its queue and its place there, so it is found without a
  // search; one running on another loop's queue is left alone.
  if (!timer || !timer->isRunning() || timer->queue_ != this) return false;
  take(timer->queueIndex_);
  return true;
}

std::uint64_t TimerQueue::expire(const pt::time_duration& budget, std::uint64_t& count) {
  if (budget.is_not_a_date_time() || budget.is_neg_infinity() || budget.is_negative()) {
    throw std::invalid_argument("time_limit");
  }
  count = 0;
  const std::uint64_t passStart = clock_->nowMillis();
  const bool unlimited = budget.is_pos_infinity();
  // Rounds down, so a budget of 999 microseconds becomes 0 and fires nothing.
  const std::uint64_t budgetMillis =
      unlimited ? 0 : static_cast<std::uint64_t>(budget.total_microseconds()) / 1000;

  interrupted_ = false;
  while (!heap_.empty() && heap_.front().deadline <= passStart && !interrupted_) {
    if (!unlimited) {
      const std::uint64_t now = clock_->nowMillis();
      // Guards the unsigned subtraction against a reading below passStart.
      const std::uint64_t elapsed = now > passStart ? now - passStart : 0;
      if (elapsed >= budgetMillis) break;
    }
    // Our own reference keeps the timer alive while it runs, even if its
    // callback drops every other one.
    const std::shared_ptr<BaseTimer> timer = take(0);
    timer->expired();
    // Counted only after the callback returns, so one that throws is left out.
    ++count;
  }
  return nextTimeout();
}

std::uint64_t TimerQueue::expire(const pt::time_duration& budget) {
  std::uint64_t count = 0;
  return expire(budget, count);
}

std::uint64_t TimerQueue::expire() {
  return expire(pt::time_duration(pt::pos_infin));
}

std::uint64_t TimerQueue::nextTimeout() const {
  if (heap_.empty()) return kIdleTimeoutMicros;
  const std::uint64_t earliest = heap_.front().deadline;
  const std::uint64_t now = clock_->nowMillis();
  // Comparing first avoids unsigned wrap-around when the deadline has passed.
  return earliest > now ? (earliest - now) * 1000 : 0;
}

std::size_t TimerQueue::size() const {
  return heap_.size();
}

void TimerQueue::clear() {
  // Empty the queue first, release the references after: a timer's
  // destructor that runs as its last reference goes must not find the queue
  // half cleared.
  std::vector<std::shared_ptr<BaseTimer>> doomed;
  // Reserving up front keeps push_back from having to allocate once timers are being taken out.
  doomed.reserve(heap_.size());
  while (!heap_.empty()) doomed.push_back(take(heap_.size() - 1));
}

}  // namespace kelda

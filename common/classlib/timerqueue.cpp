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

TimerQueue::~TimerQueue() {
  clear();
}

void TimerQueue::start(const std::shared_ptr<BaseTimer>& timer) {
  // An empty pointer would only fail later, on the loop's thread, far from
  // the caller that made the mistake.
  if (!timer) throw std::invalid_argument("timer");
  const pt::time_duration duration = timer->duration();
  if (duration.is_special() || duration.is_negative()) throw std::invalid_argument("timer");
  if (timer->isRunning()) throw std::logic_error("timer is running");

  const std::uint64_t deadline =
      clock_->nowMillis() + static_cast<std::uint64_t>(duration.total_microseconds()) / 1000;
  timer->setDeadline(deadline);
  timer->setRunning(true);
  timer->startOrder_ = nextStartOrder_++;
  timer->queue_ = this;
  timer->queueReference_ = timer;
  timers_.insert(*timer);
}

std::shared_ptr<BaseTimer> TimerQueue::take(BaseTimer& timer) {
  timers_.erase(timers_.iterator_to(timer));
  timer.setRunning(false);
  timer.queue_ = nullptr;
  return std::move(timer.queueReference_);
}

bool TimerQueue::stop(const std::shared_ptr<BaseTimer>& timer) {
  // The timer knows its queue, so it is found without a search; one running
  // on another loop's queue is left alone.
  if (!timer || !timer->isRunning() || timer->queue_ != this) return false;
  take(*timer);
  return true;
}

std::uint64_t TimerQueue::expire(const pt::time_duration& budget, std::uint64_t& count) {
  if (budget.is_not_a_date_time() || budget.is_neg_infinity() || budget.is_negative()) {
    throw std::invalid_argument("time_limit");
  }
  count = 0;
  const std::uint64_t passStart = clock_->nowMillis();
  const bool unlimited = budget.is_pos_infinity();
  const std::uint64_t budgetMillis =
      unlimited ? 0 : static_cast<std::uint64_t>(budget.total_microseconds()) / 1000;

  while (!timers_.empty() && timers_.begin()->deadline_ <= passStart) {
    if (!unlimited) {
      const std::uint64_t now = clock_->nowMillis();
      const std::uint64_t elapsed = now > passStart ? now - passStart : 0;
      if (elapsed >= budgetMillis) break;
    }
    // Our own reference keeps the timer alive while it runs, even if its
    // callback drops every other one.
    const std::shared_ptr<BaseTimer> timer = take(*timers_.begin());
    timer->expired();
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
  if (timers_.empty()) return kIdleTimeoutMicros;
  const std::uint64_t earliest = timers_.begin()->deadline_;
  const std::uint64_t now = clock_->nowMillis();
  return earliest > now ? (earliest - now) * 1000 : 0;
}

std::size_t TimerQueue::size() const {
  return timers_.size();
}

void TimerQueue::clear() {
  // Empty the queue first, release the references after: a timer's
  // destructor that runs as its last reference goes must not find the queue
  // half cleared.
  std::vector<std::shared_ptr<BaseTimer>> doomed;
  doomed.reserve(timers_.size());
  while (!timers_.empty()) doomed.push_back(take(*timers_.begin()));
}

}  // namespace kelda

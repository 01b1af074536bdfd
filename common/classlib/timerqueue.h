#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/classlib/clock.h"

namespace kelda {

class TimerQueue;

// A timer of an event loop. The loop starts, stops and expires it on the
// loop's thread; when it fires, the loop calls expired() there.
//
// Timers are shared: every holder, the timer queue included, keeps one
// through std::shared_ptr, so a started timer lives at least until it fires,
// is stopped or is dropped by its loop. A queued timer knows its place in its
// queue, so stopping it needs no search.
//
// Thread-safety: the running flag and the deadline belong to the thread of
// the loop the timer runs on; read them only there. The duration may be set
// by whoever owns the timer while it is not running.
class BaseTimer {
 public:
  BaseTimer();
  virtual ~BaseTimer();
  BaseTimer(const BaseTimer&) = delete;
  BaseTimer& operator=(const BaseTimer&) = delete;

  // Called on the loop's thread when the timer fires. The timer is already
  // marked not running, so it may start itself again from here. An exception
  // leaves TimerQueue::expire (and the loop) at once.
  virtual void expired() = 0;

  // How long after a start the timer fires; 0 at construction, kept across
  // starts. Only whole milliseconds count when the timer is started.
  void setDuration(const boost::posix_time::time_duration& duration);
  boost::posix_time::time_duration duration() const;

  // True from a start until the timer fires, is stopped or its loop drops it.
  bool isRunning() const;

  // For TimerQueue: the running flag and the deadline in milliseconds of the
  // queue's clock.
  void setRunning(bool running);
  std::uint64_t deadline() const;
  void setDeadline(std::uint64_t deadlineMillis);

 private:
  friend class TimerQueue;

  std::uint64_t deadline_ = 0;
  boost::posix_time::time_duration duration_;
  bool running_ = false;

  // Kept by the queue the timer is started on, on that queue's thread.
  std::size_t queueIndex_ = 0;                 // its entry in the queue's heap
  const TimerQueue* queue_ = nullptr;          // the queue holding it
  std::shared_ptr<BaseTimer> queueReference_;  // the queue's reference
};

// A timer that calls a function when it fires.
class FunctionTimer : public BaseTimer {
 public:
  using Function = std::function<void()>;

  // Without a function: expired() throws std::bad_function_call until one is
  // set.
  FunctionTimer();
  explicit FunctionTimer(Function function);

  // A new timer for `function`, allocated together with its reference count;
  // the second form also sets the duration.
  static std::shared_ptr<FunctionTimer> create(Function function);
  static std::shared_ptr<FunctionTimer> create(Function function,
                                               const boost::posix_time::time_duration& duration);

  // Replaces the function; on the loop's thread, or while the timer is not
  // running.
  void setFunction(Function function);

  // Calls the function. Throws std::bad_function_call when there is none,
  // and whatever the function throws.
  void expired() override;

 private:
  Function function_;
};

// The running timers of one event loop, ordered by deadline; timers with
// equal deadlines fire in the order they were started.
//
// Thread-safety: none of its own. The queue belongs to its loop and is used
// only on the loop's thread.
class TimerQueue {
 public:
  // What nextTimeout() reports when no timer is queued: 12 hours.
  static constexpr std::uint64_t kIdleTimeoutMicros = 43200000000ULL;

  // An empty queue that reads the time from `clock`, which must outlive it.
  explicit TimerQueue(const Clock& clock = Clock::monotonic());
  // Drops every queued timer as clear() does.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Queues `timer` to fire its duration (whole milliseconds) from now and
  // marks it running. Throws std::invalid_argument "timer" when `timer` is
  // empty or its duration is negative, not-a-time or infinite (0 is allowed),
  // and std::logic_error "timer is running" when it is running already; the
  // queue is unchanged then.
  void start(const std::shared_ptr<BaseTimer>& timer);

  // Removes `timer` from this queue and marks it not running. Returns false,
  // changing nothing, for an empty pointer, a timer that is not running, or
  // one that runs on another queue.
  bool stop(const std::shared_ptr<BaseTimer>& timer);

  // Fires the timers that are due when the pass starts, earliest first, until
  // none is left or `budget` has been spent (measured in whole milliseconds
  // before each timer; +infinity means no budget, 0 fires nothing). Each timer
  // is removed and marked not running before its expired() is called; timers
  // started during the pass wait for the next one unless already due at its
  // start. Sets `count` to the number fired and returns the microseconds
  // until the next deadline (0 when due timers are left).
  // Throws std::invalid_argument "time_limit" for a negative, not-a-time or
  // -infinity budget, and whatever an expired() throws (`count` then holds
  // the timers fired before it).
  std::uint64_t expire(const boost::posix_time::time_duration& budget, std::uint64_t& count);
  std::uint64_t expire(const boost::posix_time::time_duration& budget);
  std::uint64_t expire();

  // Ends the expire() under way after the callback that calls this (its
  // owner is stopping: the other due timers stay queued and fire no more in
  // this pass). Does nothing outside a pass.
  void interrupt() { interrupted_ = true; }

  // Microseconds until the earliest deadline: 0 when it has passed,
  // kIdleTimeoutMicros when no timer is queued.
  std::uint64_t nextTimeout() const;

  // The number of queued timers.
  std::size_t size() const;

  // Marks every queued timer not running and drops the queue's references.
  void clear();

 private:
  // One queued timer, with its sort key beside it so that the heap is
  // ordered without touching the timers.
  struct Entry {
    std::uint64_t deadline;
    std::uint64_t startOrder;  // equal deadlines fire in start order
    BaseTimer* timer;

    bool before(const Entry& other) const {
      return deadline != other.deadline ? deadline < other.deadline : startOrder < other.startOrder;
    }
  };

  // Removes the entry at `index`, marks its timer not running and hands back
  // the queue's reference to it.
  std::shared_ptr<BaseTimer> take(std::size_t index);
  // Moves the entry at `index` towards the root / the leaves until the heap
  // order holds, keeping every moved timer's index current.
  void siftUp(std::size_t index);
  void siftDown(std::size_t index);
  void place(std::size_t index, const Entry& entry);

  const Clock* clock_;
  std::vector<Entry> heap_;  // a binary min-heap: the earliest entry first
  std::uint64_t nextStartOrder_ = 0;
  bool interrupted_ = false;  // set by interrupt() during a pass
};

}  // namespace kelda

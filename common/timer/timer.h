#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/intrusive/set.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/mutex.h"

class KeldaLogger;

// A scheduler with a thread of its own: tasks run on that thread when their
// deadlines (whole milliseconds of the monotonic clock) come, once, at a fixed
// rate or with a fixed delay.
//
//   Timer timer("TClient");                       // thread "TClientTimer"
//   Timer::Handle h = timer.schedule(onTimeout, 5000000);   // in 5 s
//   ...
//   h.cancel();                                   // reply came in time
//
// A task that throws is logged at warn level on the logger "timer" and the
// thread goes on; a periodic task stays scheduled.
//
// Tasks due at the same millisecond run in the order they were scheduled (a
// periodic task keeps the place of its first scheduling).
// Scheduling, cancelling and finding the next due task cost O(log n) in the
// number of pending tasks; the record is the only allocation.
//
// Thread-safety: schedule() and Handle::cancel() may be called from any
// thread, tasks of the timer included. Tasks run one at a time on the timer
// thread, without the timer's lock, so they may schedule and cancel. The timer
// must not be destroyed from one of its own tasks.
class Timer {
 public:
  // How a task repeats.
  static constexpr int kOnce = 0;
  static constexpr int kFixedRate = 1;   // next deadline = previous deadline + period
  static constexpr int kFixedDelay = 2;  // next deadline = time taken for the run + period

  // One pending task. The record is the node of the timer's task set: it
  // carries the links of both of the set's trees, so that neither insertion
  // nor removal allocates.
  struct TaskData {
    class Allocator;

    // Links (parent, left, right) in the tree ordered by (deadline, id) and
    // in the tree ordered by id. Unlinked while the record is not pending.
    boost::intrusive::set_member_hook<> dueLinks;
    boost::intrusive::set_member_hook<> idLinks;

    std::function<void()> function;  // the task body; may be empty
    std::uint64_t id = 0;            // unique per timer; 0 only for the stop marker
    std::uint64_t deadline = 0;      // monotonic milliseconds when due
    int mode = kOnce;
    std::int64_t period = 0;  // milliseconds between runs (periodic modes)
  };

  // A scheduled task, as seen by whoever scheduled it. A plain value; an empty
  // handle (id 0, the default) refers to nothing.
  class Handle {
   public:
    Handle() = default;
    Handle(Timer* timer, std::uint64_t id) : timer_(timer), id_(id) {}

    // Removes the task if it is still pending (its record is released at
    // once; a periodic task whose run is under way is released when that run
    // returns and does not run again) and empties the handle. A task already
    // taken for its last run is not stopped. Nothing for an empty handle.
    // REQUIRES: the timer still exists, unless the handle is empty.
    void cancel();

    // The task's id; 0 for an empty handle.
    std::uint64_t id() const { return id_; }

   private:
    Timer* timer_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Starts a timer whose thread is named from `name` (its first 10 characters
  // followed by "Timer"), with records made on the heap. Throws
  // std::system_error when the thread cannot be started, and what getLogger
  // throws (std::logic_error without an active SingletonMgr).
  explicit Timer(const std::string& name);

  // As above, with task records supplied by `allocator` (shared with the
  // caller; must not be null).
  Timer(const std::string& name, std::shared_ptr<TaskData::Allocator> allocator);

  // Stops the thread, after the task running (if any) returns, and releases
  // every pending task without running it. Not from a task of this timer.
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs `function` once, `delayMicros` from now (whole milliseconds,
  // truncated; a negative delay means now).
  Handle schedule(std::function<void()> function, std::int64_t delayMicros);

  // Runs `function` first `delayMicros` from now, then every `periodMicros`
  // in `mode` (kOnce, kFixedRate or kFixedDelay; other non-zero modes repeat
  // at a fixed rate). Durations are cut to whole milliseconds; a periodic task
  // repeats at least one millisecond apart. Returns an empty handle, and drops
  // the task, once destruction has begun.
  Handle schedule(std::function<void()> function, std::int64_t delayMicros,
                  std::int64_t periodMicros, int mode);

  // The name of the timer's thread.
  const std::string& threadName() const { return threadName_; }

  // For tests: checks the task set (both trees in order, every pending record
  // in both, ids in range, the stop marker and the task under way in their
  // proper places) and ends the process through the abort path, naming the
  // timer and the record, when something is broken. Production code never
  // calls it and the timer keeps no state for it. Any thread, the timer's own
  // tasks included (they run without the timer's lock).
  void checkInvariants() const EXCLUDES(mutex_);

 private:
  // Orders by deadline, then by id: equal deadlines run in scheduling order.
  struct DueOrder {
    bool operator()(const TaskData& a, const TaskData& b) const {
      return a.deadline != b.deadline ? a.deadline < b.deadline : a.id < b.id;
    }
  };
  struct IdOf {
    using type = std::uint64_t;
    std::uint64_t operator()(const TaskData& task) const { return task.id; }
  };
  // The pending tasks: the next due one first ...
  using DueSet = boost::intrusive::set<
      TaskData,
      boost::intrusive::member_hook<TaskData, boost::intrusive::set_member_hook<>,
                                    &TaskData::dueLinks>,
      boost::intrusive::compare<DueOrder>, boost::intrusive::constant_time_size<true>>;
  // ... and the same records indexed by id, for cancellation.
  using IdIndex = boost::intrusive::set<
      TaskData,
      boost::intrusive::member_hook<TaskData, boost::intrusive::set_member_hook<>,
                                    &TaskData::idLinks>,
      boost::intrusive::key_of_value<IdOf>, boost::intrusive::constant_time_size<true>>;

  void run() EXCLUDES(mutex_);

  // Puts `task` in the set (both trees) and wakes the thread when the task
  // became the next due one.
  void insertLocked(TaskData* task) REQUIRES(mutex_);
  // Takes `task`, which must be pending, out of both trees.
  void removeLocked(TaskData* task) REQUIRES(mutex_);

  // Removes the task `id` from the set; returns the record to release (after
  // the lock is dropped), or null.
  TaskData* cancel(std::uint64_t id) EXCLUDES(mutex_);

  const boost::shared_ptr<KeldaLogger> logger_;
  const std::string threadName_;
  const std::shared_ptr<TaskData::Allocator> allocator_;

  mutable kelda::Mutex mutex_;
  kelda::CondVar wakeUp_;  // the timer thread waits on it
  DueSet due_ GUARDED_BY(mutex_);
  IdIndex byId_ GUARDED_BY(mutex_);
  std::uint64_t nextId_ GUARDED_BY(mutex_) = 1;
  kelda::Timestamp clock_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = true;
  // The periodic task whose run is under way, and whether it was cancelled
  // during that run.
  TaskData* runningTask_ GUARDED_BY(mutex_) = nullptr;
  bool runningTaskCancelled_ GUARDED_BY(mutex_) = false;
  TaskData stopMarker_ GUARDED_BY(mutex_);  // in the set once destruction begins

  std::thread thread_;  // started last, joined by the destructor
};

// Supplies and takes back task records; may pool them. Shared by the timers
// that use it: calls come from any thread and must be thread-safe when several
// timers share one allocator. Neither call is made with a timer's lock held
// except allocate(), which must not call back into the timer.
class Timer::TaskData::Allocator {
 public:
  // A new, unlinked record holding `function` and the other values.
  virtual TaskData* allocate(std::function<void()> function, std::uint64_t id,
                             std::uint64_t deadline, int mode, std::int64_t period) = 0;

  // Destroys a record made by allocate() (and the function in it).
  virtual void deallocate(TaskData* task) = 0;

  virtual ~Allocator() = default;
};

// Records on the heap.
class DefaultAllocator : public Timer::TaskData::Allocator {
 public:
  Timer::TaskData* allocate(std::function<void()> function, std::uint64_t id,
                            std::uint64_t deadline, int mode, std::int64_t period) override;
  void deallocate(Timer::TaskData* task) override;
};

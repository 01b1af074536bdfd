#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/shared_ptr.hpp>

#include "common/timer/monotonic.h"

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

  // One pending task. The record is the node of the timer's task set.
  struct TaskData {
    class Allocator;

    // Links in the task set (a treap: ordered by id, heap-ordered by deadline).
    TaskData* parent = nullptr;
    TaskData* left = nullptr;
    TaskData* right = nullptr;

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

 private:
  void run();

  // Task set operations. REQUIRE: mutex_ held.
  void insertLocked(TaskData* task);
  void removeLocked(TaskData* task);
  TaskData* findLocked(std::uint64_t id) const;
  void rotateUpLocked(TaskData* task);

  // Removes the task `id` from the set; returns the record to release (after
  // the lock is dropped), or null.
  TaskData* cancel(std::uint64_t id);

  const boost::shared_ptr<KeldaLogger> logger_;
  const std::string threadName_;
  const std::shared_ptr<TaskData::Allocator> allocator_;

  std::mutex mutex_;
  std::condition_variable wakeUp_;
  TaskData* root_ = nullptr;           // guarded by mutex_
  std::uint64_t nextId_ = 1;           // guarded by mutex_
  kelda::Timestamp clock_;             // guarded by mutex_
  bool running_ = true;                // guarded by mutex_
  TaskData* runningTask_ = nullptr;    // guarded by mutex_; periodic task whose run is under way
  bool runningTaskCancelled_ = false;  // guarded by mutex_
  TaskData stopMarker_;                // in the set once destruction begins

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

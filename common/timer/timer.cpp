#include "common/timer/timer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "common/classlib/logger.h"
#include "common/classlib/thread.h"

namespace {

// Longest single wait of the timer thread. A far deadline is waited for in
// steps, so that the wait's own arithmetic never overflows; the thread looks
// at the set again after each step anyway.
constexpr std::uint64_t kLongestWaitMillis = 3600 * 1000;

}  // namespace

Timer::Timer(const std::string& name) : Timer(name, std::make_shared<DefaultAllocator>()) {}

Timer::Timer(const std::string& name, std::shared_ptr<TaskData::Allocator> allocator)
    : logger_(getLogger("timer")),
      threadName_(name.substr(0, 10) + "Timer"),
      allocator_(std::move(allocator)) {
  // Last: the thread uses every member above.
  thread_ = std::thread([this] { run(); });
}

Timer::~Timer() {
  if (std::this_thread::get_id() == thread_.get_id()) {
    // The thread cannot wait for itself to end.
    KELDA_ABORT("Timer " + threadName_ + " destroyed from one of its own tasks");
  }
  {
    kelda::MutexLock lock(mutex_);
    if (running_) {
      running_ = false;
      // Id 0 and deadline 0 put the marker first: the thread ends before any
      // other pending task.
      stopMarker_.function = nullptr;
      stopMarker_.id = 0;
      stopMarker_.deadline = 0;
      stopMarker_.mode = kOnce;
      stopMarker_.period = 0;
      insertLocked(&stopMarker_);
    }
  }
  if (thread_.joinable()) thread_.join();

  // The thread is gone; nobody else may touch the set any more.
  kelda::MutexLock lock(mutex_);
  while (!due_.empty()) {
    TaskData* task = &*due_.begin();
    removeLocked(task);
    // The function's captures may call back into the timer when destroyed.
    kelda::ScopedUnlock unlocked(mutex_);
    if (task != &stopMarker_) allocator_->deallocate(task);
  }
}

Timer::Handle Timer::schedule(std::function<void()> function, std::int64_t delayMicros) {
  return schedule(std::move(function), delayMicros, 0, kOnce);
}

Timer::Handle Timer::schedule(std::function<void()> function, std::int64_t delayMicros,
                              std::int64_t periodMicros, int mode) {
  // A negative delay would put the deadline before the clock's origin (or,
  // in unsigned arithmetic, in the far future): it means "now".
  const std::int64_t delay = std::max<std::int64_t>(delayMicros / 1000, 0);
  std::int64_t period = periodMicros / 1000;
  // A repeating task with a period under one millisecond would be due again
  // at once forever and keep the thread from everything else.
  if (mode != kOnce) period = std::max<std::int64_t>(period, 1);

  kelda::MutexLock lock(mutex_);
  if (!running_) return Handle();
  clock_.update();
  const std::uint64_t id = nextId_++;
  TaskData* task = allocator_->allocate(
      std::move(function), id, clock_.millis() + static_cast<std::uint64_t>(delay), mode, period);
  insertLocked(task);
  return Handle(this, id);
}

void Timer::Handle::cancel() {
  if (id_ == 0) return;
  const std::uint64_t id = id_;
  id_ = 0;
  TaskData* released = timer_->cancel(id);
  // Outside the timer's lock: destroying the function runs the destructors of
  // whatever it captured, which may call back into the timer.
  if (released != nullptr) timer_->allocator_->deallocate(released);
}

Timer::TaskData* Timer::cancel(std::uint64_t id) {
  kelda::MutexLock lock(mutex_);
  if (!running_) return nullptr;
  auto found = byId_.find(id);
  if (found == byId_.end()) return nullptr;
  TaskData* task = &*found;
  removeLocked(task);
  if (task == runningTask_) {
    // Its function is running on the timer thread: the thread releases the
    // record when the run returns.
    runningTaskCancelled_ = true;
    return nullptr;
  }
  return task;
}

void Timer::run() {
  setCurrentThreadName(threadName_);
  kelda::MutexLock lock(mutex_);
  for (;;) {
    while (due_.empty()) wakeUp_.wait(lock);
    clock_.update();
    const std::uint64_t now = clock_.millis();
    TaskData* task = &*due_.begin();
    if (task == &stopMarker_) {
      removeLocked(task);
      return;
    }
    if (now < task->deadline) {
      const std::uint64_t wait = std::min(task->deadline - now, kLongestWaitMillis);
      wakeUp_.waitFor(lock, std::chrono::milliseconds(wait));
      continue;
    }

    removeLocked(task);
    if (task->mode != kOnce) {
      // Rescheduled before it runs, so that a slow run does not shift a
      // fixed-rate task's rhythm; missed periods then run back to back.
      const auto period = static_cast<std::uint64_t>(task->period);
      task->deadline = task->mode == kFixedDelay ? now + period : task->deadline + period;
      insertLocked(task);
      runningTask_ = task;
      runningTaskCancelled_ = false;
    }

    TaskData* released = nullptr;
    {
      kelda::ScopedUnlock unlocked(mutex_);
      try {
        // An empty function throws std::bad_function_call, logged like any
        // other failure.
        task->function();
      } catch (const std::exception& e) {
        KELDA_LOG(logger_, LogLevel::warn, "%1%", e.what());
      } catch (...) {
        // Whatever a task throws, the timer and every other task scheduled on
        // it keep going.
        KELDA_LOG(logger_, LogLevel::warn, "%1%", "Timer task threw an exception of unknown type");
      }
    }

    if (task->mode == kOnce) {
      released = task;
    } else {
      if (runningTaskCancelled_) released = task;
      runningTask_ = nullptr;
      runningTaskCancelled_ = false;
    }
    if (released != nullptr) {
      kelda::ScopedUnlock unlocked(mutex_);
      allocator_->deallocate(released);
    }
  }
}

// ---------------------------------------------------------------------------
// The task set: two intrusive red-black trees over the same records, one
// ordered by (deadline, id) whose first record is the next due task, one
// ordered by id for cancellation. Ids grow and deadlines mostly do, which
// keeps any tree ordered by either alone from being balanced by chance; these
// rebalance themselves.

void Timer::insertLocked(TaskData* task) {
  // Ids only grow and deadlines mostly do: a new record usually goes last in
  // both trees, which the hint makes cheap; a wrong hint only costs the
  // ordinary search.
  const auto placed = due_.insert(due_.end(), *task);
  byId_.insert(byId_.end(), *task);
  // Only a new first record changes how long the thread sleeps; any other
  // insertion leaves its wait as it was, so it need not wake.
  if (placed == due_.begin()) wakeUp_.notifyAll();
}

void Timer::removeLocked(TaskData* task) {
  due_.erase(due_.iterator_to(*task));
  byId_.erase(byId_.iterator_to(*task));
  // No wake-up: a removal only makes the thread's wait end early or at the
  // right time (it looks at the set again then), never too late. Waking it
  // for every cancel of the first task would cost a context switch per
  // answered call.
}

void Timer::checkInvariants() const {
  kelda::MutexLock lock(mutex_);
  const auto broken = [this](const TaskData* task, const std::string& what) {
    KELDA_ABORT("Timer " + threadName_ + " task set broken at task " +
                (task != nullptr ? std::to_string(task->id) : std::string("-")) + " (deadline " +
                (task != nullptr ? std::to_string(task->deadline) : std::string("-")) +
                "): " + what);
  };
  if (due_.size() != byId_.size()) {
    broken(nullptr, "due order holds " + std::to_string(due_.size()) + " records, id index " +
                        std::to_string(byId_.size()));
  }
  const TaskData* previous = nullptr;
  for (const TaskData& task : due_) {
    if (previous != nullptr && !DueOrder()(*previous, task)) broken(&task, "out of due order");
    if (!task.idLinks.is_linked()) broken(&task, "pending but missing from the id index");
    const auto found = byId_.find(task.id);
    if (found == byId_.end() || &*found != &task) broken(&task, "not found by its id");
    if (&task == &stopMarker_ ? running_ || task.id != 0 : task.id == 0 || task.id >= nextId_) {
      broken(&task, "id out of range");
    }
    previous = &task;
  }
  previous = nullptr;
  for (const TaskData& task : byId_) {
    if (previous != nullptr && previous->id >= task.id) broken(&task, "out of id order");
    if (!task.dueLinks.is_linked()) broken(&task, "indexed but not pending");
    previous = &task;
  }
  if (runningTask_ != nullptr) {
    if (runningTask_->mode == kOnce) broken(runningTask_, "one-shot task held as periodic");
    if (runningTask_->dueLinks.is_linked() == runningTaskCancelled_) {
      broken(runningTask_, runningTaskCancelled_ ? "cancelled during its run but still pending"
                                                 : "periodic task under way but not rescheduled");
    }
  }
}

// ---------------------------------------------------------------------------

Timer::TaskData* DefaultAllocator::allocate(std::function<void()> function, std::uint64_t id,
                                            std::uint64_t deadline, int mode, std::int64_t period) {
  auto* task = new Timer::TaskData;
  task->function = std::move(function);
  task->id = id;
  task->deadline = deadline;
  task->mode = mode;
  task->period = period;
  return task;
}

void DefaultAllocator::deallocate(Timer::TaskData* task) {
  delete task;
}

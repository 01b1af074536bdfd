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
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) {
      running_ = false;
      // Deadline 0 puts the marker at the root: the thread ends before any
      // other pending task.
      stopMarker_ = TaskData();
      insertLocked(&stopMarker_);
      wakeUp_.notify_all();
    }
  }
  if (thread_.joinable()) thread_.join();

  // The thread is gone; nobody else may touch the set any more.
  std::unique_lock<std::mutex> lock(mutex_);
  while (root_ != nullptr) {
    TaskData* task = root_;
    removeLocked(task);
    lock.unlock();
    allocator_->deallocate(task);
    lock.lock();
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

  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return Handle();
  clock_.update();
  const std::uint64_t id = nextId_++;
  TaskData* task = allocator_->allocate(
      std::move(function), id, clock_.millis() + static_cast<std::uint64_t>(delay), mode, period);
  insertLocked(task);
  wakeUp_.notify_all();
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
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return nullptr;
  TaskData* task = findLocked(id);
  if (task == nullptr) return nullptr;
  removeLocked(task);
  wakeUp_.notify_all();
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
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wakeUp_.wait(lock, [this] { return root_ != nullptr; });
    clock_.update();
    const std::uint64_t now = clock_.millis();
    TaskData* task = root_;
    if (task->id == 0) {
      removeLocked(task);
      return;
    }
    if (now < task->deadline) {
      const std::uint64_t wait = std::min(task->deadline - now, kLongestWaitMillis);
      wakeUp_.wait_for(lock, std::chrono::milliseconds(wait));
      continue;
    }

    removeLocked(task);
    if (task->mode != kOnce) {
      // Rescheduled before it runs, so that a slow run does not shift a
      // fixed-rate task's rhythm; missed periods then run back to back.
      const auto period = static_cast<std::uint64_t>(task->period);
      task->deadline = task->mode == kFixedDelay ? now + period : task->deadline + period;
      insertLocked(task);
      wakeUp_.notify_all();
      runningTask_ = task;
      runningTaskCancelled_ = false;
    }
    lock.unlock();

    try {
      // An empty function throws std::bad_function_call, logged like any
      // other failure.
      task->function();
    } catch (const std::exception& e) {
      KELDA_LOG(logger_, LogLevel::warn, "%1%", e.what());
    } catch (...) {
      // Whatever a task throws, the timer and every other task scheduled on it
      // keep going.
      KELDA_LOG(logger_, LogLevel::warn, "%1%", "Timer task threw an exception of unknown type");
    }

    lock.lock();
    TaskData* released = nullptr;
    if (task->mode == kOnce) {
      released = task;
    } else {
      if (runningTaskCancelled_) released = task;
      runningTask_ = nullptr;
      runningTaskCancelled_ = false;
    }
    if (released != nullptr) {
      lock.unlock();
      allocator_->deallocate(released);
      lock.lock();
    }
  }
}

// ---------------------------------------------------------------------------
// The task set: a treap whose search order is the id and whose heap order is
// the deadline, so the next due task is always the root and a task is found by
// id in logarithmic time.

void Timer::rotateUpLocked(TaskData* task) {
  TaskData* parent = task->parent;
  TaskData* grandparent = parent->parent;
  if (parent->left == task) {
    parent->left = task->right;
    if (task->right != nullptr) task->right->parent = parent;
    task->right = parent;
  } else {
    parent->right = task->left;
    if (task->left != nullptr) task->left->parent = parent;
    task->left = parent;
  }
  parent->parent = task;
  task->parent = grandparent;
  if (grandparent == nullptr) {
    root_ = task;
  } else if (grandparent->left == parent) {
    grandparent->left = task;
  } else {
    grandparent->right = task;
  }
}

void Timer::insertLocked(TaskData* task) {
  task->parent = task->left = task->right = nullptr;
  if (root_ == nullptr) {
    root_ = task;
    return;
  }
  TaskData* node = root_;
  for (;;) {
    TaskData*& child = task->id < node->id ? node->left : node->right;
    if (child == nullptr) {
      child = task;
      task->parent = node;
      break;
    }
    node = child;
  }
  while (task->parent != nullptr && task->deadline < task->parent->deadline) {
    rotateUpLocked(task);
  }
}

void Timer::removeLocked(TaskData* task) {
  while (task->left != nullptr || task->right != nullptr) {
    const bool liftLeft = task->right == nullptr ||
                          (task->left != nullptr && task->left->deadline < task->right->deadline);
    rotateUpLocked(liftLeft ? task->left : task->right);
  }
  TaskData* parent = task->parent;
  if (parent == nullptr) {
    root_ = nullptr;
  } else if (parent->left == task) {
    parent->left = nullptr;
  } else {
    parent->right = nullptr;
  }
  task->parent = nullptr;
}

Timer::TaskData* Timer::findLocked(std::uint64_t id) const {
  TaskData* node = root_;
  while (node != nullptr && node->id != id) node = id < node->id ? node->left : node->right;
  return node;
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

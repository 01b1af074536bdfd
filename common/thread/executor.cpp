#include "common/thread/executor.h"

#include <exception>
#include <string>
#include <utility>

#include "common/classlib/logger.h"
#include "common/classlib/thread.h"

namespace kelda {

Executor::Executor(const std::string& name, std::uint32_t threadCount, std::uint64_t maxQueue)
    : logger_(getLogger("Executor")), name_(name), threadCount_(threadCount), maxQueue_(maxQueue) {}

Executor::Executor(std::uint32_t threadCount, std::uint64_t maxQueue)
    : Executor("Executor", threadCount, maxQueue) {}

Executor::~Executor() {
  // Owners stop the executor first; a worker left running would otherwise
  // outlive the object it works on.
  stop();
}

bool Executor::submit(Task task) {
  bool wake;
  {
    kelda::MutexLock lock(mutex_);
    if (!running_ || (maxQueue_ != 0 && queue_.size() >= maxQueue_)) return false;
    queue_.push_back(std::move(task));
    // A busy worker looks at the queue again before it waits, so only an
    // idle one needs waking; sparing the wake-up keeps busy pools off the
    // futex.
    wake = idle_ != 0;
  }
  if (wake) wakeUp_.notifyOne();
  return true;
  // A refused task is destroyed here, after the lock is released: its
  // destructor may be anybody's code.
}

void Executor::start() {
  std::vector<std::thread> started;
  std::exception_ptr failure;
  {
    kelda::MutexLock lock(mutex_);
    if (running_) return;
    running_ = true;
    workers_.clear();
    try {
      workers_.reserve(threadCount_);
      // Made while the lock is held: no worker takes a task before start()
      // returns.
      for (std::uint32_t i = 0; i < threadCount_; ++i) {
        workers_.emplace_back([this, i] { work(i); });
      }
      return;
    } catch (...) {
      failure = std::current_exception();
      running_ = false;
      started.swap(workers_);
      wakeUp_.notifyAll();
    }
  }
  // Joined without the lock: the workers made so far take it to see the stop.
  for (std::thread& worker : started) worker.join();
  std::rethrow_exception(failure);
}

void Executor::stop() {
  std::deque<Task> discarded;
  std::vector<std::thread> workers;
  {
    kelda::MutexLock lock(mutex_);
    if (!running_) return;
    for (const std::thread& worker : workers_) {
      if (worker.get_id() == std::this_thread::get_id()) {
        KELDA_ABORT("Executor " + name_ + " stopped from one of its own workers");
      }
    }
    running_ = false;
    discarded.swap(queue_);
    workers.swap(workers_);
  }
  wakeUp_.notifyAll();
  // Discarded tasks are destroyed without the lock: their destructors are
  // anybody's code and may submit.
  discarded.clear();
  for (std::thread& worker : workers) worker.join();
}

void Executor::work(std::uint32_t index) {
  setCurrentThreadName(name_ + "-" + std::to_string(index));
  kelda::MutexLock lock(mutex_);
  for (;;) {
    if (!running_) return;
    while (queue_.empty()) {
      ++idle_;
      wakeUp_.wait(lock);
      --idle_;
      if (!running_) return;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    {
      kelda::ScopedUnlock unlocked(mutex_);
      try {
        // An empty task throws std::bad_function_call, logged like any other
        // failure.
        task();
      } catch (const std::exception& e) {
        KELDA_LOG(logger_, LogLevel::error, "Executor work item threw an exception: %1%", e.what());
      } catch (...) {
        // Whatever a task throws, the worker lives on for the tasks behind it.
        KELDA_LOG(logger_, LogLevel::error, "Executor work item threw an exception: %1%",
                  "exception of unknown type");
      }
      // The task is destroyed before the lock is taken again: its destructor
      // is anybody's code.
      task = nullptr;
    }
  }
}

}  // namespace kelda

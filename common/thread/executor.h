#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/classlib/mutex.h"

class KeldaLogger;

namespace kelda {

// A fixed pool of named worker threads ("<name>-<index>", index from 0) that
// take tasks from one shared first-in-first-out queue. Submission never
// blocks: a task is refused when the executor is not running or its queue of
// waiting tasks is full.
//
//   kelda::Executor executor("GrpcServer", 5, 0);   // unbounded queue
//   executor.start();
//   executor.submit([request] { process(request); });
//   ...
//   executor.stop();                                 // before it goes
//
// A task that throws is logged at error level on the logger "Executor" and
// its worker takes the next task.
//
// Thread-safety: submit() may be called from any thread, workers included.
// start() and stop() are for the owner: never concurrently with each other or
// the destructor, and stop() never from one of the executor's own workers.
class Executor {
 public:
  using Task = std::function<void()>;

  // An executor that is not running; no thread is made yet. `maxQueue` bounds
  // the tasks waiting for a worker (tasks being run do not count); 0 means no
  // bound. Throws what getLogger throws (std::logic_error without an active
  // SingletonMgr).
  Executor(const std::string& name, std::uint32_t threadCount, std::uint64_t maxQueue);

  // As above, named "Executor".
  Executor(std::uint32_t threadCount, std::uint64_t maxQueue);

  // Stops the executor if its owner has not (waiting tasks are discarded,
  // running ones finish first).
  virtual ~Executor();

  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task` behind the waiting ones and wakes a worker; returns true.
  // Returns false, and drops the task, when the executor is not running or
  // maxQueue tasks are waiting. Never waits for room. Any thread.
  virtual bool submit(Task task) EXCLUDES(mutex_);

  // Starts threadCount fresh workers (none takes a task before start()
  // returns); nothing when already running. Throws std::system_error when a
  // thread cannot be made; the executor is then stopped again.
  void start() EXCLUDES(mutex_);

  // Stops accepting tasks, discards (destroys without running) every waiting
  // task, and waits until every worker has finished its current task and
  // ended. Nothing when not running. A later start() runs the executor again.
  // Not from one of the executor's own workers (that ends the process: a
  // thread cannot wait for itself).
  void stop() EXCLUDES(mutex_);

  const std::string& name() const { return name_; }

 private:
  void work(std::uint32_t index) EXCLUDES(mutex_);

  const boost::shared_ptr<KeldaLogger> logger_;
  const std::string name_;
  const std::uint32_t threadCount_;
  const std::uint64_t maxQueue_;

  kelda::Mutex mutex_;
  kelda::CondVar wakeUp_;  // idle workers wait for work or the stop
  bool running_ GUARDED_BY(mutex_) = false;
  std::deque<Task> queue_ GUARDED_BY(mutex_);  // oldest at the front
  std::uint32_t idle_ GUARDED_BY(mutex_) = 0;  // workers waiting on wakeUp_
  std::vector<std::thread> workers_ GUARDED_BY(mutex_);
};

}  // namespace kelda

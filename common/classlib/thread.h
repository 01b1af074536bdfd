#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>
#include <boost/operators.hpp>
#include <boost/thread/thread.hpp>

#include "common/classlib/mutex.h"

// Thread naming, events, owned worker threads and periodic chores.

// Names a thread for debuggers and diagnostics: `threadId` -1 is the calling
// thread, any other value a kernel thread id of this process. Linux keeps 15
// characters of the name. Failures are ignored: names are diagnostics only.
// Any thread.
void setThreadName(int threadId, const char* name);

// Names the calling thread (see setThreadName).
void setCurrentThreadName(const std::string& name);

// Copies the calling thread's name into `buffer` as strncpy does: at most
// `length` bytes, the rest of the buffer filled with zero bytes, and no
// terminator when the name does not fit.
void getCurrentThreadName(char* buffer, std::size_t length);

// A flag that threads wait on. In automatic-reset mode (1) set() wakes one
// waiter and the waiter that sees the event signalled clears it; in
// manual-reset mode (0) set() wakes every waiter and the event stays signalled
// until reset(). Timed waits use the monotonic clock.
//
// Thread-safety: every operation may be called from any thread.
class event : private boost::noncopyable {
 public:
  static constexpr int kManualReset = 0;
  static constexpr int kAutomaticReset = 1;

  event(int mode, bool signalled);
  virtual ~event();

  void set() EXCLUDES(mutex_);
  void reset() EXCLUDES(mutex_);

  // Blocks until the event is signalled.
  void wait() EXCLUDES(mutex_);

  // Waits up to `timeout` for the event and returns whether it was signalled.
  // Zero or negative: no wait, just the current state. Positive infinity: no
  // limit. In automatic mode a true result consumes the signal.
  bool waitFor(const boost::posix_time::time_duration& timeout) EXCLUDES(mutex_);
  bool waitForSeconds(std::int64_t seconds) EXCLUDES(mutex_);
  bool waitForMicroseconds(std::int64_t microseconds) EXCLUDES(mutex_);

 protected:
  void setMode(int mode) EXCLUDES(mutex_);

 private:
  bool takeSignalLocked() REQUIRES(mutex_);

  kelda::Mutex mutex_;
  kelda::CondVar changed_;
  int mode_ GUARDED_BY(mutex_);
  bool signalled_ GUARDED_BY(mutex_);
};

// An automatic-reset event with a sticky "shut down" state: after shutdown()
// it is signalled for good (manual mode) and every wait returns at once, until
// reset() makes it an ordinary automatic-reset event again.
//
// Thread-safety: every operation may be called from any thread. Lock order:
// shutdownMutex_, then the event's own mutex.
class shutdown_event : public event {
 public:
  shutdown_event();

  // Idempotent.
  void shutdown() EXCLUDES(shutdownMutex_);
  bool isShutdown() const EXCLUDES(shutdownMutex_);

  // Leaves the shut-down state (unsignalled, automatic mode); nothing when not
  // shut down.
  void reset() EXCLUDES(shutdownMutex_);

 private:
  mutable kelda::Mutex shutdownMutex_;
  bool shutdown_ GUARDED_BY(shutdownMutex_) = false;
};

// Owns at most one worker thread that runs run() (by default work() once).
// Subclasses override work() (or run()).
//
// Thread-safety: start() and join() are called from threads other than the
// worker and never concurrently with each other. The owner joins the worker
// before the object goes: the destructor neither stops nor joins, it only
// detaches a thread still running.
class thread : public boost::equality_comparable<thread> {
 public:
  thread();
  virtual ~thread();
  thread(const thread&) = delete;
  thread& operator=(const thread&) = delete;

  // Starts the worker unless one exists; returns 0. The worker's run() begins
  // only once the thread has been recorded, so getId() works inside it.
  // Throws boost::thread_resource_error when no thread can be created.
  virtual int start();

  // Waits for the worker to end and forgets it; nothing when there is none.
  // Called on the worker itself it throws boost::thread_resource_error
  // ("boost thread: trying joining itself") and changes nothing.
  virtual void join();

  // The worker's id. Throws std::runtime_error "invalid thread or thread not
  // started" when there is no worker.
  boost::thread::id getId() const;

  // Whether this object's worker is the thread `id` (false without a worker).
  bool operator==(const boost::thread::id& id) const;

  // Whether both objects run the same worker (false when this one has none;
  // throws as other.getId() does when only the other one has none).
  bool operator==(const thread& other) const;

 protected:
  // The worker's body; empty here.
  virtual void work();

  // The worker's top level; calls work() once.
  virtual void run();

  // Makes the OS thread, which must run entry(started).
  virtual std::unique_ptr<boost::thread> createThread(std::shared_ptr<event> started);

  // What the worker thread runs: waits until start() has recorded the thread,
  // then run().
  void entry(const std::shared_ptr<event>& started);

 private:
  struct thread_data;

  std::shared_ptr<thread_data> data_;  // the worker; empty while none runs
  std::shared_ptr<event> started_;     // set once data_ holds the worker
};

// A thread that calls work() periodically until stopped.
//
// With a period, work() runs once at start and then again each time a period
// has passed since the previous call ended; without one (NoPeriod) it runs only
// when woken. wake() makes it run once more at once. stop() makes the worker end
// at its next wait, without a further work() call; join() then returns once
// the current work() has ended.
//
// Subclasses call stop() and join() in their own destructors, before their
// members go. stop(), wake() and restart() may be called from any thread.
class chore : public thread {
 public:
  // The period of a chore that only works when woken: minus one hour.
  static const boost::posix_time::time_duration NoPeriod;

  chore();
  explicit chore(const boost::posix_time::time_duration& period);

  // Stops and joins the worker.
  ~chore() override;

  // Asks the worker to end; does not wait for it. Returns 0.
  virtual int stop();

  // Makes the worker run work() once more now.
  void wake();

  // Leaves the stopped state and wakes the worker.
  void restart();

 protected:
  void run() override;

 private:
  const boost::posix_time::time_duration period_;
  shutdown_event shutdown_;
};

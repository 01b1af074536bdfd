#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/counter.h"
#include "common/classlib/mutex.h"
#include "common/classlib/perfstats.h"
#include "common/classlib/singleton.h"
#include "common/classlib/thread.h"
#include "common/classlib/timerqueue.h"
#include "common/classlib/waitable.h"

class KeldaLogger;

namespace kelda {

// The single-threaded executor of a component.
//
// One thread runs the loop (run()); any thread may post work items, which run
// there one at a time in the order posted. The loop also owns a timer queue:
// timers are started, stopped and fired only on the loop's thread. Between
// two timer passes the loop runs a batch of work whose size follows the
// backlog (a third of the queue, between eventQuota and eventQuotaLimit), and
// a timer pass stops after 2 seconds of callbacks, so neither starves the
// other.
//
// Typical life: construct; post work (it waits until the loop runs);
// startEventLoopThread(loop, thread); ...; loop.stop(); thread.join();
// destroy. A stopped loop may be run again.
//
// Each loop publishes eleven counters, named from its counter prefix (the
// given name lower-cased, "_" turned into "-", followed by a number from the
// second loop of that base name on), for example "msgprot-el-work-pending-count",
// and two profiling histograms, "<name>.event" and "<name>.burst".
//
// Work items and timer callbacks handle their own failures: the loop catches
// nothing. An exception that escapes one leaves run() (see
// startEventLoopThread for what happens on a loop thread).
//
// Thread-safety: post(), stop(), isRunning(), name(), toString() and the
// two-argument startTimer() and stopTimer() may be called from any thread;
// everything else belongs to the loop's thread, the one running run().
//
// Tests: the clock is injectable, and runOnce()/runUntilIdle() let a test run
// what is due on its own thread, step by step, without a loop thread.
class EventLoop {
 public:
  enum State : std::int32_t { Stopped = 0, Running = 1, Stopping = 2 };

  using WorkItem = std::function<void()>;
  using TimerPtr = std::shared_ptr<BaseTimer>;

  // The base names of the counter prefixes in use, with their use counts.
  // Lives from the first loop's construction to the last loop's destruction;
  // numbering starts afresh after that.
  class UniquePrefix : public Singleton<UniquePrefix> {
   public:
    UniquePrefix() = default;

    // The name lower-cased, with every "_" turned into "-"; the second and
    // later uses of one base name get their use count appended ("rarusvc2").
    // Any thread.
    std::string prefix(const std::string& name) EXCLUDES(mutex_);

   private:
    kelda::Mutex mutex_;
    std::map<std::string, std::uint32_t> uses_ GUARDED_BY(mutex_);
  };

  // A work item that ends a run: sets the loop's state to Stopped. When it
  // goes (after running, or dropped unrun by a later stop or the end of a
  // run), it sets `done`, the event a stop() from another thread waits on.
  class Stopper {
   public:
    Stopper(EventLoop& loop, std::shared_ptr<event> done);
    void operator()() const;

   private:
    struct Signal;
    EventLoop* loop_;
    std::shared_ptr<Signal> signal_;
  };

  // The time budget of one timer pass: 2 seconds of callbacks.
  static const boost::posix_time::time_duration kTimerBudget;

  // A loop named from the first 8 characters of `name` followed by "EvtLoop",
  // reading the time from `clock` (which must outlive the loop).
  // Throws std::invalid_argument "eventQuota" when eventQuota is 0 and
  // "eventQuotaLimit" when eventQuotaLimit <= eventQuota (after its counters
  // were made: the prefix stays used), and what makeCounter throws (for
  // instance when a counter of the same name exists).
  EventLoop(const std::string& name, std::uint64_t eventQuota, std::uint64_t eventQuotaLimit,
            const Clock& clock = Clock::monotonic());

  // Drops queued work unrun (a waiting caller gets EventLoopStopped) and
  // releases the timers. Neither stops the loop nor joins a thread: the owner
  // stops the loop and joins its thread first.
  virtual ~EventLoop();

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The clock the loop's timers read; components on the loop take their time
  // from it so that tests can run them in virtual time. Any thread.
  const Clock& clock() const { return clock_; }

  // Runs the loop on the calling thread until it is stopped: names the
  // thread after the loop, makes the loop the thread's current loop, then
  // alternates timer passes and batches of work. At the end, queued timers
  // are counted abandoned and dropped, and queued work is dropped unrun.
  // Throws std::logic_error "not in stopped state" when the loop runs or is
  // being stepped already, and whatever a work item or timer callback
  // throws; the loop is then Stopped and may be run again.
  virtual void run();

  // Asks the loop to stop. On the loop's own thread: drops the queued work
  // (counted abandoned) and returns; the loop ends after the current work
  // item or timer callback (no other due timer fires). The dropped items
  // are destroyed only when the run (or step) ends, after that item or
  // callback has returned: one of them may hold the last reference to an
  // object still in use on the caller's stack. On another thread:
  // does nothing unless the loop is Running; otherwise drops the queued work
  // the same way and returns once the loop has stopped (the loop's thread may
  // still be finishing run(); join it).
  virtual void stop();

  // Appends a work item (the loop keeps its own copy). Any thread. Does not
  // look at the state: work posted to a stopped loop waits for its next run.
  // Throws std::invalid_argument "work item" for an empty one.
  virtual void post(WorkItem item);

  // Queues `item` to run as soon as the current work item (or timer
  // callback) returns, ahead of everything posted: a hand-over from one part
  // of the loop's work to another that should not wait behind the whole
  // queue. Items queued this way run in the order queued, and within the
  // batch (or runOnce() step) of the item that queued them without counting
  // against it. Only on the loop's thread (elsewhere throws std::logic_error
  // "postNext from the wrong thread"); throws std::invalid_argument "work
  // item" for an empty one. A stop drops them with the rest of the queue,
  // and those queued after a stop as well.
  void postNext(WorkItem item);

  // Starts `timer` on this loop. Only on the loop's thread: elsewhere throws
  // std::logic_error "attempted to start a timer from the wrong thread".
  // Also throws what TimerQueue::start throws ("timer is running", "timer").
  virtual void startTimer(const TimerPtr& timer);

  // Stops `timer` when it is queued on this loop; does nothing otherwise.
  // Only on the loop's thread: elsewhere throws std::logic_error "attempted to
  // stop a timer from the wrong thread".
  virtual void stopTimer(const TimerPtr& timer);

  // The loop's name, for example "msgprotEvtLoop".
  virtual std::string name() const;

  // True only while the state is Running (Stopping reads false).
  virtual bool isRunning() const;

  // "Event loop <name> of <live loops> running=<0|1> depth=<queued items>",
  // followed by the two profiling histograms.
  virtual std::string toString() const;

  // Runs at most n - 1 queued work items on the calling thread (n = 0: no
  // bound), each with the postNext() items it queues (not counted; those
  // of the last item too), ending early when the queue empties or the loop
  // is Stopped.
  virtual void processEvents(std::uint64_t n);

  // Drops the work queued on a stopped loop unrun (counted abandoned) and
  // returns how many items went; a caller waiting on one of them gets
  // EventLoopStopped. post() keeps work for a stopped loop's next run, so an
  // owner that will not run the loop again (or not want that work then)
  // drops it here instead of leaving it to the loop's destructor. Does
  // nothing and returns 0 unless the loop is Stopped. Any thread; the items
  // are destroyed on the calling thread, after the loop's locks are
  // released.
  std::uint64_t dropQueuedWork();

  // Any thread. On the loop's thread: the virtual form, `wait` ignored.
  // Elsewhere, without `wait`: posts the operation and returns. With `wait`:
  // posts it and blocks until it ran on the loop, re-throwing what it threw;
  // throws EventLoopStopped when the loop is not running or drops it.
  void startTimer(const TimerPtr& timer, bool wait);
  void stopTimer(const TimerPtr& timer, bool wait);

  // The loop whose run() (or step) executes on the calling thread; null
  // elsewhere.
  static EventLoop* current();

  // toString() of every live loop, each followed by a line feed.
  static std::string dumpAll();

  // The loop is callable so that a thread can be started on a reference to
  // it: calls run().
  void operator()() { run(); }

  // --- Stepping, for tests -------------------------------------------------
  //
  // One step on the calling thread, with the loop as its current loop: a
  // timer pass as run() does, then exactly the work that was queued when the
  // pass ended, each item once, with the postNext() items each of them
  // queues right after it, as run() would (other work posted meanwhile
  // waits for the next step). A stop asked for during the step is completed
  // as run() completes it. Returns the
  // microseconds until something is due: 0 when work is queued or timers are
  // due, TimerQueue::kIdleTimeoutMicros when nothing is queued at all.
  // Throws std::logic_error "not in stopped state" while a thread runs the
  // loop, and what a work item or timer throws.
  std::uint64_t runOnce();

  // Steps until no work is queued and no timer is due at the clock's present
  // time; returns what the last step returned (> 0). Never returns while
  // work keeps posting work or a timer keeps restarting with a zero
  // duration.
  std::uint64_t runUntilIdle();

 private:
  friend class Waitable;
  using WorkList = std::list<WorkItem>;

  // Appends `item` unless the loop is Stopped; returns whether it did (the
  // refused item is destroyed before the call returns). Any thread.
  bool postUnlessStopped(WorkItem item) EXCLUDES(queueMutex_);

  // Appends the entries of `entry` to the queue and counts them posted.
  void enqueueLocked(WorkList& entry) REQUIRES(queueMutex_);
  // True for the one poster that is to wake the sleeping loop.
  bool takeWake() REQUIRES(queueMutex_);

  // Counts one item posted (submitted, pending and its high-water mark).
  // Any thread, with or without the lock.
  void countPosted();

  // Moves every queued item into the returned list, counting them abandoned.
  WorkList abandonQueuedLocked() REQUIRES(batchMutex_, queueMutex_);

  // Drops every queued item (counted abandoned) and queues a Stopper with
  // `done`; the dropped items are destroyed after the lock is released, or
  // moved to the end of `keep` when it is given. Returns false, queueing
  // nothing, when the loop is Stopped already.
  bool queueStopper(const std::shared_ptr<event>& done, WorkList* keep = nullptr)
      EXCLUDES(batchMutex_, queueMutex_);

  // One timer pass with the 2-second budget, when Running; returns the
  // microseconds until the next deadline. Loop's thread.
  std::uint64_t timerPass();

  // The end of a run: counts queued timers abandoned, drops them, drops the
  // queued work unrun, destroys what a stop on this thread dropped, sets
  // the state Stopped. Loop's thread.
  void finishRun() noexcept EXCLUDES(batchMutex_, queueMutex_);

  // The number of items in ready_; the number of work items waiting in
  // ready_ and queue_ together. Any thread.
  std::uint64_t readyCount() const EXCLUDES(batchMutex_);
  std::uint64_t depth() const EXCLUDES(batchMutex_, queueMutex_);

  // processEvents(limit), timed for the burst histogram when `profile`.
  // Loop's thread.
  void runBatch(std::uint64_t limit, bool profile);

  // runOnce()'s work: the first `count` queued items, each once, with the
  // postNext() items they queue. Loop's thread.
  void runStep(std::uint64_t count) EXCLUDES(batchMutex_);

  // Raises `hwm` to the value of `counter` if it is lower.
  static void raise(Counter& hwm, const Counter& counter);

  boost::shared_ptr<KeldaLogger> logger_;
  const std::string name_;
  const Clock& clock_;
  TimerQueue timers_;  // loop's thread only

  // The work waiting to run is ready_ followed by queue_. Posters append to
  // queue_; the loop's thread moves all of queue_ to ready_ in one turn of
  // queueMutex_ and takes its items from ready_ one by one, so that posters
  // and the loop meet on a lock once per batch rather than once per item. A
  // stop discards both under both locks.
  mutable kelda::Mutex batchMutex_ ACQUIRED_BEFORE(queueMutex_);
  WorkList ready_ GUARDED_BY(batchMutex_);
  // How many items at the front of ready_ came from postNext(): the next one
  // goes behind them.
  std::size_t nextCount_ GUARDED_BY(batchMutex_) = 0;
  // During a runOnce() step: how many of those were queued before the step
  // began (counted in the step's work, unlike a hand-over made in it).
  std::size_t carriedNext_ GUARDED_BY(batchMutex_) = 0;
  mutable kelda::Mutex queueMutex_;
  WorkList queue_ GUARDED_BY(queueMutex_);
  // The loop's thread sleeps on a semaphore rather than a condition
  // variable: a thread woken from a condition variable takes the mutex back
  // marked as contended, so every wake-up cost the loop one more futex call
  // when it let go of queueMutex_, a few times per message on a busy node.
  // A poster that finds the loop asleep posts once per sleep; a post that
  // meets a wait which has timed out meanwhile only costs the loop one turn.
  class Wakeup {
   public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    void post() noexcept;
    // Until a post or `timeoutMicros` have passed (on the monotonic clock).
    void waitFor(std::uint64_t timeoutMicros) noexcept;

   private:
    sem_t semaphore_;
  };
  // Sleeps until a post wakes it or `timeoutMicros` have passed; the loop's
  // thread only.
  void sleep(std::uint64_t timeoutMicros) EXCLUDES(queueMutex_);
  // The rest of a sleep whose asleep_ is set: the wait, then awake again.
  void awake(std::uint64_t timeoutMicros) EXCLUDES(queueMutex_);
  Wakeup wakeup_;
  bool asleep_ GUARDED_BY(queueMutex_) = false;      // the loop's thread is in sleep()
  bool wakePosted_ GUARDED_BY(queueMutex_) = false;  // this sleep's post is made
  // List nodes of work items that have run, with empty functions: the loop
  // collects them in used_ (its thread only) and hands them over to spare_ in
  // the turn of queueMutex_ that takes the queue; post() fills one instead of
  // allocating.
  WorkList spare_ GUARDED_BY(queueMutex_);
  WorkList used_;
  // The work that a stop on the loop's own thread dropped, destroyed at the
  // end of the run or step (finishRun). The loop's thread only.
  WorkList stopDropped_;

  std::atomic<std::int32_t> state_{Stopped};
  const std::uint64_t eventQuota_;
  const std::uint64_t eventQuotaLimit_;

  double histogramBounds_[15];
  PerfStats& perfStats_;
  PerfStats::CollectionPoint* eventPoint_ = nullptr;  // null when the table is full
  PerfStats::CollectionPoint* burstPoint_ = nullptr;  // null when the table is full
  std::uint64_t itemsSinceDump_ = 0;                  // loop's thread only

  SingletonWrapper<UniquePrefix> prefixes_;
  const std::string counterPrefix_;
  boost::intrusive_ptr<Counter> timerAbandoned_;
  boost::intrusive_ptr<Counter> timerExpired_;
  boost::intrusive_ptr<Counter> timerRunning_;
  boost::intrusive_ptr<Counter> timerRunningHwm_;
  boost::intrusive_ptr<Counter> timerStarted_;
  boost::intrusive_ptr<Counter> timerStopped_;
  boost::intrusive_ptr<Counter> workAbandoned_;
  boost::intrusive_ptr<Counter> workCompleted_;
  boost::intrusive_ptr<Counter> workPending_;
  boost::intrusive_ptr<Counter> workPendingHwm_;
  boost::intrusive_ptr<Counter> workSubmitted_;
};

// Work items that start or stop their timer on the calling thread's current
// loop (the virtual operation). Throw std::logic_error when there is none.
class StartTimerTask {
 public:
  explicit StartTimerTask(EventLoop::TimerPtr timer) : timer_(std::move(timer)) {}
  void operator()() const;

 private:
  EventLoop::TimerPtr timer_;
};

class StopTimerTask {
 public:
  explicit StopTimerTask(EventLoop::TimerPtr timer) : timer_(std::move(timer)) {}
  void operator()() const;

 private:
  EventLoop::TimerPtr timer_;
};

// For code that runs on a loop: post, startTimer and stopTimer on the calling
// thread's current loop. Throw std::logic_error "no current event loop" on a
// thread that runs no loop.
void postOnCurrentLoop(const EventLoop::WorkItem& item);
void startTimerOnCurrentLoop(const EventLoop::TimerPtr& timer);
void stopTimerOnCurrentLoop(const EventLoop::TimerPtr& timer);

// Makes a FunctionTimer for `function` and `duration`, starts it on the
// current loop and returns it. Throws as startTimerOnCurrentLoop.
std::shared_ptr<FunctionTimer> startFunctionTimer(const FunctionTimer::Function& function,
                                                  const boost::posix_time::time_duration& duration);

// Starts a thread that runs `loop` and moves it into `thread` (a thread the
// handle held before is detached); returns once the loop runs on the new
// thread. The caller stops the loop and joins the thread later.
//
// An exception that escapes a work item or timer callback on that thread ends
// the process through abortWithContext with the exception's text, rather than
// through std::terminate without a word.
//
// Throws std::logic_error "not in stopped state" when the loop is running
// already (a loop started twice at the same moment makes the second thread's
// run() fail, which ends the process as above), EventLoopStopped when the
// loop was stopped before it ran its first item, and
// boost::thread_resource_error when no thread can be made.
void startEventLoopThread(EventLoop& loop, boost::thread& thread);

}  // namespace kelda

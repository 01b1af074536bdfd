#include "common/classlib/eventloop.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <locale>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/classlib/logger.h"

namespace kelda {

namespace pt = boost::posix_time;

namespace {

constexpr std::size_t kNameChars = 8;
constexpr std::uint64_t kItemsPerDump = 1000;
// Nodes of finished work items kept for reuse by posters.
constexpr std::size_t kSpareNodes = 1024;
constexpr std::uint32_t kHistogramBins = 15;

// Every live loop, for dumpAll(), and how many there are.
struct LoopRegistry {
  Mutex mutex;
  std::set<const EventLoop*> loops GUARDED_BY(mutex);
  std::atomic<std::uint64_t> live{0};
};

// Never destroyed: loops owned by static objects may go after this file's
// statics would have.
LoopRegistry& registry() {
  static LoopRegistry* r = new LoopRegistry;
  return *r;
}

// The loop whose run() or step executes on this thread. Never owns it.
thread_local EventLoop* currentLoop = nullptr;

// Makes a loop the thread's current one for a scope and restores the
// previous one (normally none) when the scope ends, however it ends.
class CurrentLoopScope {
 public:
  explicit CurrentLoopScope(EventLoop* loop) : previous_(currentLoop) { currentLoop = loop; }
  ~CurrentLoopScope() { currentLoop = previous_; }
  CurrentLoopScope(const CurrentLoopScope&) = delete;
  CurrentLoopScope& operator=(const CurrentLoopScope&) = delete;

 private:
  EventLoop* previous_;
};

EventLoop& requireCurrent() {
  EventLoop* loop = EventLoop::current();
  if (loop == nullptr) throw std::logic_error("no current event loop");
  return *loop;
}

}  // namespace

const pt::time_duration EventLoop::kTimerBudget = pt::microseconds(2000000);

// ---------------------------------------------------------------------------

std::string EventLoop::UniquePrefix::prefix(const std::string& name) {
  std::string base = name;
  const std::locale locale;
  for (char& c : base) c = std::tolower(c, locale);
  std::replace(base.begin(), base.end(), '_', '-');

  // Loops are normally made one at a time at start-up; the lock keeps the
  // map sound should two threads make loops at once.
  MutexLock lock(mutex_);
  auto found = uses_.find(base);
  if (found == uses_.end()) {
    uses_.emplace(base, 1);
    return base;
  }
  return base + std::to_string(++found->second);
}

// ---------------------------------------------------------------------------

// Sets the waiting caller's event when the last copy of the Stopper goes,
// whether it ran or was dropped: a stop that is replaced by a later one, or
// cut short by an exception, must not leave its caller waiting for ever.
struct EventLoop::Stopper::Signal {
  explicit Signal(std::shared_ptr<event> e) : done(std::move(e)) {}
  ~Signal() {
    if (done) done->set();
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  std::shared_ptr<event> done;
};

EventLoop::Stopper::Stopper(EventLoop& loop, std::shared_ptr<event> done)
    : loop_(&loop), signal_(std::make_shared<Signal>(std::move(done))) {}

void EventLoop::Stopper::operator()() const {
  loop_->state_.store(Stopped);
}

// ---------------------------------------------------------------------------

EventLoop::EventLoop(const std::string& name, std::uint64_t eventQuota,
                     std::uint64_t eventQuotaLimit, const Clock& clock)
    : logger_(getLogger(__FILE__)),
      name_(name.substr(0, kNameChars) + "EvtLoop"),
      clock_(clock),
      timers_(clock),
      eventQuota_(eventQuota),
      eventQuotaLimit_(eventQuotaLimit),
      perfStats_(PerfStats::instance()),
      counterPrefix_(prefixes_->prefix(name)),
      timerAbandoned_(makeCounter(0, counterPrefix_ + "-el-timer-abandoned-count", 0)),
      timerExpired_(makeCounter(0, counterPrefix_ + "-el-timer-expired-count", 0)),
      timerRunning_(makeCounter(0, counterPrefix_ + "-el-timer-running-count", 0)),
      timerRunningHwm_(makeCounter(0, counterPrefix_ + "-el-timer-running-hwm", 0)),
      timerStarted_(makeCounter(0, counterPrefix_ + "-el-timer-started-count", 0)),
      timerStopped_(makeCounter(0, counterPrefix_ + "-el-timer-stopped-count", 0)),
      workAbandoned_(makeCounter(0, counterPrefix_ + "-el-work-abandoned-count", 0)),
      workCompleted_(makeCounter(0, counterPrefix_ + "-el-work-completed-count", 0)),
      workPending_(makeCounter(0, counterPrefix_ + "-el-work-pending-count", 0)),
      workPendingHwm_(makeCounter(0, counterPrefix_ + "-el-work-pending-hwm", 0)),
      workSubmitted_(makeCounter(0, counterPrefix_ + "-el-work-submitted-count", 0)) {
  if (eventQuota_ == 0) throw std::invalid_argument("eventQuota");
  if (eventQuotaLimit_ <= eventQuota_) throw std::invalid_argument("eventQuotaLimit");

  LoopRegistry& r = registry();
  const std::uint64_t live = ++r.live;
  try {
    KELDA_LOG(logger_, LogLevel::info, "Created eventloop %1% (#%2%) quota=%3% limit=%4%", name_,
              live, eventQuota_, eventQuotaLimit_);

    double bound = 0.5;
    for (std::uint32_t i = 0; i < kHistogramBins; ++i) {
      histogramBounds_[i] = bound / 1000;
      bound *= 2;
    }
    eventPoint_ = perfStats_.findOrCreate(name_ + ".event", PerfStats::kHistogram, histogramBounds_,
                                          kHistogramBins);
    burstPoint_ = perfStats_.findOrCreate(name_ + ".burst", PerfStats::kHistogram, histogramBounds_,
                                          kHistogramBins);

    MutexLock lock(r.mutex);
    r.loops.insert(this);
  } catch (...) {
    --r.live;
    throw;
  }
}

EventLoop::~EventLoop() {
  LoopRegistry& r = registry();
  --r.live;
  {
    MutexLock lock(r.mutex);
    r.loops.erase(this);
  }
  // Work still queued is dropped unrun and uncounted; waiting callers learn
  // of it through their dropped Waitable.
  WorkList doomed;
  {
    MutexLock batch(batchMutex_);
    MutexLock lock(queueMutex_);
    doomed.swap(ready_);
    nextCount_ = 0;
    carriedNext_ = 0;
    doomed.splice(doomed.end(), queue_);
  }
  doomed.splice(doomed.end(), stopDropped_);
  doomed.clear();
  timers_.clear();
}

// ---------------------------------------------------------------------------

EventLoop* EventLoop::current() {
  return currentLoop;
}

std::string EventLoop::name() const {
  return name_;
}

bool EventLoop::isRunning() const {
  return state_.load() == Running;
}

void EventLoop::raise(Counter& hwm, const Counter& counter) {
  const std::uint64_t value = counter.get();
  if (hwm.get() < value) hwm.set(value);
}

void EventLoop::enqueueLocked(WorkList& entry) {
  queue_.splice(queue_.end(), entry);
  countPosted();
}

EventLoop::Wakeup::Wakeup() {
  if (::sem_init(&semaphore_, 0, 0) != 0) throw std::system_error(errno, std::generic_category());
}

EventLoop::Wakeup::~Wakeup() {
  ::sem_destroy(&semaphore_);
}

void EventLoop::Wakeup::post() noexcept {
  ::sem_post(&semaphore_);
}

void EventLoop::Wakeup::waitFor(std::uint64_t timeoutMicros) noexcept {
  // The monotonic clock, so that a change of the wall clock neither
  // shortens nor stretches the wait.
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  constexpr std::uint64_t kMaxSeconds = std::uint64_t{1} << 40;
  const std::uint64_t seconds = std::min(timeoutMicros / 1000000, kMaxSeconds);
  deadline.tv_sec += static_cast<time_t>(seconds);
  deadline.tv_nsec += static_cast<long>((timeoutMicros % 1000000) * 1000);
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  while (::sem_clockwait(&semaphore_, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {
  }
}

bool EventLoop::takeWake() {
  if (!asleep_ || wakePosted_) return false;
  wakePosted_ = true;
  return true;
}

void EventLoop::sleep(std::uint64_t timeoutMicros) {
  {
    MutexLock lock(queueMutex_);
    if (!queue_.empty()) return;
    asleep_ = true;
  }
  awake(timeoutMicros);
}

void EventLoop::awake(std::uint64_t timeoutMicros) {
  wakeup_.waitFor(timeoutMicros);
  MutexLock lock(queueMutex_);
  asleep_ = false;
  wakePosted_ = false;
}

void EventLoop::countPosted() {
  workSubmitted_->increment();
  workPending_->increment();
  raise(*workPendingHwm_, *workPending_);
}

EventLoop::WorkList EventLoop::abandonQueuedLocked() {
  const std::uint64_t depth = ready_.size() + queue_.size();
  workAbandoned_->add(depth);
  workPending_->subtract(depth);
  WorkList dropped;
  dropped.swap(ready_);
  nextCount_ = 0;
  carriedNext_ = 0;
  dropped.splice(dropped.end(), queue_);
  return dropped;
}

void EventLoop::post(WorkItem item) {
  // An empty item would only fail later, on the loop's thread, and take the
  // loop down with it; refuse it where the mistake is made.
  if (!item) throw std::invalid_argument("work item");
  // Counted before it is queued, outside the lock the loop contends for:
  // the pending count may run one ahead of the queue, never behind it (the
  // loop subtracts only what it took).
  countPosted();
  WorkList entry;
  bool queued = false;
  bool wake = false;
  {
    MutexLock lock(queueMutex_);
    if (!spare_.empty()) {
      // A node the loop has finished with: no allocation. Its function is
      // empty, so the assignment destroys nothing of anybody's.
      spare_.front() = std::move(item);
      queue_.splice(queue_.end(), spare_, spare_.begin());
      wake = takeWake();
      queued = true;
    }
  }
  if (!queued) {
    entry.push_back(std::move(item));  // allocated outside the lock
    MutexLock lock(queueMutex_);
    queue_.splice(queue_.end(), entry);
    wake = takeWake();
  }
  // Posted after the lock is released, so that the woken loop does not
  // block on the mutex the poster still holds; and only when the loop sleeps:
  // a busy loop looks at the queue again before it waits.
  if (wake) wakeup_.post();
}

void EventLoop::postNext(WorkItem item) {
  if (!item) throw std::invalid_argument("work item");
  if (current() != this) throw std::logic_error("postNext from the wrong thread");
  // After a stop the item goes behind the Stopper, as a post does, and is
  // dropped with the rest at the end of the run.
  if (state_.load() != Running) return post(std::move(item));
  countPosted();
  // Only this thread takes from ready_ or adds to it, so the place behind
  // the earlier postNext items is still where they are; the poster's own
  // thread needs no wake-up.
  MutexLock batch(batchMutex_);
  auto position = ready_.begin();
  std::advance(position, static_cast<std::ptrdiff_t>(nextCount_));
  ready_.insert(position, std::move(item));
  ++nextCount_;
}

bool EventLoop::postUnlessStopped(WorkItem item) {
  WorkList entry;  // destroyed after the lock is released when refused
  entry.push_back(std::move(item));
  bool wake = false;
  {
    MutexLock lock(queueMutex_);
    // Under the lock, so that the end of a run (which sets Stopped and then
    // drains the queue under this lock) either sees the item and drops it, or
    // the item is refused here.
    if (state_.load() == Stopped) return false;
    enqueueLocked(entry);
    wake = takeWake();
  }
  if (wake) wakeup_.post();
  return true;
}

bool EventLoop::queueStopper(const std::shared_ptr<event>& done, WorkList* keep) {
  WorkList stopper;
  stopper.push_back(Stopper(*this, done));
  WorkList dropped;  // destroyed after the lock is released
  MutexLock batch(batchMutex_);
  MutexLock lock(queueMutex_);
  // A run that ended by an exception meanwhile is already Stopped: nobody
  // would ever run the Stopper.
  if (state_.load() == Stopped) return false;
  dropped = abandonQueuedLocked();
  if (keep != nullptr) keep->splice(keep->end(), dropped);
  enqueueLocked(stopper);
  if (takeWake()) wakeup_.post();
  return true;
}

std::uint64_t EventLoop::dropQueuedWork() {
  WorkList dropped;  // destroyed after the locks are released
  {
    MutexLock batch(batchMutex_);
    MutexLock lock(queueMutex_);
    // A running or stopping loop keeps its work: a Stopper among it must
    // run.
    if (state_.load() != Stopped) return 0;
    dropped = abandonQueuedLocked();
  }
  return dropped.size();
}

void EventLoop::stop() {
  if (current() == this) {
    state_.store(Stopping);
    // Asked in a timer callback: the other due timers do not fire either.
    timers_.interrupt();
    // The caller is still on the stack, and a dropped item may hold the
    // last reference to an object it uses (work posted only to release
    // something after the current item): the dropped items go when the run
    // or step ends, as a process that dies frees nothing under its feet.
    queueStopper(nullptr, &stopDropped_);
    return;
  }
  std::int32_t expected = Running;
  if (!state_.compare_exchange_strong(expected, Stopping)) return;
  auto done = std::make_shared<event>(event::kAutomaticReset, false);
  if (queueStopper(done)) done->wait();
}

// ---------------------------------------------------------------------------

void EventLoop::startTimer(const TimerPtr& timer) {
  if (current() != this) throw std::logic_error("attempted to start a timer from the wrong thread");
  timerRunning_->increment();
  raise(*timerRunningHwm_, *timerRunning_);
  timerStarted_->increment();
  timers_.start(timer);
}

void EventLoop::stopTimer(const TimerPtr& timer) {
  if (current() != this) throw std::logic_error("attempted to stop a timer from the wrong thread");
  if (timers_.stop(timer)) {
    timerRunning_->decrement();
    timerStopped_->increment();
  }
}

void EventLoop::startTimer(const TimerPtr& timer, bool wait) {
  if (current() == this) {
    startTimer(timer);
  } else if (!wait) {
    post([this, timer] { startTimer(timer); });
  } else {
    Waitable call{StartTimerTask(timer)};
    call.postTo(*this);
    call.wait();
  }
}

void EventLoop::stopTimer(const TimerPtr& timer, bool wait) {
  if (current() == this) {
    stopTimer(timer);
  } else if (!wait) {
    post([this, timer] { stopTimer(timer); });
  } else {
    Waitable call{StopTimerTask(timer)};
    call.postTo(*this);
    call.wait();
  }
}

// ---------------------------------------------------------------------------

std::uint64_t EventLoop::timerPass() {
  if (state_.load() != Running) return TimerQueue::kIdleTimeoutMicros;
  std::uint64_t fired = 0;
  try {
    const std::uint64_t timeout = timers_.expire(kTimerBudget, fired);
    timerExpired_->add(fired);
    timerRunning_->subtract(fired);
    return timeout;
  } catch (...) {
    // The timers fired before the failing one have left the queue too.
    timerExpired_->add(fired);
    timerRunning_->subtract(fired);
    throw;
  }
}

void EventLoop::runBatch(std::uint64_t limit, bool profile) {
  if (profile && burstPoint_ != nullptr) {
    std::uint64_t start = 0;
    kelda::now(start);
    processEvents(limit);
    burstPoint_->recordSince(start);
  } else {
    processEvents(limit);
  }
}

void EventLoop::run() {
  std::int32_t expected = Stopped;
  if (!state_.compare_exchange_strong(expected, Running)) {
    throw std::logic_error("not in stopped state");
  }
  setCurrentThreadName(name_);
  CurrentLoopScope scope(this);
  const bool profile = perfStats_.isEnabled();

  try {
    while (state_.load() != Stopped) {
      const std::uint64_t timeout = timerPass();

      std::uint64_t limit = 0;  // 0: nothing queued
      // Only this thread adds to ready_: a count read here can only be too
      // high (a stop emptied it meanwhile), which costs one turn without a
      // wait, never a wait with work left.
      const std::uint64_t ready = readyCount();
      bool idle = false;
      {
        MutexLock lock(queueMutex_);
        if (!queue_.empty() || ready != 0) {
          const std::uint64_t depth = queue_.size() + ready;
          limit = std::max(eventQuota_ + 1, std::min(eventQuotaLimit_ + 1, depth / 3));
        } else if (state_.load() != Stopped && timeout > 0) {
          asleep_ = true;  // in this turn of the lock: no post is missed
          idle = true;
        }
      }
      if (idle) {
        // Woken by a post, by one left from an earlier sleep, or by the
        // timeout: the timers and the queue are looked at again.
        awake(timeout);
        continue;
      }
      if (limit != 0) runBatch(limit, profile);
    }
  } catch (...) {
    finishRun();
    throw;
  }
  finishRun();
}

void EventLoop::finishRun() noexcept {
  // Stopped first: from here on waiting posts and foreign stops are refused,
  // and the queue drained below receives nothing more.
  state_.store(Stopped);
  const std::uint64_t abandoned = timers_.size();
  timerAbandoned_->add(abandoned);
  timerRunning_->subtract(abandoned);
  timers_.clear();
  WorkList dropped;
  {
    MutexLock batch(batchMutex_);
    MutexLock lock(queueMutex_);
    dropped.swap(ready_);
    nextCount_ = 0;
    carriedNext_ = 0;
    dropped.splice(dropped.end(), queue_);
  }
  // The work a stop on this thread dropped, kept until now.
  dropped.splice(dropped.begin(), stopDropped_);
}

void EventLoop::processEvents(std::uint64_t n) {
  const bool profile = perfStats_.isEnabled();
  for (;;) {
    if (state_.load() == Stopped) return;
    WorkList item;
    {
      MutexLock batch(batchMutex_);
      // A hand-over queued by an item of this batch (one not carried into a
      // step from its timer pass) finishes that item's work: it runs now,
      // also after the batch's last item, and does not count against the
      // batch. Left for the next batch, it would wait behind a timer pass.
      const bool handOver = nextCount_ > 0 && carriedNext_ == 0;
      if (!handOver && --n == 0) return;  // n = 0 wraps around: no bound
      if (ready_.empty()) {
        // Everything posted so far, in one turn of the lock the posters
        // take; the following items come off ready_, whose lock only a stop
        // or a description contends for.
        MutexLock lock(queueMutex_);
        // In the same turn, hand the nodes of the items run since to the
        // posters, up to a bound (the rest go with used_'s own bound).
        const std::size_t room = kSpareNodes > spare_.size() ? kSpareNodes - spare_.size() : 0;
        if (used_.size() <= room) {
          spare_.splice(spare_.end(), used_);
        } else {
          auto end = used_.begin();
          std::advance(end, static_cast<std::ptrdiff_t>(room));
          spare_.splice(spare_.end(), used_, used_.begin(), end);
        }
        if (queue_.empty()) return;
        ready_.splice(ready_.end(), queue_);
      }
      // Out of ready_ before it runs: an item that calls processEvents itself
      // goes on with the items behind it, in order.
      item.splice(item.begin(), ready_, ready_.begin());
      // A postNext() item leaves the front; one carried into a step from its
      // timer pass was counted above, as part of the step's work.
      if (nextCount_ > 0) {
        --nextCount_;
        if (carriedNext_ > 0) --carriedNext_;
      }
      workPending_->decrement();
    }
    if (profile && eventPoint_ != nullptr) {
      std::uint64_t start = 0;
      kelda::now(start);
      item.front()();
      eventPoint_->recordSince(start);
    } else {
      item.front()();
    }
    workCompleted_->increment();
    if (++itemsSinceDump_ >= kItemsPerDump) {
      KELDA_LOG(logger_, LogLevel::debug, "%1%", toString());
      itemsSinceDump_ = 0;
    }
    // The function goes now, after the counting (a Stopper signals its
    // waiting caller from its destructor); the node is kept for a later post.
    item.front() = nullptr;
    used_.splice(used_.end(), item);
    if (used_.size() > kSpareNodes) used_.pop_front();
  }
}

std::uint64_t EventLoop::readyCount() const {
  MutexLock batch(batchMutex_);
  return ready_.size();
}

std::uint64_t EventLoop::depth() const {
  MutexLock batch(batchMutex_);
  MutexLock lock(queueMutex_);
  return ready_.size() + queue_.size();
}

std::string EventLoop::toString() const {
  const std::uint64_t queued = depth();
  std::ostringstream out;
  out << "Event loop " << name_ << " of " << registry().live.load()
      << " running=" << (isRunning() ? 1 : 0) << " depth=" << queued;
  if (eventPoint_ != nullptr) {
    out << "\n{";
    eventPoint_->printHistogram(out, true, 0);
    out << "}\n";
  }
  if (burstPoint_ != nullptr) {
    out << "{";
    burstPoint_->printHistogram(out, true, 0);
    out << "}\n";
  }
  return out.str();
}

std::string EventLoop::dumpAll() {
  LoopRegistry& r = registry();
  MutexLock lock(r.mutex);
  std::string text;
  for (const EventLoop* loop : r.loops) text += loop->toString() + "\n";
  return text;
}

// ---------------------------------------------------------------------------

std::uint64_t EventLoop::runOnce() {
  std::int32_t expected = Stopped;
  if (!state_.compare_exchange_strong(expected, Running)) {
    throw std::logic_error("not in stopped state");
  }
  CurrentLoopScope scope(this);
  try {
    timerPass();
    // Only what was queued now, each item once: work posted by this step
    // waits for the next, but for the postNext() items of the items it runs.
    const std::uint64_t queued = depth();
    if (queued > 0) runStep(queued);
  } catch (...) {
    expected = Running;
    // Left as it was, so that the test may look at it and step on; a stop
    // asked for meanwhile is completed by dropping what remains.
    if (!state_.compare_exchange_strong(expected, Stopped)) finishRun();
    throw;
  }

  expected = Running;
  if (!state_.compare_exchange_strong(expected, Stopped)) {
    // A stop was asked for during the step: end it as run() would, running
    // the Stopper (another thread may be waiting for it) and dropping the rest.
    while (state_.load() != Stopped) {
      // A stop from another thread queues its Stopper right after changing
      // the state.
      while (readyCount() == 0 && depth() == 0) sleep(TimerQueue::kIdleTimeoutMicros);
      processEvents(0);
    }
    finishRun();
    return TimerQueue::kIdleTimeoutMicros;
  }
  if (depth() != 0) return 0;
  return timers_.nextTimeout();
}

void EventLoop::runStep(std::uint64_t count) {
  // The postNext() items queued already are among the `count` items: they
  // must not also count as the hand-over of an item of this step, or the
  // step would run one item posted during it.
  struct CarriedScope {
    EventLoop& loop;
    explicit CarriedScope(EventLoop& l) : loop(l) {
      MutexLock batch(loop.batchMutex_);
      loop.carriedNext_ = loop.nextCount_;
    }
    ~CarriedScope() {
      MutexLock batch(loop.batchMutex_);
      loop.carriedNext_ = 0;
    }
    CarriedScope(const CarriedScope&) = delete;
    CarriedScope& operator=(const CarriedScope&) = delete;
  } scope(*this);
  processEvents(count + 1);
}

std::uint64_t EventLoop::runUntilIdle() {
  for (;;) {
    const std::uint64_t timeout = runOnce();
    if (timeout > 0) return timeout;
  }
}

// ---------------------------------------------------------------------------

void StartTimerTask::operator()() const {
  requireCurrent().startTimer(timer_);
}

void StopTimerTask::operator()() const {
  requireCurrent().stopTimer(timer_);
}

void postOnCurrentLoop(const EventLoop::WorkItem& item) {
  requireCurrent().post(item);
}

void startTimerOnCurrentLoop(const EventLoop::TimerPtr& timer) {
  requireCurrent().startTimer(timer);
}

void stopTimerOnCurrentLoop(const EventLoop::TimerPtr& timer) {
  requireCurrent().stopTimer(timer);
}

std::shared_ptr<FunctionTimer> startFunctionTimer(const FunctionTimer::Function& function,
                                                  const pt::time_duration& duration) {
  auto timer = FunctionTimer::create(function, duration);
  startTimerOnCurrentLoop(timer);
  return timer;
}

namespace {

// The top level of a loop thread. Nothing above it would catch an exception
// that escapes a work item or a timer, so std::terminate would end the
// process without saying why; end it through the abort path with the text.
void runLoopThread(EventLoop& loop) {
  const std::string name = loop.name();
  try {
    loop.run();
  } catch (const std::exception& e) {
    KELDA_ABORT("exception escaped event loop " + name + ": " + e.what());
  } catch (...) {
    KELDA_ABORT("exception escaped event loop " + name + ": unknown exception");
  }
}

}  // namespace

void startEventLoopThread(EventLoop& loop, boost::thread& thread) {
  // The loop's own thread could never wait for itself, even while stopping.
  if (EventLoop::current() == &loop || loop.isRunning()) {
    throw std::logic_error("not in stopped state");
  }
  boost::thread started([&loop] { runLoopThread(loop); });
  if (thread.joinable()) thread.detach();
  thread = std::move(started);
  // The loop is not running yet, so the item goes in with a plain post; it
  // runs as soon as the new thread has started the loop.
  Waitable ready([] {});
  loop.post(ready.workItem(loop));
  ready.wait();
}

}  // namespace kelda

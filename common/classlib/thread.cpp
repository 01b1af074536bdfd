/*
 * Implements thread names, a signal flag that threads wait on, a restartable worker thread and a
 * chore built from both. A started worker first blocks on an event until start() has stored its
 * handle, then enters run(). A chore's run() alternates between work() and a wait on its
 * shutdown_event, so a wake, an elapsed period and a stop all reach the worker through that one
 * wait. Restarting a stopped chore takes a join(), a restart() to leave the shut-down state, and a
 * start().
 */
#include "common/classlib/thread.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "platform/thread_id.h"
#include "platform/thread_name.h"

void setThreadName(int threadId, const char* name) {
  if (name == nullptr) return;
  if (threadId == -1) {
    platform::setCurrentThreadName(name);
  } else {
    (void)platform::setThreadNameById(threadId, name);
  }
}

void setCurrentThreadName(const std::string& name) {
  setThreadName(-1, name.c_str());
}

void getCurrentThreadName(char* buffer, std::size_t length) {
  if (buffer == nullptr) return;
  std::string name = platform::currentThreadName();
  std::strncpy(buffer, name.c_str(), length);
}

// ---------------------------------------------------------------------------

event::event(int mode, bool signalled) : mode_(mode), signalled_(signalled) {}

event::~event() = default;

void event::set() {
  kelda::MutexLock lock(mutex_);
  signalled_ = true;
  // One wake-up is enough here, since the first waiter to see the signal clears it.
  if (mode_ == kAutomaticReset) {
    changed_.notifyOne();
  } else {
    changed_.notifyAll();
  }
}

void event::reset() {
  kelda::MutexLock lock(mutex_);
  signalled_ = false;
}

void event::wait() {
  kelda::MutexLock lock(mutex_);
  while (!signalled_) changed_.wait(lock);
  takeSignalLocked();
}

bool event::waitFor(const boost::posix_time::time_duration& timeout) {
  kelda::MutexLock lock(mutex_);
  if (timeout.is_pos_infinity()) {
    while (!signalled_) changed_.wait(lock);
  } else if (!timeout.is_special() && timeout.total_microseconds() > 0) {
    // One deadline for the whole call: spurious wake-ups and signals taken by
    // other waiters must not stretch the wait beyond what the caller asked.
    // Capped so the deadline cannot overflow the clock.
    constexpr std::int64_t kMaxMicros = std::int64_t{INT_MAX} * 1000000;
    // The cap is INT_MAX seconds, about 68 years; a longer finite timeout is shortened to that.
    std::int64_t micros = std::min<std::int64_t>(timeout.total_microseconds(), kMaxMicros);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    while (!signalled_) {
      if (!changed_.waitUntil(lock, deadline)) break;
    }
  }
  // The flag decides the result, not the way the loop ended, so a signal that arrives right at the
  // deadline still counts. Zero, negative and special timeouts other than positive infinity come
  // straight here.
  return takeSignalLocked();
}

bool event::waitForSeconds(std::int64_t seconds) {
  return waitFor(boost::posix_time::seconds(seconds));
}

bool event::waitForMicroseconds(std::int64_t microseconds) {
  return waitFor(boost::posix_time::microseconds(microseconds));
}

void event::setMode(int mode) {
  kelda::MutexLock lock(mutex_);
  mode_ = mode;
}

bool event::takeSignalLocked() {
  bool result = signalled_;
  if (result && mode_ == kAutomaticReset) signalled_ = false;
  return result;
}

// ---------------------------------------------------------------------------

shutdown_event::shutdown_event() : event(kAutomaticReset, false) {}

void shutdown_event::shutdown() {
  kelda::MutexLock lock(shutdownMutex_);
  if (shutdown_) return;
  // Manual mode first, so that the signal wakes every waiter and stays.
  setMode(kManualReset);
  // A waiter woken by the signal that calls isShutdown() blocks on shutdownMutex_ until this call
  // ends, so it sees true.
  shutdown_ = true;
  event::set();
}

bool shutdown_event::isShutdown() const {
  kelda::MutexLock lock(shutdownMutex_);
  return shutdown_;
}

void shutdown_event::reset() {
  kelda::MutexLock lock(shutdownMutex_);
  // Returning early keeps an ordinary pending signal intact.
  if (!shutdown_) return;
  shutdown_ = false;
  setMode(kAutomaticReset);
  event::reset();
}

// ---------------------------------------------------------------------------

struct thread::thread_data {
  explicit thread_data(std::unique_ptr<boost::thread> t) : worker(std::move(t)) {}
  ~thread_data() {
    if (worker && worker->joinable()) worker->detach();
  }
  thread_data(const thread_data&) = delete;
  thread_data& operator=(const thread_data&) = delete;

  std::unique_ptr<boost::thread> worker;
};

thread::thread() : started_(std::make_shared<event>(event::kManualReset, false)) {}

thread::~thread() = default;

int thread::start() {
  if (data_) return 0;
  // A thread started again after a join must also wait until it is recorded.
  started_->reset();
  // If createThread() throws, data_ stays empty and a later start() can try again.
  data_ = std::make_shared<thread_data>(createThread(started_));
  started_->set();
  return 0;
}

void thread::join() {
  if (!data_) return;
  // A self-join throws here, before the handle is dropped, so another thread can still join the
  // worker.
  data_->worker->join();
  data_.reset();
}

boost::thread::id thread::getId() const {
  if (!data_) throw std::runtime_error("invalid thread or thread not started");
  return data_->worker->get_id();
}

bool thread::operator==(const boost::thread::id& id) const {
  return data_ && data_->worker->get_id() == id;
}

bool thread::operator==(const thread& other) const {
  return data_ && getId() == other.getId();
}

void thread::work() {}

void thread::run() {
  work();
}

std::unique_ptr<boost::thread> thread::createThread(std::shared_ptr<event> started) {
  // The event is shared with the worker, but the object is captured as a bare pointer and must
  // outlive run().
  return std::make_unique<boost::thread>([this, started] { entry(started); });
}

void thread::entry(const std::shared_ptr<event>& started) {
  started->wait();
  run();
}

// ---------------------------------------------------------------------------

const boost::posix_time::time_duration chore::NoPeriod = boost::posix_time::hours(-1);

// Spelled out rather than NoPeriod: a chore made during static initialisation
// must not depend on the order in which translation units initialise.
chore::chore() : period_(boost::posix_time::hours(-1)) {}

chore::chore(const boost::posix_time::time_duration& period) : period_(period) {}

chore::~chore() {
  // When a subclass has already stopped and joined, both calls return early.
  shutdown_.shutdown();
  join();
}

int chore::stop() {
  shutdown_.shutdown();
  return 0;
}

void chore::wake() {
  shutdown_.set();
}

void chore::restart() {
  // The reset comes first because it would clear the signal that wake() sets.
  shutdown_.reset();
  wake();
}

void chore::run() {
  const bool periodic = period_ != NoPeriod;
  if (periodic) work();
  for (;;) {
    if (periodic) {
      // The result is ignored because a timeout and a wake both lead to work(). The period counts
      // from the end of work(): with a 10 s period and 3 s of work, unwoken runs start 13 s apart.
      // Wakes that arrive during work() merge into one further run.
      shutdown_.waitFor(period_);
    } else {
      shutdown_.wait();
    }
    if (shutdown_.isShutdown()) return;
    work();
  }
}

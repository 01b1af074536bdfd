#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

// Mutexes, lock guards and a condition variable that clang's thread-safety
// analysis (-Wthread-safety) can follow, after LevelDB's port::Mutex.
//
// Use these for every lock in new code and annotate what they protect:
//
//   kelda::Mutex mutex_;
//   int count_ GUARDED_BY(mutex_);
//   void bumpLocked() REQUIRES(mutex_);
//   void publicCall() EXCLUDES(mutex_);
//
// With another compiler the annotations expand to nothing.
//
// Groups of locks that a call must or must not hold (LogCabin's habit) are
// written as the lock list of REQUIRES / EXCLUDES. Where a lock is given up for
// a while inside a scope (to call out, to join, to wait on I/O), use
// ScopedUnlock instead of hand-written unlock()/lock() pairs, so the analysis
// sees that guarded members are not touched meanwhile.

#if defined(__clang__)
#define KELDA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELDA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KELDA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KELDA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KELDA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KELDA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KELDA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KELDA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KELDA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KELDA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KELDA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KELDA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KELDA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KELDA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KELDA_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KELDA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) KELDA_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) KELDA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KELDA_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) KELDA_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) KELDA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KELDA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kelda {

class CondVar;
class MutexLock;

// An exclusive, non-recursive mutex. Not copyable or movable.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Tells the analysis the caller holds the mutex where it cannot see it
  // (a callback that its caller runs under the lock). Checks nothing at run
  // time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// A reader/writer mutex: lock() exclusive, lockShared() shared.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void lockShared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlockShared() RELEASE_SHARED() { mutex_.unlock_shared(); }
  bool tryLockShared() TRY_ACQUIRE_SHARED(true) { return mutex_.try_lock_shared(); }

  void assertHeld() const ASSERT_CAPABILITY(this) {}
  void assertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mutex_;
};

// Holds a Mutex for its scope. unlock()/lock() give it up and take it back
// inside the scope (the destructor releases only when held); CondVar waits on
// it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lockShared();
  }
  ~ReaderLock() RELEASE() { mutex_.unlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Gives a held Mutex up for its scope and takes it back at the end: the
// temporary unlock around a call-out, a join or a wait on something else.
// REQUIRES: the calling thread holds `mutex`.
class SCOPED_CAPABILITY ScopedUnlock {
 public:
  explicit ScopedUnlock(Mutex& mutex) RELEASE(mutex) : mutex_(mutex) { mutex_.unlock(); }
  // The analysis reads a scoped capability's destructor as "undo what the
  // constructor did", whatever it is annotated with; RELEASE() is the form
  // clang 14 accepts for an unlocking scope.
  ~ScopedUnlock() RELEASE() { mutex_.lock(); }
  ScopedUnlock(const ScopedUnlock&) = delete;
  ScopedUnlock& operator=(const ScopedUnlock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition variable bound to MutexLock. Waits may wake spuriously: callers
// loop on their condition, written in the function that holds the lock so the
// analysis sees the guarded reads:
//
//   MutexLock lock(mutex_);
//   while (!ready_) changed_.wait(lock);
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }

  // Returns false when `deadline` passed first.
  template <class Clock, class Duration>
  bool waitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }

  template <class Rep, class Period>
  bool waitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return cv_.wait_for(lock.lock_, timeout) == std::cv_status::no_timeout;
  }

  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kelda

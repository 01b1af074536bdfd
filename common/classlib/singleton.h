#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <boost/core/demangle.hpp>

#include "common/classlib/recursive_mutex.h"

// Reference-counted process-wide objects, the registry that reports the ones
// left alive at exit, and the process's instance id.
//
// A singleton type T derives from Singleton<T> and has a default constructor.
// Code reaches it only through handles (SingletonWrapper<T>, or
// SingletonWrapper<T const> for read-only use): the first handle creates T, the
// last one to go destroys it, and a handle made after that creates a fresh T.
// Every live handle is a "use" registered with SingletonMgr, so that a process
// which ends with singletons still alive reports them and exits with status 16.
//
// The manager and the handles never log: the first log call makes the log
// service a singleton, which reads the static configuration, another
// singleton. Logging from here would re-enter the making of either.

// The calling thread's stack, innermost frame first, one line per frame, at
// most 40 frames. Any thread; allocates.
std::vector<std::string> captureBacktrace();

// Registry of live singletons and their uses; all operations are static and
// thread-safe. An object of the class only marks the registry active: main()
// makes one before anything else and destroys it last. Making a singleton while
// no SingletonMgr object exists is refused.
//
// The first SingletonMgr made in the process installs an at-exit check (unless
// the environment variable DISABLE_SINGLETON_LEAK_CHECK starts with "1"): when
// a singleton is still registered at normal process exit, the check writes
// "Run-Time Stranded " and the dump() report to standard error and ends the
// process with exit status 16.
class SingletonMgr {
 public:
  // Marks the registry active. Throws std::runtime_error "Cannot install
  // atexit handler: rc N" when the at-exit check cannot be installed (the
  // registry then stays as it was).
  SingletonMgr();
  ~SingletonMgr();
  SingletonMgr(const SingletonMgr&) = delete;
  SingletonMgr& operator=(const SingletonMgr&) = delete;

  // Records a new singleton of type `typeName` (an existing entry stays).
  // Throws std::logic_error "Invalid attempt to register a Singleton without
  // an active SingletonMgr" while no SingletonMgr object exists.
  static void registerSingleton(const std::string& typeName);

  // Forgets the singleton and all its uses; `calls` is the number of handle
  // acquisitions during its life, reported when tracing is on.
  static void unregisterSingleton(const std::string& typeName, int calls);

  // Records a live handle of a registered singleton; with backtrace capture on
  // it keeps the caller's stack for the report. Unknown names are ignored; an
  // existing use id stays as it was.
  static void registerUse(const std::string& typeName, int useId);

  // Forgets a use; unknown names and ids are ignored.
  static void unregisterUse(const std::string& typeName, int useId);

  // The report of live singletons and their uses, names and use ids in
  // ascending order. Never throws: a failure while building it yields
  // "During SingletonMgr::dump(): Exception: " and the failure's text.
  static std::string dump();

  // Number of registered singleton types.
  static std::size_t singletonCount();

  // Diagnostics switches, both off at start.
  static void setCaptureBacktraces(bool on);
  static void setTrace(bool on);

 private:
  static void checkAtExit();
};

template <class T>
class SingletonWrapper;

// Base of every singleton type T (class T : public Singleton<T>). Holds the
// per-type state shared by all handles of T and of T const.
template <class T>
class Singleton {
 public:
  virtual ~Singleton() {
    int calls = calls_.exchange(0);
    SingletonMgr::unregisterSingleton(typeName(), calls);
  }
  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;

  // T's name as the singleton report spells it: the demangled type name.
  static const std::string& typeName() {
    // Never destroyed: handles may be dropped by static destructors.
    static const std::string* name = new std::string(boost::core::demangle(typeid(T).name()));
    return *name;
  }

 protected:
  // Throws std::logic_error when no SingletonMgr is active.
  Singleton() { SingletonMgr::registerSingleton(typeName()); }

 private:
  template <class>
  friend class SingletonWrapper;

  // Serialises every handle operation of T, and the creation and destruction
  // of T itself. Recursive so that T's constructor or destructor may make and
  // drop handles of T. Never destroyed, for the same reason as typeName().
  // Taken before the manager's lock.
  static kelda::RecursiveMutex& mutex() {
    static auto* m = new kelda::RecursiveMutex;
    return *m;
  }

  static void addRef() REQUIRES(mutex()) { ++useCount_; }

  // Drops one reference; the last one deletes the instance.
  static void release() REQUIRES(mutex()) {
    if (--useCount_ == 0) {
      T* doomed = instance_;
      instance_ = nullptr;
      delete doomed;
    }
  }

  inline static T* instance_ GUARDED_BY(mutex()) = nullptr;
  inline static int useCount_ GUARDED_BY(mutex()) = 0;
  inline static std::atomic<int> calls_{0};       // acquisitions through SingletonWrapper<T>
  inline static std::atomic<int> constCalls_{0};  // acquisitions through SingletonWrapper<T const>
  inline static std::atomic<int> lastUseId_{0};   // use ids, shared by both handle types
};

// Handle of the singleton std::remove_const_t<T>; SingletonWrapper<T const>
// gives read-only access to the same instance.
//
// Thread-safety: handles of one type may be made, copied and dropped on any
// thread; one handle object belongs to one thread at a time.
template <class T>
class SingletonWrapper {
  using Instance = std::remove_const_t<T>;
  using Base = Singleton<Instance>;

 public:
  // Takes the live instance, or creates one with Instance's default
  // constructor. Propagates any exception of that constructor (the next
  // handle then tries again), including std::logic_error when no SingletonMgr
  // is active.
  SingletonWrapper() {
    kelda::RecursiveMutexLock lock(Base::mutex());
    if (Base::useCount_ == 0) Base::instance_ = new Instance();
    (std::is_const_v<T> ? Base::constCalls_ : Base::calls_).fetch_add(1);
    acquire(Base::instance_);
  }

  // Shares the other handle's instance as a use of its own, so that the
  // report counts every live handle.
  SingletonWrapper(const SingletonWrapper& other) {
    kelda::RecursiveMutexLock lock(Base::mutex());
    acquire(other.instance_);
  }

  SingletonWrapper& operator=(const SingletonWrapper& other) {
    if (this != &other) {
      kelda::RecursiveMutexLock lock(Base::mutex());
      Instance* target = other.instance_;
      reset();
      acquire(target);
    }
    return *this;
  }

  virtual ~SingletonWrapper() { reset(); }

  // Drops this handle's use; the last use destroys the instance. The handle is
  // empty afterwards.
  void reset() {
    kelda::RecursiveMutexLock lock(Base::mutex());
    if (instance_ == nullptr) return;
    SingletonMgr::unregisterUse(Base::typeName(), useId_);
    instance_ = nullptr;
    Base::release();
  }

  // REQUIRES: the handle has not been reset.
  T* operator->() const { return instance_; }
  T& operator*() const { return *instance_; }
  T* get() const { return instance_; }

 private:
  // Registers this handle as a new use of `instance` (nothing for null).
  // REQUIRES: the handle is empty.
  void acquire(Instance* instance) REQUIRES(Base::mutex()) {
    if (instance == nullptr) return;
    Base::addRef();
    instance_ = instance;
    useId_ = ++Base::lastUseId_;
    try {
      SingletonMgr::registerUse(Base::typeName(), useId_);
    } catch (...) {
      // Give the reference back so a freshly made instance does not linger.
      instance_ = nullptr;
      Base::release();
      throw;
    }
  }

  Instance* instance_ = nullptr;  // holds one reference while non-null
  int useId_ = 0;
};

// The process's instance id, which selects the instance directory.
//
// Sets the id and exports it as INSTANCEID=<id> in the process environment.
// Throws std::invalid_argument "instanceId" for -1, std::logic_error "Global
// instance id has already been set." when set already, std::system_error when
// the environment cannot be changed. Call during start-up, before threads read
// the environment.
void setGlobalInstanceId(int id);

// The id. Throws std::logic_error "Global instance id has not been set." while
// unset. Any thread.
int getGlobalInstanceId();

// Unsets the id. For tests.
void clearGlobalInstanceId();

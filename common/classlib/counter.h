#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>

#include "common/classlib/mutex.h"
#include "common/classlib/recursive_mutex.h"
#include "common/classlib/singleton.h"

// Named, process-wide 64-bit statistics counters.
//
//   auto sent = makeCounter(0, "sent-bytes", peerName, {"sent-bytes-total"}, 0);
//   sent->add(size);              // also adds to "sent-bytes-total"
//   auto same = Counter::find("sent-bytes", peerName);
//
// A counter is registered under its full name ("<name>-<suffix>", or the name
// alone when the suffix is empty) and may belong to group counters: every
// change of its value is applied to its groups too (and to their groups), so
// a group holds the sum of its members' changes. A counter lives while anyone
// holds a reference; when only the registry's is left it is unregistered and
// destroyed, and the name may be used again.
//
// Thread-safety: every operation may be called from any thread. Value changes
// are lock-free; a change and its propagation to the groups are not one atomic
// step, so a reader may see a member changed before its group.

class Counter;

class CounterBase : private boost::noncopyable {
 public:
  class CounterManager;

  virtual ~CounterBase();

  // The current value.
  virtual std::uint64_t get() const = 0;

  int scope() const { return scope_; }
  const std::string& name() const { return name_; }
  const std::string& suffix() const { return suffix_; }
  const std::string& fullName() const { return fullName_; }
  int kind() const { return kind_; }

 protected:
  // Validates the name: non-empty, only '-', '0'-'9' and 'a'-'z'. Throws
  // std::invalid_argument "empty counter name" or "Invalid counter name
  // '<name>': only alphanumeric, lowercase, or dash is allowed". A registered
  // counter holds the registry (`registered`); an anonymous one does not.
  CounterBase(int scope, const std::string& name, const std::string& suffix, int kind,
              bool registered);

  // The counters every change is also applied to; written only while the
  // counter is registered, before anyone else can see it.
  std::vector<boost::intrusive_ptr<Counter>> groups_;

 private:
  friend void intrusive_ptr_add_ref(CounterBase* counter);
  friend void intrusive_ptr_release(CounterBase* counter);

  const int scope_;
  const std::string name_;
  const std::string suffix_;
  const std::string fullName_;
  const int kind_;

  mutable kelda::Mutex mutex_;
  int references_ GUARDED_BY(mutex_) = 0;
  bool removing_ GUARDED_BY(mutex_) = false;  // set once, when unregistering starts

  // Keeps the registry alive while this counter may be in it; empty for an
  // anonymous counter.
  std::unique_ptr<SingletonWrapper<CounterManager>> manager_;
};

// Reference counting of counters (boost::intrusive_ptr). Any thread.
void intrusive_ptr_add_ref(CounterBase* counter);
void intrusive_ptr_release(CounterBase* counter);

class Counter : public CounterBase {
 public:
  static constexpr int kKind = 1;

  // The registered counter "<name>-<suffix>" (or "<name>" for an empty
  // suffix); empty when there is none.
  static boost::intrusive_ptr<Counter> find(const std::string& name,
                                            const std::string& suffix = std::string());

  std::uint64_t get() const override { return value_.load(); }

  // Change the value and, the same way, every group counter. Arithmetic wraps
  // modulo 2^64.
  void add(std::uint64_t amount);
  void subtract(std::uint64_t amount);
  void increment() { add(1); }
  void decrement() { subtract(1); }

  // Sets the value; each group counter receives the difference to the old
  // value (nothing when the value is unchanged).
  void set(std::uint64_t value);

  // Full names of the group counters, in the order they were given.
  std::vector<std::string> groupNames() const;

 private:
  friend boost::intrusive_ptr<Counter> makeCounter(int, const std::string&, const std::string&,
                                                   const std::vector<std::string>&, std::uint64_t);
  friend boost::intrusive_ptr<Counter> makeAnonymousCounter(std::uint64_t);

  Counter(int scope, const std::string& name, const std::string& suffix, bool registered)
      : CounterBase(scope, name, suffix, kKind, registered) {}

  std::atomic<std::uint64_t> value_{0};
};

// The registry of counters by full name. It exists while any registered
// counter exists. All operations are serialised by one process-wide recursive
// mutex (taken before a counter's own mutex, never after).
class CounterBase::CounterManager : public Singleton<CounterBase::CounterManager> {
 public:
  CounterManager() = default;
  ~CounterManager() override;

  // Registers `counter` and resolves its group names (each looked up with an
  // empty suffix, created with value 0 and `scope` when absent); the groups
  // receive the counter's value at registration as a change. Throws
  // std::logic_error "counter named <full name> already exists", or "group
  // counter scope is different than another" when a group exists with another
  // scope (no group has received anything then, and the counter stays
  // registered until its creator drops it, which unregisters it).
  void add(const boost::intrusive_ptr<Counter>& counter, int scope,
           const std::vector<std::string>& groupNames);

  // The registered counter of `fullName` and `kind` (0: any kind); empty when
  // there is none or it is being unregistered.
  boost::intrusive_ptr<Counter> find(const std::string& fullName, int kind);

  // Calls `visit` with every registered counter in full-name order, under the
  // registry lock (so `visit` must not wait for other threads that use
  // counters). Throws boost::bad_function_call for an empty `visit`.
  void forEach(const boost::function<void(const boost::intrusive_ptr<Counter>&)>& visit);

  // Unregisters `counter` when the registry's entry for its name is this very
  // counter. Ends the process (abortWithContext) when someone other than the
  // registry and the caller still references it.
  // REQUIRES: the caller holds a reference and has set the removing flag.
  void rem(CounterBase& counter);

 private:
  // Guards every registry's map. Process-wide and never destroyed, so that it
  // outlives any registry and any counter released by a static destructor.
  // Recursive: a registration makes the group counters (registering them),
  // and dropping the registry's reference may unregister a counter. Taken
  // before a counter's own mutex, never after.
  static kelda::RecursiveMutex& registryMutex();

  // The registry's reference to each counter.
  std::map<std::string, boost::intrusive_ptr<Counter>> counters_ GUARDED_BY(registryMutex());
};

// Creates, registers and returns a counter set to `initial` (its groups
// receive `initial` as a change). The counter holds `initial` before it can be
// found, so a change by a thread that finds it at once is never overwritten.
// Throws what the CounterBase constructor and CounterManager::add throw;
// nothing stays registered then.
boost::intrusive_ptr<Counter> makeCounter(int scope, const std::string& name,
                                          std::uint64_t initial);
boost::intrusive_ptr<Counter> makeCounter(int scope, const std::string& name,
                                          const std::string& suffix, std::uint64_t initial);
boost::intrusive_ptr<Counter> makeCounter(int scope, const std::string& name,
                                          const std::string& suffix,
                                          const std::vector<std::string>& groupNames,
                                          std::uint64_t initial);
boost::intrusive_ptr<Counter> makeCounter(int scope, const std::string& name,
                                          const std::vector<std::string>& groupNames,
                                          std::uint64_t initial);

// The registered counter of `name`, made (scope 0, no suffix, no groups,
// value 0) when there is none. Several threads may ask for the same name at
// once and all get the one counter: a make that loses to another thread's, or
// meets one of that name on its way out, looks again. Throws
// std::invalid_argument for a name a counter cannot have.
boost::intrusive_ptr<Counter> findOrMakeCounter(const std::string& name);

// Test seam: `hook` is called by makeCounter on the creating thread right
// after the new counter is registered, when other threads may already find
// it, and before makeCounter returns (also for group counters made on the
// way, with the registry lock held then). Null, the default, calls nothing.
// Set only while no counter is being made.
void setCounterRegisteredHookForTesting(void (*hook)(Counter& counter));

// An unregistered counter named "anonymous" (scope 0, no suffix, no groups)
// set to `initial`.
boost::intrusive_ptr<Counter> makeAnonymousCounter(std::uint64_t initial);

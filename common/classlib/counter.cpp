#include "common/classlib/counter.h"

#include <atomic>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/format.hpp>

#include "common/classlib/logger.h"

namespace {

std::atomic<void (*)(Counter&)> registeredHook{nullptr};

bool isValidNameChar(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}

const std::string& validatedName(const std::string& name) {
  if (name.empty()) throw std::invalid_argument("empty counter name");
  for (char c : name) {
    if (!isValidNameChar(c)) {
      throw std::invalid_argument(
          (boost::format(
               "Invalid counter name '%1%': only alphanumeric, lowercase, or dash is allowed") %
           name)
              .str());
    }
  }
  return name;
}

std::string makeFullName(const std::string& name, const std::string& suffix) {
  if (suffix.empty()) return name;
  return (boost::format("%1%-%2%") % name % suffix).str();
}

}  // namespace

kelda::RecursiveMutex& CounterBase::CounterManager::registryMutex() {
  static auto* mutex = new kelda::RecursiveMutex;
  return *mutex;
}

CounterBase::CounterBase(int scope, const std::string& name, const std::string& suffix, int kind,
                         bool registered)
    : scope_(scope),
      name_(validatedName(name)),
      suffix_(suffix),
      fullName_(makeFullName(name, suffix)),
      kind_(kind) {
  if (registered) manager_ = std::make_unique<SingletonWrapper<CounterManager>>();
}

CounterBase::~CounterBase() = default;

void intrusive_ptr_add_ref(CounterBase* counter) {
  kelda::MutexLock lock(counter->mutex_);
  ++counter->references_;
}

void intrusive_ptr_release(CounterBase* counter) {
  bool unregister = false;
  bool destroy = false;
  {
    kelda::MutexLock lock(counter->mutex_);
    --counter->references_;
    if (counter->manager_ && counter->references_ == 1 && !counter->removing_) {
      // Only the registry's reference is left. Hold a temporary one while the
      // entry is erased, so the erase does not destroy the counter under the
      // registry lock.
      counter->removing_ = true;
      counter->references_ = 2;
      unregister = true;
    } else {
      destroy = counter->references_ == 0;
    }
  }
  if (unregister) {
    (*counter->manager_)->rem(*counter);
    intrusive_ptr_release(counter);
  } else if (destroy) {
    delete counter;
  }
}

boost::intrusive_ptr<Counter> Counter::find(const std::string& name, const std::string& suffix) {
  SingletonWrapper<CounterManager> manager;
  return manager->find(makeFullName(name, suffix), kKind);
}

void Counter::add(std::uint64_t amount) {
  value_.fetch_add(amount);
  for (const auto& group : groups_) group->add(amount);
}

void Counter::subtract(std::uint64_t amount) {
  value_.fetch_sub(amount);
  for (const auto& group : groups_) group->subtract(amount);
}

void Counter::set(std::uint64_t value) {
  std::uint64_t old = value_.exchange(value);
  for (const auto& group : groups_) {
    if (value < old) {
      group->subtract(old - value);
    } else if (value > old) {
      group->add(value - old);
    }
  }
}

std::vector<std::string> Counter::groupNames() const {
  std::vector<std::string> names;
  names.reserve(groups_.size());
  for (const auto& group : groups_) names.push_back(group->fullName());
  return names;
}

CounterBase::CounterManager::~CounterManager() {
  // Released outside the lock-free destructor of the map so that each release
  // may take the registry lock itself.
  std::map<std::string, boost::intrusive_ptr<Counter>> doomed;
  {
    kelda::RecursiveMutexLock lock(registryMutex());
    doomed.swap(counters_);
  }
}

void CounterBase::CounterManager::add(const boost::intrusive_ptr<Counter>& counter, int scope,
                                      const std::vector<std::string>& groupNames) {
  kelda::RecursiveMutexLock lock(registryMutex());
  auto existing = counters_.find(counter->fullName());
  if (existing != counters_.end()) {
    // An entry whose counter is being unregistered no longer counts: its
    // name is free again, even before the releasing thread erases it.
    bool removing;
    {
      kelda::MutexLock counterLock(existing->second->mutex_);
      removing = existing->second->removing_;
    }
    if (!removing) {
      throw std::logic_error(
          (boost::format("counter named %1% already exists") % counter->fullName()).str());
    }
    counters_.erase(existing);
  }
  counters_.emplace(counter->fullName(), counter);

  // All groups are resolved before any receives the value, so that a refused
  // group leaves the others untouched.
  std::vector<boost::intrusive_ptr<Counter>> groups;
  for (const auto& groupName : groupNames) {
    auto group = find(groupName, 0);
    if (group) {
      if (group->scope() != scope) {
        throw std::logic_error("group counter scope is different than another");
      }
    } else {
      group = makeCounter(scope, groupName, std::string(), {}, 0);
    }
    groups.push_back(group);
  }
  // Nobody can find the counter before the registry lock is released, so its
  // value is still the one it was made with: joining the groups is one change
  // of them by that value.
  const std::uint64_t value = counter->get();
  if (value != 0) {
    for (const auto& group : groups) group->add(value);
  }
  counter->groups_ = std::move(groups);
}

boost::intrusive_ptr<Counter> CounterBase::CounterManager::find(const std::string& fullName,
                                                                int kind) {
  kelda::RecursiveMutexLock lock(registryMutex());
  auto entry = counters_.find(fullName);
  if (entry == counters_.end()) return nullptr;
  Counter* counter = entry->second.get();
  {
    // The flag is read and the new reference counted under one lock, so that
    // a release cannot start unregistering the counter in between.
    kelda::MutexLock counterLock(counter->mutex_);
    if (!counter->removing_) {
      if (kind != 0 && counter->kind() != kind) return nullptr;
      ++counter->references_;
      return boost::intrusive_ptr<Counter>(counter, false);
    }
  }
  counters_.erase(entry);
  return nullptr;
}

void CounterBase::CounterManager::forEach(
    const boost::function<void(const boost::intrusive_ptr<Counter>&)>& visit) {
  if (!visit) throw boost::bad_function_call();
  kelda::RecursiveMutexLock lock(registryMutex());
  for (auto entry = counters_.begin(); entry != counters_.end();) {
    Counter* counter = entry->second.get();
    boost::intrusive_ptr<Counter> reference;
    {
      kelda::MutexLock counterLock(counter->mutex_);
      if (!counter->removing_) {
        ++counter->references_;
        reference.reset(counter, false);
      }
    }
    if (!reference) {
      entry = counters_.erase(entry);
      continue;
    }
    visit(reference);
    ++entry;
  }
}

void CounterBase::CounterManager::rem(CounterBase& counter) {
  kelda::RecursiveMutexLock lock(registryMutex());
  auto entry = counters_.find(counter.fullName());
  if (entry == counters_.end() || entry->second.get() != &counter) return;
  int references;
  {
    kelda::MutexLock counterLock(counter.mutex_);
    references = counter.references_;
  }
  if (references != 2) KELDA_ABORT("Map expected to have second to last reference");
  counters_.erase(entry);
}

boost::intrusive_ptr<Counter> findOrMakeCounter(const std::string& name) {
  for (;;) {
    if (auto counter = Counter::find(name)) return counter;
    try {
      return makeCounter(0, name, 0);
    } catch (const std::invalid_argument&) {
      throw;
    } catch (const std::logic_error&) {
      // Another thread made it just now (or one of that name is on its way
      // out): look again.
    }
  }
}

boost::intrusive_ptr<Counter> makeCounter(int scope, const std::string& name,
                                          std::uint64_t initial) {
  return makeCounter(scope, name, std::string(), std::vector<std::string>(), initial);
}

boost::intrusive_ptr<Counter> makeCounter(int scope, const std::string& name,
                                          const std::string& suffix, std::uint64_t initial) {
  return makeCounter(scope, name, suffix, std::vector<std::string>(), initial);
}

boost::intrusive_ptr<Counter> makeCounter(int scope, const std::string& name,
                                          const std::vector<std::string>& groupNames,
                                          std::uint64_t initial) {
  return makeCounter(scope, name, std::string(), groupNames, initial);
}

boost::intrusive_ptr<Counter> makeCounter(int scope, const std::string& name,
                                          const std::string& suffix,
                                          const std::vector<std::string>& groupNames,
                                          std::uint64_t initial) {
  boost::intrusive_ptr<Counter> counter(new Counter(scope, name, suffix, true));
  // The value goes in before the counter is registered: from then on another
  // thread may find it and change it (the queues of one session, made on
  // several threads, count into the same counters), and storing the initial
  // value afterwards would wipe such a change for good.
  counter->value_.store(initial);
  SingletonWrapper<CounterBase::CounterManager> manager;
  manager->add(counter, scope, groupNames);
  if (auto hook = registeredHook.load()) hook(*counter);
  return counter;
}

void setCounterRegisteredHookForTesting(void (*hook)(Counter& counter)) {
  registeredHook.store(hook);
}

boost::intrusive_ptr<Counter> makeAnonymousCounter(std::uint64_t initial) {
  boost::intrusive_ptr<Counter> counter(new Counter(0, "anonymous", std::string(), false));
  counter->set(initial);
  return counter;
}

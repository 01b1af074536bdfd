#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace testsupport {

// A list that threads under test append to and the test reads.
template <typename T>
class SyncLog {
 public:
  void add(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(value));
  }
  std::vector<T> items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  std::size_t size() const { return items().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<T> items_;  // guarded by mutex_
};

}  // namespace testsupport

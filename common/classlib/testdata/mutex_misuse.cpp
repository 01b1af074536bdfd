// Compiled by a CTest case that expects clang's thread-safety analysis to
// refuse it: each function touches a guarded member without its lock.
#include "common/classlib/mutex.h"

class Misuse {
 public:
  void unlocked() { count_++; }
  void insideUnlock() {
    kelda::MutexLock lock(mutex_);
    kelda::ScopedUnlock unlock(mutex_);
    count_++;
  }
  void writeUnderReaderLock() {
    kelda::ReaderLock lock(shared_);
    value_++;
  }

 private:
  kelda::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
  kelda::SharedMutex shared_;
  int value_ GUARDED_BY(shared_) = 0;
};

#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "platform/file_syscalls.h"

// The system's file calls, except that the chosen step of the next
// replacements fails with EIO, as often as the test asks. Test code.
namespace upgrade::testing {

class FaultySyscalls : public platform::FileSyscallsImpl {
 public:
  enum class Step {
    // rename() of the new file over the old one: the target stays as it was.
    rename,
    // fsync() of the directory after the rename: the target is replaced but
    // not durably.
    directorySync,
  };

  // The next `times` replacements fail at `step`.
  void failNext(Step step, int times = 1) {
    step_ = step;
    remaining_ = times;
  }
  // How many failures were injected so far.
  int injected() const { return injected_; }

  int rename(const char* from, const char* to) override {
    if (step_ == Step::rename && take()) return fail();
    return FileSyscallsImpl::rename(from, to);
  }
  int fsync(int fd) override {
    struct stat status {};
    if (step_ == Step::directorySync && ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) &&
        take()) {
      return fail();
    }
    return FileSyscallsImpl::fsync(fd);
  }

 private:
  bool take() {
    int left = remaining_.load();
    while (left > 0) {
      if (remaining_.compare_exchange_weak(left, left - 1)) {
        ++injected_;
        return true;
      }
    }
    return false;
  }
  static int fail() {
    errno = EIO;
    return -1;
  }

  std::atomic<Step> step_{Step::rename};
  std::atomic<int> remaining_{0};
  std::atomic<int> injected_{0};
};

}  // namespace upgrade::testing

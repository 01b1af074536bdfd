/*
 * Sets and reads thread names through pthread, cutting each new name first to the length Linux
 * accepts.
 */
#include "platform/thread_name.h"

#include <pthread.h>

namespace platform {

namespace {
// Without the terminator. pthread_setname_np refuses a longer name with ERANGE and leaves the old
// one in place.
constexpr std::size_t kMaxNameLength = 15;
}

void setCurrentThreadName(const std::string& name) {
  std::string cut = name.substr(0, kMaxNameLength);
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

void setThreadName(std::thread::native_handle_type handle, const std::string& name) {
  std::string cut = name.substr(0, kMaxNameLength);
  ::pthread_setname_np(handle, cut.c_str());
}

std::string currentThreadName() {
  char buffer[kMaxNameLength + 1] = {};
  if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) return std::string();
  return std::string(buffer);
}

}  // namespace platform

#include "platform/thread_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {
constexpr std::size_t kMaxCommLength = 15;
}

int currentThreadId() {
  return static_cast<int>(::gettid());
}

std::error_code setThreadNameById(int threadId, const std::string& name) {
  // The kernel keeps a thread's name in its "comm" file; writing it is what
  // pthread_setname_np does for threads other than the caller.
  std::string path = "/proc/self/task/" + std::to_string(threadId) + "/comm";
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  std::string cut = name.substr(0, kMaxCommLength);
  std::error_code result;
  if (::write(fd, cut.data(), cut.size()) != static_cast<ssize_t>(cut.size())) {
    result = std::error_code(errno, std::generic_category());
  }
  ::close(fd);
  return result;
}

}  // namespace platform

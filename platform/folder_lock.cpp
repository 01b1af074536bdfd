#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace platform {

namespace {

std::error_code folderLockError() {
  return std::error_code(errno, std::generic_category());
}

// The process id the holder wrote; 0 when the file holds none (the holder
// may not have written it yet).
pid_t lockHolderOf(int fd) {
  char text[32];
  ssize_t size;
  do {
    size = ::pread(fd, text, sizeof text, 0);
  } while (size < 0 && errno == EINTR);
  if (size <= 0) return 0;
  long pid = 0;
  const std::from_chars_result parsed = std::from_chars(text, text + size, pid);
  return parsed.ec == std::errc() && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Replaces the file's content by this process's id and a line end.
std::error_code writeOwnPid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return folderLockError();
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return folderLockError();
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::unique_ptr<FolderLock> FolderLock::tryLock(const std::filesystem::path& lockFile,
                                                std::error_code& error, pid_t& holder) {
  error.clear();
  holder = 0;
  int fd;
  do {
    fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = folderLockError();
    return nullptr;
  }
  // The object owns the descriptor from here on, so every return closes it.
  std::unique_ptr<FolderLock> lock(new FolderLock(fd));
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int reason = errno;
    if (reason != EWOULDBLOCK) {
      error = std::error_code(reason, std::generic_category());
      return nullptr;
    }
    error = std::make_error_code(std::errc::resource_unavailable_try_again);
    holder = lockHolderOf(fd);
    return nullptr;
  }
  error = writeOwnPid(fd);
  if (error) return nullptr;
  return lock;
}

FolderLock::~FolderLock() {
  // Closing the last descriptor of the open file releases the flock.
  ::close(fd_);
}

}  // namespace platform

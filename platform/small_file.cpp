/*
 * Reads a file through one descriptor in pieces of up to 4096 bytes and gives up once the limit
 * would be passed; a guard object closes the descriptor on each way out.
 */
#include "platform/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Closes the descriptor it was given when it goes.
class SmallFileDescriptor {
 public:
  explicit SmallFileDescriptor(int fd) : fd_(fd) {}
  ~SmallFileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  SmallFileDescriptor(const SmallFileDescriptor&) = delete;
  SmallFileDescriptor& operator=(const SmallFileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  const int fd_;
};

}  // namespace

std::error_code readSmallFile(const std::filesystem::path& path, std::size_t limit,
                              std::string& content) {
  content.clear();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  const SmallFileDescriptor file(fd);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A directory opens, and fails only here (EISDIR).
      content.clear();
      return std::error_code(errno, std::generic_category());
    }
    if (n == 0) return {};
    // Checked before appending, so `content` never grows past the limit. A file of exactly `limit`
    // bytes passes: with a limit of 4096, a full first read is kept and the next read returns 0.
    if (content.size() + static_cast<std::size_t>(n) > limit) {
      content.clear();
      return std::make_error_code(std::errc::file_too_large);
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace platform

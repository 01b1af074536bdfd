#include "arbiter/testing/smallfilesystem.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace arbiter::testing {

namespace {

const char* const kFillerPrefix = "filler.";

// Writes `chunk` bytes at a time to `fd` until ENOSPC. Returns 0 then, or
// the errno of another failure.
int writeUntilFull(int fd, std::size_t chunk) {
  const std::vector<char> zeros(chunk, 0);
  for (;;) {
    const ssize_t n = ::write(fd, zeros.data(), zeros.size());
    if (n >= 0) continue;
    if (errno == EINTR) continue;
    return errno == ENOSPC ? 0 : errno;
  }
}

}  // namespace

std::unique_ptr<SmallFileSystem> SmallFileSystem::mount(std::size_t megabytes,
                                                        std::string& whyNot) {
  if (::geteuid() != 0) {
    whyNot = "mounting a small file system needs root";
    return nullptr;
  }
  std::error_code error;
  std::string folder =
      (std::filesystem::temp_directory_path(error) / "quorumd-smallfs-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    whyNot = "mkdtemp " + folder + ": " + std::strerror(errno);
    return nullptr;
  }
  const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0700";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    whyNot = "mount -t tmpfs -o " + options + " " + folder + ": " + std::strerror(errno);
    ::rmdir(folder.c_str());
    return nullptr;
  }
  return std::unique_ptr<SmallFileSystem>(new SmallFileSystem(folder));
}

SmallFileSystem::~SmallFileSystem() {
  ::umount2(path_.c_str(), MNT_DETACH);
  ::rmdir(path_.c_str());
}

void SmallFileSystem::fill() {
  const std::filesystem::path file = path_ / (kFillerPrefix + std::to_string(fillers_++));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Not even an inode of room left counts as full too.
    if (errno == ENOSPC) return;
    throw std::system_error(errno, std::generic_category(), "open " + file.string());
  }
  // Large writes first, then the last pages one byte at a time: a tmpfs
  // takes whole pages, so a write of a byte that needs a new page fails.
  int failure = writeUntilFull(fd, 1 << 16);
  if (failure == 0) failure = writeUntilFull(fd, 1);
  ::close(fd);
  if (failure != 0) {
    throw std::system_error(failure, std::generic_category(), "write " + file.string());
  }
}

void SmallFileSystem::freeRoom() {
  for (int i = 0; i < fillers_; ++i) {
    std::error_code ignored;
    std::filesystem::remove(path_ / (kFillerPrefix + std::to_string(i)), ignored);
  }
}

std::size_t SmallFileSystem::freeBytes() const {
  struct statvfs stats {};
  if (::statvfs(path_.c_str(), &stats) != 0) return 0;
  return static_cast<std::size_t>(stats.f_bfree) * stats.f_frsize;
}

}  // namespace arbiter::testing

/*
 * Forwards the file calls to the operating system with arguments, result and errno unchanged.
 * Nothing is retried here, so interrupted calls and short writes reach the caller as they are.
 */
#include "platform/file_syscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace platform {

// The static is initialised once even when several threads make the first call, and the object has
// no fields, so they can share it.
FileSyscalls& FileSyscalls::system() {
  // Never destroyed: writers may run during static destruction.
  static FileSyscalls* calls = new FileSyscallsImpl;
  return *calls;
}

int FileSyscallsImpl::open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

int FileSyscallsImpl::fchmod(int fd, mode_t mode) {
  return ::fchmod(fd, mode);
}

ssize_t FileSyscallsImpl::write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

int FileSyscallsImpl::fsync(int fd) {
  return ::fsync(fd);
}

int FileSyscallsImpl::close(int fd) {
  return ::close(fd);
}

int FileSyscallsImpl::rename(const char* from, const char* to) {
  return std::rename(from, to);
}

int FileSyscallsImpl::unlink(const char* path) {
  return ::unlink(path);
}

int FileSyscallsImpl::flock(int fd, int operation) {
  return ::flock(fd, operation);
}

}  // namespace platform

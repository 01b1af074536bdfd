#pragma once

#include <sys/types.h>

#include <cstddef>

namespace platform {

// The system calls by which a file is replaced (AtomicFileWriter), behind an
// interface so that a test can make any one of them fail: the writer calls
// the operating system through nothing else. Each call has the meaning,
// result and errno of the POSIX call of the same name.
//
// Implementations are used from any thread at once and must be thread-safe.
class FileSyscalls {
 public:
  virtual ~FileSyscalls() = default;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int flock(int fd, int operation) = 0;

  // The operating system's calls; one object for the whole process, never
  // destroyed.
  static FileSyscalls& system();
};

// Forwards every call to the operating system.
class FileSyscallsImpl : public FileSyscalls {
 public:
  int open(const char* path, int flags, mode_t mode) override;
  int fchmod(int fd, mode_t mode) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int flock(int fd, int operation) override;
};

}  // namespace platform

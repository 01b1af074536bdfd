#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <system_error>

// An exclusive lock that one process holds on a folder for as long as it
// uses it, so that a second process of the same program refuses to work on
// the same files.
namespace platform {

// The lock is an flock(LOCK_EX) on a lock file inside the folder, taken on a
// descriptor opened with O_CLOEXEC and kept open by this object: the kernel
// drops it when the object goes or the process ends in any way (a crash or
// SIGKILL included), so a stale lock file never blocks a later start. The
// holder writes its process id into the file, so that a refused process can
// name it. The file itself stays behind; removing it would let two processes
// lock two different files of the same name.
//
// Owned by the caller; destroy it on any thread. Not copyable.
class FolderLock {
 public:
  // Takes the lock on `lockFile` (created with mode 0600 when missing)
  // without waiting. Returns the held lock; or null with `error` set:
  // std::errc::resource_unavailable_try_again when another open descriptor,
  // of this or another process, holds the lock (`holder` is then the process
  // id read from the file, 0 when it holds none yet), else the system's error
  // of open, flock or write. Any thread.
  static std::unique_ptr<FolderLock> tryLock(const std::filesystem::path& lockFile,
                                             std::error_code& error, pid_t& holder);

  // Releases the lock.
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  explicit FolderLock(int fd) : fd_(fd) {}

  const int fd_;
};

}  // namespace platform

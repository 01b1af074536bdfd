#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

// A small file system for tests of a full disk: a tmpfs of a few megabytes
// mounted on a fresh folder, which the test fills and frees. Mounting needs
// root (CAP_SYS_ADMIN); where it cannot, mount() says why and the test
// skips.
//
// Thread-safety: the test's thread.
namespace arbiter::testing {

class SmallFileSystem {
 public:
  // Mounts a tmpfs of `megabytes` MiB (mode 0700) on a fresh folder under
  // the system's temporary folder. Null, with the reason in `whyNot`, when
  // it cannot be mounted.
  static std::unique_ptr<SmallFileSystem> mount(std::size_t megabytes, std::string& whyNot);

  // Unmounts (detached: a process that still holds a file there, such as a
  // container's bind of it, keeps it until it lets go) and removes the
  // folder.
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // The mounted folder.
  const std::filesystem::path& path() const { return path_; }

  // Writes filler files until not one more byte fits. Throws
  // std::system_error for a failure other than ENOSPC.
  void fill();

  // Removes every filler file that fill() wrote.
  void freeRoom();

  // The bytes still free, as statvfs reports them to root.
  std::size_t freeBytes() const;

 private:
  explicit SmallFileSystem(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  int fillers_ = 0;
};

}  // namespace arbiter::testing

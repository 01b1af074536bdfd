#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

// Checking the permission bits of what a test made, under a umask of the
// test's choice.
namespace testsupport {

// Sets the process's umask for the object's life, then restores the one
// before. The umask is process-wide: use it where no other thread of the
// test creates files meanwhile.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// The permission bits of `path` (following a symbolic link); throws
// std::runtime_error naming the path when there is nothing there.
inline mode_t permissionBits(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    throw std::runtime_error("cannot stat " + path.string());
  }
  return info.st_mode & 07777;
}

// `mode` as the octal text that ls and chmod use, for readable failures.
inline std::string octalMode(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

}  // namespace testsupport

/*
 * Creates folders and files with exact owner-only modes: each is made first and then has its mode
 * set again, since the umask filters the mode given at creation. createPrivateDirectories walks a
 * path from the top, hands each prefix to createPrivateDirectory and stops at the first error. The
 * mode is set only on what the call itself has just made.
 */
#include "platform/file_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

std::error_code lastErrno() {
  return {errno, std::generic_category()};
}

}  // namespace

mode_t restrictProcessUmask() {
  return ::umask(kProcessUmask);
}

bool createPrivateDirectory(const std::filesystem::path& directory, std::error_code& error) {
  error.clear();
  if (::mkdir(directory.c_str(), kPrivateDirectoryMode) != 0) {
    if (errno != EEXIST) {
      error = lastErrno();
      return false;
    }
    // stat follows symbolic links, so a link to a folder passes, while a dangling one fails with
    // ENOENT.
    struct stat existing {};
    if (::stat(directory.c_str(), &existing) != 0) {
      error = lastErrno();
    } else if (!S_ISDIR(existing.st_mode)) {
      error = std::error_code(ENOTDIR, std::generic_category());
    }
    return false;
  }
  // mkdir's mode went through the umask, which may have taken owner bits too.
  if (::chmod(directory.c_str(), kPrivateDirectoryMode) != 0) error = lastErrno();
  return !error;
}

bool createPrivateDirectories(const std::filesystem::path& directory, std::error_code& error) {
  error.clear();
  bool made = false;
  std::filesystem::path prefix;
  // Normalising first folds inner dots away: "a/./b/../c" makes a and a/c, but no b.
  for (const auto& part : directory.lexically_normal()) {
    prefix /= part;
    // The root and a trailing separator's empty name are no folders to make.
    if (part.empty() || prefix == prefix.root_path()) continue;
    // The call stands left of the || so that it still runs once an earlier folder was made.
    made = createPrivateDirectory(prefix, error) || made;
    // Folders made before the failure stay, so true can come back together with an error.
    if (error) return made;
  }
  return made;
}

bool createPrivateDirectories(const std::filesystem::path& directory) {
  std::error_code error;
  const bool made = createPrivateDirectories(directory, error);
  if (error) throw std::filesystem::filesystem_error("cannot create folder", directory, error);
  return made;
}

bool createPrivateFile(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  // O_EXCL makes the check and the creation one step; a symbolic link at the name, even a dangling
  // one, counts as existing.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) {
    if (errno != EEXIST) error = lastErrno();
    return false;
  }
  // The umask may have taken bits of the mode away.
  if (::fchmod(fd, kPrivateFileMode) != 0) error = lastErrno();
  ::close(fd);
  return !error;
}

}  // namespace platform

#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "platform/file_syscalls.h"

namespace platform {

namespace {

constexpr std::string_view kTempInfix = ".tmp.";
constexpr std::size_t kSuffixLength = 16;

std::error_code lastError() {
  return {errno, std::generic_category()};
}

std::string randomSuffix() {
  // The name only has to be unpredictable enough that two writers never pick
  // the same one; O_EXCL catches the rest.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  char text[kSuffixLength + 1];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  return text;
}

// True when `name` is one of the temporary names that writers of the file
// `targetName` use, and nothing else.
bool isTemporaryOf(const std::string& name, const std::string& targetName) {
  std::size_t prefix = targetName.size() + kTempInfix.size();
  if (name.size() != prefix + kSuffixLength) return false;
  if (name.compare(0, targetName.size(), targetName) != 0) return false;
  if (name.compare(targetName.size(), kTempInfix.size(), kTempInfix) != 0) return false;
  for (std::size_t i = prefix; i < name.size(); ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// flock, resumed after a signal.
int lockFile(FileSyscalls& syscalls, int fd, int operation) {
  int result;
  do {
    result = syscalls.flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class AtomicFileCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "atomic_file"; }
  std::string message(int value) const override {
    switch (static_cast<AtomicFileError>(value)) {
      case AtomicFileError::replacedNotDurable:
        return "file replaced, but the replacement may not be durable";
    }
    return "unknown atomic file error";
  }
};

}  // namespace

const std::error_category& atomicFileCategory() noexcept {
  static const AtomicFileCategory category;
  return category;
}

std::error_code make_error_code(AtomicFileError error) noexcept {
  return {static_cast<int>(error), atomicFileCategory()};
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, mode_t mode)
    : AtomicFileWriter(std::move(target), mode, FileSyscalls::system()) {}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, mode_t mode,
                                   FileSyscalls& syscalls)
    : syscalls_(syscalls), target_(std::move(target)) {
  create(mode);
}

void AtomicFileWriter::create(mode_t mode) {
  // Read before the temporary exists: a later commit replaces the file whose
  // mode was read here, or a newer one that some other writer made the same
  // way.
  struct stat current {};
  if (::stat(target_.c_str(), &current) == 0 && S_ISREG(current.st_mode)) {
    mode = current.st_mode & 0777;
  }
  std::filesystem::path directory = target_.parent_path();
  std::string prefix = target_.filename().string() + std::string(kTempInfix);
  std::error_code failure = std::make_error_code(std::errc::file_exists);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path candidate = directory / (prefix + randomSuffix());
    int fd = syscalls_.open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      failure = lastError();
      if (errno == EEXIST) continue;
      break;
    }
    // The lock tells other writers' clean-up that this file is in use. On a
    // file system without flock() no clean-up can take the lock either, so the
    // file is never taken for a stale one; the writer goes on without it. A
    // clean-up may have taken the file for a stale one between the open and
    // the lock: then the name no longer leads to this file, and another is
    // made.
    lockFile(syscalls_, fd, LOCK_EX);
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0 || ::lstat(candidate.c_str(), &named) != 0 ||
        !sameFile(opened, named)) {
      syscalls_.close(fd);
      continue;
    }
    fd_ = fd;
    tempPath_ = candidate;
    // The umask may have taken bits away; the caller asked for these exactly.
    if (syscalls_.fchmod(fd_, mode) != 0) error_ = lastError();
    return;
  }
  error_ = failure;
}

AtomicFileWriter::~AtomicFileWriter() {
  // Unlinked while still locked, so that no clean-up sees it unlocked.
  if (!committed_ && !tempPath_.empty()) syscalls_.unlink(tempPath_.c_str());
  if (fd_ >= 0) syscalls_.close(fd_);
}

std::error_code AtomicFileWriter::write(std::string_view bytes) {
  while (!error_ && !bytes.empty()) {
    ssize_t written = syscalls_.write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error_ = lastError();
    } else {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  return error_;
}

std::error_code AtomicFileWriter::commit() {
  if (error_ || committed_) return error_;
  if (syscalls_.fsync(fd_) != 0) return error_ = lastError();
  // The file stays open, and locked, until it has its final name.
  if (syscalls_.rename(tempPath_.c_str(), target_.c_str()) != 0) return error_ = lastError();
  committed_ = true;

  // From here on the target holds the new content whatever happens; what can
  // still fail is only whether it survives a crash.
  int fd = fd_;
  fd_ = -1;
  if (syscalls_.close(fd) != 0) syncError_ = lastError();

  std::filesystem::path directory = target_.parent_path();
  if (directory.empty()) directory = ".";
  int dirFd = syscalls_.open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dirFd < 0) {
    if (!syncError_) syncError_ = lastError();
  } else {
    if (syscalls_.fsync(dirFd) != 0 && !syncError_) syncError_ = lastError();
    syscalls_.close(dirFd);
  }
  if (syncError_) return error_ = AtomicFileError::replacedNotDurable;

  removeStaleTemporaries();
  return error_;
}

void AtomicFileWriter::removeStaleTemporaries() {
  std::filesystem::path directory = target_.parent_path();
  if (directory.empty()) directory = ".";
  const std::string targetName = target_.filename().string();
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path path = entries->path();
    if (!isTemporaryOf(path.filename().string(), targetName)) continue;
    // Not followed through links, and never blocking on a FIFO: only a
    // regular file is a writer's temporary.
    int fd = syscalls_.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) continue;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        lockFile(syscalls_, fd, LOCK_EX | LOCK_NB) == 0) {
      // Unlocked: its writer is gone. Removed only if the name still leads to
      // the file that was checked (a writer may have renamed it meanwhile).
      struct stat named {};
      if (::lstat(path.c_str(), &named) == 0 && sameFile(opened, named)) {
        syscalls_.unlink(path.c_str());
      }
    }
    syscalls_.close(fd);
  }
}

std::error_code replaceFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                      mode_t mode) {
  AtomicFileWriter writer(target, mode);
  writer.write(bytes);
  return writer.commit();
}

}  // namespace platform

#include "keywipe/zeroize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace keywipe {

const char* fnfexception::what() const noexcept {
  return "File not found exception";
}
const char* rvexception::what() const noexcept {
  return "Read-verify exception";
}

const fnfexception kFileNotFound;
const rvexception kReadVerifyFailed;

namespace {

// Large enough that a key file of any plausible size takes a handful of
// system calls, small enough to be a harmless allocation.
constexpr std::size_t kChunkSize = 1 << 20;

// O_NOFOLLOW: a symbolic link planted at the key's path must not redirect the
// wipe (or the verification) to some other file. O_NONBLOCK: a FIFO swapped in
// must not hang the tool; it has no effect on regular files.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

FileDescriptor openFile(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | kOpenFlags);
  } while (fd < 0 && errno == EINTR);
  return FileDescriptor(fd);
}

// The system's text for `error` (an errno value), as strerror gives it.
std::string systemReason(int error) {
  return std::generic_category().message(error);
}

// The detail of a failure: which file, which operation, why.
std::string keyFailure(const std::string& path, const std::string& operation,
                       const std::string& reason) {
  return path + ": " + operation + ": " + reason;
}

// Stores `text` in `why` when the caller asked for it; returns false, the
// failure result of the functions that use it.
bool failWith(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return false;
}

// What a file of `mode` is, for a refusal of anything but a regular file.
const char* fileTypeName(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link, which is not followed (opened with O_NOFOLLOW)";
  if (S_ISDIR(mode)) return "a directory, not a regular file";
  if (S_ISCHR(mode)) return "a character device, not a regular file";
  if (S_ISBLK(mode)) return "a block device, not a regular file";
  if (S_ISFIFO(mode)) return "a FIFO, not a regular file";
  if (S_ISSOCK(mode)) return "a socket, not a regular file";
  return "not a regular file";
}

// Empty when `fd` is the regular file that was sized, not one put in its place
// since; otherwise why not.
std::string differenceFrom(int fd, const KeyFileStatus& status) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "fstat: " + systemReason(errno);
  if (!S_ISREG(st.st_mode) || st.st_dev != status.device || st.st_ino != status.inode) {
    return "not the file that was sized: another was put at the path since";
  }
  return std::string();
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool FileDescriptor::close() {
  if (fd_ < 0) return false;
  int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close fails, so it is never retried.
  return ::close(fd) == 0;
}

KeyFileStatus keyFileSize(const std::string& path) {
  // O_PATH needs no permission on the file itself, so a key file that cannot
  // be written still gets sized and reported before the rewrite fails.
  FileDescriptor probe = openFile(path, O_PATH);
  if (!probe.valid()) {
    throw fnfexception(keyFailure(path, "open(O_PATH|O_NOFOLLOW)", systemReason(errno)));
  }
  struct stat st;
  if (::fstat(probe.get(), &st) != 0) {
    throw fnfexception(keyFailure(path, "fstat", systemReason(errno)));
  }
  if (!S_ISREG(st.st_mode)) throw fnfexception(keyFailure(path, "fstat", fileTypeName(st.st_mode)));
  KeyFileStatus status;
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.device = st.st_dev;
  status.inode = st.st_ino;
  return status;
}

bool writeZeros(const std::string& path, const KeyFileStatus& status, std::string* why) {
  if (status.size == 0) return true;
  // No O_TRUNC: truncating would free the key's blocks unwritten and let the
  // file system put the zeros elsewhere.
  static const char* const kOpen = "open(O_WRONLY|O_NOFOLLOW)";
  FileDescriptor file = openFile(path, O_WRONLY);
  if (!file.valid()) return failWith(why, keyFailure(path, kOpen, systemReason(errno)));
  if (std::string difference = differenceFrom(file.get(), status); !difference.empty()) {
    return failWith(why, keyFailure(path, kOpen, difference));
  }

  const std::vector<char> zeros(kChunkSize, 0);
  std::uint64_t offset = 0;
  while (offset < status.size) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, status.size - offset));
    ssize_t written = ::pwrite(file.get(), zeros.data(), want, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      return failWith(why, keyFailure(path, "pwrite at offset " + std::to_string(offset),
                                      written < 0 ? systemReason(errno) : "nothing written"));
    }
    offset += static_cast<std::uint64_t>(written);
  }
  if (::fdatasync(file.get()) != 0) {
    return failWith(why, keyFailure(path, "fdatasync", systemReason(errno)));
  }
  // The zeros are on the device now; dropping the clean cached pages makes the
  // read-back come from the device instead of from memory. Only advice: some
  // file systems (tmpfs) keep their pages, so its result is not a failure.
  (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED);
  if (!file.close()) return failWith(why, keyFailure(path, "close", systemReason(errno)));
  return true;
}

bool readVerify(const std::string& path, const KeyFileStatus& status, std::string* why) {
  if (status.size == 0) return true;
  static const char* const kOpen = "open(O_RDONLY|O_NOFOLLOW)";
  FileDescriptor file = openFile(path, O_RDONLY);
  if (!file.valid()) return failWith(why, keyFailure(path, kOpen, systemReason(errno)));
  if (std::string difference = differenceFrom(file.get(), status); !difference.empty()) {
    return failWith(why, keyFailure(path, kOpen, difference));
  }

  std::vector<char> buffer(kChunkSize);
  std::uint64_t offset = 0;
  while (offset < status.size) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, status.size - offset));
    ssize_t got = ::pread(file.get(), buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      return failWith(why, keyFailure(path, "pread at offset " + std::to_string(offset),
                                      got < 0 ? systemReason(errno)
                                              : "end of file before " +
                                                    std::to_string(status.size) + " bytes"));
    }
    auto end = buffer.begin() + got;
    auto nonZero = std::find_if(buffer.begin(), end, [](char c) { return c != 0; });
    if (nonZero != end) {
      const std::uint64_t at = offset + static_cast<std::uint64_t>(nonZero - buffer.begin());
      return failWith(why,
                      keyFailure(path, "read-back", "byte " + std::to_string(at) + " is not zero"));
    }
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

void zeroizeKeyFile(const std::string& path, bool xml, std::ostream& out) {
  KeyFileStatus status = keyFileSize(path);
  if (!xml) {
    out << "Zeroizing file " << path << std::endl;
    out << "File size: " << status.size << std::endl;
  }
  // A failed rewrite is reported even when the file happens to hold zeros
  // already: the tool must not claim a wipe it could not do.
  std::string why;
  if (!writeZeros(path, status, &why) || !readVerify(path, status, &why)) {
    throw rvexception(why);
  }
  if (xml) {
    out << "<CommandResult>" << std::endl;
    out << "\t<Output>" << escapeXml(path) << " has been zeroized.</Output>" << std::endl;
    out << "</CommandResult>" << std::endl;
  } else {
    out << "Read-verify passed for " << path << std::endl;
  }
}

std::string escapeXml(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace keywipe

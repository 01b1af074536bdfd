#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <utility>

// Overwriting the node's private key file with zeros and proving it.
//
// The file is rewritten in place (never truncated or replaced), so the blocks
// that held the key are the ones overwritten, as far as the file system
// rewrites in place. None of these functions keeps state; each may be called
// from any thread, but two calls on the same file must not overlap.
namespace keywipe {

// A failure of the wipe: what() is the tool's fixed text, detail() names the
// key's path, the operation that failed and the system's reason
// ("<path>: <operation>: <reason>"), or is empty.
class KeyFileError : public std::exception {
 public:
  KeyFileError() = default;
  explicit KeyFileError(std::string detail) : detail_(std::move(detail)) {}
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// The key file is not there as a regular file: it is missing, its status
// cannot be read, or it is a symbolic link, a directory or a device.
class fnfexception : public KeyFileError {
 public:
  using KeyFileError::KeyFileError;
  const char* what() const noexcept override;  // "File not found exception"
};

// The key file could not be rewritten with zeros, or reading it back found a
// non-zero byte, fewer bytes than expected, or a read failure.
class rvexception : public KeyFileError {
 public:
  using KeyFileError::KeyFileError;
  const char* what() const noexcept override;  // "Read-verify exception"
};

// The process-wide instances, without a detail.
extern const fnfexception kFileNotFound;
extern const rvexception kReadVerifyFailed;

// Owns an open file descriptor and closes it when destroyed.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes now and reports whether the close succeeded (a deferred write
  // error can surface only here). The descriptor is released either way.
  bool close();

 private:
  int fd_ = -1;
};

// What the tool learnt about the key file before touching it: its size and
// which file it is, so that later opens can prove they reach the same file.
struct KeyFileStatus {
  std::uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

// Looks at `path` without following a symbolic link in its last component and
// without needing read or write permission. Returns the size in bytes as a
// 64-bit number (a file of 2 GiB or more keeps its full size).
// Throws fnfexception, with a detail, when the status cannot be read or the
// path is not a regular file (a symbolic link is refused, so its target is
// never touched).
KeyFileStatus keyFileSize(const std::string& path);

// Overwrites the first `status.size` bytes of the file at `path` with zeros, in
// place, in large writes; then syncs the data to the device and asks the
// kernel to drop its cached pages of the file, so that a later read comes from
// the device. Returns false when the file cannot be opened for writing, is no
// longer the file described by `status`, or a write or the sync fails. Writes
// nothing and returns true when the size is 0. On failure, `why` (when given)
// gets "<path>: <operation>: <reason>".
bool writeZeros(const std::string& path, const KeyFileStatus& status, std::string* why = nullptr);

// Reads the first `status.size` bytes of the file at `path` through a new
// descriptor. Returns true when every byte was read and every byte is zero;
// false on an open failure, a different file than `status` describes, a read
// failure or an end of file before `status.size` bytes. On failure, `why`
// (when given) gets "<path>: <operation>: <reason>".
bool readVerify(const std::string& path, const KeyFileStatus& status, std::string* why = nullptr);

// Sizes, overwrites and verifies the key file at `path`, then reports on `out`:
// in text mode "Zeroizing file <path>" and "File size: <n>" before the work and
// "Read-verify passed for <path>" after it; in XML mode only the three lines
// of the <CommandResult> element, with the path escaped for XML.
// Throws fnfexception (nothing written) or rvexception (see above), each with
// its detail.
void zeroizeKeyFile(const std::string& path, bool xml, std::ostream& out);

// `text` with &, <, >, " and ' replaced by their XML entities.
std::string escapeXml(const std::string& text);

}  // namespace keywipe

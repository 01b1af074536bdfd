#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace platform {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

std::string randomSuffix() {
  // The name only has to be unpredictable enough that two writers never pick
  // the same one; O_EXCL catches the rest.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  return text;
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, mode_t mode)
    : target_(std::move(target)) {
  std::filesystem::path directory = target_.parent_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path candidate =
        directory / (target_.filename().string() + ".tmp." + randomSuffix());
    fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      tempPath_ = candidate;
      // The umask may have taken bits away; the caller asked for these exactly.
      if (::fchmod(fd_, mode) != 0) error_ = lastError();
      return;
    }
    if (errno != EEXIST) break;
  }
  error_ = lastError();
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !tempPath_.empty()) ::unlink(tempPath_.c_str());
}

std::error_code AtomicFileWriter::write(std::string_view bytes) {
  while (!error_ && !bytes.empty()) {
    ssize_t written = ::write(fd_, bytes.data(), bytes.size());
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
  if (error_) return error_;
  if (::fsync(fd_) != 0) return error_ = lastError();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return error_ = lastError();
  if (::rename(tempPath_.c_str(), target_.c_str()) != 0) return error_ = lastError();
  committed_ = true;

  std::filesystem::path directory = target_.parent_path();
  if (directory.empty()) directory = ".";
  int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return error_ = lastError();
  if (::fsync(dirFd) != 0) error_ = lastError();
  ::close(dirFd);
  return error_;
}

std::error_code replaceFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                      mode_t mode) {
  AtomicFileWriter writer(target, mode);
  writer.write(bytes);
  return writer.commit();
}

}  // namespace platform

#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// Replaces a file so that readers, a crash or a power loss see either the old
// content or the new one, never a mix or an empty file.
//
// The new content goes to a fresh temporary file in the target's directory
// (created exclusively under an unpredictable name, so concurrent writers never
// share one), which commit() syncs, renames over the target and makes durable
// by syncing the directory. A writer destroyed without a successful commit()
// removes its temporary file.
//
// Not thread-safe: one writer belongs to one thread. Writers of the same target
// on different threads are safe against each other (the last commit wins).
class AtomicFileWriter {
 public:
  // Creates the temporary file next to `target` with permission bits `mode`
  // (exactly, regardless of the umask). Check error() before writing.
  AtomicFileWriter(std::filesystem::path target, mode_t mode);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // The first failure so far (creation or write); empty while all went well.
  std::error_code error() const { return error_; }

  // Path of the temporary file (empty when it could not be created).
  const std::filesystem::path& tempPath() const { return tempPath_; }

  // Appends bytes to the temporary file. Returns the writer's error state.
  std::error_code write(std::string_view bytes);

  // Syncs and renames the temporary file over the target, then syncs the
  // directory. Returns the first failure; on failure the target is untouched.
  std::error_code commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path tempPath_;
  int fd_ = -1;
  bool committed_ = false;
  std::error_code error_;
};

// Convenience: the whole replacement in one call.
std::error_code replaceFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                      mode_t mode);

}  // namespace platform

#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace platform {

class FileSyscalls;

// Errors of the atomic replacement that are not the system's own.
enum class AtomicFileError {
  // The target was replaced by the new content, but a step that makes the
  // replacement durable (closing the synced file, syncing the directory)
  // failed: after a crash or power loss the target may show its old content.
  // AtomicFileWriter::syncError() holds the system's error.
  replacedNotDurable = 1,
};

const std::error_category& atomicFileCategory() noexcept;
std::error_code make_error_code(AtomicFileError error) noexcept;

}  // namespace platform

template <>
struct std::is_error_code_enum<platform::AtomicFileError> : std::true_type {};

namespace platform {

// Replaces a file so that readers, a crash or a power loss see either the old
// content or the new one, never a mix or an empty file.
//
// The new content goes to a fresh temporary file in the target's directory,
// named "<target file name>.tmp.<16 hex digits>" (created exclusively under an
// unpredictable name, so concurrent writers never share one). commit() syncs
// it, renames it over the target and makes that durable by syncing the
// directory. A writer destroyed without a successful commit() removes its
// temporary file.
//
// A process killed before it could do either leaves its temporary file
// behind. Every live writer holds an exclusive flock() on its temporary file,
// so the next successful commit() of the same target can tell those stale
// temporaries from ones still in use, and removes them. Where the file system
// has no flock(), nothing can be told apart and no temporary is removed.
//
// Every system call goes through `syscalls` (FileSyscalls::system() unless a
// test injects failures), which must outlive the writer.
//
// Not thread-safe: one writer belongs to one thread. Writers of the same target
// on different threads or in different processes are safe against each other
// (the last commit wins).
class AtomicFileWriter {
 public:
  // Creates the temporary file next to `target` with the permission bits of
  // the regular file now at `target`, so that a replacement keeps the mode an
  // operator gave the file; with `mode` when there is none (or something other
  // than a regular file). The bits are set exactly, regardless of the umask.
  // Check error() before writing.
  AtomicFileWriter(std::filesystem::path target, mode_t mode);
  AtomicFileWriter(std::filesystem::path target, mode_t mode, FileSyscalls& syscalls);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // The first failure so far (creation, write or commit); empty while all went
  // well.
  std::error_code error() const { return error_; }

  // Path of the temporary file (empty when it could not be created).
  const std::filesystem::path& tempPath() const { return tempPath_; }

  // Appends bytes to the temporary file. Returns the writer's error state.
  std::error_code write(std::string_view bytes);

  // Syncs and renames the temporary file over the target, then syncs the
  // directory. Returns an empty code when the target durably holds the new
  // content; stale temporaries of the target are then removed (as far as
  // possible: failures there are not reported). Otherwise:
  //  - AtomicFileError::replacedNotDurable: the target already holds the new
  //    content, but may lose it in a crash (syncError() says why);
  //  - any other code (the system's error of the step that failed): the target
  //    is untouched, and the temporary file goes with the writer.
  // Call once; a later call returns the first result's error.
  std::error_code commit();

  // The system's error behind AtomicFileError::replacedNotDurable; empty
  // otherwise.
  std::error_code syncError() const { return syncError_; }

 private:
  void create(mode_t mode);
  void removeStaleTemporaries();

  FileSyscalls& syscalls_;
  std::filesystem::path target_;
  std::filesystem::path tempPath_;
  int fd_ = -1;
  bool committed_ = false;
  std::error_code error_;
  std::error_code syncError_;
};

// Convenience: the whole replacement in one call; returns what commit()
// returns (or the creation or write failure).
std::error_code replaceFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                      mode_t mode);

}  // namespace platform

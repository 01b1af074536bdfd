#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

// The permission bits of what the programs make in their installation: the
// databases, the settings, the feature level and the log hold what other local
// users have no business reading (vault contents, the node's identity in the
// cluster), so folders and files are the owner's alone, whatever the umask of
// whoever started the program.
//
// Every function may be called from any thread; restrictProcessUmask() and the
// creations race only on the umask, which nothing here reads.
namespace platform {

inline constexpr mode_t kPrivateDirectoryMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// The umask that the programs set at their start: no bit for group or others
// on anything created without an explicit mode (log4cxx's log files in
// particular, which it makes and rolls over with the library's default mode).
inline constexpr mode_t kProcessUmask = 077;

// Sets the process's umask to kProcessUmask; returns the one before. Call from
// main before any thread starts: the umask is the whole process's.
mode_t restrictProcessUmask();

// Creates the folder `directory` with kPrivateDirectoryMode exactly. Its
// parent must exist. Returns false when something is already at that name and
// leads to a folder (a symbolic link to one too), which is left as it is;
// true when it was made. Errors are errno values of the generic category
// (ENOTDIR when the name leads to something other than a folder).
bool createPrivateDirectory(const std::filesystem::path& directory, std::error_code& error);

// As createPrivateDirectory, for `directory` and each missing folder above it
// (each made with kPrivateDirectoryMode). Returns true when at least one was
// made.
bool createPrivateDirectories(const std::filesystem::path& directory, std::error_code& error);

// The same, throwing std::filesystem::filesystem_error (naming the path)
// instead.
bool createPrivateDirectories(const std::filesystem::path& directory);

// Creates `path` as an empty regular file with kPrivateFileMode exactly, when
// nothing is at that name; whatever is there already is left untouched (and
// is no error). Returns true when the file was made. Errors are errno values
// of the generic category.
bool createPrivateFile(const std::filesystem::path& path, std::error_code& error);

}  // namespace platform

#include "common/sqlite/opendatabase.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <sqlite3.h>

#include "common/sqlite/statementtexts.h"
#include "platform/file_modes.h"

namespace sqlite {

namespace {

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The first of the database `file`, its -wal and -shm files (those that
// exist) and its folder that the process may not use as SQLite must (read
// and write the files, write and search the folder), with the system's
// reason (EACCES, EPERM or EROFS); none (0) when it may use them all.
std::pair<std::filesystem::path, int> deniedAccess(const std::filesystem::path& file) {
  // A missing one is not refused (SQLite makes the files; a missing folder
  // is SQLite's own "unable to open database file").
  const auto refusal = [](const std::filesystem::path& path, int mode) {
    if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) return 0;
    const int error = errno;
    return error == EACCES || error == EPERM || error == EROFS ? error : 0;
  };
  // A folder that is no folder (a plain file named as the vault directory)
  // is SQLite's own "unable to open database file", not a refusal.
  const std::filesystem::path folder = file.parent_path();
  std::error_code notFolder;
  if (std::filesystem::is_directory(folder, notFolder)) {
    if (const int error = refusal(folder, W_OK | X_OK); error != 0) return {folder, error};
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path path = file.string() + suffix;
    if (const int error = refusal(path, R_OK | W_OK); error != 0) return {path, error};
  }
  return {std::filesystem::path(), 0};
}

// Whether the file system holding `folder` has no block left that the
// process may use (root may use the reserved ones).
bool noRoomIn(const std::filesystem::path& folder) {
  struct statvfs stats {};
  if (::statvfs(folder.c_str(), &stats) != 0) return false;
  return (::geteuid() == 0 ? stats.f_bfree : stats.f_bavail) == 0;
}

// The connection's own code and message, those of the call that just failed,
// with what the file system says about `file` when the code may be its doing.
[[noreturn]] void failWith(sqlite3* handle, const std::filesystem::path& file) {
  const int code = sqlite3_errcode(handle);
  const std::string message = sqlite3_errmsg(handle);
  const int primary = code & 0xff;
  const bool mayBeTheFileSystems = primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR ||
                                   primary == SQLITE_READONLY || primary == SQLITE_PERM ||
                                   primary == SQLITE_FULL;
  if (file.empty() || !mayBeTheFileSystems) throw OpenError(code, message);
  const auto [denied, reason] = deniedAccess(file);
  if (reason != 0) {
    throw OpenError(
        code, message + ": " + denied.string() + ": " + std::generic_category().message(reason),
        reason);
  }
  if (primary == SQLITE_FULL || noRoomIn(file.parent_path())) {
    throw OpenError(code, message + ": the disk is full: " + file.parent_path().string(), ENOSPC);
  }
  throw OpenError(code, message);
}

// The first column of the first row of `sql`, as text.
std::string readSetting(sqlite3* handle, const std::filesystem::path& file, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(handle, sql, -1, &raw, nullptr) != SQLITE_OK) failWith(handle, file);
  StatementHandle statement(raw);
  const int result = sqlite3_step(statement.get());
  if (result != SQLITE_ROW) {
    if (result == SQLITE_DONE) throw OpenError(SQLITE_ERROR, std::string(sql) + " returned no row");
    failWith(handle, file);
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
  return text == nullptr ? std::string() : std::string(text);
}

// Makes a new directory entry durable. Returns 0 or the errno of the failure.
int syncDirectory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

bool isCleanUp(const char* statement) {
  return std::strcmp(statement, statementTexts::vacuum) == 0 ||
         std::strcmp(statement, statementTexts::analyze) == 0;
}

// The open sequence, then the read-back of what it must have set. `file` is
// empty for an in-memory database.
void prepareForStore(sqlite3* handle, const std::string& name, const std::filesystem::path& file) {
  const bool inMemory = file.empty();
  for (const char* statement : statementTexts::openSequence) {
    if (sqlite3_exec(handle, statement, nullptr, nullptr, nullptr) == SQLITE_OK) continue;
    // VACUUM and ANALYZE only tidy the file and its statistics: on a full
    // disk the store still works from what it has, and refusing the open
    // would keep a node down that its peers could catch up. The first
    // commit that needs room fails on its own.
    if (isCleanUp(statement) && (sqlite3_extended_errcode(handle) & 0xff) == SQLITE_FULL) {
      continue;
    }
    failWith(handle, file);
  }

  // Changing the journal mode reports the mode in force instead of failing
  // (a VFS without shared memory keeps the old one); only WAL with FULL syncs
  // each commit before it returns.
  const std::string journalMode = readSetting(handle, file, "PRAGMA journal_mode");
  const char* wanted = inMemory ? "memory" : "wal";
  if (journalMode != wanted) {
    throw OpenError(SQLITE_ERROR,
                    "journal mode of " + name + " is " + journalMode + ", not " + wanted);
  }
  const std::string synchronous = readSetting(handle, file, "PRAGMA synchronous");
  if (synchronous != "2") {
    throw OpenError(SQLITE_ERROR,
                    "synchronous of " + name + " is " + synchronous + ", not 2 (FULL)");
  }
}

}  // namespace

void HandleCloser::operator()(sqlite3* handle) const noexcept {
  sqlite3_close_v2(handle);
}

DatabaseHandle openDatabase(const std::string& path, const char* vfsName, OpenSetup setup) {
  const bool inMemory = path == memoryDatabase;
  std::filesystem::path file;
  bool created = false;
  if (!inMemory) {
    file = std::filesystem::absolute(path);
    std::error_code ignored;
    created = !std::filesystem::exists(file, ignored);
  }
  if (created) {
    // SQLite would make the file with its default mode less the umask, and
    // gives the -wal, -shm and -journal files the mode of the database file:
    // made here first, the database and all of them are the owner's alone.
    // Failing here is left to the open below, which names the failure in
    // SQLite's terms.
    std::error_code ignored;
    platform::createPrivateFile(file, ignored);
  }
  const std::string name = inMemory ? path : file.string();

  // Without SQLITE_OPEN_URI; the absolute name keeps the library's own URI
  // default from reading it as one.
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfsName);
  DatabaseHandle handle(raw);
  if (opened != SQLITE_OK) {
    // Only when SQLite could not even allocate the connection is there no
    // handle to ask.
    if (!handle) throw OpenError(opened, sqlite3_errstr(opened));
    failWith(handle.get(), file);
  }
  if (!inMemory) {
    // Kept at close, the -shm file keeps its room for the next open, which
    // a full disk would refuse to a new one.
    int persist = 1;
    sqlite3_file_control(handle.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  }

  if (setup == OpenSetup::storeSequence) prepareForStore(handle.get(), name, file);

  if (created) {
    if (const int error = syncDirectory(file.parent_path()); error != 0) {
      throw OpenError(SQLITE_IOERR, "fsync of directory " + file.parent_path().string() +
                                        " failed: " + std::generic_category().message(error));
    }
  }
  return handle;
}

}  // namespace sqlite

#pragma once

#include <memory>
#include <stdexcept>
#include <string>

struct sqlite3;

namespace sqlite {

// Closes a connection handle with sqlite3_close_v2: a handle that still has
// unfinalized statements is closed when the last of them is finalized, so an
// owner never leaks it. Null is ignored.
struct HandleCloser {
  void operator()(sqlite3* handle) const noexcept;
};

// An open connection handle, owned.
using DatabaseHandle = std::unique_ptr<sqlite3, HandleCloser>;

// Why openDatabase failed: SQLite's result code and message as the failing
// connection reported them (for the open itself, a setup statement or the
// read-back of the settings), or SQLITE_IOERR and the system's message when
// the directory of a new database file could not be synced. what() is the
// message.
//
// SQLite's message does not say which file or why the system refused it
// ("unable to open database file", "disk I/O error"). For a failure that may
// be the file system's (SQLITE_CANTOPEN, SQLITE_IOERR, SQLITE_READONLY,
// SQLITE_PERM, SQLITE_FULL) openDatabase asks it, and the message goes on
// with what it says:
//   - "<message>: <path>: <system's reason>" when the process may not read
//     and write the database (or its -wal or -shm file), or not write and
//     search its folder (<path> is the first of those it may not use, the
//     reason EACCES's, EPERM's or EROFS's text);
//   - "<message>: the disk is full: <folder>" when the code is SQLITE_FULL or
//     the file system holding the database has no block left for the
//     process; systemError() is then ENOSPC.
class OpenError : public std::runtime_error {
 public:
  OpenError(int code, const std::string& message, int systemError = 0)
      : std::runtime_error(message), code_(code), systemError_(systemError) {}

  // A primary SQLite result code (14 SQLITE_CANTOPEN for a missing directory,
  // 5 SQLITE_BUSY for a database locked during the setup, ...).
  int code() const noexcept { return code_; }

  // What the file system said (an errno value: EACCES, EPERM, EROFS or
  // ENOSPC, as above); 0 when it said nothing.
  int systemError() const noexcept { return systemError_; }

 private:
  int code_;
  int systemError_;
};

// The text that selects SQLite's private in-memory database.
inline constexpr const char* memoryDatabase = ":memory:";

// What openDatabase does to a connection once it is open.
enum class OpenSetup {
  // The stores' own connections: the open sequence and its read-back below.
  storeSequence,
  // A second connection on a store's file that only works inside that
  // store's transactions (the state-transfer shadow): nothing is run or
  // changed, the file keeps the journal settings its store gave it.
  none,
};

// Opens the database `path` for reading and writing, creating the file when
// it is missing (its directory is not created), and, with
// OpenSetup::storeSequence, prepares it for the stores that keep their state
// in it:
//   - every statement of statementTexts::openSequence runs, one at a time and
//     in order (WAL, synchronous FULL, journal size limit, no secure delete,
//     VACUUM, ANALYZE); a VACUUM or ANALYZE that fails for want of room
//     (SQLITE_FULL) is rolled back by SQLite and passed over, any other
//     failure fails the open;
//   - the journal mode is read back and must be "wal" (for ":memory:",
//     "memory", which is all such a database can have), and synchronous must
//     read back 2 (FULL): every commit is synced before it returns;
//   - when the call created the file, the file's directory is synced once, so
//     that the new directory entry survives a power loss (SQLite syncs the
//     directory of the journal files it creates, not that of the database).
//
// `path` is exactly ":memory:" for a private in-memory database; any other
// text names a file and is made absolute against the current directory
// before SQLite sees it. This SQLite is built to read names beginning with
// "file:" as URIs, and an absolute path never begins so: "file:x.db" is the
// file of that name in the current directory, never a URI with options.
// `vfsName` names a registered VFS to open through (tests inject faults so);
// null selects the default VFS. `setup` OpenSetup::none skips the open
// sequence and the read-back; the path rules and the directory sync hold.
//
// Every connection to a file keeps the -wal and -shm files when it closes
// (SQLITE_FCNTL_PERSIST_WAL; the WAL is checkpointed and emptied as before):
// a WAL database cannot be opened without a -shm of its full size, and one
// deleted at a clean stop could not be made again on a full disk.
//
// Returns the open handle, owned by the caller. Throws OpenError with the
// connection's own code and message (and what the file system says, see
// OpenError) on any failure, after closing the handle (no handle, descriptor
// or memory is left behind); std::bad_alloc when memory runs out before
// SQLite is reached.
//
// Any thread; the handle is then used by one thread at a time.
DatabaseHandle openDatabase(const std::string& path, const char* vfsName = nullptr,
                            OpenSetup setup = OpenSetup::storeSequence);

}  // namespace sqlite

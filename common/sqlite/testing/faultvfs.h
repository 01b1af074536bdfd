#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/classlib/mutex.h"

namespace sqlite::testing {

struct FaultVfsRegistration;

// A VFS for tests: it forwards every call to the default VFS and can make
// the k-th read, write or sync of the files opened through it fail, once or
// from then on, the way a failing disk, a full disk or a crash would.
// Shared memory (the WAL index) is forwarded untouched; memory mapping is
// never granted, so every page SQLite reads goes through the counted read.
//
// Counting covers every file opened through the VFS (database, WAL,
// journals, VACUUM's temporary database) and starts when the VFS is made and
// again at each failAt() or resetCounts().
//
// Thread-safety: SQLite may call the VFS from any thread; the controls below
// may be called from any thread too (mutex_ guards the fault plan).
class FaultVfs {
 public:
  enum class Operation { read, write, sync };

  // Registers the VFS under `name`, as the process's default VFS when
  // `makeDefault` (every later open that names no VFS goes through it, so
  // that a whole program's databases can be made to fail). Throws
  // std::runtime_error when SQLite refuses to register it.
  explicit FaultVfs(std::string name = "fault", bool makeDefault = false);

  // Unregisters the VFS.
  // REQUIRES: no connection opened through it is still open.
  ~FaultVfs();

  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  // The name to pass to sqlite3_open_v2 or sqlite::openDatabase.
  const char* name() const;

  // From now on the `nth` call (1 for the next one) of `operation` returns
  // `code` (for example SQLITE_IOERR_READ, SQLITE_FULL, SQLITE_IOERR_FSYNC)
  // without reaching the file; with `sticky`, every later call of that
  // operation fails the same way. Replaces an earlier plan and restarts the
  // counts.
  void failAt(Operation operation, std::uint64_t nth, int code, bool sticky = false);

  // Lets every call through again (the counts go on).
  void disarm();

  // From now on the plan fails only calls on files whose path contains
  // `fragment` ("raru.db" also matches its "raru.db-wal"); the counts still
  // cover every file, so that the `nth` call of a plan may be another
  // file's (meant for sticky plans). Empty: every file (the default).
  void onlyFiles(std::string fragment);

  // Restarts the counts at 0; the plan stays.
  void resetCounts();

  // Besides the plan, for failures drawn by chance (a simulator's): every
  // call that the plan lets through asks `decide`, with the operation and
  // the file's path (null for a temporary file), which returns the code to
  // fail the call with or 0 to let it through. Its failures count in
  // neither failures() nor the plan. `decide` runs on the thread of the
  // call, outside the VFS's lock, and must not open or use a database
  // through this VFS. Null (the default): none. Replaces an earlier one.
  using Decider = std::function<int(Operation operation, const char* path)>;
  void setDecider(Decider decide);

  // Calls of `operation` since the counts last restarted, failed ones
  // included.
  std::uint64_t count(Operation operation) const;

  // How many calls the current plan has failed.
  std::uint64_t failures() const;

  // Called by the file wrappers: counts one call of `operation` on the file
  // at `path` (null for a temporary file) and returns the code to fail it
  // with, or 0 to let it through. Not for tests.
  int onCall(Operation operation, const char* path) EXCLUDES(mutex_);

 private:
  std::string name_;
  std::unique_ptr<FaultVfsRegistration> registration_;  // what SQLite holds

  mutable kelda::Mutex mutex_;
  std::uint64_t counts_[3] GUARDED_BY(mutex_) = {0, 0, 0};
  bool armed_ GUARDED_BY(mutex_) = false;
  Operation operation_ GUARDED_BY(mutex_) = Operation::read;
  std::uint64_t nth_ GUARDED_BY(mutex_) = 0;
  int code_ GUARDED_BY(mutex_) = 0;
  bool sticky_ GUARDED_BY(mutex_) = false;
  std::uint64_t failures_ GUARDED_BY(mutex_) = 0;
  std::string only_files_ GUARDED_BY(mutex_);
  std::shared_ptr<const Decider> decider_ GUARDED_BY(mutex_);
};

// One way a commit fails: the first `operation` after failAt(operation, 1,
// code) returns `code`.
struct CommitFault {
  const char* name;
  FaultVfs::Operation operation;
  int code;
};

// The commit failures a store that groups its writes must treat alike: the
// WAL write fails, the disk is full, the sync fails.
const std::vector<CommitFault>& commitFaults();

}  // namespace sqlite::testing

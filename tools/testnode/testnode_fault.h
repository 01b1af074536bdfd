#pragma once

#include <memory>
#include <string>
#include <vector>

namespace sqlite::testing {
class FaultVfs;
}

// The `faultvfs` command of testnode (test code): the fault-injecting SQLite
// VFS (common/sqlite/testing/faultvfs.h) as the process's default VFS, so
// that the node's own databases ("paxos.db", "raru.db") can be made to fail
// the way a full or failing disk fails them. Each command answers one line.
//
//   faultvfs install                  -> ok (before `vault start`: only the
//                                        databases opened later go through it)
//   faultvfs fail OP CODE [FILE]      -> ok; from the next call on, every OP
//                                        (read, write or sync) on a file whose
//                                        path contains FILE (any file without
//                                        one) returns CODE: a decimal SQLite
//                                        result code, or full, ioerr_write,
//                                        ioerr_fsync, ioerr_read
//   faultvfs disarm                   -> ok; every call goes through again
//   faultvfs failures                 -> failures <calls the plan failed>
//
// Failures answer "error <text>"; a command before install "error faultvfs
// is not installed". Command thread only.
class FaultCommands {
 public:
  FaultCommands();
  // Unregisters the VFS. REQUIRES: no database opened through it is open.
  ~FaultCommands();
  FaultCommands(const FaultCommands&) = delete;
  FaultCommands& operator=(const FaultCommands&) = delete;

  // Runs `faultvfs <args>`; returns the answer line.
  std::string run(const std::vector<std::string>& args);

 private:
  std::unique_ptr<sqlite::testing::FaultVfs> vfs_;
};

/*
 * Turns the words of a `faultvfs` command into calls on one FaultVfs and gives back a one-line
 * answer. The VFS exists from `install` until the object is destroyed, and vfs_ being set is what
 * the other verbs test for. Malformed commands get the usage line, while a bad CODE leaves run()
 * as an exception.
 */
#include "tools/testnode/testnode_fault.h"

#include <cstdint>
#include <map>
#include <stdexcept>

#include <sqlite3.h>

#include "common/sqlite/testing/faultvfs.h"

namespace {

using sqlite::testing::FaultVfs;

const char kFaultUsage[] =
    "error usage: faultvfs install | fail read|write|sync CODE [FILE] | disarm | failures";

// CODE of `faultvfs fail`: a name for the usual disk failures, or SQLite's
// number.
int faultCodeOf(const std::string& text) {
  static const std::map<std::string, int> kNamed = {{"full", SQLITE_FULL},
                                                    {"ioerr_write", SQLITE_IOERR_WRITE},
                                                    {"ioerr_fsync", SQLITE_IOERR_FSYNC},
                                                    {"ioerr_read", SQLITE_IOERR_READ}};
  const auto named = kNamed.find(text);
  if (named != kNamed.end()) return named->second;
  std::size_t used = 0;
  const int code = std::stoi(text, &used, 10);
  // stoi stops at the first character that is no digit, so for "13x" it reads 13 with `used` at 2
  // of 3 and the text is refused. Zero is refused because SQLITE_OK would be no failure.
  if (used != text.size() || code <= 0) throw std::invalid_argument("bad code " + text);
  return code;
}

}  // namespace

FaultCommands::FaultCommands() = default;

// Defined here, where FaultVfs is a complete type, as the unique_ptr needs to delete it.
FaultCommands::~FaultCommands() = default;

std::string FaultCommands::run(const std::vector<std::string>& args) {
  if (args.empty()) return kFaultUsage;
  const std::string& verb = args[0];
  if (verb == "install" && args.size() == 1) {
    // Replacing the VFS would destroy one that open databases may still be using.
    if (vfs_) return "error faultvfs is installed already";
    vfs_ = std::make_unique<FaultVfs>("testnode-fault", true);
    return "ok";
  }
  if (!vfs_) return "error faultvfs is not installed";
  if (verb == "fail" && (args.size() == 3 || args.size() == 4)) {
    static const std::map<std::string, FaultVfs::Operation> kOperations = {
        {"read", FaultVfs::Operation::read},
        {"write", FaultVfs::Operation::write},
        {"sync", FaultVfs::Operation::sync}};
    const auto operation = kOperations.find(args[1]);
    if (operation == kOperations.end()) return kFaultUsage;
    // Parsed before the plan is touched, so a bad code throws and leaves the earlier plan in
    // force.
    const int code = faultCodeOf(args[2]);
    // Set on every `fail`, so that the FILE of an earlier command does not carry over.
    vfs_->onlyFiles(args.size() == 4 ? args[3] : std::string());
    vfs_->failAt(operation->second, 1, code, true);
    return "ok";
  }
  if (verb == "disarm" && args.size() == 1) {
    vfs_->disarm();
    return "ok";
  }
  if (verb == "failures" && args.size() == 1) {
    return "failures " + std::to_string(vfs_->failures());
  }
  return kFaultUsage;
}

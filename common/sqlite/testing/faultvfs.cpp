/*
 * Puts a layer between SQLite and its default VFS. The constructor registers a sqlite3_vfs whose
 * functions hand their calls on to the default one, kept in pAppData. faultOpen wraps each file it
 * opens and installs kFaultMethods, whose read, write and sync first ask the owner's onCall and
 * touch the real file only when that returns 0. onCall counts the call, applies the armed plan and
 * then consults the decider; one mutex guards all of that state. SQLite keeps pointers into the
 * FaultVfs object, which must therefore outlive every connection opened through it.
 */
#include "common/sqlite/testing/faultvfs.h"

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <sqlite3.h>

namespace sqlite::testing {

// Standard layout with the VFS first: SQLite's sqlite3_vfs pointer is also a
// pointer to the registration.
struct FaultVfsRegistration {
  sqlite3_vfs vfs;
  // Not owned: the FaultVfs owns this registration. faultOpen copies the pointer into each file it
  // opens.
  FaultVfs* owner;
};

namespace {

// The wrapper SQLite allocates for each file (szOsFile): our header, then the
// default VFS's own file object.
struct FaultFile {
  // Must stay first: SQLite knows the file only as a sqlite3_file pointer, and wrapper() casts
  // that back to the whole header.
  sqlite3_file base;
  FaultVfs* owner;
  // The name SQLite opened the file with; SQLite keeps it unchanged until
  // the close. Null for a temporary file.
  const char* path;
  // The default VFS's object starts right behind this header in the same allocation. With 8-byte
  // pointers the header takes 24 bytes, so the object sits at offset 24.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
static_assert(sizeof(FaultFile) % 8 == 0, "the wrapped file object must stay aligned");

FaultFile* wrapper(sqlite3_file* file) {
  return reinterpret_cast<FaultFile*>(file);
}
sqlite3_file* real(sqlite3_file* file) {
  return wrapper(file)->real();
}
sqlite3_vfs* defaultVfs(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

// Closes only the wrapped file; the memory of both objects is SQLite's to free. Like the other
// calls that skip onCall, a close is neither counted nor made to fail.
int faultClose(sqlite3_file* file) {
  return real(file)->pMethods->xClose(real(file));
}
// A nonzero code goes back to SQLite as the result of the read, with the buffer left unfilled.
int faultRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  if (int code = wrapper(file)->owner->onCall(FaultVfs::Operation::read, wrapper(file)->path))
    return code;
  return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
}
// A failed write leaves the file as it was: no part of the buffer reaches it.
int faultWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  if (int code = wrapper(file)->owner->onCall(FaultVfs::Operation::write, wrapper(file)->path))
    return code;
  return real(file)->pMethods->xWrite(real(file), buffer, amount, offset);
}
int faultTruncate(sqlite3_file* file, sqlite3_int64 size) {
  return real(file)->pMethods->xTruncate(real(file), size);
}
int faultSync(sqlite3_file* file, int flags) {
  if (int code = wrapper(file)->owner->onCall(FaultVfs::Operation::sync, wrapper(file)->path))
    return code;
  return real(file)->pMethods->xSync(real(file), flags);
}
int faultFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return real(file)->pMethods->xFileSize(real(file), size);
}
int faultLock(sqlite3_file* file, int level) {
  return real(file)->pMethods->xLock(real(file), level);
}
int faultUnlock(sqlite3_file* file, int level) {
  return real(file)->pMethods->xUnlock(real(file), level);
}
int faultCheckReservedLock(sqlite3_file* file, int* result) {
  return real(file)->pMethods->xCheckReservedLock(real(file), result);
}
int faultFileControl(sqlite3_file* file, int operation, void* argument) {
  return real(file)->pMethods->xFileControl(real(file), operation, argument);
}
int faultSectorSize(sqlite3_file* file) {
  return real(file)->pMethods->xSectorSize(real(file));
}
int faultDeviceCharacteristics(sqlite3_file* file) {
  return real(file)->pMethods->xDeviceCharacteristics(real(file));
}
int faultShmMap(sqlite3_file* file, int page, int pageSize, int extend, void volatile** map) {
  return real(file)->pMethods->xShmMap(real(file), page, pageSize, extend, map);
}
int faultShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
}
void faultShmBarrier(sqlite3_file* file) {
  real(file)->pMethods->xShmBarrier(real(file));
}
int faultShmUnmap(sqlite3_file* file, int deleteFlag) {
  return real(file)->pMethods->xShmUnmap(real(file), deleteFlag);
}
// No mapped pages: SQLite then reads through xRead, where faults are counted.
int faultFetch(sqlite3_file*, sqlite3_int64, int, void** page) {
  *page = nullptr;
  // Success with a null page is how a VFS says that the range is not mapped; an error code here
  // would fail the read instead.
  return SQLITE_OK;
}
int faultUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return real(file)->pMethods->xUnfetch(real(file), offset, page);
}

// Filled by position, so the order must follow sqlite3_io_methods: swapping faultLock and
// faultUnlock, for example, would still compile. The leading 3 is the interface version, which
// tells SQLite that the shared-memory and fetch methods are present.
const sqlite3_io_methods kFaultMethods = {
    3,
    faultClose,
    faultRead,
    faultWrite,
    faultTruncate,
    faultSync,
    faultFileSize,
    faultLock,
    faultUnlock,
    faultCheckReservedLock,
    faultFileControl,
    faultSectorSize,
    faultDeviceCharacteristics,
    faultShmMap,
    faultShmLock,
    faultShmBarrier,
    faultShmUnmap,
    faultFetch,
    faultUnfetch,
};

int faultOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  FaultFile* wrapped = wrapper(file);
  // Cleared before the inner open, so that SQLite does not call xClose through leftover memory
  // when the open fails.
  wrapped->base.pMethods = nullptr;
  wrapped->owner = nullptr;
  wrapped->path = name;
  sqlite3_vfs* inner = defaultVfs(vfs);
  // The default VFS gets itself as the first argument and the space behind our header as its file,
  // so it works as if it were not wrapped.
  const int result = inner->xOpen(inner, name, wrapped->real(), flags, outFlags);
  // SQLite closes the file only when pMethods is set; a failed open of the
  // default VFS leaves its own pMethods null, and so do we.
  if (wrapped->real()->pMethods != nullptr) {
    wrapped->owner = reinterpret_cast<FaultVfsRegistration*>(vfs)->owner;
    wrapped->base.pMethods = &kFaultMethods;
  }
  // Passed on even if the methods were set: SQLite closes a file with non-null pMethods after a
  // failed open too, and the wrapper then forwards that close.
  return result;
}

// This and the functions below pass the default VFS, not `vfs`, as the first argument, because it
// may use its own pAppData, where ours holds something else.
int faultDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return defaultVfs(vfs)->xDelete(defaultVfs(vfs), name, syncDir);
}
int faultAccess(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  return defaultVfs(vfs)->xAccess(defaultVfs(vfs), name, flags, result);
}
int faultFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return defaultVfs(vfs)->xFullPathname(defaultVfs(vfs), name, size, out);
}
void* faultDlOpen(sqlite3_vfs* vfs, const char* name) {
  return defaultVfs(vfs)->xDlOpen(defaultVfs(vfs), name);
}
void faultDlError(sqlite3_vfs* vfs, int size, char* out) {
  defaultVfs(vfs)->xDlError(defaultVfs(vfs), size, out);
}
// Returns a pointer to a function that takes and returns nothing, the form xDlSym has in SQLite's
// interface.
void (*faultDlSym(sqlite3_vfs* vfs, void* library, const char* symbol))(void) {
  return defaultVfs(vfs)->xDlSym(defaultVfs(vfs), library, symbol);
}
void faultDlClose(sqlite3_vfs* vfs, void* library) {
  defaultVfs(vfs)->xDlClose(defaultVfs(vfs), library);
}
int faultRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return defaultVfs(vfs)->xRandomness(defaultVfs(vfs), size, out);
}
int faultSleep(sqlite3_vfs* vfs, int microseconds) {
  return defaultVfs(vfs)->xSleep(defaultVfs(vfs), microseconds);
}
int faultCurrentTime(sqlite3_vfs* vfs, double* now) {
  return defaultVfs(vfs)->xCurrentTime(defaultVfs(vfs), now);
}
int faultGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return defaultVfs(vfs)->xGetLastError(defaultVfs(vfs), size, out);
}
int faultCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  return defaultVfs(vfs)->xCurrentTimeInt64(defaultVfs(vfs), now);
}
// Changes the default VFS itself, so an override also affects databases opened without the
// wrapper.
int faultSetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return defaultVfs(vfs)->xSetSystemCall(defaultVfs(vfs), name, call);
}
sqlite3_syscall_ptr faultGetSystemCall(sqlite3_vfs* vfs, const char* name) {
  return defaultVfs(vfs)->xGetSystemCall(defaultVfs(vfs), name);
}
const char* faultNextSystemCall(sqlite3_vfs* vfs, const char* name) {
  return defaultVfs(vfs)->xNextSystemCall(defaultVfs(vfs), name);
}

// Index into counts_: read 0, write 1, sync 2. Another operation needs a longer counts_.
std::size_t indexOf(FaultVfs::Operation operation) {
  return static_cast<std::size_t>(operation);
}

}  // namespace

FaultVfs::FaultVfs(std::string name, bool makeDefault) : name_(std::move(name)) {
  if (sqlite3_initialize() != SQLITE_OK) throw std::runtime_error("SQLite failed to initialize");
  // Looked up before our own registration; with makeDefault the wrapper would otherwise find
  // itself. If another FaultVfs is the default at this point, this one wraps it and must be
  // destroyed first.
  sqlite3_vfs* inner = sqlite3_vfs_find(nullptr);
  // The wrappers call the version 3 functions, such as xSetSystemCall, without checking for them,
  // so an older VFS is refused here.
  if (inner == nullptr || inner->iVersion < 3) {
    throw std::runtime_error("the default VFS is missing or too old to wrap");
  }
  // faultOpen finds the owner of each new file through the registration.
  registration_ = std::make_unique<FaultVfsRegistration>();
  // Leaves the fields not set below at zero, among them the link that SQLite uses for its list of
  // VFSes.
  std::memset(&registration_->vfs, 0, sizeof(sqlite3_vfs));
  registration_->owner = this;
  sqlite3_vfs& vfs = registration_->vfs;
  vfs.iVersion = 3;
  // SQLite allocates this many bytes for each file: our header plus what the default VFS asks for.
  vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + inner->szOsFile;
  vfs.mxPathname = inner->mxPathname;
  // Points into name_, which must therefore not change while the VFS is registered.
  vfs.zName = name_.c_str();
  vfs.pAppData = inner;
  vfs.xOpen = faultOpen;
  vfs.xDelete = faultDelete;
  vfs.xAccess = faultAccess;
  vfs.xFullPathname = faultFullPathname;
  vfs.xDlOpen = faultDlOpen;
  vfs.xDlError = faultDlError;
  vfs.xDlSym = faultDlSym;
  vfs.xDlClose = faultDlClose;
  vfs.xRandomness = faultRandomness;
  vfs.xSleep = faultSleep;
  vfs.xCurrentTime = faultCurrentTime;
  vfs.xGetLastError = faultGetLastError;
  vfs.xCurrentTimeInt64 = faultCurrentTimeInt64;
  vfs.xSetSystemCall = faultSetSystemCall;
  vfs.xGetSystemCall = faultGetSystemCall;
  vfs.xNextSystemCall = faultNextSystemCall;
  // When this throws, the destructor does not run; nothing was registered, and the members free
  // themselves.
  if (sqlite3_vfs_register(&vfs, makeDefault ? 1 : 0) != SQLITE_OK) {
    throw std::runtime_error("SQLite refused to register the VFS " + name_);
  }
}

FaultVfs::~FaultVfs() {
  // Runs before the members are destroyed, so SQLite lets go of the registration and the name
  // while both still exist.
  sqlite3_vfs_unregister(&registration_->vfs);
}

const char* FaultVfs::name() const {
  return name_.c_str();
}

// The counts restart under the same lock, so `nth` is relative to this call. With nth = 2 for
// sync, the first sync passes and the second fails; a sticky plan fails the third as well. The
// file filter and the decider stay as they were.
void FaultVfs::failAt(Operation operation, std::uint64_t nth, int code, bool sticky) {
  kelda::MutexLock lock(mutex_);
  armed_ = true;
  operation_ = operation;
  nth_ = nth;
  code_ = code;
  sticky_ = sticky;
  failures_ = 0;
  for (auto& count : counts_) count = 0;
}

// Keeps failures() readable for the plan just ended, and does not silence a decider.
void FaultVfs::disarm() {
  kelda::MutexLock lock(mutex_);
  armed_ = false;
}

void FaultVfs::onlyFiles(std::string fragment) {
  kelda::MutexLock lock(mutex_);
  only_files_ = std::move(fragment);
}

// An armed plan counts from here again, so a one-time failure that has already happened can happen
// once more.
void FaultVfs::resetCounts() {
  kelda::MutexLock lock(mutex_);
  for (auto& count : counts_) count = 0;
}

std::uint64_t FaultVfs::count(Operation operation) const {
  kelda::MutexLock lock(mutex_);
  return counts_[indexOf(operation)];
}

std::uint64_t FaultVfs::failures() const {
  kelda::MutexLock lock(mutex_);
  return failures_;
}

// An empty function becomes a null pointer, which onCall takes as no decider. A call already
// running holds its own reference, so the old decider may still finish after this returns.
void FaultVfs::setDecider(Decider decide) {
  std::shared_ptr<const Decider> decider;
  if (decide) decider = std::make_shared<const Decider>(std::move(decide));
  kelda::MutexLock lock(mutex_);
  decider_ = std::move(decider);
}

int FaultVfs::onCall(Operation operation, const char* path) {
  std::shared_ptr<const Decider> decider;
  {
    kelda::MutexLock lock(mutex_);
    // Counted before the file filter is applied. If another file makes write 1 and the filtered
    // file makes write 2, a plan with nth = 1 fails neither unless it is sticky.
    const std::uint64_t call = ++counts_[indexOf(operation)];
    const bool planned = armed_ && operation == operation_ &&
                         (only_files_.empty() ||
                          (path != nullptr && std::strstr(path, only_files_.c_str()) != nullptr));
    // A planned failure returns at once, so the decider is not asked about it.
    if (planned && (call == nth_ || (sticky_ && call > nth_))) {
      ++failures_;
      return code_;
    }
    decider = decider_;
  }
  // Outside the lock: the decider may call back into the controls.
  return decider ? (*decider)(operation, path) : 0;
}

// Built on the first call and kept until the program ends, so the reference stays valid. The first
// two entries fail the same operation and differ only in the code that SQLite sees.
const std::vector<CommitFault>& commitFaults() {
  static const std::vector<CommitFault> faults = {
      {"the WAL write fails", FaultVfs::Operation::write, SQLITE_IOERR_WRITE},
      {"the disk is full", FaultVfs::Operation::write, SQLITE_FULL},
      {"the sync fails", FaultVfs::Operation::sync, SQLITE_IOERR_FSYNC},
  };
  return faults;
}

}  // namespace sqlite::testing

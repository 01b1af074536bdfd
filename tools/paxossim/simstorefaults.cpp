/*
 * Decides, for each read, write or sync that a node's fault VFS reports, whether it passes (0) or
 * fails with an SQLite error code. The callback installed by attach() leads into decide(), which
 * either draws by chance or, for a planned instance, hands over to planned(); both report a
 * failure through failed(), which counts and traces it. Quiet and Within steer these decisions
 * through thread-local state rather than arguments, so they affect every instance used on the same
 * thread and must be open on the thread that makes the file calls.
 */
#include "tools/paxossim/simstorefaults.h"

#include <cstring>

#include <sqlite3.h>

namespace raru {
namespace paxos {
namespace sim {

namespace {

using ::sqlite::testing::FaultVfs;

// The Quiet scopes open on this thread, and the place its work is at.
thread_local int quietScopes = 0;
thread_local SimStoreFaults::Place currentPlace = SimStoreFaults::Place::none;

const char* operationName(FaultVfs::Operation operation) {
  switch (operation) {
    case FaultVfs::Operation::read:
      return "read";
    case FaultVfs::Operation::write:
      return "write";
    case FaultVfs::Operation::sync:
      return "sync";
  }
  return "call";
}

// The default stands for SQLITE_IOERR_FSYNC, the one other code passed here; a new code needs its
// own case or the trace misnames it.
const char* codeName(int code) {
  switch (code) {
    case SQLITE_IOERR_READ:
      return "SQLITE_IOERR_READ";
    case SQLITE_IOERR_WRITE:
      return "SQLITE_IOERR_WRITE";
    case SQLITE_FULL:
      return "SQLITE_FULL";
    default:
      return "SQLITE_IOERR_FSYNC";
  }
}

// The file's own name, without the node's temporary directory.
std::string fileName(const char* path) {
  if (path == nullptr) return "a temporary file";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// raru.db or one of its journals (not paxos.db's).
bool vaultStore(const char* path) {
  // A substring test, so raru.db-wal matches as raru.db does; a file without a name never does.
  return path != nullptr && std::strstr(path, "raru.db") != nullptr;
}

}  // namespace

SimStoreFaults::Quiet::Quiet() {
  ++quietScopes;
}

SimStoreFaults::Quiet::~Quiet() {
  --quietScopes;
}

// Keeps the enclosing place so that nested scopes unwind to it, not to none.
SimStoreFaults::Within::Within(Place place) : outer_(currentPlace) {
  currentPlace = place;
}

SimStoreFaults::Within::~Within() {
  currentPlace = outer_;
}

SimStoreFaults::SimStoreFaults(double chance, std::uint64_t seed, bool planned)
    : chance_(chance), planned_(planned), random_(seed ^ 0x73746f7265ull) {}

void SimStoreFaults::attach(int node, FaultVfs& vfs) {
  if (!inUse()) return;
  vfs.setDecider([this, node](FaultVfs::Operation operation, const char* path) {
    return decide(node, operation, path);
  });
}

// Overwrites the whole entry, so planning again after a strike arms the node afresh.
void SimStoreFaults::plan(int node, Place place) {
  plans_[node] = Plan{place, false};
}

bool SimStoreFaults::struck(int node) const {
  const auto found = plans_.find(node);
  return found != plans_.end() && found->second.struck;
}

std::uint64_t SimStoreFaults::injected(int node) const {
  const auto found = by_node_.find(node);
  return found == by_node_.end() ? 0 : found->second;
}

// Quiet is tested before anything is drawn, so the simulator's own reads do not shift which later
// calls fail.
int SimStoreFaults::decide(int node, FaultVfs::Operation operation, const char* path) {
  if (quietScopes > 0) return 0;
  if (planned_) return planned(node, operation, path);
  // Nothing is drawn outside the fault phase: the quiet period's calls
  // leave the stream as it is.
  if (!on_ || !random_.chance(chance_)) return 0;
  int code = SQLITE_IOERR_READ;
  if (operation == FaultVfs::Operation::write)
    code = random_.chance(0.5) ? SQLITE_IOERR_WRITE : SQLITE_FULL;
  else if (operation == FaultVfs::Operation::sync)
    code = SQLITE_IOERR_FSYNC;
  return failed(node, operation, path, code, "");
}

// Calls that do not match leave the plan armed: during an install, reads and writes pass until the
// first sync. Setting struck before failing lets the calls that follow, such as a rollback's,
// pass.
int SimStoreFaults::planned(int node, FaultVfs::Operation operation, const char* path) {
  const auto found = plans_.find(node);
  if (found == plans_.end() || found->second.struck || !vaultStore(path)) return 0;
  Plan& plan = found->second;
  if (plan.place != currentPlace) return 0;
  if (plan.place == Place::prune && operation == FaultVfs::Operation::write) {
    plan.struck = true;
    return failed(node, operation, path, SQLITE_IOERR_WRITE, " as planned, while it prunes");
  }
  if (plan.place == Place::install && operation == FaultVfs::Operation::sync) {
    plan.struck = true;
    return failed(node, operation, path, SQLITE_IOERR_FSYNC,
                  " as planned, at the install's commit");
  }
  return 0;
}

// Both counters rise together, so the per-node counts add up to the total.
int SimStoreFaults::failed(int node, FaultVfs::Operation operation, const char* path, int code,
                           const char* why) {
  ++injected_;
  ++by_node_[node];
  if (trace_)
    trace_("node " + std::to_string(node) + " store fault: " + operationName(operation) + " of " +
           fileName(path) + " fails with " + codeName(code) + why);
  return code;
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru

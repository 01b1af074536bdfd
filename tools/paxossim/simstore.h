#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "raru/paxos/roles/replicatorstorage.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "tools/paxossim/simrandom.h"

namespace testsupport {
class TempDir;
}

namespace sqlite::testing {
class FaultVfs;
}

// Where a simulated node keeps its replicator and acceptor storage, and how
// a crash strikes it. Test code; every call on the scheduler's thread (or
// the node's loop, which that thread steps).
namespace raru {
namespace paxos {
namespace sim {

struct SimCrashState;

// The storage of one node, outliving the node's lives:
//   memory  the node's MemoryStore (as the roles' other state);
//   sqlite  "paxos.db" in a fresh temporary directory of the node's own,
//           through a fault-injecting VFS. A crash drops the Replicator and
//           with it the connection, so an open transaction is lost.
// The state machines stay on the MemoryStore in both.
class SimStore {
 public:
  // "memory" or "sqlite" (the caller checked). `store` (not owned) is the
  // node's MemoryStore and outlives this; `node` names the node's VFS. For
  // sqlite, makes the directory and the database with the row of
  // `stateMachineId` (memory: the caller makes the row). Throws what
  // SQLite's storage throws.
  SimStore(const std::string& kind, testing::MemoryStore& store, int node,
           const std::string& stateMachineId);
  ~SimStore();

  SimStore(const SimStore&) = delete;
  SimStore& operator=(const SimStore&) = delete;

  // The storage of a node starting: every fault disarmed, then a provider
  // over the store (sqlite: a new connection). Throws StorageError when the
  // database does not open.
  boost::shared_ptr<StorageProvider> provider();

  // Arms a crash in the middle of the node's next handlers: memory, at the
  // k-th MemoryStore write (k drawn in 1..4, the same draw as always);
  // sqlite, at that write or at the k-th read, write or sync of the
  // database's files, after which every such call fails: the process died
  // there, and nothing it did after reaches the disk.
  void armCrash(SimRandom& random);

  // Disarms a crash not reached yet.
  void disarm();

  // sqlite: the VFS the node's files go through (its databases share it,
  // as they share the node's disk); null for memory.
  ::sqlite::testing::FaultVfs* vfs();
  // sqlite: whether the crash armed struck (a failure of it, not one of
  // the VFS's decider, was the node's end); false for memory.
  bool crashStruck() const;

 private:
  class CrashingProvider;

  const bool sqlite_;
  testing::MemoryStore& store_;
  std::unique_ptr<testsupport::TempDir> dir_;
  std::shared_ptr<SimCrashState> crash_;  // sqlite: its VFS and crash plan
};

}  // namespace sim
}  // namespace paxos
}  // namespace raru

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/sqlite/testing/faultvfs.h"
#include "tools/paxossim/simrandom.h"

// Failures of the nodes' stores (paxossim --store-faults, and the fixed
// schedules that fail one call on purpose): each read, write and sync of a
// node's database files, the vault store's and the consensus store's alike,
// may fail wherever it happens (a perform, the partner commit of a grouped
// turn, the pruning of garbage collection, the install of a state
// transfer, a transaction's first read of a page). Test code; every call on
// the scheduler's thread, which steps every node's loop.
namespace raru {
namespace paxos {
namespace sim {

class SimStoreFaults {
 public:
  // Where the work on this thread is, for a planned failure (see plan()).
  enum class Place { none, prune, install };

  // Fails each call with `chance` (0: never), drawn from a stream of
  // `seed`'s own, so that a schedule's other draws stay as they were and
  // the same seed fails the same calls; off until setOn(true). `planned`:
  // a fixed schedule fails calls through plan() instead.
  SimStoreFaults(double chance, std::uint64_t seed, bool planned = false);

  SimStoreFaults(const SimStoreFaults&) = delete;
  SimStoreFaults& operator=(const SimStoreFaults&) = delete;

  // Whether any call can fail at all (a chance above 0, or plans): only
  // then do the nodes' files go through attach()'s decider.
  bool inUse() const { return chance_ > 0 || planned_; }

  // Node `node`'s files fail through `vfs` (which must outlive this, or
  // have its decider cleared first): a read with SQLITE_IOERR_READ, a write
  // with SQLITE_IOERR_WRITE or SQLITE_FULL, a sync with
  // SQLITE_IOERR_FSYNC. Nothing when not inUse().
  void attach(int node, ::sqlite::testing::FaultVfs& vfs);

  // The fault phase: failures are drawn by chance only while on.
  void setOn(bool on) { on_ = on; }

  // One failure at node `node`, at the first call of its kind there:
  //   prune    a write of raru.db while the node's acceptor prunes (the
  //            partner commit of the vault store, which the pruning's use
  //            of the consensus store settles early), SQLITE_IOERR_WRITE;
  //   install  the first sync of raru.db while the node installs a
  //            snapshot: the install's commit, SQLITE_IOERR_FSYNC. Whether
  //            the snapshot then stands in the file is not known, so the
  //            node must end and find out from its files when it starts.
  // Replaces an earlier plan of the node. REQUIRES: built with `planned`.
  void plan(int node, Place place);
  // Whether the failure planned at node `node` struck.
  bool struck(int node) const;

  // Failures so far (drawn and planned), in all and of node `node`.
  std::uint64_t injected() const { return injected_; }
  std::uint64_t injected(int node) const;

  // Told one line for each failure (for paxossim --trace).
  void traceTo(std::function<void(const std::string&)> trace) { trace_ = std::move(trace); }

  // While one lives on this thread, no call fails: the simulator's own
  // look at a node's store (a vault's state read after each perform) is
  // none of the node's work.
  class Quiet {
   public:
    Quiet();
    ~Quiet();
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
  };

  // While one lives on this thread, its work is at `place` (the
  // simulator's wrappers of the roles mark the pruning and the install).
  class Within {
   public:
    explicit Within(Place place);
    ~Within();
    Within(const Within&) = delete;
    Within& operator=(const Within&) = delete;

   private:
    const Place outer_;
  };

 private:
  struct Plan {
    Place place = Place::none;
    bool struck = false;
  };

  int decide(int node, ::sqlite::testing::FaultVfs::Operation operation, const char* path);
  int planned(int node, ::sqlite::testing::FaultVfs::Operation operation, const char* path);
  int failed(int node, ::sqlite::testing::FaultVfs::Operation operation, const char* path, int code,
             const char* why);

  const double chance_;
  const bool planned_;
  SimRandom random_;
  bool on_ = false;
  std::map<int, Plan> plans_;
  std::uint64_t injected_ = 0;
  std::map<int, std::uint64_t> by_node_;
  std::function<void(const std::string&)> trace_;
};

}  // namespace sim
}  // namespace paxos
}  // namespace raru

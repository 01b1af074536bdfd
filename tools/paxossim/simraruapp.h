#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "raru/paxos/roles/statemachine.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/paxos/roles/types.h"
#include "tools/paxossim/checker.h"
#include "tools/paxossim/simrandom.h"

namespace testsupport {
class TempDir;
}

// The state machines a simulated node runs, and what the simulator checks
// of them. Test code; every call on the scheduler's thread (or the node's
// loop, which that thread steps).
namespace raru {
namespace paxos {
namespace sim {

// Lower-case hex of `bytes`, as violation details print states and results.
std::string hexOf(const std::string& bytes);

// What every node's state machine returned for each slot, in one schedule:
// one slot performed into other bytes anywhere is the `state-divergence`
// violation.
class SimPerformed {
 public:
  explicit SimPerformed(InvariantChecker& checker) : checker_(checker) {}
  void performed(int node, const std::string& stateMachineId, std::int64_t slot,
                 const std::string& result);

 private:
  InvariantChecker& checker_;
  // (state machine, slot) -> node, bytes
  std::map<std::pair<std::string, std::int64_t>, std::pair<int, std::string>> first_;
};

struct SimAppFiles;

// The state machines of one node, outliving the node's lives:
//   memory  MemoryStateMachines on the node's MemoryStore;
//   raru    RaruBackends over "raru.db" in a fresh temporary directory of
//           the node's own. Each life opens the store anew; a crash drops it
//           with the backends, closing it with nothing more committed.
// Every compare-and-execute's result goes to `performed`.
class SimApp {
 public:
  // "memory" or "raru" (the caller checked). `store`, `performed` (not
  // owned) outlive this. For raru, stores `initial` as the first
  // configuration of `stateMachineId` (memory: the caller does). Throws
  // std::runtime_error when raru.db does not open.
  SimApp(const std::string& kind, testing::MemoryStore& store, int node,
         const std::string& stateMachineId, const Configuration& initial, SimPerformed& performed);
  ~SimApp();

  SimApp(const SimApp&) = delete;
  SimApp& operator=(const SimApp&) = delete;

  // The factory of a node starting.
  boost::shared_ptr<StateMachineFactory> factory();

  // raru: the state of the node's open state machine as bytes to compare:
  // its executed slot, the answer to a READ_VALUES of every key the
  // clients use, and its newest configuration; `executed` receives the
  // slot. Empty for memory, or when no state machine is open.
  // `stateMachineId`: another state machine of the node than the first.
  std::string state(std::int64_t& executed);
  std::string state(std::int64_t& executed, const std::string& stateMachineId);

  // raru: stores `initial` as the first configuration of one more state
  // machine of the node (memory: the caller does).
  void addStateMachine(const std::string& stateMachineId, const Configuration& initial);
  // raru: the executed slot of the node's open state machine
  // `stateMachineId`; -1 when it is not open (or for memory).
  std::int64_t lastExecuted(const std::string& stateMachineId);

  // raru: the node's lives from now on open raru.db through the SQLite VFS
  // `vfsName` (not owned; registered for as long as this lives), as the
  // node's consensus store does. Call before the first factory().
  void openThrough(const char* vfsName);
  // raru: for each state machine open in the node's current life and not
  // erased, its executed slot as the backend holds it in memory and as
  // raru.db holds it committed (read through a connection of its own,
  // outside the node's VFS). Empty for memory. Throws std::runtime_error
  // when that connection does not open, and what its read throws.
  struct ExecutedSlots {
    std::string stateMachineId;
    std::int64_t memory = 0;
    std::int64_t stored = 0;
  };
  std::vector<ExecutedSlots> executedSlots();

 private:
  const bool raru_;
  testing::MemoryStore& store_;
  const int node_;
  SimPerformed& performed_;
  std::unique_ptr<SimAppFiles> files_;
};

// The operation of command `number` of client `client`: for memory the text
// "c<client>.<number>" (nothing drawn); for raru an encoded
// compare-and-execute drawn from a table (keys that may be missing, a
// comparator that holds or fails, SET, ADD wrapping past the 64-bit range,
// ERASE and GET exact and by pattern).
std::string simCommand(const std::string& app, SimRandom& random, int client, std::int64_t number);

// After healing: the nodes whose state machines reached the same executed
// slot hold the same state byte for byte (`state-divergence` otherwise),
// as `compareStates` compares them. `stateMachineId`: another state
// machine than the nodes' first one.
void checkSameStates(InvariantChecker& checker, const std::vector<SimApp*>& apps,
                     const std::string& stateMachineId = std::string());
// The comparison itself, over each node's `SimApp::state` text with its
// executed slot (empty texts are skipped): a node that holds no
// configuration (a state machine made again, empty, for a later
// configuration) is compared on its executed slot and values alone.
void compareStates(InvariantChecker& checker,
                   const std::vector<std::pair<std::int64_t, std::string>>& states,
                   const std::string& stateMachineId = std::string());

}  // namespace sim
}  // namespace paxos
}  // namespace raru

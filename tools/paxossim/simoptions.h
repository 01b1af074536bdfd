#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace raru {
namespace paxos {
namespace sim {

// What one run of the simulator does: `schedules` schedules, schedule i
// seeded with `seed` + i (modulo 2^64), each of `steps` scheduler steps on
// `nodes` nodes with `clients` clients, under the faults switched on.
struct SimOptions {
  std::uint64_t seed = 0;
  std::uint64_t schedules = 0;
  int nodes = 3;
  int clients = 2;
  std::uint64_t steps = 400;
  double loss = 0;  // chance that a message between two nodes is lost
  double dup = 0;   // chance that a message is delivered twice
  bool reorder = false;
  bool partitions = false;
  bool crashes = false;
  // A minority of the nodes may crash for good (never restart), also right
  // after one of them learned a decision, its messages still in flight lost.
  bool permanentCrashes = false;
  std::string store = "memory";  // "memory" or "sqlite": see SimStore
  std::string app = "memory";    // "memory" or "raru": see SimApp
  // A fixed schedule (see simfixed.h) in place of the random crashes,
  // partitions and reconfigurations; empty for none.
  std::string fixed;
  // The state machines (vaults) each node runs: the checked one and
  // vaults - 1 more beside it.
  int vaults = 1;
  // Filler bytes appended to every client command of the checked state
  // machine, with slow links drawn to match: its state grows by that much
  // a command, so that a transfer can take longer than the Sergeant's 3 s
  // retry interval while each fragment still crosses well within it. 0:
  // none (the schedules as they were).
  std::uint64_t commandBytes = 0;
  // One line per scheduler event on standard output as the schedule runs
  // (see runSchedule); the other output stays as it is.
  bool trace = false;
  // Random schedules only: now and then (half the schedules, drawn from a
  // stream of their own) a node proposes the destruction of the checked
  // state machine, once, in the second half of the fault phase. Off: the
  // schedules as they were.
  bool destroys = false;
  // With --app raru and --store sqlite, random schedules only: the chance
  // that each read, write or sync of a node's database files (raru.db and
  // paxos.db) fails during the fault phase (see SimStoreFaults). 0: none
  // (the schedules as they were).
  double storeFaults = 0;
  // Now and then in the fault phase (drawn from a stream of their own), a
  // member tells the others of a configuration that was never decided, or
  // a stranger in no configuration joins one of its own that names a
  // member (see SimJoins). Off: the schedules as they were.
  bool joins = false;
  // Where the roles write their log, at debug level, to read a failing
  // seed by; empty: errors only, in a temporary folder that goes with the
  // process.
  std::string logFile;
};

// The usage line printed with an argument error.
extern const char* const kSimUsage;

// Reads the arguments after the program name into `options`. --seed and
// --schedules are required; --nodes is 3 or 5; --clients 0..64; --steps
// 1..10000000; --loss and --dup a decimal chance in [0, 1); --command-bytes
// 0..65536, above 0 only with the memory app and the real Replica;
// --destroys not with a fixed schedule; --store-faults a chance in [0, 1),
// only with --app raru, --store sqlite and random schedules. Returns the
// empty string on success, otherwise the text of the first error (options
// then partly filled). Any thread.
std::string parseSimOptions(const std::vector<std::string>& args, SimOptions& options);

}  // namespace sim
}  // namespace paxos
}  // namespace raru

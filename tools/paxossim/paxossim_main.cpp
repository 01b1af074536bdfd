// paxossim: runs the consensus roles of several nodes in one thread on a
// manual clock over a seeded random network, and checks their invariants
// after every step. Test code, built beside the programs and never
// installed.
//
//   paxossim --seed S --schedules K [--nodes 3|5] [--clients C] [--steps T]
//            [--loss P] [--dup P] [--reorder] [--partitions] [--crashes]
//            [--permanent-crashes] [--store memory|sqlite] [--app memory|raru]
//            [--vaults V] [--schedule NAME] [--command-bytes B] [--destroys]
//            [--store-faults P] [--joins] [--trace]
//
// Schedule i runs with seed S + i, so `--seed S+i --schedules 1` replays it
// alone. Prints one line per violation,
//   VIOLATION seed=<n> step=<t> <invariant>: <detail>
// with --trace, before them, one line per event of each schedule,
//   TRACE seed=<n> step=<t> <event>
// (see runSchedule), and at the end
//   schedules=<K> decisions=<D> violations=<V>
//   transfers=<N> reads=<R> failed-reads=<F>
// (snapshots installed by state transfer, client reads of the checked state
// machine completed successfully and with an error); before those two, in
// this order: with --joins,
//   joins=<J> stranger-joins=<S>
// (joins of configurations never decided that members sent, and the
// stranger's, over all schedules); with --destroys,
//   destroys-proposed=<P> destroys-decided=<D>
// (schedules in which a node proposed the checked state machine's
// destruction, and in which that destroy was decided); with --store-faults,
//   store-faults=<N> store-restarts=<M>
// (failures of the nodes' stores drawn, and the exits of nodes that the
// unit restarted for them).
// Exit status 0, 1 when V > 0, 2 on bad arguments (with the usage on stderr).

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/classlib/log4cxxlogger.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/test_instance.h"
#include "tools/paxossim/simoptions.h"
#include "tools/paxossim/simulation.h"

int main(int argc, char** argv) {
  using namespace raru::paxos::sim;
  SimOptions options;
  const std::string error =
      parseSimOptions(std::vector<std::string>(argv + 1, argv + argc), options);
  if (!error.empty()) {
    std::cerr << "paxossim: " << error << "\n" << kSimUsage << "\n";
    return 2;
  }
  try {
    // The roles log through the process's configuration; the simulation
    // keeps its log at errors only, in a temporary installation that goes
    // with the process.
    TestInstance& instance = TestInstance::get();
    const bool debugLog = !options.logFile.empty();
    instance.writeStaticConfig(
        "<Logging><LogFileName>" +
        (debugLog ? options.logFile : (instance.freshDir() / "paxossim.log").string()) +
        "</LogFileName><LogLevel>" + (debugLog ? "DEBUG" : "ERROR") + "</LogLevel></Logging>");
    // Held for the whole run: without live handles every schedule would
    // load the configuration and set the logging up again.
    SingletonWrapper<StaticConfig const> config;
    SingletonWrapper<LogService> logging;
    std::uint64_t decisions = 0;
    std::uint64_t violations = 0;
    std::uint64_t transfers = 0;
    std::uint64_t reads = 0;
    std::uint64_t failedReads = 0;
    std::uint64_t destroysProposed = 0;
    std::uint64_t destroysDecided = 0;
    std::uint64_t storeFaults = 0;
    std::uint64_t storeRestarts = 0;
    std::uint64_t memberJoins = 0;
    std::uint64_t strangerJoins = 0;
    for (std::uint64_t i = 0; i < options.schedules; ++i) {
      const std::uint64_t seed = options.seed + i;
      const ScheduleResult result =
          runSchedule(options, seed, options.trace ? &std::cout : nullptr);
      decisions += result.decisions;
      transfers += result.transfers;
      reads += result.reads;
      failedReads += result.failedReads;
      destroysProposed += result.destroyProposed ? 1 : 0;
      destroysDecided += result.destroyDecided ? 1 : 0;
      storeFaults += result.storeFaults;
      storeRestarts += result.storeRestarts;
      memberJoins += result.memberJoins;
      strangerJoins += result.strangerJoins;
      for (const auto& v : result.violations) {
        std::cout << "VIOLATION seed=" << seed << " step=" << v.step << " " << v.invariant << ": "
                  << v.detail << "\n";
        ++violations;
      }
    }
    if (options.joins)
      std::cout << "joins=" << memberJoins << " stranger-joins=" << strangerJoins << "\n";
    if (options.destroys)
      std::cout << "destroys-proposed=" << destroysProposed
                << " destroys-decided=" << destroysDecided << "\n";
    if (options.storeFaults > 0)
      std::cout << "store-faults=" << storeFaults << " store-restarts=" << storeRestarts << "\n";
    std::cout << "schedules=" << options.schedules << " decisions=" << decisions
              << " violations=" << violations << "\n"
              << "transfers=" << transfers << " reads=" << reads << " failed-reads=" << failedReads
              << std::endl;
    return violations > 0 ? 1 : 0;
  } catch (const std::exception& e) {
    std::cerr << "paxossim: " << e.what() << "\n";
    return 3;
  }
}

#pragma once

#include <csignal>
#include <exception>

// The frame of a driver program's main(): testnode and the benchmark drivers.
namespace testsupport {

// Ignores SIGPIPE (a peer gone in the middle of a write is an error return,
// not the end of the process), then returns what `run(argc, argv)` returns.
// An exception escaping `run` is handed to `report`, and the exit status is
// then 1. Call from main() before any other thread starts.
inline int runDriver(int argc, char** argv, int (*run)(int, char**),
                     void (*report)(const std::exception&)) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    report(e);
    return 1;
  }
}

}  // namespace testsupport

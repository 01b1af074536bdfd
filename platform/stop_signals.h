#pragma once

#include <system_error>

// The stop control of a program running as a service: SIGTERM (what systemd
// sends) and SIGINT (Ctrl-C in a console). They are taken synchronously with
// sigwait, so that no thread of the process is ever interrupted by them and
// the stop runs on the thread that started the services.
namespace platform {

// Blocks SIGTERM and SIGINT in the calling thread, which every thread it
// starts afterwards inherits, and ignores SIGPIPE (a peer gone in the middle
// of a write is an error return, not the end of the process).
// REQUIRES: called from main() before any other thread exists; a thread
// started earlier would still take the signals and end the process.
std::error_code blockStopSignals();

// Blocks the calling thread until SIGTERM or SIGINT arrives and returns its
// number. REQUIRES: blockStopSignals() ran first.
int waitForStopSignal();

}  // namespace platform

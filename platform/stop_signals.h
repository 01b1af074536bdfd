#pragma once

#include <functional>
#include <system_error>

// The stop control of a program running as a service: SIGTERM (what systemd
// sends) and SIGINT (Ctrl-C in a console). They are taken synchronously with
// sigwait, so that no thread of the process is ever interrupted by them and
// the stop runs on the thread that started the services. SIGHUP, an
// operator's habit for "reload", is taken the same way by a service, which
// must not end at it: systemd counts an end by SIGHUP as a clean exit and
// would not start the service again.
namespace platform {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, which every
// thread it starts afterwards inherits, and ignores SIGPIPE (a peer gone in
// the middle of a write is an error return, not the end of the process).
// REQUIRES: called from main() before any other thread exists; a thread
// started earlier would still take the signals and end the process.
std::error_code blockStopSignals();

// Gives SIGHUP back to its default action (the end of the process) in the
// calling thread and the threads it starts afterwards: a console program
// ends when its terminal hangs up. REQUIRES: blockStopSignals() ran, and no
// thread other than the caller exists yet.
std::error_code unblockHangup();

// Blocks the calling thread until SIGTERM or SIGINT arrives and returns its
// number. While SIGHUP is blocked in the calling thread, each SIGHUP that
// arrives meanwhile calls `onHangup` (when given) on the calling thread, and
// the wait goes on. REQUIRES: blockStopSignals() ran first.
int waitForStopSignal(const std::function<void()>& onHangup = {});

}  // namespace platform

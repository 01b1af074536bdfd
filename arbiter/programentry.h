#pragma once

#include <iosfwd>

namespace platform {
class EventLog;
}

namespace arbiter {
enum class StartFailure;
}

// The entry of the program quorumd: one main() for four uses, chosen by the
// first argument (compared without regard to case; further arguments are
// ignored):
//
//   install    writes the systemd unit "brakkar-rizirov.service"
//   -i         runs the arbiter in the console
//   -d         runs as the service after waiting for a debugger to clear a flag
//   other/none runs as the service (what the unit starts)
//
// Console and service both run until SIGTERM or SIGINT, then stop the arbiter
// and exit 0. A service takes SIGHUP as a request to reload, says on standard
// error and in the log that it has nothing to reload, and runs on; a console
// ends at it (the hang-up of its terminal). Both raise their soft limit of
// open descriptors to the hard one first, and a start whose limit cannot
// hold the bounds on what connects in lowers them and says so on one line on
// standard error (Rizirov::descriptorWarning()), as does a start whose
// SQLite heap cannot hold the bound on state machines
// (Rizirov::stateMachineWarning()). For as long as they run
// they hold the lock of the instance folder (kInstanceLockFileName in it): a
// second process on the same folder fails its start. A failed start exits
// with exitStatusOf() its kind: 78 for a fault of the configuration (the
// unit does not restart it), 1 for one that a restart may mend (the disk,
// the network, another process). The console prints "Failed to start the
// Rizirov: <reason>" on standard error, the service writes one event-log
// entry "Rizirov Start failed... failed with <status>: <reason>" and the
// same line on standard error. Once running, a durable write that the node
// cannot go on without (the commit of a perform on a full or failing disk)
// ends the process with status 244 after one fatal log line
// (raru/paxos/roles/fatalstoragefailure.h).
namespace arbiter {

// The lock file in the instance folder, which holds the id of the process
// that runs on the folder.
extern const char* const kInstanceLockFileName;

// The exit status of a failed start that a restart may mend, and of a
// failed install.
inline constexpr int kFailedStartExitStatus = 1;

// The exit status of a failed start of `kind`: kFailedStartExitStatus, or
// platform::kConfigurationFaultExitStatus (78) for
// StartFailure::configuration. Pure.
int exitStatusOf(StartFailure kind);

// What programMain() reports through and where it prints. `out` and `err`
// are flushed after each line, because a reader may wait for a line on a
// pipe.
struct ProgramIo {
  std::ostream& out;
  std::ostream& err;
  platform::EventLog& eventLog;
};

// Runs the program; returns its exit status. REQUIRES: called once, from
// main(), after platform::blockStopSignals() and before any other thread
// starts.
int programMain(int argc, char** argv, const ProgramIo& io);

// The unit installation: prints "Service installed successfully", or "Cannot
// install service (%d)" (program path or installation directory unknown or
// missing, or 22 for an installation directory or a program path that no
// unit can carry, a program or installation directory that the service
// could not run from where it is, or one that a user other than root and
// the installation's owner could replace; the reason follows on its own
// line) or "Unit file creation failed (%d)" (errno; 17 when the unit
// exists), on `out`. The unit runs the service as the owner of the
// installation directory. The installation directory is judged where it
// leads (platform::whereItLeads: through every link and "..", whether or
// not a folder on the way exists; the errno when it cannot be walked, 40 for
// a loop of links); one with ".." in it, under a home folder (/home, /root,
// /run/user), reached through a link into one, or that leads where the unit
// could not run it is written and named as resolved. Returns the exit
// status, 0 or 1.
int installService(std::ostream& out);

}  // namespace arbiter

#include "arbiter/programentry.h"

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/format.hpp>

#include "arbiter/rizirov.h"
#include "common/classlib/guid.h"
#include "common/classlib/keldaconfig.h"
#include "common/classlib/logger.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "platform/descriptor_limit.h"
#include "platform/environment.h"
#include "platform/event_log.h"
#include "platform/folder_lock.h"
#include "platform/stop_signals.h"
#include "platform/systemd_unit.h"
#include "raru/paxos/roles/fatalstoragefailure.h"
#include "upgrade/productversion.h"

namespace arbiter {

const char* const kInstanceLockFileName = "lock";

namespace {

constexpr const char* kStaticConfigFileName = "quorumd.xml";

// Set by "-d"; nothing in the program clears it: a debugger attached to the
// waiting process does, to let the start go on.
volatile int debugWait = 0;

enum class Mode { install, console, service };

Mode modeOf(int argc, char** argv) {
  if (argc < 2) return Mode::service;
  const char* first = argv[1];
  if (::strcasecmp(first, "install") == 0) return Mode::install;
  if (::strcasecmp(first, "-i") == 0) return Mode::console;
  if (::strcasecmp(first, "-d") == 0) debugWait = 1;
  return Mode::service;
}

void printLine(std::ostream& stream, const std::string& line) {
  stream << line << std::endl;
}

// Takes the lock of the instance folder, which the caller holds for as long
// as it works on the folder's files. Throws StartFault mayPass when another
// process holds it ("... is in use by process <pid>") or it cannot be taken
// for a reason that may pass (a full disk), configuration when the folder is
// missing or the process may not write it; and what finding the instance
// folder throws.
std::unique_ptr<platform::FolderLock> lockInstanceFolder(int instance) {
  const std::filesystem::path folder = KeldaConfig::instanceDir(instance);
  std::error_code error;
  pid_t holder = 0;
  std::unique_ptr<platform::FolderLock> lock =
      platform::FolderLock::tryLock(folder / kInstanceLockFileName, error, holder);
  if (lock) return lock;
  // Both may pass: the other process ends (an operator's console run), the
  // disk gets room for the process id.
  if (error == std::errc::resource_unavailable_try_again) {
    const std::string who =
        holder > 0 ? "process " + std::to_string(holder) : std::string("another process");
    throw StartFault(
        StartFailure::mayPass,
        (boost::format("The instance folder \"%1%\" is in use by %2%") % folder.string() % who)
            .str());
  }
  // A folder that is missing, or that is not the user's to write, stays so
  // at every start until an operator mends the installation.
  const bool installation =
      error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
      error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
      error == std::errc::read_only_file_system;
  throw StartFault(installation ? StartFailure::configuration : StartFailure::mayPass,
                   (boost::format("Unable to lock the instance folder \"%1%\": %2%") %
                    folder.string() % error.message())
                       .str());
}

// Why a start failed, and whether a restart may mend it.
struct FailedStart {
  std::string reason;  // empty after a stop
  StartFailure kind = StartFailure::none;
};

// A service has nothing to reload: its configuration is read at start. An
// operator's `kill -HUP` must not end it (systemd would count that as a clean
// exit, and not start it again), so it is told so, where the operator looks:
// the journal and the log.
void reportHangup(std::ostream& err) {
  const char* const line = "Received SIGHUP: quorumd has nothing to reload and runs on";
  printLine(err, line);
  KELDA_LOG(getLogger(__FILE__), LogLevel::warn, "%1%", line);
}

// Builds, starts and runs the arbiter until a stop signal. Returns an empty
// reason after a stop.
FailedStart runArbiter(bool console, std::ostream& out, std::ostream& err) {
  FailedStart failure;
  try {
    setGlobalInstanceId(0);
    // Before anything reads or writes the instance's files; released last.
    const auto instanceLock = lockInstanceFolder(0);
    SingletonMgr singletons;
    StaticConfig::fileName = kStaticConfigFileName;
    // The arbiter goes before the singleton manager: its uses of the
    // singletons must be released while the manager is active.
    auto arbiter = std::make_shared<InterfaceScanningRizirov>();
    const int started = arbiter->start();
    if (!arbiter->descriptorWarning().empty()) printLine(err, arbiter->descriptorWarning());
    if (!arbiter->stateMachineWarning().empty()) printLine(err, arbiter->stateMachineWarning());
    if (started != 0) {
      failure = {arbiter->failureReason(), arbiter->failureKind()};
      // A reason is always recorded; an empty one still is a failure.
      if (failure.reason.empty()) failure.reason = "start failed";
    } else {
      if (console) printLine(out, "Running...");
      // The console gave SIGHUP back to its default action: only a service
      // is handed one here.
      platform::waitForStopSignal([&err] { reportHangup(err); });
      arbiter->stop();
    }
    arbiter.reset();
  } catch (const std::exception& e) {
    // Construction and the banner throw: a newer schema, an unreadable
    // "feature", a broken version file, an unknown installation directory;
    // and the instance folder's lock.
    failure = {e.what(), classifyStartException(e)};
    if (failure.reason.empty()) failure.reason = "start failed";
  }
  return failure;
}

}  // namespace

int exitStatusOf(StartFailure kind) {
  return kind == StartFailure::configuration ? platform::kConfigurationFaultExitStatus
                                             : kFailedStartExitStatus;
}

// What every start reads first, relative to the installation directory:
// the product version, and the node id and static configuration of the
// arbiter's instance. Without one of them the service could only fail, and
// a folder that holds none of them is no installation at all (a system's
// folder, or a mistyped one). Throws what finding the installation throws.
std::vector<std::string> installationFiles() {
  const std::filesystem::path install = KeldaConfig::installDir();
  const auto below = [&install](const std::filesystem::path& path) {
    return path.lexically_relative(install).string();
  };
  return {below(ProductVersion::versionFilePath()),
          below(KeldaConfig::instanceDir(0) / kNodeIdFileName),
          below(KeldaConfig::staticDir(0) / kStaticConfigFileName)};
}

int installService(std::ostream& out) {
  std::error_code error;
  const std::string program = platform::programPath(error);
  if (error) {
    printLine(out, (boost::format("Cannot install service (%d)") % error.value()).str());
    return 1;
  }
  std::filesystem::path installDir;
  try {
    // The unit runs elsewhere than the installer's working directory.
    installDir = std::filesystem::absolute(KeldaConfig::installDir());
  } catch (const KeldaConfig::StatusEx& e) {
    printLine(out, (boost::format("Cannot install service (%d)") % e.code()).str());
    printLine(out, e.what());
    return 1;
  }
  // systemd refuses a working directory with a ".." in it, and the sandbox
  // shows the service a folder under a home folder (/home, /root,
  // /run/user) only by binding it where it really is. Such a path, and one
  // that leads into a home folder through a link, is resolved on the file
  // system, where a link may lead elsewhere than the text says. So is one
  // that leads through a link to where the unit could not run it (the
  // sandbox's private /tmp, a system's folder, or "/" itself: systemd
  // follows the link when it makes the path writable), so that the refusal
  // names where it leads. Any other path is kept as written, so that the
  // unit follows a link that is changed later. The path is walked as the
  // system walks it, through a ".." after a folder that does not exist as
  // well: tidied as text, "/srv/missing/../lnk" would still name the link
  // and be judged where it stands, not where it leads.
  std::error_code resolveError;
  const auto resolved = platform::whereItLeads(installDir, resolveError);
  if (!resolveError) {
    bool resolve = !platform::protectedHomeOf(installDir.string()).empty() ||
                   !platform::protectedHomeOf(resolved.string()).empty() ||
                   platform::unitPlacementProblem(program, resolved.string()) !=
                       platform::unitPlacementProblem(program, installDir.string());
    for (const auto& part : installDir) resolve = resolve || part == "..";
    if (resolve) installDir = resolved;
  }
  const auto refused = [&out](int code, const std::string& reason) {
    printLine(out, (boost::format("Cannot install service (%d)") % code).str());
    printLine(out, reason);
    return 1;
  };
  // What the text alone rules out goes first, so that a path that no unit
  // can carry is refused whether it exists or not.
  try {
    platform::systemdUnitText(program, installDir.string());
  } catch (const std::invalid_argument& e) {
    return refused(EINVAL, e.what());
  }
  // A path that cannot be walked (a loop of links) cannot be judged.
  if (resolveError) {
    return refused(resolveError.value(), "the installation directory " + installDir.string() +
                                             ": " + resolveError.message());
  }
  // The service runs as the installation's owner, who needs no root; and
  // nobody but root and that user may be able to put other code or another
  // installation in place, or they would run their code as that user (as
  // root, for an installation of root's).
  const platform::ServiceAccount account = platform::serviceAccountOf(installDir.string(), error);
  if (error) {
    return refused(error.value(),
                   "the installation directory " + installDir.string() + ": " + error.message());
  }
  const std::string untrusted =
      platform::unitTrustProblem(program, installDir.string(), account, error);
  if (error) {
    return refused(error.value(), "the program " + program + " or the installation directory " +
                                      installDir.string() + ": " + error.message());
  }
  if (!untrusted.empty()) return refused(EINVAL, untrusted);
  // The unit opens its installation directory to the service: only a folder
  // that holds an installation gets one, never one that merely exists (a
  // system's folder, a mistyped name, one not yet made).
  const std::string notInstalled =
      platform::installationLayoutProblem(installDir.string(), installationFiles(), error);
  if (!notInstalled.empty()) return refused(error ? error.value() : EINVAL, notInstalled);
  const std::string unit = platform::systemdUnitText(program, installDir.string(), account);
  error = platform::writeUnitFile(platform::unitDirectory(), unit);
  if (error) {
    printLine(out, (boost::format("Unit file creation failed (%d)") % error.value()).str());
    return 1;
  }
  printLine(out, "Service installed successfully");
  return 0;
}

int programMain(int argc, char** argv, const ProgramIo& io) {
  const Mode mode = modeOf(argc, argv);
  if (mode == Mode::install) return installService(io.out);
  const bool console = mode == Mode::console;
  // A console program ends when its terminal hangs up; a service takes SIGHUP
  // as an operator's request to reload.
  if (console) {
    if (std::error_code error = platform::unblockHangup()) {
      printLine(io.err, "Cannot unblock SIGHUP: " + error.message());
      return kFailedStartExitStatus;
    }
  }
  // Each connection let in holds a descriptor, and systemd and login shells
  // leave the soft limit at 1024 for programs that use select(): the hard
  // limit is what the process may have. A raise refused leaves the bounds to
  // be fitted to the soft one at the start.
  std::error_code limitError;
  platform::raiseDescriptorLimit(limitError);
  // A durable write that the node cannot go on without (a perform's commit
  // on a full disk) ends the process with status 244, for the unit to
  // restart it from what is stored, rather than leave a member that no
  // longer votes.
  raru::paxos::setFatalStorageFailureHandler(raru::paxos::exitAfterStorageFailure);
  if (console) printLine(io.out, "Starting...");
  while (debugWait) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const FailedStart failure = runArbiter(console, io.out, io.err);
  if (failure.reason.empty()) return 0;
  const int status = exitStatusOf(failure.kind);
  if (console) {
    printLine(io.err, "Failed to start the Rizirov: " + failure.reason);
  } else {
    const std::string entry =
        (boost::format("Rizirov Start failed... failed with %1%: %2%") % status % failure.reason)
            .str();
    io.eventLog.reportError(entry);
    // The system log may be missing (no /dev/log), and the log file may sit
    // on the very disk that failed; under systemd standard error reaches the
    // journal.
    printLine(io.err, entry);
  }
  return status;
}

}  // namespace arbiter

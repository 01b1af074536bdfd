#include "arbiter/testing/bootedcontainer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/classlib/testing/test_instance.h"
#include "testsupport/temp_dir.h"

namespace arbiter::testing {

namespace {

// systemd-nspawn splits --bind at ":" and reads a backslash before one as
// an escape.
std::string nspawnBindPath(const std::string& path) {
  std::string escaped;
  for (const char c : path) {
    if (c == ':' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The child of `parent` that runs systemd (the container's init, once
// nspawn's child has executed it), or -1.
pid_t containerSystemdOf(pid_t parent) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the command may hold blanks and ")".
    const std::string stat = testsupport::readFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    if (stat.substr(open + 1, close - open - 1) == "systemd") return std::stoi(name);
  }
  return -1;
}

// Whether systemd is this machine's init: nspawn then runs the container in
// a scope of its own, which it asks of systemd over the system bus.
// Elsewhere it must keep to the cgroup it was started in.
bool systemdIsInit() {
  std::error_code error;
  return std::filesystem::is_directory("/run/systemd/system", error);
}

// The folders of this process's cgroup in the hierarchies that systemd
// tracks processes in: the legacy "name=systemd" one and the unified one
// (each where it is mounted).
std::vector<std::filesystem::path> ownCgroupFolders() {
  std::vector<std::filesystem::path> folders;
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  std::error_code error;
  while (std::getline(cgroups, line)) {
    // "id:controllers:path"; the path may hold ":".
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    std::vector<std::filesystem::path> mounts;
    if (controllers == "name=systemd") {
      mounts = {"/sys/fs/cgroup/systemd"};
    } else if (controllers.empty()) {
      mounts = {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"};
    }
    for (const auto& mount : mounts) {
      // The unified hierarchy alone has cgroup.controllers.
      const bool mounted =
          std::filesystem::exists(mount / "cgroup.procs", error) &&
          (controllers.empty() == std::filesystem::exists(mount / "cgroup.controllers", error));
      if (!mounted) continue;
      folders.push_back(mount / std::filesystem::path(path).relative_path());
      break;
    }
  }
  return folders;
}

// Removes `folder` and the cgroups below it that hold no process any more,
// deepest first; what still holds one stays.
void removeCgroupTree(const std::filesystem::path& folder) {
  std::error_code error;
  std::vector<std::filesystem::path> below;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) below.push_back(it->path());
  }
  for (auto it = below.rbegin(); it != below.rend(); ++it) ::rmdir(it->c_str());
  ::rmdir(folder.c_str());
}

// A name no other container of this machine has: nspawn derives the names
// of what it leaves on the host from it.
std::string uniqueMachineName() {
  static std::atomic<int> booted{0};
  return "quorumd-test-" + std::to_string(::getpid()) + "-" + std::to_string(++booted);
}

}  // namespace

std::string BootedContainer::whyNotHere() {
  if (::geteuid() != 0) return "booting a container needs root";
  if (!testsupport::findOnPath("systemd-nspawn")) {
    return "systemd-nspawn is not installed (Debian's systemd-container; scripts/install-deps)";
  }
  if (!testsupport::findOnPath("nsenter")) return "nsenter is not installed (Debian's util-linux)";
  return {};
}

std::unique_ptr<BootedContainer> BootedContainer::boot(const std::vector<Bind>& binds,
                                                       std::string& whyNot) {
  whyNot = whyNotHere();
  if (!whyNot.empty()) return nullptr;
  const auto nspawn = testsupport::findOnPath("systemd-nspawn");
  std::unique_ptr<BootedContainer> container(new BootedContainer);
  container->machine_ = uniqueMachineName();
  // In a folder of this test's own: a name in the shared temporary folder
  // could be another run's.
  container->outputFile_ = TestInstance::get().freshDir() / "nspawn.log";
  // Where systemd is not init, nspawn makes the cgroups of the container
  // ("payload") and of itself ("supervisor") below the cgroup it was
  // started in: two containers started from one cgroup (two tests, or two
  // runs of the suite, from one shell or service) would share them, and
  // each container's systemd would find the other's processes in the
  // cgroups of its own units. Each nspawn starts in a cgroup of its own.
  std::vector<std::string> cgroupProcs;
  if (!systemdIsInit()) {
    for (const auto& own : ownCgroupFolders()) {
      const std::filesystem::path folder = own / container->machine_;
      std::error_code error;
      std::filesystem::create_directory(folder, error);
      if (error) {
        std::cerr << "The container shares this process's cgroup: cannot make " << folder << ": "
                  << error.message() << std::endl;
        continue;
      }
      container->cgroups_.push_back(folder);
      cgroupProcs.push_back((folder / "cgroup.procs").string());
    }
  }

  std::vector<std::string> argv = {nspawn->string(),   "--directory=/",
                                   "--volatile=yes",   "--boot",
                                   "--register=no",    "--machine=" + container->machine_,
                                   "--console=passive"};
  if (!systemdIsInit()) argv.push_back("--keep-unit");
  for (const Bind& bind : binds) {
    argv.push_back(std::string(bind.readOnly ? "--bind-ro=" : "--bind=") +
                   nspawnBindPath(bind.host.string()) + ":" + nspawnBindPath(bind.inside));
  }
  // An empty /etc is a first boot, whose set-up would ask on the console.
  argv.insert(argv.end(), {"--", "systemd.firstboot=off"});

  // Made before the fork: the child of a process with threads may only make
  // async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    whyNot = "fork failed";
    return nullptr;
  }
  if (pid == 0) {
    // A test process that dies powers the container off with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(126);
    // "0": the process that writes it.
    for (const std::string& procs : cgroupProcs) {
      const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(125);
      ::close(fd);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    const int out =
        ::open(container->outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  container->nspawn_ = pid;

  bool ended = false;
  int raw = 0;
  const bool hasInit = waitFor([&] {
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
      ended = true;
      return true;
    }
    container->leader_ = containerSystemdOf(pid);
    return container->leader_ > 1;
  });
  if (ended) {
    container->nspawn_ = -1;  // reaped
    whyNot = WIFEXITED(raw) && WEXITSTATUS(raw) == 125
                 ? "systemd-nspawn could not be moved into its cgroup"
                 : "systemd-nspawn ended before the container booted: " + container->nspawnOutput();
    return nullptr;
  }
  if (!hasInit) {
    whyNot = "the container's systemd did not start: " + container->nspawnOutput();
    return nullptr;
  }
  std::string state;
  const bool booted = waitFor(
      [&] {
        // Fails until the container's systemd listens; "starting" until it
        // has booted.
        state = container->run({"systemctl", "is-system-running"}).output;
        return state == "running\n" || state == "degraded\n";
      },
      std::chrono::seconds(120));
  if (!booted) {
    whyNot = "the container did not finish booting (systemctl is-system-running: " + state +
             "): " + container->nspawnOutput();
    return nullptr;
  }
  return container;
}

BootedContainer::~BootedContainer() {
  end();
}

void BootedContainer::end() {
  // Only the process boot() started, and never a process id of 0 or 1 (a
  // signal to 0 would reach this test's own process group).
  if (nspawn_ > 1) {
    ::kill(nspawn_, SIGTERM);
    int raw = 0;
    const bool poweredOff = waitFor([&] { return ::waitpid(nspawn_, &raw, WNOHANG) == nspawn_; },
                                    std::chrono::seconds(60));
    if (!poweredOff) {
      ::kill(nspawn_, SIGKILL);
      while (::waitpid(nspawn_, &raw, 0) < 0 && errno == EINTR) {
      }
    }
  }
  nspawn_ = -1;
  leader_ = -1;
  std::error_code ignored;
  // What nspawn leaves of the container on the host: its log, the (empty)
  // folder through which it would have passed mounts in, and its cgroups.
  std::filesystem::remove(outputFile_, ignored);
  if (!machine_.empty()) {
    std::filesystem::remove(std::filesystem::path("/run/systemd/nspawn/propagate") / machine_,
                            ignored);
  }
  for (const auto& folder : cgroups_) removeCgroupTree(folder);
  cgroups_.clear();
}

std::string BootedContainer::initCgroup() const {
  if (leader_ <= 1) return {};
  std::ifstream cgroups("/proc/" + std::to_string(leader_) + "/cgroup");
  std::string line;
  std::string unified;
  while (std::getline(cgroups, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (controllers == "name=systemd") return line.substr(second + 1);
    if (controllers.empty()) unified = line.substr(second + 1);
  }
  return unified;
}

testsupport::ProgramResult BootedContainer::run(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& environment) const {
  const auto nsenter = testsupport::findOnPath("nsenter");
  if (!nsenter || leader_ <= 1) return {};
  std::vector<std::string> all = {nsenter->string(),
                                  "--target",
                                  std::to_string(leader_),
                                  "--all",
                                  "/usr/bin/env",
                                  "-i",
                                  "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  all.insert(all.end(), environment.begin(), environment.end());
  all.insert(all.end(), argv.begin(), argv.end());
  return testsupport::runProgram(all);
}

std::string BootedContainer::unitProperty(const std::string& unit,
                                          const std::string& property) const {
  std::string value = run({"systemctl", "show", "-p", property, "--value", unit}).output;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

bool BootedContainer::waitFor(const std::function<bool()>& condition,
                              std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::string BootedContainer::nspawnOutput() const {
  return testsupport::readFile(outputFile_);
}

}  // namespace arbiter::testing

#include "arbiter/testing/quorumdprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/classlib/testing/test_instance.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "testsupport/line_reader.h"
#include "testsupport/temp_dir.h"

namespace arbiter::testing {

namespace {

// Runs `argv` with `environment` changes, its standard output and error on
// one pipe (standard error to `errorFile` instead when given), without root's
// powers when `powerless`; returns the pid and the pipe's read end.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& workingDir,
            const std::map<std::string, std::optional<std::string>>& environment, int& output,
            const std::filesystem::path& errorFile = {}, std::optional<mode_t> mask = std::nullopt,
            std::optional<std::pair<std::uint64_t, std::uint64_t>> files = std::nullopt,
            bool powerless = false) {
  // A process that ended must fail the test through its output, not end the
  // test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    if (!errorFile.empty()) {
      const int error = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (error < 0) ::_exit(126);
      ::dup2(error, 2);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (::chdir(workingDir.c_str()) != 0) ::_exit(126);
    for (const auto& [name, value] : environment) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // The umask a test chose for the program.
    if (mask) ::umask(*mask);
    if (files) {
      const rlimit limit{static_cast<rlim_t>(files->first), static_cast<rlim_t>(files->second)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    // Root's program gets its powers from the bounding set at exec: empty, it
    // has none. A number past the kernel's last capability is refused
    // (EINVAL), which is harmless.
    if (powerless && ::geteuid() == 0) {
      for (int capability = 0; capability < 64; ++capability) {
        ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
      }
    }
    // The test's own mask (if any) must not reach the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  output = fds[0];
  return pid;
}

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

QuorumdInstance makeQuorumdInstance(const std::string& address, std::optional<mode_t> mask,
                                    const std::filesystem::path& root) {
  QuorumdInstance instance;
  instance.root = root.empty() ? TestInstance::get().freshDir() : root;
  // The script runs in it.
  std::filesystem::create_directories(instance.root);
  instance.address = address;
  instance.port = net::messaging::testing::freePort(address);
  int output = -1;
  const pid_t pid = spawn(
      {MAKE_INSTANCE_PATH, instance.root.string(), address, std::to_string(instance.port)},
      instance.root, {{"QUORUMD_VERSION_FILE", std::string(VERSION_FILE_PATH)}}, output, {}, mask);
  std::string text = readAll(output);
  ::close(output);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (statusOf(raw) != 0) throw std::runtime_error("make-instance failed: " + text);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  instance.guid = text;
  return instance;
}

void setListenPort(QuorumdInstance& instance, unsigned short port) {
  const std::string text = testsupport::readFile(instance.configFile());
  const std::string changed =
      std::regex_replace(text, std::regex("<ListenPort>[^<]*</ListenPort>"),
                         "<ListenPort>" + std::to_string(port) + "</ListenPort>");
  testsupport::writeFile(instance.configFile(), changed);
  instance.port = port;
}

QuorumdProcess::QuorumdProcess(const QuorumdInstance& instance, const Options& options) {
  std::vector<std::string> argv;
  if (options.eventLogCapture.empty()) {
    argv.push_back(options.program.empty() ? std::string(QUORUMD_PATH) : options.program.string());
  } else {
    argv.push_back(QUORUMD_EVENTLOG_PATH);
    argv.push_back(options.eventLogCapture.string());
  }
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  auto environment = options.environment;
  environment.emplace("RIZIROV_INSTALL_DIR", instance.root.string());
  // The leak check at exit is part of what the tests check.
  environment.emplace("DISABLE_SINGLETON_LEAK_CHECK", std::nullopt);
  pid_ = spawn(argv, instance.root, environment, output_, options.standardError, options.umask,
               options.descriptorLimit, options.withoutRootPowers);
  reader_ = std::thread([this] { readLines(); });
}

QuorumdProcess::~QuorumdProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  reader_.join();
  ::close(output_);
}

bool QuorumdProcess::waitForLine(const std::string& text) {
  kelda::MutexLock lock(mutex_);
  const auto end = std::chrono::steady_clock::now() + kProgramDeadline;
  std::size_t seen = 0;
  for (;;) {
    for (; seen < lines_.size(); ++seen) {
      if (lines_[seen].find(text) != std::string::npos) return true;
    }
    if (closed_ || !changed_.waitUntil(lock, end)) {
      for (; seen < lines_.size(); ++seen) {
        if (lines_[seen].find(text) != std::string::npos) return true;
      }
      return false;
    }
  }
}

std::vector<std::string> QuorumdProcess::lines() {
  kelda::MutexLock lock(mutex_);
  return lines_;
}

std::string QuorumdProcess::output() {
  std::string text;
  for (const auto& line : lines()) text += line + "\n";
  return text;
}

void QuorumdProcess::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

int QuorumdProcess::waitForExit() {
  if (pid_ <= 0) return status_;
  int raw = 0;
  const bool ended = testsupport::waitUntil(
      [&] {
        const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        return done == pid_;
      },
      kProgramDeadline);
  if (!ended) return -1;
  pid_ = -1;
  status_ = statusOf(raw);
  // The reader may still be behind the pipe's last lines: callers read
  // lines() right after the exit, so wait for its end of output.
  kelda::MutexLock lock(mutex_);
  const auto end = std::chrono::steady_clock::now() + kProgramDeadline;
  while (!closed_ && changed_.waitUntil(lock, end)) {
  }
  return status_;
}

void QuorumdProcess::readLines() {
  const std::string rest = testsupport::forEachLine(output_, [this](std::string line) {
    kelda::MutexLock lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notifyAll();
  });
  kelda::MutexLock lock(mutex_);
  if (!rest.empty()) lines_.push_back(rest);
  closed_ = true;
  changed_.notifyAll();
}

std::unique_ptr<QuorumdProcess> startQuorumd(QuorumdInstance& instance,
                                             const QuorumdProcess::Options& options) {
  for (int attempt = 0;; ++attempt) {
    auto process = std::make_unique<QuorumdProcess>(instance, options);
    if (process->waitForLine("Running...")) return process;
    const std::string output = process->output();
    const bool portTaken = output.find("Unable to start Message Service") != std::string::npos;
    process->waitForExit();
    if (!portTaken || attempt >= 5) {
      ADD_FAILURE() << "quorumd did not come up on " << instance.endpoint() << ":\n" << output;
      return nullptr;
    }
    // Another test took the port between the probe and the bind.
    setListenPort(instance, net::messaging::testing::freePort(instance.address));
  }
}

ArbctlResult runArbctl(const std::filesystem::path& dir, const std::string& address,
                       const std::string& target, const std::string& command) {
  ArbctlResult result;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const unsigned short port = net::messaging::testing::freePort(address);
    int output = -1;
    const pid_t pid =
        spawn({ARBCTL_PATH, "--instance-dir", dir.string(), "--address", address, "--port",
               std::to_string(port), "--connect", target, "--timeout", "30000", command},
              dir.parent_path(), {}, output);
    std::string text = readAll(output);
    ::close(output);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Only the last line is the answer; anything before is diagnostics.
    result.line = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    result.status = statusOf(raw);
    // Its own port taken meanwhile: another one.
    if (result.line.find("cannot listen") == std::string::npos) break;
  }
  return result;
}

std::unique_ptr<QuorumdProcess> startQuorumdAtLimit(QuorumdInstance& instance, std::uint64_t soft,
                                                    std::uint64_t hard) {
  QuorumdProcess::Options options;
  options.descriptorLimit = {{soft, hard}};
  return startQuorumd(instance, options);
}

void expectCleanStop(QuorumdProcess& quorumd) {
  quorumd.signal(SIGTERM);
  EXPECT_EQ(quorumd.waitForExit(), 0) << quorumd.output();
}

std::string infoLine(const QuorumdInstance& instance) {
  return "info " + instance.guid + " 1252 1252 1252 0 Release 1.0.0.0";
}

std::string listeningSocketInode(const std::string& address, unsigned short port) {
  in_addr ip{};
  if (::inet_pton(AF_INET, address.c_str(), &ip) != 1) return {};
  // The table prints the address as the number its bytes make in memory.
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "%08X:%04X", static_cast<unsigned int>(ip.s_addr), port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // sl local remote st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (local == wanted && state == "0A") return inode;  // TCP_LISTEN
  }
  return {};
}

bool listensOn(const std::string& address, unsigned short port) {
  return !listeningSocketInode(address, port).empty();
}

ArbctlResult infoOnceListening(const QuorumdInstance& instance) {
  if (!testsupport::waitUntil([&] { return listensOn(instance.address, instance.port); },
                              kProgramDeadline)) {
    return {"nothing listened on " + instance.endpoint() + " within " +
                std::to_string(kProgramDeadline.count()) + " s",
            -1};
  }
  ArbctlResult info;
  for (int attempt = 0; attempt < 3; ++attempt) {
    info = runArbctl(TestInstance::get().freshDir(), instance.address, instance.endpoint(), "info");
    if (info.line.find("waiting for the answer of") == std::string::npos) break;
  }
  return info;
}

std::string arbctlGuid(const std::filesystem::path& dir) {
  return testsupport::readFile(dir / "myguid");
}

}  // namespace arbiter::testing

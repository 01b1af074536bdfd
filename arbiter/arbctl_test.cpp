// arbctl run as a program: what it says about a bad command line, and its
// --timeout as one deadline over a peer that never answers.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "arbiter/testing/quorumdprocess.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "testsupport/temp_dir.h"

namespace arbctl_test {
namespace {

namespace fs = std::filesystem;

const std::string kUsageLine =
    "error usage arbctl --instance-dir DIR --port P --connect HOST:PORT [--address A] "
    "[--timeout MS] info|commit|commit-cluster\n";

struct ArbctlRun {
  int status = -1;  // -1: still running at the deadline (then killed)
  std::string out;
  std::string err;
};

// Runs arbctl with `args`, its standard output and error into files of
// `scratch`; waits for its end until `deadline`, and kills it after.
ArbctlRun runArbctlProgram(const testsupport::TempDir& scratch, std::vector<std::string> args,
                           std::chrono::milliseconds deadline) {
  const fs::path out = scratch / "stdout", err = scratch / "stderr";
  args.insert(args.begin(), ARBCTL_PATH);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int fdOut = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int fdErr = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int fdIn = ::open("/dev/null", O_RDONLY);
    if (fdOut < 0 || fdErr < 0 || fdIn < 0) ::_exit(126);
    ::dup2(fdIn, 0);
    ::dup2(fdOut, 1);
    ::dup2(fdErr, 2);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int raw = 0;
  const bool ended =
      testsupport::waitUntil([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; }, deadline);
  ArbctlRun run;
  if (ended) {
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  } else {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  run.out = testsupport::readFile(out);
  run.err = testsupport::readFile(err);
  return run;
}

// Runs `arbctl info` at `target` with --timeout `timeoutMillis`, its node on
// a fresh directory of `scratch` at a free port of 127.0.0.1 (another one when
// that was taken meanwhile); waits for its end until `deadline`.
ArbctlRun runArbctlInfo(const testsupport::TempDir& scratch, const std::string& target,
                        int timeoutMillis, std::chrono::milliseconds deadline) {
  ArbctlRun run;
  for (int attempt = 0; attempt < 5; ++attempt) {
    run =
        runArbctlProgram(scratch,
                         {"--instance-dir", (scratch / "node").string(), "--address", "127.0.0.1",
                          "--port", std::to_string(net::messaging::testing::freePort("127.0.0.1")),
                          "--connect", target, "--timeout", std::to_string(timeoutMillis), "info"},
                         deadline);
    if (run.out.find("cannot listen") == std::string::npos) break;
  }
  return run;
}

// Each bad command line ends with status 1 before anything is made: first
// what was wrong, then the usage line.
TEST(ArbctlCommandLine, EachBadOptionSaysWhatWasWrongThenTheUsage) {
  testsupport::TempDir scratch;
  const std::string dir = (scratch / "node").string();
  const std::vector<std::string> node = {"--instance-dir", dir, "--port", "7801"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = node;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string connect = "127.0.0.1:7800";
  const std::string timeoutWanted = "--timeout needs a number of milliseconds from 1 to 3600000";
  const std::string connectWanted =
      "--connect needs HOST:PORT, an IP address and a port from 1 to 65535";
  struct Case {
    std::vector<std::string> args;
    std::string said;  // after "arbctl: "
  };
  const Case cases[] = {
      {with({"--connect", connect, "--foo", "1", "info"}), "unknown option --foo"},
      {with({"--connect", connect, "--port=7801", "info"}), "unknown option --port=7801"},
      {with({"--connect", connect, "info", "--timeout"}), "--timeout needs a value"},
      {with({"--connect", connect, "--timeout", "x", "info"}), timeoutWanted + ", got 'x'"},
      {with({"--connect", connect, "--timeout", "0", "info"}), timeoutWanted + ", got '0'"},
      {with({"--connect", connect, "--timeout", "-5", "info"}), timeoutWanted + ", got '-5'"},
      {with({"--connect", connect, "--timeout", " 5", "info"}), timeoutWanted + ", got ' 5'"},
      {with({"--connect", connect, "--timeout", "3600001", "info"}),
       timeoutWanted + ", got '3600001'"},
      {with({"--connect", connect, "--timeout", "99999999999999999999", "info"}),
       timeoutWanted + ", got '99999999999999999999'"},
      {{"--instance-dir", dir, "--port", "0", "--connect", connect, "info"},
       "--port needs a port number from 1 to 65535, got '0'"},
      {{"--instance-dir", dir, "--port", "65536", "--connect", connect, "info"},
       "--port needs a port number from 1 to 65535, got '65536'"},
      {with({"--connect", "127.0.0.1", "info"}), connectWanted + ", got '127.0.0.1'"},
      {with({"--connect", "127.0.0.1:", "info"}), connectWanted + ", got '127.0.0.1:'"},
      {with({"--connect", "arbiter.example:7800", "info"}),
       connectWanted + ", got 'arbiter.example:7800'"},
      {with({"--connect", "127.0.0.1:0", "info"}), connectWanted + ", got '127.0.0.1:0'"},
      {with({"--connect", connect, "--address", "localhost", "info"}),
       "--address needs an IP address, got 'localhost'"},
      {{"--instance-dir", "", "--port", "7801", "--connect", connect, "info"},
       "--instance-dir needs a directory, got ''"},
      {with({"info"}), "missing --connect"},
      {{"--port", "7801", "--connect", connect, "info"}, "missing --instance-dir"},
      {{"--instance-dir", dir, "--connect", connect, "info"}, "missing --port"},
      {with({"--connect", connect}), "missing the command: info, commit or commit-cluster"},
      {with({"--connect", connect, "status"}),
       "unknown command 'status': info, commit or commit-cluster"},
      {with({"--connect", connect, "info", "commit"}), "one command only, got 'info' and 'commit'"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += "'" + arg + "' ";
    SCOPED_TRACE(line);
    const ArbctlRun run = runArbctlProgram(scratch, c.args, std::chrono::seconds(90));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "arbctl: " + c.said + "\n");
    EXPECT_EQ(run.out, kUsageLine);
    EXPECT_FALSE(fs::exists(dir));
  }
}

// A loopback TCP listener that accepts every connection and never sends a
// byte: a peer that hangs every negotiation. Its thread accepts until the
// object goes.
class SilentListener {
 public:
  SilentListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { acceptUntilStopped(); });
  }
  ~SilentListener() {
    const char byte = 0;
    while (::write(stop_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    for (int fd : accepted_) ::close(fd);
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  unsigned short port() const { return port_; }

 private:
  void acceptUntilStopped() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) accepted_.push_back(fd);  // held open, never read or written
      }
    }
  }

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::vector<int> accepted_;  // the accepting thread's alone until it is joined
  std::thread thread_;
};

// Before, a peer that never answered held arbctl for the message service's
// 10 s negotiation whatever --timeout said. Now the run ends at its one
// deadline with the time-out's error line. The bound checked, 7 s, is far
// above the 1 s asked for (the program's own start on a loaded machine comes
// on top) and well below the old 10 s.
TEST(ArbctlTimeout, SilentListenerEndsTheRunAtTheTimeout) {
  SilentListener listener;
  testsupport::TempDir scratch;
  const std::string target = "127.0.0.1:" + std::to_string(listener.port());
  const ArbctlRun run = runArbctlInfo(scratch, target, 1000, std::chrono::seconds(7));
  ASSERT_NE(run.status, -1) << "still running 7 s after a 1000 ms timeout\n" << run.err;
  EXPECT_EQ(run.status, 1) << run.err;
  // The stage named depends on how far this node got in the second.
  const std::string prefix = "error TTransportException 2 Timed out after 1000 ms ";
  EXPECT_EQ(run.out.rfind(prefix, 0), 0u) << run.out;
  EXPECT_NE(run.out.find(" " + target + "\n"), std::string::npos) << run.out;
}

// An arbiter that negotiates and then refuses the node (every place for a
// node connecting in taken, as fake peers can hold them all; here the one
// place is held by a node from another address that stays linked). Before,
// arbctl waited 5 s for the connection whatever --timeout said,
// then the call's whole time-out, and ended with the call's own error. Now
// the deadline ends the run with its line. Those 5 s are too close to the
// program's start on a loaded machine for a time bound: the line tells the
// two apart, and the bound only keeps a hung run from holding the test.
TEST(QuorumdControlLockedOut, ArbctlEndsAtItsTimeout) {
  TestInstance::get();
  arbiter::testing::QuorumdInstance instance = arbiter::testing::makeQuorumdInstance("127.0.0.1");
  std::string config = testsupport::readFile(instance.configFile());
  config.insert(config.find("</root>"),
                "<Net><Messaging><MaxAcceptedPeers>1</MaxAcceptedPeers></Messaging></Net>");
  testsupport::writeFile(instance.configFile(), config);
  auto quorumd = arbiter::testing::startQuorumd(instance);
  ASSERT_TRUE(quorumd);
  net::messaging::testing::NodeSetup holderSetup =
      net::messaging::testing::makeNodeDir("127.0.0.2");
  auto holder = net::messaging::testing::startNode(holderSetup);
  ASSERT_TRUE(net::messaging::testing::sendWhenReady(
      *holder, "peer " + instance.guid + " " + instance.endpoint()));

  testsupport::TempDir scratch;
  const ArbctlRun run =
      runArbctlInfo(scratch, instance.endpoint(), 500, arbiter::testing::kProgramDeadline);
  ASSERT_NE(run.status, -1) << "still running long after a 500 ms timeout\n" << run.err;
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out.rfind("error TTransportException 2 Timed out after 500 ms ", 0), 0u) << run.out;
  EXPECT_NE(run.out.find(" " + instance.endpoint() + "\n"), std::string::npos) << run.out;

  quorumd->signal(SIGTERM);
  EXPECT_EQ(quorumd->waitForExit(), 0) << quorumd->output();
}

}  // namespace
}  // namespace arbctl_test

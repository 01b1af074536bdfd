#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/classlib/mutex.h"

// Driving quorumd processes from a test: each on an installation directory
// of its own made by scripts/make-instance, on a loopback address and a free
// port. The programs are the ones at QUORUMD_PATH, QUORUMD_EVENTLOG_PATH and
// ARBCTL_PATH, the script at MAKE_INSTANCE_PATH and the build's version file
// at VERSION_FILE_PATH (compile definitions of the test binary).
namespace arbiter::testing {

// How long a test waits for any one line, answer or exit.
constexpr auto kProgramDeadline = std::chrono::seconds(90);

// An installation directory for one arbiter.
struct QuorumdInstance {
  std::filesystem::path root;  // RIZIROV_INSTALL_DIR
  std::string address;
  unsigned short port = 0;
  std::string guid;

  std::filesystem::path instanceDir() const { return root / "var" / "keldafs" / "0"; }
  std::filesystem::path staticDir() const { return instanceDir() / "myconf" / "static"; }
  std::filesystem::path configFile() const { return staticDir() / "quorumd.xml"; }
  std::filesystem::path featureFile() const {
    return instanceDir() / "myconf" / "nonstatic" / "feature";
  }
  // The log of a process started by QuorumdProcess (its working directory is
  // the root).
  std::filesystem::path logFile() const { return root / "log" / "keldafs.log"; }
  std::string endpoint() const { return address + ":" + std::to_string(port); }
};

// Runs scripts/make-instance on a fresh directory (or on `root`, made when
// missing) for `address` at a free port, with the umask `mask` when one is
// given (else the test's). Throws std::runtime_error when the script fails.
QuorumdInstance makeQuorumdInstance(const std::string& address,
                                    std::optional<mode_t> mask = std::nullopt,
                                    const std::filesystem::path& root = {});

// Replaces the text of "ListenPort" in the instance's quorumd.xml.
void setListenPort(QuorumdInstance& instance, unsigned short port);

// One quorumd process, its standard output and error read line by line into
// one list (or standard error to a file, Options::standardError). Working directory: the instance's
// root.
//
// Thread-safety: the test's thread; lines() and waitForLine() also from
// others.
class QuorumdProcess {
 public:
  struct Options {
    std::vector<std::string> args{"-i"};
    // Environment changes: a value sets, nullopt unsets.
    std::map<std::string, std::optional<std::string>> environment;
    // When set, runs the quorumd at this path instead of QUORUMD_PATH.
    std::filesystem::path program;
    // When set, runs quorumd_eventlog with this capture file instead.
    std::filesystem::path eventLogCapture;
    // When set, standard error goes to this file (made afresh), and the
    // lines read are standard output's alone.
    std::filesystem::path standardError;
    // When set, the umask the program starts with.
    std::optional<mode_t> umask;
    // When set, the limits on open descriptors (soft, hard) the program
    // starts with, as systemd or a login shell gives them.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> descriptorLimit;
    // When set and the test runs as root, the program runs without any of
    // root's powers (an empty capability bounding set), as the service of a
    // user's installation runs: a file or folder whose mode does not let its
    // owner in, and a port below 1024, are refused to it as to that user.
    bool withoutRootPowers = false;
  };

  QuorumdProcess(const QuorumdInstance& instance, const Options& options);
  // SIGKILL when still running, then reaps it.
  ~QuorumdProcess();
  QuorumdProcess(const QuorumdProcess&) = delete;
  QuorumdProcess& operator=(const QuorumdProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Whether a line holding `text` came before the deadline (or the end of
  // the output).
  bool waitForLine(const std::string& text) EXCLUDES(mutex_);
  std::vector<std::string> lines() EXCLUDES(mutex_);
  // Every line, one after the other, for failure messages.
  std::string output() EXCLUDES(mutex_);

  void signal(int number);
  // The exit status, 128 + the signal for a killed process, -1 when it did
  // not end before the deadline. Once it returns a status, lines() holds
  // everything the process wrote.
  int waitForExit() EXCLUDES(mutex_);

 private:
  void readLines() EXCLUDES(mutex_);

  pid_t pid_ = -1;
  int output_ = -1;
  int status_ = -1;
  kelda::Mutex mutex_;
  kelda::CondVar changed_;
  std::vector<std::string> lines_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  std::thread reader_;
};

// Starts `quorumd -i` (or as `options` say) on the instance and waits for
// "Running...". When the port was taken meanwhile ("Unable to start Message
// Service"), picks a new free port, records it in the instance and its
// quorumd.xml, and starts again. Returns null (with the output in a test
// failure) when it did not come up.
std::unique_ptr<QuorumdProcess> startQuorumd(
    QuorumdInstance& instance, const QuorumdProcess::Options& options = QuorumdProcess::Options());

// startQuorumd with the descriptor limit `soft`:`hard`, as systemd or a login
// shell gives it.
std::unique_ptr<QuorumdProcess> startQuorumdAtLimit(QuorumdInstance& instance, std::uint64_t soft,
                                                    std::uint64_t hard);

// SIGTERM, then a test failure (with quorumd's output) unless it exits 0
// within kProgramDeadline.
void expectCleanStop(QuorumdProcess& quorumd);

// What `arbctl info` prints for a fresh instance.
std::string infoLine(const QuorumdInstance& instance);

// The output line and exit status of one arbctl run.
struct ArbctlResult {
  std::string line;
  int status = -1;
};

// Runs arbctl with its node on `dir` (made when missing) at a free port of
// `address`, against `target` ("HOST:PORT").
ArbctlResult runArbctl(const std::filesystem::path& dir, const std::string& address,
                       const std::string& target, const std::string& command);

// The inode of the TCP socket that listens on the IPv4 `address`:`port` in
// this network namespace (a container that shares it included), as
// "socket:[<inode>]" names it among a process's descriptors; empty when none
// listens there.
std::string listeningSocketInode(const std::string& address, unsigned short port);

// Whether a TCP socket listens on the IPv4 `address`:`port`.
bool listensOn(const std::string& address, unsigned short port);

// Waits, up to kProgramDeadline, until the instance's endpoint listens, then
// asks it `info` from a fresh arbctl node. quorumd listens before its vault
// databases are open and answers only after them: a call it dropped in
// between (arbctl's time-out "waiting for the answer of") is asked again,
// twice at most; any other answer stands. The last run's result; status -1
// and a line saying so when the endpoint never listened.
ArbctlResult infoOnceListening(const QuorumdInstance& instance);

// The node id arbctl keeps in `dir`.
std::string arbctlGuid(const std::filesystem::path& dir);

}  // namespace arbiter::testing

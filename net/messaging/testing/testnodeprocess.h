#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/classlib/mutex.h"

// Driving testnode processes from a test: one process per node, each on its
// own loopback address, port and instance directory with TLS material made
// at run time. The program is the one at TESTNODE_PATH (a compile definition
// of the test binaries that use these helpers).
namespace net::messaging::testing {

// How long a test waits for any one line or condition of a node.
constexpr auto kNodeDeadline = std::chrono::seconds(60);

// One testnode process: commands go to its standard input; a reader thread
// sorts its output lines into answers and received lines (those starting
// with one of the prefixes given, by default "recv ").
//
// Thread-safety: command(), send(), peers(), stateOf(), nextAnswer(), signal(),
// kill(), quit() and waitForExit() belong to the test's thread; received() and receivedLines() may
// be called from any thread.
class NodeProcess {
 public:
  // Starts testnode on `dir`, listening on `address`:`port`; its standard
  // error is the test's, or appended to the file `standardError` when one
  // is named. Throws std::runtime_error when the process cannot be made.
  NodeProcess(const std::filesystem::path& dir, const std::string& address, unsigned short port,
              std::vector<std::string> receivedPrefixes = {"recv "},
              const std::filesystem::path& standardError = {});
  // Kills the process when it still runs and joins the reader.
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // The line after the command was sent, or "" when none came in time.
  std::string command(const std::string& line);

  // Sends the command without waiting for its answer, which nextAnswer()
  // then reads; false when it could not be written.
  bool send(const std::string& line);

  // The answer lines of "peers" up to "end".
  std::vector<std::string> peers();

  // The state of `node` in this node's peer list; "" when it is not listed.
  std::string stateOf(const std::string& node);

  // The next answer line, or "" when none came in time or the process ended.
  std::string nextAnswer();

  // Whether `line` was received.
  bool received(const std::string& line) EXCLUDES(mutex_);

  // Every received line so far, in arrival order.
  std::vector<std::string> receivedLines() EXCLUDES(mutex_);

  // Sends `number` (such as SIGSTOP or SIGCONT) to the running process.
  void signal(int number);

  // SIGKILL, then reaps the process.
  void kill();

  // Sends quit and waits for the exit status (-1 when it did not exit).
  int quit();

  // Waits, up to kNodeDeadline, for the process to end by itself and reaps
  // it: its exit status, or -1 when it was ended by a signal or still ran at
  // the deadline (it runs on then, and the destructor kills it).
  int waitForExit();

 private:
  void readLines() EXCLUDES(mutex_);

  const std::vector<std::string> receivedPrefixes_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  kelda::Mutex mutex_;
  kelda::CondVar changed_;
  std::deque<std::string> answers_ GUARDED_BY(mutex_);
  std::vector<std::string> received_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  std::thread reader_;
};

// A node's instance directory, address, port and (once started) Guid.
struct NodeSetup {
  std::filesystem::path dir;
  std::string address;
  unsigned short port = 0;
  std::string guid;
  // When set, every start of the node appends its standard error here.
  std::filesystem::path standardError;
};

// A port free for TCP and UDP on `address` right now, below the ephemeral
// range. Throws std::runtime_error when none is found.
unsigned short freePort(const std::string& address);

// A fresh instance directory for a node on `address`: TLS files and a static
// configuration naming them and a log file inside the directory.
NodeSetup makeNodeDir(const std::string& address);

// Starts the node of `setup` and waits for its "ready" line; records its
// Guid in `setup` (a restarted node must keep the one it had). When the port
// was taken meanwhile, starts it again on a new one (recorded in `setup`).
std::unique_ptr<NodeProcess> startNode(NodeSetup& setup,
                                       std::vector<std::string> receivedPrefixes = {"recv "});

// "<address>:<port>".
std::string endpointText(const NodeSetup& setup);

// Sends `line` until the node answers "ok" (the channels come up after
// discovery); false when it never did in time. testnode's service is
// accept-only: have one node of a pair discover the other, never both (each
// would keep the channels the other negotiated and shut its own down, which
// takes the link down on both sides for good), and rediscover a link that
// went down, since neither side reconnects by itself.
bool sendWhenReady(NodeProcess& node, const std::string& line);

}  // namespace net::messaging::testing

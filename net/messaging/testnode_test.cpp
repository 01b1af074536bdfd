// Three nodes, each a testnode process with its own instance directory and
// TLS material made at run time, on 127.0.0.1, 127.0.0.2 and 127.0.0.3: they
// discover each other and exchange messages on a session; one is killed and
// restarted on the same directory and is reached again.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/classlib/mutex.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/testing/testtls.h"
#include "testsupport/temp_dir.h"

namespace net::messaging {
namespace {

using testsupport::waitUntil;

constexpr auto kDeadline = std::chrono::seconds(60);

// One testnode process: commands go to its standard input; a reader thread
// sorts its output lines into answers and "recv" lines.
class NodeProcess {
 public:
  NodeProcess(const std::filesystem::path& dir, const std::string& address, unsigned short port) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      const std::string portText = std::to_string(port);
      ::execl(TESTNODE_PATH, TESTNODE_PATH, "--instance-dir", dir.c_str(), "--port",
              portText.c_str(), "--address", address.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    reader_ = std::thread([this] { readLines(); });
  }
  ~NodeProcess() {
    if (pid_ > 0) kill();
    if (input_ >= 0) ::close(input_);
    reader_.join();
    ::close(output_);
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // The line after the command was sent, or "" when none came in time.
  std::string command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    return nextAnswer();
  }

  // The answer lines of "peers" up to "end".
  std::vector<std::string> peers() {
    std::vector<std::string> lines;
    for (std::string line = command("peers"); !line.empty() && line != "end"; line = nextAnswer()) {
      lines.push_back(line);
    }
    return lines;
  }

  // The state of `node` in this node's peer list; "" when it is not listed.
  std::string stateOf(const std::string& node) {
    for (const std::string& line : peers()) {
      std::istringstream words(line);
      std::string guid;
      std::string state;
      words >> guid >> state;
      if (guid == node) return state;
    }
    return "";
  }

  std::string nextAnswer() {
    kelda::MutexLock lock(mutex_);
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (answers_.empty() && !closed_) {
      if (!changed_.waitUntil(lock, end)) break;
    }
    if (answers_.empty()) return "";
    std::string line = answers_.front();
    answers_.pop_front();
    return line;
  }

  bool received(const std::string& line) {
    kelda::MutexLock lock(mutex_);
    for (const auto& seen : received_) {
      if (seen == line) return true;
    }
    return false;
  }

  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Sends quit and waits for the exit status.
  int quit() {
    const std::string answer = command("quit");
    EXPECT_EQ(answer, "ok");
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void readLines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        kelda::MutexLock lock(mutex_);
        if (line.rfind("recv ", 0) == 0) {
          received_.push_back(line);
        } else {
          answers_.push_back(line);
        }
        changed_.notifyAll();
      }
    }
    kelda::MutexLock lock(mutex_);
    closed_ = true;
    changed_.notifyAll();
  }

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

struct NodeSetup {
  std::filesystem::path dir;
  std::string address;
  unsigned short port = 0;
  std::string guid;
};

unsigned short freePort(const std::string& address) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), 0));
  return probe.local_endpoint().port();
}

NodeSetup makeNodeDir(const std::string& address) {
  NodeSetup setup;
  setup.dir = TestInstance::get().freshDir();
  setup.address = address;
  setup.port = freePort(address);
  std::filesystem::create_directories(setup.dir / "myconf" / "static");
  testing::writeTestTlsFiles(setup.dir / "tls");
  std::ofstream(setup.dir / "myconf" / "static" / "keldafs.xml")
      << "<?xml version=\"1.0\"?>\n<root><Logging><LogFileName>"
      << (setup.dir / "node.log").string()
      << "</LogFileName></Logging><ControlPlane><Security><Key>tls/node.key</Key>"
      << "<Certificate>tls/node.crt</Certificate><DhFile>tls/dh.pem</DhFile></Security>"
      << "</ControlPlane></root>\n";
  return setup;
}

std::unique_ptr<NodeProcess> startNode(NodeSetup& setup) {
  auto node = std::make_unique<NodeProcess>(setup.dir, setup.address, setup.port);
  const std::string ready = node->nextAnswer();
  std::istringstream words(ready);
  std::string word;
  std::string guid;
  std::string port;
  words >> word >> guid >> port;
  EXPECT_EQ(word, "ready") << ready;
  EXPECT_EQ(port, std::to_string(setup.port));
  if (!setup.guid.empty()) EXPECT_EQ(guid, setup.guid);  // the same directory, the same node
  setup.guid = guid;
  return node;
}

std::string endpointText(const NodeSetup& setup) {
  return setup.address + ":" + std::to_string(setup.port);
}

// Sends until the session accepts (the channels come up after discovery).
bool sendWhenReady(NodeProcess& node, const std::string& line) {
  return waitUntil([&] { return node.command(line) == "ok"; }, kDeadline);
}

TEST(TestNodeTest, ThreeNodesDiscoverExchangeAndRecoverFromAKilledNode) {
  NodeSetup setups[3] = {makeNodeDir("127.0.0.1"), makeNodeDir("127.0.0.2"),
                         makeNodeDir("127.0.0.3")};
  auto logger = startNode(setups[0]);
  auto echo2 = startNode(setups[1]);
  auto echo3 = startNode(setups[2]);
  const std::string& g1 = setups[0].guid;
  const std::string& g2 = setups[1].guid;
  const std::string& g3 = setups[2].guid;

  ASSERT_EQ(logger->command("join 40 log"), "ok");
  ASSERT_EQ(echo2->command("join 40 echo"), "ok");
  ASSERT_EQ(echo3->command("join 40 echo"), "ok");
  // Another node at the endpoint: an error (the two are connected now).
  const std::string stranger = "00000000-0000-0000-0000-0000000000ff";
  EXPECT_EQ(echo2->command("peer " + stranger + " " + endpointText(setups[0])),
            "error " + g1 + " answered at " + endpointText(setups[0]));
  ASSERT_EQ(echo2->command("peer " + g1 + " " + endpointText(setups[0])), "ok");
  ASSERT_EQ(echo3->command("peer " + g1 + " " + endpointText(setups[0])), "ok");
  ASSERT_EQ(echo3->command("peer " + g2 + " " + endpointText(setups[1])), "ok");
  // Known already: answered at once.
  EXPECT_EQ(echo3->command("peer " + g1 + " " + endpointText(setups[0])), "ok");
  EXPECT_EQ(logger->command("send 40 not-a-guid 00"), "error invalid uuid string");

  // The logger's messages come back from each echoing node with their flags.
  ASSERT_TRUE(sendWhenReady(*logger, "send 40 " + g2 + " 0102 5"));
  ASSERT_TRUE(sendWhenReady(*logger, "send 40 " + g3 + " 0a0b0c 7"));
  EXPECT_TRUE(waitUntil([&] { return logger->received("recv 40 " + g2 + " 5 0102"); }, kDeadline));
  EXPECT_TRUE(
      waitUntil([&] { return logger->received("recv 40 " + g3 + " 7 0a0b0c"); }, kDeadline));
  EXPECT_TRUE(waitUntil([&] { return logger->stateOf(g2) == "CONNECTED"; }, kDeadline));

  echo3->kill();
  EXPECT_TRUE(waitUntil([&] { return logger->stateOf(g3) != "CONNECTED"; }, kDeadline));
  EXPECT_TRUE(waitUntil([&] { return echo2->stateOf(g3) != "CONNECTED"; }, kDeadline));
  EXPECT_TRUE(waitUntil([&] { return logger->stateOf(g2) == "CONNECTED"; }, kDeadline));

  echo3 = startNode(setups[2]);
  ASSERT_EQ(echo3->command("join 40 echo"), "ok");
  ASSERT_EQ(echo3->command("peer " + g1 + " " + endpointText(setups[0])), "ok");
  ASSERT_EQ(echo3->command("peer " + g2 + " " + endpointText(setups[1])), "ok");
  EXPECT_TRUE(waitUntil([&] { return logger->stateOf(g3) == "CONNECTED"; }, kDeadline));
  ASSERT_TRUE(sendWhenReady(*logger, "send 40 " + g3 + " ff 9"));
  EXPECT_TRUE(waitUntil([&] { return logger->received("recv 40 " + g3 + " 9 ff"); }, kDeadline));
  ASSERT_TRUE(sendWhenReady(*echo3, "send 40 " + g1 + " beef 11"));
  EXPECT_TRUE(waitUntil([&] { return logger->received("recv 40 " + g3 + " 11 beef"); }, kDeadline));

  EXPECT_EQ(echo3->quit(), 0);
  EXPECT_EQ(echo2->quit(), 0);
  EXPECT_EQ(logger->quit(), 0);
}

}  // namespace
}  // namespace net::messaging

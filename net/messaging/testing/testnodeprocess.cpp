#include "net/messaging/testing/testnodeprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/classlib/testing/test_instance.h"
#include "net/messaging/testing/testtls.h"
#include "testsupport/line_reader.h"
#include "testsupport/temp_dir.h"

namespace net::messaging::testing {

NodeProcess::NodeProcess(const std::filesystem::path& dir, const std::string& address,
                         unsigned short port, std::vector<std::string> receivedPrefixes,
                         const std::filesystem::path& standardError)
    : receivedPrefixes_(std::move(receivedPrefixes)) {
  // A node that ended must fail the test through its missing answers, not
  // end the test process with SIGPIPE when the next command is written.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  // Close-on-exec, so that a later node does not hold an earlier node's pipes
  // open (dup2 clears the flag on the child's own standard streams).
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    if (!standardError.empty()) {
      const int error =
          ::open(standardError.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (error < 0) ::_exit(126);
      ::dup2(error, 2);
    }
    const std::string portText = std::to_string(port);
    ::execl(TESTNODE_PATH, TESTNODE_PATH, "--instance-dir", dir.c_str(), "--port", portText.c_str(),
            "--address", address.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  reader_ = std::thread([this] { readLines(); });
}

NodeProcess::~NodeProcess() {
  if (pid_ > 0) kill();
  if (input_ >= 0) ::close(input_);
  reader_.join();
  ::close(output_);
}

std::string NodeProcess::command(const std::string& line) {
  return send(line) ? nextAnswer() : "";
}

bool NodeProcess::send(const std::string& line) {
  const std::string text = line + "\n";
  return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::vector<std::string> NodeProcess::peers() {
  std::vector<std::string> lines;
  for (std::string line = command("peers"); !line.empty() && line != "end"; line = nextAnswer()) {
    lines.push_back(line);
  }
  return lines;
}

std::string NodeProcess::stateOf(const std::string& node) {
  for (const std::string& line : peers()) {
    std::istringstream words(line);
    std::string guid;
    std::string state;
    words >> guid >> state;
    if (guid == node) return state;
  }
  return "";
}

std::string NodeProcess::nextAnswer() {
  kelda::MutexLock lock(mutex_);
  const auto end = std::chrono::steady_clock::now() + kNodeDeadline;
  while (answers_.empty() && !closed_) {
    if (!changed_.waitUntil(lock, end)) break;
  }
  if (answers_.empty()) return "";
  std::string line = answers_.front();
  answers_.pop_front();
  return line;
}

bool NodeProcess::received(const std::string& line) {
  kelda::MutexLock lock(mutex_);
  for (const auto& seen : received_) {
    if (seen == line) return true;
  }
  return false;
}

std::vector<std::string> NodeProcess::receivedLines() {
  kelda::MutexLock lock(mutex_);
  return received_;
}

void NodeProcess::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

void NodeProcess::kill() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int NodeProcess::quit() {
  const std::string answer = command("quit");
  EXPECT_EQ(answer, "ok");
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int NodeProcess::waitForExit() {
  // Its standard output closes when it ends (also when a child it started
  // holds a copy, which testnode never does): then it can be reaped.
  {
    kelda::MutexLock lock(mutex_);
    const auto end = std::chrono::steady_clock::now() + kNodeDeadline;
    while (!closed_) {
      if (!changed_.waitUntil(lock, end)) break;
    }
    if (!closed_) return -1;
  }
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void NodeProcess::readLines() {
  testsupport::forEachLine(output_, [this](std::string line) {
    bool isReceived = false;
    for (const auto& prefix : receivedPrefixes_) {
      if (line.rfind(prefix, 0) == 0) isReceived = true;
    }
    kelda::MutexLock lock(mutex_);
    if (isReceived) {
      received_.push_back(std::move(line));
    } else {
      answers_.push_back(std::move(line));
    }
    changed_.notifyAll();
  });
  kelda::MutexLock lock(mutex_);
  closed_ = true;
  changed_.notifyAll();
}

unsigned short freePort(const std::string& address) {
  // Below the kernel's ephemeral range (32768 and up by default), so that the
  // outgoing connections of tests running beside this one cannot take the
  // port between this probe and the node's bind; free for TCP and UDP, which a
  // node binds both.
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  boost::asio::io_context io;
  const auto ip = boost::asio::ip::make_address(address);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<unsigned short>(pick(random));
    boost::system::error_code error;
    boost::asio::ip::tcp::acceptor tcp(io);
    tcp.open(ip.is_v4() ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6(), error);
    if (!error) tcp.bind({ip, port}, error);
    if (error) continue;
    boost::asio::ip::udp::socket udp(io);
    udp.open(ip.is_v4() ? boost::asio::ip::udp::v4() : boost::asio::ip::udp::v6(), error);
    if (!error) udp.bind({ip, port}, error);
    if (!error) return port;
  }
  throw std::runtime_error("no free port on " + address);
}

NodeSetup makeNodeDir(const std::string& address) {
  NodeSetup setup;
  setup.dir = TestInstance::get().freshDir();
  setup.address = address;
  setup.port = freePort(address);
  std::filesystem::create_directories(setup.dir / "myconf" / "static");
  writeTestTlsFiles(setup.dir / "tls");
  std::ofstream(setup.dir / "myconf" / "static" / "keldafs.xml")
      << "<?xml version=\"1.0\"?>\n<root><Logging><LogFileName>"
      << (setup.dir / "node.log").string() << "</LogFileName></Logging>" << kTestSecurityConfig
      << "</root>\n";
  return setup;
}

std::unique_ptr<NodeProcess> startNode(NodeSetup& setup,
                                       std::vector<std::string> receivedPrefixes) {
  // Another test can still take the port first; a node that finds it in use
  // ends at once, and then starts again on another one.
  for (int attempt = 0;; ++attempt) {
    auto node = std::make_unique<NodeProcess>(setup.dir, setup.address, setup.port,
                                              receivedPrefixes, setup.standardError);
    const std::string ready = node->nextAnswer();
    if (attempt < 5 && ready.rfind("error", 0) == 0 && ready.find("in use") != std::string::npos) {
      node.reset();
      setup.port = freePort(setup.address);
      continue;
    }
    std::istringstream words(ready);
    std::string word;
    std::string guid;
    std::string port;
    words >> word >> guid >> port;
    EXPECT_EQ(word, "ready") << ready;
    EXPECT_EQ(port, std::to_string(setup.port));
    if (!setup.guid.empty()) {
      EXPECT_EQ(guid, setup.guid);  // the same directory, the same node
    }
    setup.guid = guid;
    return node;
  }
}

std::string endpointText(const NodeSetup& setup) {
  return setup.address + ":" + std::to_string(setup.port);
}

bool sendWhenReady(NodeProcess& node, const std::string& line) {
  return testsupport::waitUntil([&] { return node.command(line) == "ok"; }, kNodeDeadline);
}

}  // namespace net::messaging::testing

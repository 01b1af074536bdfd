#include "net/messaging/testing/testnodeprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/classlib/testing/test_instance.h"
#include "net/messaging/testing/testtls.h"
#include "testsupport/temp_dir.h"

namespace net::messaging::testing {

NodeProcess::NodeProcess(const std::filesystem::path& dir, const std::string& address,
                         unsigned short port, std::vector<std::string> receivedPrefixes)
    : receivedPrefixes_(std::move(receivedPrefixes)) {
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
  const std::string text = line + "\n";
  if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  return nextAnswer();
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

void NodeProcess::readLines() {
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
      bool isReceived = false;
      for (const auto& prefix : receivedPrefixes_) {
        if (line.rfind(prefix, 0) == 0) isReceived = true;
      }
      kelda::MutexLock lock(mutex_);
      if (isReceived) {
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
  writeTestTlsFiles(setup.dir / "tls");
  std::ofstream(setup.dir / "myconf" / "static" / "keldafs.xml")
      << "<?xml version=\"1.0\"?>\n<root><Logging><LogFileName>"
      << (setup.dir / "node.log").string()
      << "</LogFileName></Logging><ControlPlane><Security><Key>tls/node.key</Key>"
      << "<Certificate>tls/node.crt</Certificate><DhFile>tls/dh.pem</DhFile></Security>"
      << "</ControlPlane></root>\n";
  return setup;
}

std::unique_ptr<NodeProcess> startNode(NodeSetup& setup,
                                       std::vector<std::string> receivedPrefixes) {
  auto node = std::make_unique<NodeProcess>(setup.dir, setup.address, setup.port,
                                            std::move(receivedPrefixes));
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

bool sendWhenReady(NodeProcess& node, const std::string& line) {
  return testsupport::waitUntil([&] { return node.command(line) == "ok"; }, kNodeDeadline);
}

}  // namespace net::messaging::testing

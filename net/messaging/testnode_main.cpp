// testnode: one node of a multi-process test. It runs the core message
// service as the arbiter builds it (accept-only, not FastPath-capable) on the
// instance directory it is given, and takes commands on standard input, one
// per line, answering each with one line on standard output. Test code; not
// installed.
//
//   testnode --instance-dir DIR --port P [--address A]
//
// prints "ready <node guid> <port>" once listening; see kCommands for the
// commands. Every output line is written whole and flushed; "recv" lines come
// from the message service's I/O thread.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/keldaconfig.h"
#include "common/classlib/mutex.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "net/messaging/messageserviceimpl.h"
#include "net/messaging/messagingerror.h"
#include "platform/atomic_file.h"

namespace {

using boost::asio::ip::tcp;
using net::messaging::BufferVector;

// Guards std::cout for the command loop and the I/O thread. run() also holds it while it redirects
// the stream during start.
kelda::Mutex outputMutex;

void writeLine(const std::string& line) {
  kelda::MutexLock lock(outputMutex);
  std::cout << line << '\n' << std::flush;
}

// Joins the bytes of all buffers into one string, high digit first, so 0x4F becomes "4f". Buffer
// boundaries do not show in the result.
std::string toHex(const BufferVector& message) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const auto& buffer : message) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer->data());
    for (std::uint64_t i = 0; i < buffer->size(); ++i) {
      hex.push_back(kDigits[bytes[i] >> 4]);
      hex.push_back(kDigits[bytes[i] & 0x0F]);
    }
  }
  return hex;
}

// Builds a message of one buffer from pairs of digits in either case: "4F" gives 4 * 16 + 15 = 79.
// An odd length or any other character throws std::invalid_argument, which the command loop turns
// into an error line.
boost::intrusive_ptr<BufferVector> fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  boost::intrusive_ptr<net::messaging::Buffer> buffer(
      new net::messaging::HeapBuffer(hex.size() / 2));
  auto* bytes = static_cast<std::uint8_t*>(buffer->data());
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    bytes[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
  }
  boost::intrusive_ptr<BufferVector> message(new BufferVector);
  message->append(buffer);
  return message;
}

// Parses a whole decimal word into 32 bits. stoul stops at the first non-digit, so "12x" uses 2 of
// 3 characters and is refused; it throws by itself when there is no number or the value overflows.
std::uint32_t toNumber(const std::string& text) {
  std::size_t used = 0;
  const unsigned long value = std::stoul(text, &used, 10);
  if (used != text.size() || value > 0xFFFFFFFFul) throw std::invalid_argument("bad number");
  return static_cast<std::uint32_t>(value);
}

tcp::endpoint toEndpoint(const std::string& text) {
  // Splitting at the last colon keeps IPv6 addresses whole: "::1:7000" gives host "::1" and port
  // 7000.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("HOST:PORT expected");
  const std::uint32_t port = toNumber(text.substr(colon + 1));
  if (port > 65535) throw std::invalid_argument("port out of range");
  return tcp::endpoint(boost::asio::ip::make_address(text.substr(0, colon)),
                       static_cast<unsigned short>(port));
}

// The names are part of the output protocol: NodeProcess::stateOf reads them as the second word of
// a "peers" line, so they must not contain spaces. Leaving out a default lets the compiler warn
// about an enumerator without a case.
const char* stateName(net::messaging::PeerState state) {
  switch (state) {
    case net::messaging::WAITING_FOR_NEGOTIATION:
      return "WAITING_FOR_NEGOTIATION";
    case net::messaging::NEGOTIATING:
      return "NEGOTIATING";
    case net::messaging::MULTISOCKET_NEGOTIATING:
      return "MULTISOCKET_NEGOTIATING";
    case net::messaging::RETRY_WAITING:
      return "RETRY_WAITING";
    case net::messaging::CONNECTED:
      return "CONNECTED";
    case net::messaging::SHUTDOWN:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

// A joined session's callback: echoes every message back to its sender on
// the same session with the same flags, or prints it. Runs on the I/O thread.
class NodeCallback : public net::messaging::SessionCallback {
 public:
  NodeCallback(std::uint32_t number, bool echo) : number_(number), echo_(echo) {}
  // Called after joinSession, which needs the callback before there is a session to give it. The
  // mutex covers a message arriving on the I/O thread meanwhile.
  void setSession(boost::shared_ptr<net::messaging::Session> session) {
    kelda::MutexLock lock(mutex_);
    session_ = std::move(session);
  }
  void handle(const boost::intrusive_ptr<BufferVector>& message, const Guid& sender,
              std::uint32_t mflags) override {
    if (!echo_) {
      // The line reads "recv", session number, sender, flags, hex bytes. Tests compare it whole,
      // and NodeProcess tells it from an answer by the "recv " prefix.
      writeLine("recv " + std::to_string(number_) + " " + sender.toString() + " " +
                std::to_string(mflags) + " " + toHex(*message));
      return;
    }
    boost::shared_ptr<net::messaging::Session> session;
    {
      // The pointer is copied out so that send runs without the mutex held. It is still null when
      // a message arrives before setSession; that message is not echoed.
      kelda::MutexLock lock(mutex_);
      session = session_;
    }
    boost::system::error_code error;
    if (session) session->send(message, sender, mflags, error);
  }
  std::string name() const override { return echo_ ? "testnode echo" : "testnode log"; }

 private:
  const std::uint32_t number_;
  const bool echo_;
  kelda::Mutex mutex_;
  boost::shared_ptr<net::messaging::Session> session_ GUARDED_BY(mutex_);
};

class Node {
 public:
  using Command = std::function<std::string(const std::vector<std::string>& args)>;

  // Keeps a reference only, so the service must outlive the node.
  explicit Node(net::messaging::MessageServiceImpl& service) : service_(service) {}

  // Every command: name, argument counts allowed, handler.
  struct Entry {
    // Both bounds are inclusive and run() checks them before calling the handler, which is why
    // handlers index their required arguments unchecked.
    std::size_t minArgs;
    std::size_t maxArgs;
    Command run;
  };

  // The handlers capture this, so the returned map must not be used after the node is gone.
  std::map<std::string, Entry> commands() {
    return {
        {"join", {2, 2, [this](const auto& args) { return join(args); }}},
        {"send", {3, 4, [this](const auto& args) { return send(args); }}},
        {"peer", {2, 2, [this](const auto& args) { return peer(args); }}},
        {"peers", {0, 0, [this](const auto&) { return peers(); }}},
    };
  }

  // Releases the node's own session references; run() calls it before stopping the service.
  void dropSessions() { sessions_.clear(); }

 private:
  std::string join(const std::vector<std::string>& args) {
    const std::uint32_t number = toNumber(args[0]);
    if (args[1] != "echo" && args[1] != "log") return "error mode must be echo or log";
    auto callback = boost::make_shared<NodeCallback>(number, args[1] == "echo");
    auto session = service_.joinSession(number, callback, net::messaging::SessionOptions());
    callback->setSession(session);
    // Kept under its number for later "send" commands. Joining the same number again replaces the
    // earlier entry.
    sessions_[number] = session;
    return "ok";
  }

  std::string send(const std::vector<std::string>& args) {
    const std::uint32_t number = toNumber(args[0]);
    auto found = sessions_.find(number);
    if (found == sessions_.end()) return "error session " + args[0] + " is not joined";
    const Guid destination = Guid::fromString(args[1]);
    // The fourth argument is optional, and flags default to 0 without it.
    const std::uint32_t flags = args.size() > 3 ? toNumber(args[3]) : 0;
    boost::system::error_code error;
    if (!found->second->send(fromHex(args[2]), destination, flags, error)) {
      return "error " + error.message();
    }
    return "ok";
  }

  // Makes sure the expected node is connected. An existing connection answers "ok" at once,
  // without contacting the endpoint; otherwise the node found there must have the expected Guid,
  // so a wrong node on a reused port shows up as an error.
  std::string peer(const std::vector<std::string>& args) {
    const Guid expected = Guid::fromString(args[0]);
    const tcp::endpoint endpoint = toEndpoint(args[1]);
    if (service_.isPeerConnected(expected)) return "ok";
    const Guid found = service_.discoverPeer(endpoint, true);
    if (found.isNil()) return "error no node answered at " + args[1];
    if (found != expected) return "error " + found.toString() + " answered at " + args[1];
    return "ok";
  }

  // Returns one line per peer with Guid, state and number of channels in use, plain and secure
  // added together, then "end". The whole text goes through a single writeLine, so no "recv" line
  // can fall between the entries. Without a peer table the answer is just "end".
  std::string peers() {
    std::string lines;
    if (auto table = service_.getPeerTable()) {
      for (const auto& peer : table->peers()) {
        const net::messaging::PeerSnapshot shot = peer->snapshot();
        lines += peer->getIdentity().toString() + " " + stateName(shot.state) + " " +
                 std::to_string(shot.channelsInUse + shot.secureChannelsInUse) + "\n";
      }
    }
    return lines + "end";
  }

  net::messaging::MessageServiceImpl& service_;
  // Touched only by the thread that runs the commands, so it needs no lock.
  std::map<std::uint32_t, boost::shared_ptr<net::messaging::Session>> sessions_;
};

// The node's identifier from DIR/myguid, made when missing.
Guid loadNodeId(const std::filesystem::path& dir) {
  const auto file = dir / "myguid";
  // An existing file is kept, so a node restarted on the same directory has the same Guid, which
  // startNode checks.
  if (!std::filesystem::exists(file)) {
    platform::AtomicFileWriter writer(file, 0644);
    writer.write(Guid::generate().toString());
    if (auto error = writer.commit()) throw std::system_error(error, "myguid");
  }
  return getNodeId();
}

int run(int argc, char** argv) {
  std::string instanceDir;
  std::string address = "127.0.0.1";
  std::uint32_t port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Options come in pairs, so a last word without a value is an error whatever its name.
    if (i + 1 >= argc) {
      writeLine("error " + option + " needs a value");
      return 1;
    }
    const std::string value = argv[++i];
    if (option == "--instance-dir") {
      instanceDir = value;
    } else if (option == "--port") {
      port = toNumber(value);
    } else if (option == "--address") {
      address = value;
    } else {
      writeLine("error unknown option " + option);
      return 1;
    }
  }
  // The default port 0 doubles as "not given". The upper bound matters because toNumber accepts 32
  // bits and the port is narrowed to 16 below.
  if (instanceDir.empty() || port == 0 || port > 65535) {
    writeLine("error usage: testnode --instance-dir DIR --port P [--address A]");
    return 1;
  }

  // Declared first and so destroyed last, after the service and the configuration wrapper below.
  SingletonMgr singletons;
  setGlobalInstanceId(0);
  // Must come before loadNodeId, because getNodeId() is given no path of its own.
  KeldaConfig::setInstanceDirOverride(std::filesystem::absolute(instanceDir));
  SingletonWrapper<StaticConfig const> config;
  const Guid nodeId = loadNodeId(instanceDir);
  net::messaging::MessageServiceImpl service(
      nodeId,
      {{tcp::endpoint(boost::asio::ip::make_address(address), static_cast<unsigned short>(port)),
        true}},
      true, false);
  // start() prints the failure's text itself; it becomes the error line.
  std::ostringstream startText;
  int started = 0;
  {
    // Holding the output lock keeps a line from the I/O thread out of the captured text: writeLine
    // waits until the real stream buffer is back.
    kelda::MutexLock lock(outputMutex);
    std::streambuf* saved = std::cout.rdbuf(startText.rdbuf());
    started = service.start();
    std::cout.rdbuf(saved);
  }
  if (started != 0) {
    // Trailing newlines are dropped because writeLine adds its own, and an empty extra line would
    // be read as a further answer. startNode searches this text for "in use" to decide whether to
    // try another port.
    std::string text = startText.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    writeLine("error " + text);
    return 1;
  }
  writeLine("ready " + nodeId.toString() + " " + std::to_string(port));

  Node node(service);
  const auto commands = node.commands();
  std::string line;
  // The end of standard input leaves the loop just as "quit" does, so a node also stops in order
  // when its parent closes the pipe.
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    // Blank lines get no answer at all.
    if (name.empty()) continue;
    if (name == "quit") break;
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);
    auto found = commands.find(name);
    if (found == commands.end()) {
      writeLine("error unknown command " + name);
      continue;
    }
    if (args.size() < found->second.minArgs || args.size() > found->second.maxArgs) {
      writeLine("error wrong number of arguments for " + name);
      continue;
    }
    // A malformed number, Guid or address throws out of the handler. Catching it here makes it the
    // command's one answer and keeps the node running.
    try {
      writeLine(found->second.run(args));
    } catch (const std::exception& e) {
      writeLine(std::string("error ") + e.what());
    }
  }
  node.dropSessions();
  service.stop();
  // The answer to "quit" comes only after the service has stopped, so a test that reads it knows
  // the shutdown is done.
  writeLine("ok");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a pipe or socket whose other end has closed fails with an
  // error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Failures before the command loop, such as a bad port or address, also become an "error"
    // line, so a parent waiting for "ready" gets an answer.
    writeLine(std::string("error ") + e.what());
    return 1;
  }
}

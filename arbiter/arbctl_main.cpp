// arbctl: a small client of the arbiter's control service. It is a node of
// its own (the message service as the cluster's nodes run it, on its own
// instance directory), links the arbiter as initiator, makes one
// ArbiterControl call over group RPC and prints one line:
//
//   arbctl --instance-dir DIR --port P --connect HOST:PORT [--address A]
//          [--timeout MS] info|commit|commit-cluster
//
//   info <id> <current> <potential> <cluster> <canRollback> <verName>
//   ok
//   error <class> <type> <text>
//
// Exit status 0 after an answer, 1 otherwise. DIR gets a node id ("myguid")
// and a minimal static configuration ("keldafs.xml", logging to DIR/arbctl.log)
// when it has none.
//
// A bad command line prints "arbctl: " and what was wrong on standard error,
// then the usage line ("error usage ...") on standard output. --timeout is one
// deadline for the whole run (this node's start, the link and its
// negotiation, the call); when it passes, the line is "error
// TTransportException 2 Timed out after MS ms <stage> HOST:PORT", as the
// call's own time-out is, and the process ends at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "arbiter/ArbiterControl.h"
#include "common/classlib/guid.h"
#include "common/classlib/keldaconfig.h"
#include "common/classlib/mutex.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "net/grpc/grouprpcservice.h"
#include "net/proto/managedmessageservice.h"
#include "platform/atomic_file.h"

namespace {

using boost::asio::ip::tcp;

constexpr const char* kUsage =
    "error usage arbctl --instance-dir DIR --port P --connect HOST:PORT [--address A] "
    "[--timeout MS] info|commit|commit-cluster";

constexpr const char* kCommands = "info, commit or commit-cluster";
constexpr unsigned long kMaxTimeoutMillis = 3600000;

struct Options {
  std::filesystem::path instanceDir;
  std::string address = "127.0.0.1";
  unsigned short port = 0;
  tcp::endpoint target;
  std::chrono::milliseconds timeout{10000};
  std::string command;
};

// A command line arbctl cannot run: what() says what was wrong.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// `text` as a decimal number from `min` to `max`; nothing when it is not one
// (no sign, blank or other character).
std::optional<unsigned long> decimal(const std::string& text, unsigned long min,
                                     unsigned long max) {
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(text);
  if (value < min || value > max) return std::nullopt;
  return value;
}

std::optional<boost::asio::ip::address> addressOf(const std::string& text) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(text, error);
  if (error) return std::nullopt;
  return address;
}

std::optional<tcp::endpoint> endpointOf(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto address = addressOf(text.substr(0, colon));
  const auto port = decimal(text.substr(colon + 1), 1, 65535);
  if (!address || !port) return std::nullopt;
  return tcp::endpoint(*address, static_cast<unsigned short>(*port));
}

// Throws UsageError naming the first thing wrong.
Options parse(int argc, char** argv) {
  Options options;
  bool connect = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option.rfind("--", 0) != 0) {
      if (!options.command.empty()) {
        throw UsageError("one command only, got '" + options.command + "' and '" + option + "'");
      }
      options.command = option;
      continue;
    }
    if (option != "--instance-dir" && option != "--port" && option != "--address" &&
        option != "--connect" && option != "--timeout") {
      throw UsageError("unknown option " + option);
    }
    if (i + 1 >= argc) throw UsageError(option + " needs a value");
    const std::string value = argv[++i];
    const std::string got = ", got '" + value + "'";
    if (option == "--instance-dir") {
      if (value.empty()) throw UsageError("--instance-dir needs a directory" + got);
      options.instanceDir = std::filesystem::absolute(value);
    } else if (option == "--port") {
      const auto port = decimal(value, 1, 65535);
      if (!port) throw UsageError("--port needs a port number from 1 to 65535" + got);
      options.port = static_cast<unsigned short>(*port);
    } else if (option == "--address") {
      if (!addressOf(value)) throw UsageError("--address needs an IP address" + got);
      options.address = value;
    } else if (option == "--connect") {
      const auto target = endpointOf(value);
      if (!target) {
        throw UsageError("--connect needs HOST:PORT, an IP address and a port from 1 to 65535" +
                         got);
      }
      options.target = *target;
      connect = true;
    } else {
      const auto millis = decimal(value, 1, kMaxTimeoutMillis);
      if (!millis) {
        throw UsageError("--timeout needs a number of milliseconds from 1 to " +
                         std::to_string(kMaxTimeoutMillis) + got);
      }
      options.timeout = std::chrono::milliseconds(*millis);
    }
  }
  if (options.instanceDir.empty()) throw UsageError("missing --instance-dir");
  if (options.port == 0) throw UsageError("missing --port");
  if (!connect) throw UsageError("missing --connect");
  if (options.command.empty()) throw UsageError(std::string("missing the command: ") + kCommands);
  if (options.command != "info" && options.command != "commit" &&
      options.command != "commit-cluster") {
    throw UsageError("unknown command '" + options.command + "': " + kCommands);
  }
  return options;
}

// The node's identity and configuration, made on first use of the directory.
void prepareInstance(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "myconf" / "static");
  if (!std::filesystem::exists(dir / "myguid")) {
    platform::AtomicFileWriter writer(dir / "myguid", 0644);
    writer.write(Guid::generate().toString());
    if (auto error = writer.commit()) throw std::system_error(error, "myguid");
  }
  const auto config = dir / "myconf" / "static" / "keldafs.xml";
  if (!std::filesystem::exists(config)) {
    platform::AtomicFileWriter writer(config, 0644);
    writer.write("<?xml version=\"1.0\"?>\n<root><Logging><LogFileName>" +
                 (dir / "arbctl.log").string() + "</LogFileName></Logging></root>\n");
    if (auto error = writer.commit()) throw std::system_error(error, "keldafs.xml");
  }
}

std::string call(RPC::Rizirov::ArbiterControlClient& client, const std::string& command) {
  if (command == "commit") {
    client.Software_Commit();
    return "ok";
  }
  if (command == "commit-cluster") {
    client.Software_Commit_Cluster(true);
    return "ok";
  }
  RPC::Rizirov::Rizirov info;
  client.Arbiter_Info(info);
  const RPC::Upgrade::Version& version = info.swVersion;
  std::ostringstream line;
  line << "info " << info.id << " " << version.currentFeatureLevel << " "
       << version.potentialFeatureLevel << " " << version.currentClusterFeatureLevel << " "
       << (version.canRollback ? 1 : 0) << " " << version.verName;
  return line.str();
}

// How far the run got, for the line printed when the deadline comes first.
enum class Stage { kStarting, kLinking, kCalling };

const char* stageText(Stage stage) {
  switch (stage) {
    case Stage::kStarting:
      return "starting this node, before linking to";
    case Stage::kLinking:
      return "linking to";
    case Stage::kCalling:
      return "waiting for the answer of";
  }
  return "";
}

std::string endpointText(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// The answer line, handed from the thread that makes the call to main(); the
// first line set is the answer. Thread-safety: any thread.
class AnswerSlot {
 public:
  void set(std::string line) EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    if (line_) return;
    line_ = std::move(line);
    changed_.notifyAll();
  }

  // The answer, or nothing when `deadline` came first.
  std::optional<std::string> waitUntil(std::chrono::steady_clock::time_point deadline)
      EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    while (!line_) {
      if (!changed_.waitUntil(lock, deadline)) break;
    }
    return line_;
  }

 private:
  kelda::Mutex mutex_;
  kelda::CondVar changed_;
  std::optional<std::string> line_ GUARDED_BY(mutex_);
};

// Starts this node, links the arbiter, makes the call and sets its line in
// `answer` (before the node is stopped again, which is not part of the call).
// Each wait inside is bounded by `deadline` as far as the message service
// lets it be; main() does not wait past it anyway.
void run(const Options& options, std::chrono::steady_clock::time_point deadline,
         std::atomic<Stage>& stage, AnswerSlot& answer) {
  SingletonMgr singletons;
  setGlobalInstanceId(0);
  KeldaConfig::setInstanceDirOverride(options.instanceDir);
  prepareInstance(options.instanceDir);
  SingletonWrapper<StaticConfig const> config;
  const Guid nodeId = getNodeId();
  net::messaging::ManagedMessageService messages(
      nodeId, {{tcp::endpoint(boost::asio::ip::make_address(options.address), options.port), true}},
      false, true);
  if (messages.start() != 0) {
    answer.set("error MessageService 0 cannot listen");
    return;
  }
  net::grpc::GroupRpcService rpc(nodeId, &messages.service());
  if (rpc.start() != 0) {
    answer.set("error GroupRpcService 0 cannot start");
  } else {
    // The arbiter accepts connections only: this node makes the link.
    stage = Stage::kLinking;
    const Guid arbiter = messages.service().discoverPeer(options.target, true);
    while (!arbiter.isNil() && !messages.isPeerConnected(arbiter) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (arbiter.isNil()) {
      answer.set("error MessageService 0 no node answered at " + endpointText(options.target));
    } else {
      stage = Stage::kCalling;
      // The call gets what is left of the deadline, so that its own time-out
      // and main()'s end the run together.
      const auto left = std::max<std::chrono::steady_clock::duration>(
          deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      RPC::Rizirov::ArbiterControlClient client(
          rpc.makeClientProtocol(arbiter, "ArbiterControl", micros));
      try {
        answer.set(call(client, options.command));
      } catch (const RPC::TaskException& e) {
        std::string text;
        for (const auto& part : e.extendedResponse) text += (text.empty() ? "" : " ") + part;
        answer.set("error TaskException " + std::to_string(e.errorCode) + " " + text);
      } catch (const apache::thrift::transport::TTransportException& e) {
        answer.set("error TTransportException " + std::to_string(e.getType()) + " " + e.what());
      } catch (const apache::thrift::TApplicationException& e) {
        answer.set("error TApplicationException " + std::to_string(e.getType()) + " " + e.what());
      }
    }
    rpc.stop();
  }
  messages.stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception& e) {
    // UsageError, or a directory name the file system refuses.
    std::cerr << "arbctl: " << e.what() << std::endl;
    std::cout << kUsage << std::endl;
    return 1;
  }
  // One deadline for everything from here on.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::atomic<Stage> stage{Stage::kStarting};
  AnswerSlot slot;
  std::thread worker([&] {
    try {
      run(options, deadline, stage, slot);
    } catch (const std::exception& e) {
      slot.set(std::string("error exception 0 ") + e.what());
    }
  });
  const std::optional<std::string> answer = slot.waitUntil(deadline);
  if (!answer) {
    std::cout << "error TTransportException "
              << static_cast<int>(apache::thrift::transport::TTransportException::TIMED_OUT)
              << " Timed out after " << options.timeout.count() << " ms " << stageText(stage) << " "
              << endpointText(options.target) << std::endl;
    // The worker may be inside the message service's own waits (a
    // negotiation of up to 10 s, a connection of up to 5 s) that nothing cuts
    // short, and it uses this frame's objects: the process ends here without
    // it. Nothing is left to save; the node's files were written at its start.
    std::_Exit(1);
  }
  std::cout << *answer << std::endl;
  worker.join();
  return answer->rfind("error", 0) == 0 ? 1 : 0;
}

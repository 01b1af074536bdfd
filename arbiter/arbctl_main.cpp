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
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "arbiter/ArbiterControl.h"
#include "common/classlib/guid.h"
#include "common/classlib/keldaconfig.h"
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

struct Options {
  std::filesystem::path instanceDir;
  std::string address = "127.0.0.1";
  unsigned short port = 0;
  tcp::endpoint target;
  std::chrono::milliseconds timeout{10000};
  std::string command;
};

unsigned long number(const std::string& text, unsigned long max) {
  std::size_t used = 0;
  const unsigned long value = std::stoul(text, &used, 10);
  if (used != text.size() || value > max) throw std::invalid_argument("bad number " + text);
  return value;
}

tcp::endpoint endpointOf(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("HOST:PORT expected");
  return tcp::endpoint(boost::asio::ip::make_address(text.substr(0, colon)),
                       static_cast<unsigned short>(number(text.substr(colon + 1), 65535)));
}

Options parse(int argc, char** argv) {
  Options options;
  bool connect = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option.rfind("--", 0) != 0) {
      if (!options.command.empty()) throw std::invalid_argument("one command only");
      options.command = option;
      continue;
    }
    if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
    const std::string value = argv[++i];
    if (option == "--instance-dir") {
      options.instanceDir = std::filesystem::absolute(value);
    } else if (option == "--port") {
      options.port = static_cast<unsigned short>(number(value, 65535));
    } else if (option == "--address") {
      options.address = value;
    } else if (option == "--connect") {
      options.target = endpointOf(value);
      connect = true;
    } else if (option == "--timeout") {
      options.timeout = std::chrono::milliseconds(number(value, 3600000));
    } else {
      throw std::invalid_argument("unknown option " + option);
    }
  }
  if (options.instanceDir.empty() || options.port == 0 || !connect ||
      (options.command != "info" && options.command != "commit" &&
       options.command != "commit-cluster")) {
    throw std::invalid_argument("");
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

std::string run(const Options& options) {
  SingletonMgr singletons;
  setGlobalInstanceId(0);
  KeldaConfig::setInstanceDirOverride(options.instanceDir);
  prepareInstance(options.instanceDir);
  SingletonWrapper<StaticConfig const> config;
  const Guid nodeId = getNodeId();
  net::messaging::ManagedMessageService messages(
      nodeId, {{tcp::endpoint(boost::asio::ip::make_address(options.address), options.port), true}},
      false, true);
  if (messages.start() != 0) return "error MessageService 0 cannot listen";
  net::grpc::GroupRpcService rpc(nodeId, &messages.service());
  std::string answer;
  if (rpc.start() != 0) {
    answer = "error GroupRpcService 0 cannot start";
  } else {
    // The arbiter accepts connections only: this node makes the link.
    const Guid arbiter = messages.service().discoverPeer(options.target, true);
    const auto end = std::chrono::steady_clock::now() + options.timeout;
    while (!arbiter.isNil() && !messages.isPeerConnected(arbiter) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (arbiter.isNil()) {
      answer = "error MessageService 0 no node answered at " +
               options.target.address().to_string() + ":" + std::to_string(options.target.port());
    } else {
      const auto micros =
          std::chrono::duration_cast<std::chrono::microseconds>(options.timeout).count();
      RPC::Rizirov::ArbiterControlClient client(
          rpc.makeClientProtocol(arbiter, "ArbiterControl", micros));
      try {
        answer = call(client, options.command);
      } catch (const RPC::TaskException& e) {
        std::string text;
        for (const auto& part : e.extendedResponse) text += (text.empty() ? "" : " ") + part;
        answer = "error TaskException " + std::to_string(e.errorCode) + " " + text;
      } catch (const apache::thrift::transport::TTransportException& e) {
        answer = "error TTransportException " + std::to_string(e.getType()) + " " + e.what();
      } catch (const apache::thrift::TApplicationException& e) {
        answer = "error TApplicationException " + std::to_string(e.getType()) + " " + e.what();
      }
    }
    rpc.stop();
  }
  messages.stop();
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception&) {
    std::cout << kUsage << std::endl;
    return 1;
  }
  std::string answer;
  try {
    answer = run(options);
  } catch (const std::exception& e) {
    answer = std::string("error exception 0 ") + e.what();
  }
  std::cout << answer << std::endl;
  return answer.rfind("error", 0) == 0 ? 1 : 0;
}

#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/classlib/guid.h"

namespace net::messaging {
class MessageServiceInterface;
}
namespace net::grpc {
class GroupRpcService;
namespace testing {
class TestHandler;
}
}  // namespace net::grpc

// The group RPC commands of testnode (test code): the node's group RPC
// service over its message service, serving the test service GrpcTest under
// names of the test's choice. Each command answers one line.
//
//   grpc start | grpc stop                  -> ok | error <text>
//   serve NAME | unserve NAME               -> ok | error <text>
//   call GUID NAME METHOD ARG TIMEOUTMS     -> ok [result] | error <class> <type> <text>
//   noted NAME                              -> noted <count> <last ARG>
//
// `call` answers when the call ends (METHOD: echo, note, sleep, fail).
// Command thread only.
class GrpcCommands {
 public:
  struct CommandShape {
    const char* name;
    std::size_t minArgs;
    std::size_t maxArgs;
  };

  // `service` is not owned and must outlive the commands' service (stop()).
  GrpcCommands(const Guid& nodeId, net::messaging::MessageServiceInterface& service);
  ~GrpcCommands();
  GrpcCommands(const GrpcCommands&) = delete;
  GrpcCommands& operator=(const GrpcCommands&) = delete;

  // The commands, with the argument counts they take.
  static const std::vector<CommandShape>& shapes();

  // Runs command `name`; the answer line. Throws what the commands throw
  // (the caller answers "error <text>").
  std::string run(const std::string& name, const std::vector<std::string>& args);

  // Stops the service, after waking every sleeping handler.
  void stop();

 private:
  std::string grpc(const std::string& verb);
  std::string serve(const std::string& name);
  std::string unserve(const std::string& name);
  std::string call(const std::vector<std::string>& args);
  std::string noted(const std::string& name);

  const Guid node_id_;
  net::messaging::MessageServiceInterface& messages_;
  std::unique_ptr<net::grpc::GroupRpcService> rpc_;
  std::map<std::string, std::shared_ptr<net::grpc::testing::TestHandler>> handlers_;
};

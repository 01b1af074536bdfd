// The group RPC commands of testnode; see testnode_grpc.h.
#include "tools/testnode/testnode_grpc.h"

#include <stdexcept>

#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include "net/grpc/grouprpcservice.h"
#include "net/grpc/testing/GrpcTest.h"
#include "net/grpc/testing/testservice.h"
#include "net/messaging/messageservice.h"

using net::grpc::testing::GrpcTestClient;
using net::grpc::testing::TestHandler;

GrpcCommands::GrpcCommands(const Guid& nodeId, net::messaging::MessageServiceInterface& service)
    : node_id_(nodeId), messages_(service) {}

// The service must have stopped before the members go, as its workers may still be running
// handlers.
GrpcCommands::~GrpcCommands() {
  stop();
}

const std::vector<GrpcCommands::CommandShape>& GrpcCommands::shapes() {
  static const std::vector<CommandShape> all = {
      {"grpc", 1, 1}, {"serve", 1, 1}, {"unserve", 1, 1}, {"call", 5, 5}, {"noted", 1, 1},
  };
  return all;
}

// Indexes `args` without checking, so the caller must first have held their number against
// shapes().
std::string GrpcCommands::run(const std::string& name, const std::vector<std::string>& args) {
  if (name == "grpc") return grpc(args[0]);
  if (name == "serve") return serve(args[0]);
  if (name == "unserve") return unserve(args[0]);
  if (name == "call") return call(args);
  if (name == "noted") return noted(args[0]);
  return "error unknown command " + name;
}

// Leaves rpc_ and the handlers in place: a later `grpc start` starts the same service again, and
// `noted` still answers. Does nothing when no service was ever started and no name served.
void GrpcCommands::stop() {
  // A handler sleeping on a worker would hold the stop until it wakes.
  for (auto& entry : handlers_) entry.second->wakeAll();
  if (rpc_) rpc_->stop();
}

std::string GrpcCommands::grpc(const std::string& verb) {
  if (verb == "start") {
    if (!rpc_) rpc_ = std::make_unique<net::grpc::GroupRpcService>(node_id_, &messages_);
    return rpc_->start() == 0 ? "ok" : "error Unable to start Group RPC Service";
  }
  if (verb == "stop") {
    stop();
    return "ok";
  }
  return "error usage: grpc start | grpc stop";
}

std::string GrpcCommands::serve(const std::string& name) {
  if (!rpc_) return "error grpc is not started";
  // One handler per name for the life of this object, so serving a name again after `unserve` goes
  // on with the same notes and count.
  auto& handler = handlers_[name];
  if (!handler) handler = std::make_shared<TestHandler>();
  rpc_->registerProcessor(name.c_str(), net::grpc::testing::makeTestProcessor(handler));
  return "ok";
}

std::string GrpcCommands::unserve(const std::string& name) {
  if (!rpc_) return "error grpc is not started";
  // The handler stays in handlers_, where stop() can still wake a call that is sleeping in it.
  rpc_->unregisterProcessor(name.c_str());
  return "ok";
}

// Makes one blocking call with a client of its own. Thrift's transport and application exceptions
// become answer lines with their class and type number; others, such as those of stoi and stoll
// for a bad number, go on to the caller.
std::string GrpcCommands::call(const std::vector<std::string>& args) {
  if (!rpc_) return "error grpc is not started";
  const Guid target = Guid::fromString(args[0]);
  const std::string& method = args[2];
  const std::string& arg = args[3];
  // The command takes milliseconds and the protocol microseconds: 250 becomes 250000.
  const std::int64_t timeoutMicros = std::stoll(args[4]) * 1000;
  GrpcTestClient client(rpc_->makeClientProtocol(target, args[1].c_str(), timeoutMicros));
  try {
    if (method == "echo") {
      std::string result;
      client.echo(result, arg);
      return "ok " + result;
    }
    if (method == "note") {
      client.note(arg);
      return "ok";
    }
    if (method == "sleep") return "ok " + std::to_string(client.sleep(std::stoi(arg)));
    if (method == "fail") {
      client.fail(arg);
      return "ok";
    }
  } catch (const apache::thrift::transport::TTransportException& e) {
    return "error TTransportException " + std::to_string(e.getType()) + " " + e.what();
  } catch (const apache::thrift::TApplicationException& e) {
    return "error TApplicationException " + std::to_string(e.getType()) + " " + e.what();
  }
  // Reached only for an unknown METHOD, since every known one has returned or thrown by now.
  return "error usage: call GUID NAME echo|note|sleep|fail ARG TIMEOUTMS";
}

std::string GrpcCommands::noted(const std::string& name) {
  auto found = handlers_.find(name);
  // A name never served answers like one that was served but got no note. After two notes, the
  // last being "x", the answer is "noted 2 x".
  if (found == handlers_.end()) return "noted 0";
  const std::string last = found->second->lastNote();
  return "noted " + std::to_string(found->second->noted()) + (last.empty() ? "" : " " + last);
}

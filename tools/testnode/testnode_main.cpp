// testnode: one node of a multi-process test. It runs the managed message
// service as the arbiter builds it (accept-only, not FastPath-capable) on the
// instance directory it is given, and takes commands on standard input, one
// per line, answering each with one line on standard output. On command it
// runs, on session 15 and its own event loop, either a bare Paxos message
// dispatcher or a Replicator with the sequencing test replica and in-memory
// storage; the `vault` and `lw` commands run a vault service on that session
// (testnode_vault_testdriver.h, testnode_lw_testdriver.h beside it); the
// `faultvfs` command makes its databases fail as a full or failing disk
// would (testnode_fault.h). Like quorumd, it exits with status 244 after a
// durable write that it cannot go on without failed
// (raru/paxos/roles/fatalstoragefailure.h). Test code; not installed.
//
//   testnode --instance-dir DIR --port P [--address A]
//
// prints "ready <node guid> <port>" once listening; see Node::commands() for the
// commands. Every output line is written whole and flushed; "recv" lines come
// from the message service's I/O thread, "paxos recv" and "rsm result" lines
// from the Paxos event loop.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <malloc.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/keldaconfig.h"
#include "common/classlib/mutex.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "net/messaging/messageserviceimpl.h"
#include "net/messaging/messagingerror.h"
#include "net/proto/managedmessageservice.h"
#include "platform/atomic_file.h"
#include "raru/core/testing/storagecrash.h"
#include "raru/paxos/host/messagedispatcher.h"
#include "raru/paxos/host/messageservicesessionprovider.h"
#include "raru/paxos/host/replicator.h"
#include "raru/paxos/host/testing/testroles.h"
#include "raru/paxos/roles/fatalstoragefailure.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "testsupport/driver_main.h"
#include "tools/testnode/testnode_fault.h"
#include "tools/testnode/testnode_grpc.h"
#include "tools/testnode/testnode_hex.h"
#include "tools/testnode/testnode_lw_testdriver.h"
#include "tools/testnode/testnode_proto.h"
#include "tools/testnode/testnode_vault_testdriver.h"

namespace {

using boost::asio::ip::tcp;
using net::messaging::BufferVector;

kelda::Mutex outputMutex;

void writeLine(const std::string& line) {
  kelda::MutexLock lock(outputMutex);
  std::cout << line << '\n' << std::flush;
}

using testnode::fromHex;
using testnode::toHex;

std::uint32_t toNumber(const std::string& text) {
  std::size_t used = 0;
  const unsigned long value = std::stoul(text, &used, 10);
  if (used != text.size() || value > 0xFFFFFFFFul) throw std::invalid_argument("bad number");
  return static_cast<std::uint32_t>(value);
}

tcp::endpoint toEndpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("HOST:PORT expected");
  const std::uint32_t port = toNumber(text.substr(colon + 1));
  if (port > 65535) throw std::invalid_argument("port out of range");
  return tcp::endpoint(boost::asio::ip::make_address(text.substr(0, colon)),
                       static_cast<unsigned short>(port));
}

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
  void setSession(boost::shared_ptr<net::messaging::Session> session) {
    kelda::MutexLock lock(mutex_);
    session_ = std::move(session);
  }
  void handle(const boost::intrusive_ptr<BufferVector>& message, const Guid& sender,
              std::uint32_t mflags) override {
    if (!echo_) {
      writeLine("recv " + std::to_string(number_) + " " + sender.toString() + " " +
                std::to_string(mflags) + " " + toHex(*message));
      return;
    }
    boost::shared_ptr<net::messaging::Session> session;
    {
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

// Prints every Paxos message as "paxos recv <sender guid> <type> <state
// machine id> <hex body>". Runs on the dispatcher's event loop.
class PrintingHandler : public raru::paxos::MessageDispatcher::Handler {
 public:
  void handle(const raru::paxos::Address& sender, raru::paxos::MessageType type,
              net::messaging::ThriftDeserializer& reader) override {
    const auto size = static_cast<std::uint32_t>(reader.remaining());
    boost::intrusive_ptr<net::messaging::Buffer> body(new net::messaging::HeapBuffer(size));
    if (size > 0) {
      reader.protocol().getTransport()->readAll(static_cast<std::uint8_t*>(body->data()), size);
    }
    BufferVector chain;
    chain.append(body);
    writeLine("paxos recv " + raru::paxos::hostGuid(sender).toString() + " " +
              std::to_string(static_cast<std::int32_t>(type)) + " " +
              raru::paxos::stateMachineId(sender) + " " + toHex(chain));
  }
};

// The Paxos dispatcher of the node on session 15, with its event loop and
// the loop's thread. Made, used and destroyed on the command thread; the
// dispatcher's own calls are posted to the loop.
class PaxosNode {
 public:
  static constexpr std::uint32_t kSession = 15;

  // Joins session 15 and starts the loop. Throws what the join throws.
  PaxosNode(const Guid& nodeId, net::messaging::MessageServiceInterface& service)
      : provider_(service), dispatcher_(nodeId, boost::make_shared<PrintingHandler>(), loop_) {
    // Posted before the join, so it runs before any message the session posts.
    loop_.post([this] { dispatcher_.enableDelivery(); });
    dispatcher_.start(provider_, kSession);
    kelda::startEventLoopThread(loop_, thread_);
  }

  // The loop stops before the dispatcher goes, as the dispatcher requires.
  ~PaxosNode() {
    loop_.stop();
    thread_.join();
  }

  PaxosNode(const PaxosNode&) = delete;
  PaxosNode& operator=(const PaxosNode&) = delete;

  // Sends on the loop's thread and waits for the dispatcher's answer.
  boost::system::error_code send(const raru::paxos::Address& to, raru::paxos::MessageType type,
                                 const boost::intrusive_ptr<BufferVector>& body) {
    auto answer = std::make_shared<std::promise<boost::system::error_code>>();
    std::future<boost::system::error_code> result = answer->get_future();
    loop_.post(
        [this, answer, to, type, body] { answer->set_value(dispatcher_.send(to, type, body)); });
    return result.get();
  }

 private:
  raru::paxos::MessageServiceSessionProvider provider_;
  kelda::EventLoop loop_{"paxosnode", 20, 60};
  raru::paxos::MessageDispatcher dispatcher_;
  boost::thread thread_;
};

// A Replicator on session 15 with the sequencing test replica and in-memory
// storage, with its event loop and the loop's thread. Made, used and
// destroyed on the command thread; the blocking calls of the Replicator and
// its state machines wait for the loop from there, and what touches the
// store runs on the loop.
class ReplicatorNode {
 public:
  // Builds the Replicator and starts the loop. Throws what Replicator::create
  // throws (for instance a refused join of session 15).
  ReplicatorNode(const Guid& nodeId, net::messaging::MessageServiceInterface& service)
      : provider_(service) {
    roles_->sequencing = true;
    replicator_ = raru::paxos::Replicator::create(
        nodeId, app_, roles_,
        boost::make_shared<raru::paxos::testing::MemoryStorageProvider>(store_), provider_,
        PaxosNode::kSession, loop_, true);
    kelda::startEventLoopThread(loop_, thread_);
  }

  // The loop stops before the Replicator goes, as the Replicator requires.
  ~ReplicatorNode() {
    loop_.stop();
    thread_.join();
    replicator_.reset();
  }

  ReplicatorNode(const ReplicatorNode&) = delete;
  ReplicatorNode& operator=(const ReplicatorNode&) = delete;

  raru::paxos::Replicator& replicator() { return *replicator_; }

  // "<slot>:<result>" of every command the application of `id` performed, in
  // slot order, read on the loop.
  std::string log(const std::string& id) {
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = answer->get_future();
    loop_.post([this, answer, id] {
      std::string text;
      const auto found = store_.apps.find(id);
      if (found != store_.apps.end()) {
        for (const auto& entry : found->second.log) {
          text += " " + std::to_string(entry.slot) + ":" + entry.result;
        }
      }
      answer->set_value(text);
    });
    return result.get();
  }

 private:
  raru::paxos::MessageServiceSessionProvider provider_;
  kelda::EventLoop loop_{"rsmnode", 20, 60};
  raru::paxos::testing::MemoryStore store_;
  boost::shared_ptr<raru::paxos::testing::MemoryStateMachineFactory> app_ =
      boost::make_shared<raru::paxos::testing::MemoryStateMachineFactory>(store_);
  boost::shared_ptr<raru::paxos::testing::TestRoleFactory> roles_ =
      boost::make_shared<raru::paxos::testing::TestRoleFactory>(&store_);
  boost::shared_ptr<raru::paxos::Replicator> replicator_;
  boost::thread thread_;
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESTNODE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TESTNODE_ASAN 1
#endif
#ifdef TESTNODE_ASAN
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// "memory <bytes>": the bytes the process holds allocated on its heap now.
// Under AddressSanitizer freed memory waits in a quarantine, so the
// sanitizer's count of live bytes is taken; otherwise malloc's.
std::string memoryLine() {
#ifdef TESTNODE_ASAN
  return "memory " + std::to_string(__sanitizer_get_current_allocated_bytes());
#else
  return "memory " + std::to_string(mallinfo2().uordblks);
#endif
}

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

class Node {
 public:
  using Command = std::function<std::string(const std::vector<std::string>& args)>;

  Node(const Guid& nodeId, net::messaging::MessageServiceInterface& service)
      : node_id_(nodeId), service_(service) {}

  // Every command: name, argument counts allowed, handler.
  struct Entry {
    std::size_t minArgs;
    std::size_t maxArgs;
    Command run;
  };

  std::map<std::string, Entry> commands() {
    std::map<std::string, Entry> all = {
        {"join", {2, 2, [this](const auto& args) { return join(args); }}},
        {"send", {3, 4, [this](const auto& args) { return send(args); }}},
        {"peer", {2, 2, [this](const auto& args) { return peer(args); }}},
        {"peers", {0, 0, [this](const auto&) { return peers(); }}},
        {"memory", {0, 0, [](const auto&) { return memoryLine(); }}},
        {"paxos", {1, 5, [this](const auto& args) { return paxos(args); }}},
        {"rsm", {1, 3, [this](const auto& args) { return rsm(args); }}},
        {"vault", {1, 1000, [this](const auto& args) { return vault(args); }}},
        {"lw", {1, 1000, [this](const auto& args) { return lw(args); }}},
        {"faultvfs", {1, 4, [this](const auto& args) { return fault_.run(args); }}},
    };
    for (const auto& shape : GrpcCommands::shapes()) {
      const std::string name = shape.name;
      all[name] = {shape.minArgs, shape.maxArgs,
                   [this, name](const auto& args) { return grpc_.run(name, args); }};
    }
    // The storage kill tests' "acceptor" and "backend" (raru/core/testing/storagecrash.h).
    for (auto& [name, c] : storage_.commands()) all[name] = {c.minArgs, c.maxArgs, c.run};
    return all;
  }

  void dropSessions() {
    grpc_.stop();
    // lw's service lends its core to the vault commands.
    lw_.reset();
    vault_.reset();
    paxos_.reset();
    replicator_.reset();
    sessions_.clear();
    storage_.close();
  }

 private:
  std::string join(const std::vector<std::string>& args) {
    const std::uint32_t number = toNumber(args[0]);
    if (args[1] != "echo" && args[1] != "log") return "error mode must be echo or log";
    auto callback = boost::make_shared<NodeCallback>(number, args[1] == "echo");
    auto session = service_.joinSession(number, callback, net::messaging::SessionOptions());
    callback->setSession(session);
    sessions_[number] = session;
    return "ok";
  }

  std::string send(const std::vector<std::string>& args) {
    const std::uint32_t number = toNumber(args[0]);
    auto found = sessions_.find(number);
    if (found == sessions_.end()) return "error session " + args[0] + " is not joined";
    const Guid destination = Guid::fromString(args[1]);
    const std::uint32_t flags = args.size() > 3 ? toNumber(args[3]) : 0;
    boost::system::error_code error;
    if (!found->second->send(fromHex(args[2]), destination, flags, error)) {
      return "error " + error.message();
    }
    return "ok";
  }

  std::string peer(const std::vector<std::string>& args) {
    const Guid expected = Guid::fromString(args[0]);
    const tcp::endpoint endpoint = toEndpoint(args[1]);
    if (service_.isPeerConnected(expected)) return "ok";
    const Guid found = service_.discoverPeer(endpoint, true);
    if (found.isNil()) return "error no node answered at " + args[1];
    if (found != expected) return "error " + found.toString() + " answered at " + args[1];
    return "ok";
  }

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

  // paxos start | paxos send GUID TYPE SMID [HEXBODY]
  std::string paxos(const std::vector<std::string>& args) {
    if (args[0] == "start" && args.size() == 1) {
      if (paxos_) return "error paxos is started already";
      paxos_ = std::make_unique<PaxosNode>(node_id_, service_);
      return "ok";
    }
    if (args[0] == "send" && (args.size() == 4 || args.size() == 5)) {
      if (!paxos_) return "error paxos is not started";
      const Guid destination = Guid::fromString(args[1]);
      const auto type =
          static_cast<raru::paxos::MessageType>(static_cast<std::int32_t>(toNumber(args[2])));
      const auto error = paxos_->send(raru::paxos::makeAddress(destination, args[3]), type,
                                      fromHex(args.size() == 5 ? args[4] : std::string()));
      if (error) return "error " + error.message();
      return "ok";
    }
    return "error usage: paxos start | paxos send GUID TYPE SMID [HEXBODY]";
  }

  // rsm start | rsm create ID GUID,GUID... | rsm execute ID COMMAND |
  // rsm destroy ID | rsm ids | rsm log ID
  std::string rsm(const std::vector<std::string>& args) {
    const std::string& verb = args[0];
    if (verb == "start" && args.size() == 1) {
      if (replicator_) return "error rsm is started already";
      replicator_ = std::make_unique<ReplicatorNode>(node_id_, service_);
      return "ok";
    }
    if (!replicator_) return "error rsm is not started";
    if (verb == "create" && args.size() == 3) {
      std::map<Guid, std::int32_t> view;
      for (const auto& guid : splitCommas(args[2])) view[Guid::fromString(guid)] = 1;
      replicator_->replicator().createStateMachine(args[1], view);
      return "ok";
    }
    if (verb == "execute" && args.size() == 3) {
      auto stateMachine = replicator_->replicator().getStateMachine(args[1]);
      if (!stateMachine) return "error no state machine " + args[1];
      const std::string id = args[1];
      boost::system::error_code ec;
      stateMachine->execute(
          args[2],
          [id](const boost::system::error_code& error, const std::string& result) {
            writeLine("rsm result " + id + " " + std::to_string(error.value()) + " " + result);
          },
          ec);
      if (ec) return "error " + std::to_string(ec.value());
      return "ok";
    }
    if (verb == "destroy" && args.size() == 2) {
      auto stateMachine = replicator_->replicator().getStateMachine(args[1]);
      if (!stateMachine) return "error no state machine " + args[1];
      boost::system::error_code ec;
      replicator_->replicator().destroyStateMachine(stateMachine, ec);
      if (ec) return "error " + std::to_string(ec.value());
      return "ok";
    }
    if (verb == "ids" && args.size() == 1) {
      std::deque<std::string> ids;
      replicator_->replicator().getStateMachineIds(ids);
      std::string line = "ids";
      for (const auto& id : ids) line += " " + id;
      return line;
    }
    if (verb == "log" && args.size() == 2) return "log " + args[1] + replicator_->log(args[1]);
    return "error usage: rsm start | rsm create ID GUID,GUID... | rsm execute ID COMMAND | "
           "rsm destroy ID | rsm ids | rsm log ID";
  }

  const Guid node_id_;
  net::messaging::MessageServiceInterface& service_;
  // Before every member that opens a database: they close theirs before the
  // VFS they opened it through goes.
  FaultCommands fault_;
  std::map<std::uint32_t, boost::shared_ptr<net::messaging::Session>> sessions_;
  std::unique_ptr<PaxosNode> paxos_;
  std::unique_ptr<ReplicatorNode> replicator_;
  GrpcCommands grpc_{node_id_, service_};
  raru::testing::StorageCommands storage_{writeLine};
  std::unique_ptr<VaultCommands> vault_;
  std::unique_ptr<LwCommands> lw_;
  std::string vault(const std::vector<std::string>& args) {
    if (!vault_) vault_ = std::make_unique<VaultCommands>(node_id_, service_, writeLine);
    return vault_->run(args);
  }
  std::string lw(const std::vector<std::string>& args) {
    if (!vault_) vault_ = std::make_unique<VaultCommands>(node_id_, service_, writeLine);
    if (!lw_) lw_ = std::make_unique<LwCommands>(service_, *vault_);
    return lw_->run(args);
  }
};

// The node's identifier from DIR/myguid, made when missing.
Guid loadNodeId(const std::filesystem::path& dir) {
  const auto file = dir / "myguid";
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
  if (instanceDir.empty() || port == 0 || port > 65535) {
    writeLine("error usage: testnode --instance-dir DIR --port P [--address A]");
    return 1;
  }

  SingletonMgr singletons;
  setGlobalInstanceId(0);
  KeldaConfig::setInstanceDirOverride(std::filesystem::absolute(instanceDir));
  SingletonWrapper<StaticConfig const> config;
  const Guid nodeId = loadNodeId(instanceDir);
  net::messaging::ManagedMessageService service(
      nodeId,
      {{tcp::endpoint(boost::asio::ip::make_address(address), static_cast<unsigned short>(port)),
        true}},
      false, true);
  // start() prints the failure's text itself; it becomes the error line.
  std::ostringstream startText;
  int started = 0;
  {
    kelda::MutexLock lock(outputMutex);
    std::streambuf* saved = std::cout.rdbuf(startText.rdbuf());
    started = service.start();
    std::cout.rdbuf(saved);
  }
  if (started != 0) {
    std::string text = startText.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    writeLine("error " + text);
    return 1;
  }
  writeLine("ready " + nodeId.toString() + " " + std::to_string(port));

  Node node(nodeId, service.service());
  auto commands = node.commands();
  testnode::ProtoCommands proto(service, writeLine);
  for (auto& [name, entry] : proto.commands())
    commands[name] = {entry.minArgs, entry.maxArgs, entry.run};
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string name;
    words >> name;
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
    try {
      writeLine(found->second.run(args));
    } catch (const std::exception& e) {
      writeLine(std::string("error ") + e.what());
    }
  }
  node.dropSessions();
  proto.dropSessions();
  service.stop();
  writeLine("ok");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As quorumd: a durable write that fails for a reason of the disk ends the
  // process (status 244), so that tests across processes see what
  // production does.
  raru::paxos::setFatalStorageFailureHandler(raru::paxos::exitAfterStorageFailure);
  return testsupport::runDriver(argc, argv, run, [](const std::exception& e) {
    writeLine(std::string("error ") + e.what());
  });
}

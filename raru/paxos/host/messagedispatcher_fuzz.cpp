// Fuzz target for the Paxos receive path: whatever (message flags, payload)
// a peer sends on the Paxos session goes through the session callback's
// admission, the dispatcher's envelope and a handler that reads what the
// replication host reads of each message type, then every value type from
// what is left. Nothing may crash, hang or allocate without bound; read
// errors end in the handler or at the delivery's edge.
//
// Input: 4 bytes of message flags (big-endian), then the payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/logger.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/test_instance.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/host/messagedispatcher.h"
#include "raru/paxos/host/testing/fakesession.h"
#include "raru/paxos/roles/types.h"

namespace {

using namespace raru::paxos;
using net::messaging::ThriftDeserializer;

template <typename Struct>
void readStruct(const std::vector<std::uint8_t>& bytes) {
  ThriftDeserializer reader;
  reader.reset(bytes.data(), bytes.size());
  Struct value;
  try {
    reader.read(value);
  } catch (const std::exception&) {
  }
}

// Reads as the host does (Host reads), then each struct from the rest. Read
// errors of the host's reads leave handle(), as they would leave a handler
// that does not catch them.
class HostReads : public MessageDispatcher::Handler {
 public:
  void handle(const Address&, MessageType type, ThriftDeserializer& reader) override {
    switch (type) {
      case msg_heartbeat: {
        reader.readI64();
        reader.readI64();
        BallotNumber ballot;
        reader.read(ballot);
        break;
      }
      case msg_join: {
        reader.readI64();
        Configuration configuration;
        reader.read(configuration);
        break;
      }
      case msg_finished:
      case msg_ready:
        reader.readI64();
        reader.readI64();
        break;
      case msg_read:
        reader.readI64();
        reader.readString();
        break;
      case msg_read_response:
        reader.readI64();
        reader.readI64();
        reader.readString();
        break;
      case msg_performed: {
        reader.readI64();
        ProposalId pid;
        reader.read(pid);
        reader.readI64();
        break;
      }
      case msg_sync_request:
      case msg_sync_response:
      case msg_state_machine_destroyed:
      case msg_sync_response_frag:
        break;
      default:
        if (type >= 0 && type < msg_num_msg_types) reader.readI64();  // the route
        break;
    }
    std::vector<std::uint8_t> rest(reader.remaining());
    if (!rest.empty()) {
      reader.protocol().getTransport()->readAll(rest.data(),
                                                static_cast<std::uint32_t>(rest.size()));
    }
    readStruct<Address>(rest);
    readStruct<BallotNumber>(rest);
    readStruct<ProposalId>(rest);
    readStruct<Proposal>(rest);
    readStruct<PValue>(rest);
    readStruct<WeightedReplica>(rest);
    readStruct<Configuration>(rest);
  }
};

// What lives for the whole run: the process set-up, one node's dispatcher
// on a loop stepped by the fuzzer's thread. Holding the configuration and a
// logger keeps both loaded between inputs.
struct Process {
  Process()
      : logger((TestInstance::get(), getLogger("paxos.msgdispatch"))),
        handler(boost::make_shared<HostReads>()),
        dispatcher(Guid::generate(), handler, loop) {
    dispatcher.start(provider, 15);
    dispatcher.registerHandler("v", handler);
    dispatcher.enableDelivery();
  }
  boost::shared_ptr<KeldaLogger> logger;
  SingletonWrapper<StaticConfig const> config;
  kelda::ManualClock clock;
  kelda::EventLoop loop{"paxosfuzz", 20, 60, clock};
  raru::paxos::testing::FakeSessionProvider provider;
  boost::shared_ptr<HostReads> handler;
  MessageDispatcher dispatcher;
  const Guid peer = Guid::generate();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Destroyed at exit before the check for singletons left alive.
  static Process instance;
  Process* const process = &instance;
  if (!raru::paxos::testing::deliverFuzzInput(*process->dispatcher.callback(), data, size,
                                              process->peer))
    return 0;
  process->loop.runUntilIdle();
  return 0;
}

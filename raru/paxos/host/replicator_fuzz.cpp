// Fuzz target for a node's replication as a peer reaches it: whatever
// (message flags, payload) arrives on the Paxos session goes through the
// dispatcher into a Replicator with test roles, in-memory storage and a fake
// session. Nothing may crash, a state machine's record appears only for a
// valid msg_join (a configuration holding the sender and this node, named
// by its own first slot), and no message is taken for a failure of the
// node's own: the in-memory storage never fails, so a report to the fatal
// handler here would be one message making quorumd exit.
//
// Input: 4 bytes of message flags (big-endian), then the payload. The node
// is 00000000-0000-0000-0000-000000000001, the sender ...0002.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/logger.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/test_instance.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/host/replicator.h"
#include "raru/paxos/host/testing/fakesession.h"
#include "raru/paxos/host/testing/testroles.h"
#include "raru/paxos/roles/fatalstoragefailure.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/paxos/roles/types.h"

namespace {

using namespace raru::paxos;

// Whether the input is a msg_join that may create the state machine.
bool validJoin(std::uint32_t flags, const std::uint8_t* payload, std::size_t size, const Guid& node,
               const Guid& peer) {
  if (flags != msg_join) return false;
  try {
    net::messaging::ThriftDeserializer reader;
    reader.reset(payload, size);
    const std::string id = reader.readString();
    const std::int64_t prefix = reader.readI64();
    Configuration configuration;
    reader.read(configuration);
    return prefix == configuration.first_slot &&
           containsReplica(configuration, makeAddress(peer, id)) &&
           containsReplica(configuration, makeAddress(node, id));
  } catch (const std::exception&) {
    return false;
  }
}

struct Process {
  Process()
      : logger((TestInstance::get(), getLogger("paxos.replicator"))),
        previousHandler(setFatalStorageFailureHandler([](const FatalStorageFailure&) {
          std::abort();  // a peer's message taken for the node's own failure
        })),
        app(boost::make_shared<testing::MemoryStateMachineFactory>(store)),
        roles(boost::make_shared<testing::TestRoleFactory>(&store)) {
    replicator = Replicator::create(node, app, roles,
                                    boost::make_shared<testing::MemoryStorageProvider>(store),
                                    sessions, 15, loop, true);
    loop.runUntilIdle();
  }
  ~Process() { setFatalStorageFailureHandler(previousHandler); }
  boost::shared_ptr<KeldaLogger> logger;
  FatalStorageFailureHandler previousHandler;
  SingletonWrapper<StaticConfig const> config;
  kelda::ManualClock clock;
  kelda::EventLoop loop{"rsmfuzz", 20, 60, clock};
  const Guid node = Guid::fromString("00000000-0000-0000-0000-000000000001");
  const Guid peer = Guid::fromString("00000000-0000-0000-0000-000000000002");
  testing::MemoryStore store;
  boost::shared_ptr<testing::MemoryStateMachineFactory> app;
  boost::shared_ptr<testing::TestRoleFactory> roles;
  testing::FakeSessionProvider sessions;
  boost::shared_ptr<Replicator> replicator;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Destroyed at exit before the check for singletons left alive.
  static Process instance;
  Process* const process = &instance;
  const std::size_t rowsBefore = process->store.rows.size();
  const auto flags = raru::paxos::testing::deliverFuzzInput(
      *process->replicator->dispatcher().callback(), data, size, process->peer);
  if (!flags) return 0;
  process->loop.runUntilIdle();
  if (process->store.rows.size() > rowsBefore &&
      !validJoin(*flags, data + 4, size - 4, process->node, process->peer))
    std::abort();  // a record made by something other than a valid join
  process->replicator->checkInvariants();
  process->sessions.session->sent.clear();
  return 0;
}

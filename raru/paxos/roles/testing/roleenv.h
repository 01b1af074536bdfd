#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/testing/test_instance.h"
#include "common/classlib/tracebuffer.h"
#include "common/thriftio/buffervector.h"
#include "raru/paxos/host/messagedispatcher.h"
#include "raru/paxos/host/testing/fakesession.h"
#include "raru/paxos/roles/crossreplicasharedstate.h"
#include "raru/paxos/roles/replicatorstorage.h"
#include "raru/paxos/roles/sendstrategy.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/paxos/roles/types.h"

// What a consensus role needs around it in a test, in one thread: the
// process set-up, a loop on a manual clock, a started dispatcher over a fake
// session (a peer is connected when its Guid is in `provider.connected`), an
// in-memory state machine and ids, and the shared state over them. Test
// thread only.
namespace raru {
namespace paxos {
namespace testing {

// A node Guid ending in `last`.
inline Guid nodeGuid(std::uint8_t last) {
  Guid::Bytes bytes{};
  bytes[0] = 0x10;
  bytes[15] = last;
  return Guid(bytes);
}

// The Address of state machine "sm" on node `last`.
inline Address nodeAddress(std::uint8_t last) {
  return makeAddress(nodeGuid(last), "sm");
}

// Weights by node: {1, 1}, {2, 1} ... -> replicas of "sm" on those nodes.
inline Configuration weightedConfiguration(
    std::int64_t firstSlot, const std::vector<std::pair<std::uint8_t, std::int32_t>>& weights) {
  std::set<WeightedReplica> replicas;
  for (const auto& entry : weights)
    replicas.insert(makeWeightedReplica(nodeAddress(entry.first), entry.second));
  return makeConfiguration(firstSlot, replicas);
}

class CountingIds : public IdGenerator {
 public:
  std::int64_t next() override { return ++last; }
  std::int64_t last = 0;
};

// Records every message sent through it, with the body's bytes.
class RecordingSender : public SendStrategy {
 public:
  struct Sent {
    Address to;
    MessageType type;
    std::vector<std::uint8_t> body;
  };

  using SendStrategy::send;
  boost::system::error_code send(
      const Address& to, MessageType type,
      const boost::intrusive_ptr<net::messaging::BufferVector>& body) override {
    Sent sent{to, type, {}};
    if (body) {
      for (const auto& buffer : *body)
        sent.body.insert(sent.body.end(), buffer->data(), buffer->data() + buffer->size());
    }
    messages.push_back(std::move(sent));
    if (throwOnSend) throw std::runtime_error("send failed");
    return {};
  }

  std::vector<Sent> messages;
  bool throwOnSend = false;
};

class RoleEnvironment {
 public:
  explicit RoleEnvironment(std::uint8_t localNode = 1) : local(nodeAddress(localNode)) {
    dispatcher.start(provider, 15);
  }

  TestInstance& instance = TestInstance::get();  // first: the process set-up
  kelda::ManualClock clock{1000000};
  kelda::EventLoop loop{"roleenv", 20, 60, clock};
  FakeSessionProvider provider;
  MessageDispatcher dispatcher{nodeGuid(1), nullptr, loop};
  MemoryStore store;
  MemoryStateMachine stateMachine{store, "sm"};
  const Address local;
  boost::shared_ptr<CountingIds> ids = boost::make_shared<CountingIds>();
  std::vector<Proposal> reproposed;
  CrossReplicaSharedState shared{local, stateMachine,
                                 ids,   [this](const Proposal& p) { reproposed.push_back(p); },
                                 32,    dispatcher};
  std::shared_ptr<kelda::TraceBuffer> trace = std::make_shared<kelda::TraceBuffer>("sm", 64);
};

}  // namespace testing
}  // namespace paxos
}  // namespace raru

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/testing/loop_thread.h"
#include "common/classlib/testing/test_instance.h"
#include "common/thriftio/buffer.h"
#include "common/thriftio/buffervector.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/host/replicator.h"
#include "raru/paxos/host/testing/fakesession.h"
#include "raru/paxos/host/testing/testroles.h"
#include "raru/paxos/roles/testing/memorystore.h"

namespace raru {
namespace paxos {
namespace testing {

// One node's replication over a MemoryStore, test roles and a fake session,
// on a loop the test steps on its own thread (virtual time). Calls that wait
// for the loop run with a loop thread for their duration (withLoopThread).
class HostFixture : public ::testing::Test {
 protected:
  // A message this node sent to another node.
  struct Sent {
    Guid to;
    MessageType type;
    std::string id;
    std::vector<std::uint8_t> body;
  };

  void startNode(bool start = true) {
    boost::shared_ptr<StorageProvider> provider =
        make_provider_ ? make_provider_() : boost::make_shared<MemoryStorageProvider>(store_);
    boost::shared_ptr<RoleFactory> roles = roles_;
    if (make_roles_) roles = make_roles_();
    replicator_ = Replicator::create(node_, app_, roles, provider, sessions_, 15, loop_, start,
                                     max_state_machines_);
    loop_.runUntilIdle();
  }

  // Drops the node and everything it made, then starts it again over the
  // same store with new roles and application objects.
  void restart() {
    replicator_.reset();
    loop_.runUntilIdle();
    store_.restart();
    app_ = boost::make_shared<MemoryStateMachineFactory>(store_);
    const bool throughStorage = roles_->promiseThroughStorage;
    roles_ = boost::make_shared<TestRoleFactory>(&store_);
    roles_->promiseThroughStorage = throughStorage;
    sessions_.session->sent.clear();
    startNode();
  }

  // Runs `call` on the test thread while a thread runs the loop.
  void withLoopThread(const std::function<void()>& call) {
    LoopThread thread(loop_);
    call();
  }

  // Runs `work` on the loop (stepped) and everything it leads to.
  void onLoop(const std::function<void()>& work) {
    loop_.post(work);
    loop_.runUntilIdle();
  }

  boost::shared_ptr<ReplicatedStateMachineImpl> rsm(const std::string& id) {
    return boost::dynamic_pointer_cast<ReplicatedStateMachineImpl>(
        replicator_->getStateMachine(id));
  }

  // Delivers a message of `type` for `id` from node `from`, the body written
  // by `body`, and runs the loop until idle.
  void receive(const Guid& from, const std::string& id, std::int32_t type,
               const std::function<void(net::messaging::ThriftBuffer&)>& body = {}) {
    boost::intrusive_ptr<net::messaging::ThriftBuffer> payload(new net::messaging::ThriftBuffer);
    payload->serializer().writeString(id);
    if (body) body(*payload);
    boost::intrusive_ptr<net::messaging::BufferVector> chain(new net::messaging::BufferVector);
    chain->append(payload);
    replicator_->dispatcher().callback()->handle(chain, from, static_cast<std::uint32_t>(type));
    loop_.runUntilIdle();
  }

  static std::function<void(net::messaging::ThriftBuffer&)> i64s(std::vector<std::int64_t> values) {
    return [values](net::messaging::ThriftBuffer& out) {
      for (auto v : values) out.protocol().writeI64(v);
    };
  }

  // msg_join's body: the prefix, then the configuration.
  static std::function<void(net::messaging::ThriftBuffer&)> join(std::int64_t prefix,
                                                                 const Configuration& c) {
    return [prefix, c](net::messaging::ThriftBuffer& out) {
      out.protocol().writeI64(prefix);
      c.write(&out.protocol());
    };
  }

  Configuration config(std::int64_t firstSlot, const std::vector<Guid>& nodes,
                       const std::string& id) const {
    std::set<WeightedReplica> replicas;
    for (const auto& n : nodes) replicas.insert(makeWeightedReplica(makeAddress(n, id), 1));
    return makeConfiguration(firstSlot, replicas);
  }

  // Every message sent to other nodes since the last call.
  std::vector<Sent> takeSent() {
    std::vector<Sent> out;
    for (const auto& s : sessions_.session->sent) {
      std::vector<std::uint8_t> bytes;
      for (const auto& buffer : *s.message)
        bytes.insert(bytes.end(), buffer->data(), buffer->data() + buffer->size());
      net::messaging::ThriftDeserializer reader;
      reader.reset(bytes.data(), bytes.size());
      Sent sent{s.destination, static_cast<MessageType>(s.mflags), reader.readString(), {}};
      sent.body.assign(bytes.end() - static_cast<std::ptrdiff_t>(reader.remaining()), bytes.end());
      out.push_back(sent);
    }
    sessions_.session->sent.clear();
    return out;
  }

  static std::int64_t i64Of(const std::vector<std::uint8_t>& body) {
    net::messaging::ThriftDeserializer reader;
    reader.reset(body.data(), body.size());
    return reader.readI64();
  }

  bool journalHas(const std::string& line) const {
    for (const auto& entry : roles_->journal)
      if (entry == line) return true;
    return false;
  }

  TestInstance& instance_ = TestInstance::get();  // first: the process set-up
  kelda::ManualClock clock_;
  kelda::EventLoop loop_{"rsmtest", 20, 60, clock_};
  const Guid node_ = Guid::generate();
  const Guid peer_ = Guid::generate();
  const Guid outsider_ = Guid::generate();
  MemoryStore store_;
  boost::shared_ptr<MemoryStateMachineFactory> app_ =
      boost::make_shared<MemoryStateMachineFactory>(store_);
  boost::shared_ptr<TestRoleFactory> roles_ = boost::make_shared<TestRoleFactory>(&store_);
  FakeSessionProvider sessions_;
  boost::shared_ptr<Replicator> replicator_;
  // Makes the node's consensus storage at each start; empty: the store_'s.
  std::function<boost::shared_ptr<StorageProvider>()> make_provider_;
  // Makes the node's roles at each start; empty: roles_, the test roles.
  std::function<boost::shared_ptr<RoleFactory>()> make_roles_;
  // The bound on state machines given at each start; empty: the setting's.
  std::optional<std::uint64_t> max_state_machines_;
};

}  // namespace testing
}  // namespace paxos
}  // namespace raru

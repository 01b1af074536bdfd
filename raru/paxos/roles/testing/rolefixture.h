#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/testing/test_instance.h"
#include "common/thriftio/buffer.h"
#include "common/thriftio/buffervector.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/roles/invariant.h"
#include "raru/paxos/roles/scupcalls.h"
#include "raru/paxos/roles/sendstrategy.h"
#include "raru/paxos/roles/testing/roleenv.h"
#include "raru/paxos/roles/types.h"

// What the tests of the Scout, Commander and Shepherd stand on: the role
// environment (a loop on virtual time that the test steps on its own thread,
// the shared state), a sender that records, and a Leader that records what
// its roles report. Test thread only.
namespace raru {
namespace paxos {
namespace testing {

// A Leader that records what its Scout and Commanders report, and may run
// a test's step inside a report (a Leader releases the role there).
class RecordingLeader : public SCUpcalls {
 public:
  struct Adoption {
    BallotNumber ballot;
    std::set<PValue> accepted;
    std::int64_t max_gc_out;
    std::int64_t promised_gc_out;
  };

  void adopted(const BallotNumber& ballot, const std::set<PValue>& accepted,
               std::int64_t max_gc_out, std::int64_t promised_gc_out) override {
    adoptions.push_back({ballot, accepted, max_gc_out, promised_gc_out});
    if (onReport) onReport();
  }
  void preempted(const BallotNumber& ballot) override {
    preemptions.push_back(ballot);
    if (onReport) onReport();
  }
  void decision(const PValue& pvalue) override {
    decisions.push_back(pvalue);
    if (onReport) onReport();
  }
  // Noted only: a Commander reports each msg_p2a inside its own call.
  void p2a_sent(const PValue& pvalue) override { p2aSent.push_back(pvalue); }

  std::vector<Adoption> adoptions;
  std::vector<BallotNumber> preemptions;
  std::vector<PValue> decisions;
  std::vector<PValue> p2aSent;
  std::function<void()> onReport;
};

class RoleFixture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kSecond = 1000000;

  // The roles made here keep what their invariant checks read.
  RoleFixture() { keep_invariant_records(true); }

  // The Address of replica `n` of state machine "sm".
  static Address replica(std::uint8_t n) {
    Guid::Bytes bytes{};
    bytes[15] = n;
    return makeAddress(Guid(bytes), "sm");
  }
  // Replicas 1..weights.size() with those weights, first slot 1.
  static Configuration configuration(const std::vector<std::int32_t>& weights) {
    std::set<WeightedReplica> replicas;
    for (std::size_t i = 0; i < weights.size(); ++i)
      replicas.insert(makeWeightedReplica(replica(static_cast<std::uint8_t>(i + 1)), weights[i]));
    return makeConfiguration(1, replicas);
  }
  static BallotNumber ballot(std::int64_t number, std::uint8_t leader = 1) {
    return makeBallotNumber(number, replica(leader));
  }
  static Proposal proposal(std::int64_t id, const std::string& operation = "op") {
    return makeProposal(hostGuid(replica(1)), id, 0, operation);
  }

  // Runs `work` on the loop and everything due after it, then checks the
  // roles' invariants.
  void onLoop(const std::function<void()>& work) {
    loop_.post(work);
    loop_.runUntilIdle();
    checkRoles();
  }
  // Moves virtual time on in steps of at most 100 ms, running what falls
  // due, so that a timer re-armed by its action fires on time again; the
  // roles' invariants are checked after each step.
  void advance(std::uint64_t micros) {
    while (micros > 0) {
      const std::uint64_t step = micros < 100000 ? micros : 100000;
      clock_.advanceMicros(step);
      loop_.runUntilIdle();
      checkRoles();
      micros -= step;
    }
  }
  // After every loop turn: a fixture whose role keeps invariants adds a
  // failure for each broken one (see expectHolds).
  virtual void checkRoles() {}
  // A test failure naming the invariant when `breach` is set.
  static void expectHolds(const InvariantBreach& breach) {
    if (breach) ADD_FAILURE() << "broken invariant " << breach.text();
  }

  // A reader over `bytes` (kept by the caller while it reads).
  static void readerOver(net::messaging::ThriftDeserializer& reader,
                         const std::vector<std::uint8_t>& bytes) {
    reader.reset(bytes.data(), bytes.size());
  }
  // The bytes of a body written by `write`.
  static std::vector<std::uint8_t> bytesOf(
      const std::function<void(net::messaging::ThriftBuffer&)>& write) {
    net::messaging::ThriftBuffer buffer;
    write(buffer);
    return std::vector<std::uint8_t>(buffer.data(), buffer.data() + buffer.size());
  }

  // The messages of `type` sent so far; forgets every message sent so far.
  std::vector<RecordingSender::Sent> take(MessageType type) {
    std::vector<RecordingSender::Sent> out;
    for (const auto& s : sender_->messages)
      if (s.type == type) out.push_back(s);
    sender_->messages.clear();
    return out;
  }

  RoleEnvironment env_;
  kelda::ManualClock& clock_ = env_.clock;
  kelda::EventLoop& loop_ = env_.loop;
  boost::shared_ptr<RecordingSender> sender_ = boost::make_shared<RecordingSender>();
  RecordingLeader leader_;
};

}  // namespace testing
}  // namespace paxos
}  // namespace raru

#include "raru/paxos/roles/leader.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "common/classlib/counter.h"
#include "common/classlib/testing/capture_appender.h"
#include "net/messaging/messagingerror.h"
#include "raru/paxos/host/statscollector.h"
#include "raru/paxos/roles/acceptor.h"
#include "raru/paxos/roles/commander.h"
#include "raru/paxos/roles/heartbeatmonitor.h"
#include "raru/paxos/roles/noopcount.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/roles.h"
#include "raru/paxos/roles/scout.h"
#include "raru/paxos/roles/shepherd.h"
#include "raru/paxos/roles/slotwindow.h"
#include "raru/paxos/roles/testing/configscope.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/paxos/roles/testing/rolefixture.h"

namespace raru {
namespace paxos {
namespace {

using testing::nodeAddress;
using testing::nodeGuid;
using testing::weightedConfiguration;

// The Sergeant as the Leader sees it: only request_sync, recorded.
class RecordingSergeant : public SergeantRole {
 public:
  void handle_message(const Address&, MessageType, net::messaging::ThriftDeserializer&) override {}
  void check_leader_progress(const Configuration&, const std::map<Address, std::int64_t>&,
                             const Address&, std::int64_t) override {}
  void request_sync(const Configuration&, const std::map<Address, std::int64_t>&,
                    const Address& preferred) override {
    syncs.push_back(preferred);
  }
  bool awaits_answer_from(const Address& peer) const override {
    return std::find(syncs.begin(), syncs.end(), peer) != syncs.end();
  }
  std::vector<Address> syncs;
};

// Records, with every msg_p1a, the promise the own acceptor held as it left.
class PromiseCheckingSender : public testing::RecordingSender {
 public:
  using SendStrategy::send;
  boost::system::error_code send(
      const Address& to, MessageType type,
      const boost::intrusive_ptr<net::messaging::BufferVector>& body) override {
    if (type == msg_p1a && acceptor != nullptr)
      promisesAtP1a.push_back(acceptor->promised_ballot());
    const auto queue = room.find(to);
    if (queue != room.end()) {
      if (queue->second == 0) {
        refusals.push_back(to);
        return net::messaging::makeErrorCode(net::messaging::queue_full);
      }
      --queue->second;
    }
    return RecordingSender::send(to, type, body);
  }
  Acceptor* acceptor = nullptr;
  std::vector<BallotNumber> promisesAtP1a;
  // The sends a destination listed here still takes before it refuses with
  // queue_full: a session whose queue does not drain meanwhile.
  std::map<Address, std::size_t> room;
  std::vector<Address> refusals;
};

class LeaderTest : public testing::RoleFixture {
 protected:
  static constexpr std::uint64_t kMs = 1000;

  LeaderTest() { sender_ = checking_; }
  ~LeaderTest() override {
    if (leader) onLoop([&] { leader.reset(); });
  }
  void checkRoles() override {
    if (leader) expectHolds(leader->broken_invariant());
  }

  // A Leader of `configuration` (three replicas 1, 2, 3 from slot 1 unless
  // set) at node `local`, with the acceptor of that node over the store.
  void make(std::uint8_t local = 1) {
    local_ = nodeAddress(local);
    window_ = std::make_unique<SlotWindow>(configuration_.first_slot, SlotWindow::kNoLastSlot, 32,
                                           &env_.stateMachine);
    acceptor_ = std::make_unique<Acceptor>(local_, configuration_.first_slot, checking_, storage_,
                                           env_.shared, env_.trace);
    checking_->acceptor = acceptor_.get();
    leader = std::make_unique<Leader>(configuration_, local_, env_.stateMachine, *window_,
                                      *env_.ids, sergeant_, checking_, env_.shared, env_.trace,
                                      *stats_, monitor_, *acceptor_);
  }
  void executed(std::int64_t slot) { env_.store.apps["sm"].lastExecuted = slot; }

  // The ballots of the msg_p1a sent since the last take (one per send).
  std::vector<BallotNumber> p1aBallots() {
    std::vector<BallotNumber> out;
    for (const auto& s : take(msg_p1a)) {
      net::messaging::ThriftDeserializer reader;
      readerOver(reader, s.body);
      out.push_back(read_p1a(reader).ballot_number);
    }
    return out;
  }
  // The msg_p2a PValues sent to replica 1 since the last take.
  std::vector<PValue> p2as() {
    std::vector<PValue> out;
    for (const auto& s : take(msg_p2a)) {
      if (s.to != nodeAddress(1)) continue;
      net::messaging::ThriftDeserializer reader;
      readerOver(reader, s.body);
      out.push_back(read_p2a(reader));
    }
    return out;
  }
  // Every msg_p2a sent to replica 1 under `b` since the last take offered
  // one value per slot, a NOOP run counting for each slot it covers: the
  // history behind the Leader's leader-two-values check, which sees only
  // the Commanders of the moment. Returns what went out under `b`, by the
  // slot each msg_p2a names (a run at its first slot).
  std::map<std::int64_t, Proposal> expectOneValuePerSlot(const BallotNumber& b) {
    std::map<std::int64_t, ProposalId> sentAt;
    std::map<std::int64_t, Proposal> offered;
    for (const PValue& sentValue : p2as()) {
      if (sentValue.ballot_number != b) continue;
      offered[sentValue.slot_number] = sentValue.proposal;
      const std::int64_t count = sentValue.proposal.type == ProposalType::NOOP
                                     ? std::stoll(sentValue.proposal.operation)
                                     : 1;
      for (std::int64_t s = sentValue.slot_number; s < sentValue.slot_number + count; ++s) {
        const auto inserted = sentAt.emplace(s, sentValue.proposal.id);
        EXPECT_EQ(inserted.first->second, sentValue.proposal.id) << "slot " << s;
      }
    }
    return offered;
  }
  // The slots of the NOOPs in the msg_p2a sent to replica 1 since the last
  // take.
  std::set<std::int64_t> noopSlots() {
    std::set<std::int64_t> slots;
    for (const PValue& value : p2as())
      if (value.proposal.type == ProposalType::NOOP) slots.insert(value.slot_number);
    return slots;
  }
  std::vector<testing::RecordingSender::Sent> sent(MessageType type) {
    std::vector<testing::RecordingSender::Sent> out;
    for (const auto& s : sender_->messages)
      if (s.type == type) out.push_back(s);
    return out;
  }
  // The slots of the msg_decision sent to replica `node` since the last take.
  std::vector<std::int64_t> decisionSlotsTo(std::uint8_t node) {
    std::vector<std::int64_t> slots;
    for (const auto& s : sent(msg_decision)) {
      if (s.to != nodeAddress(node)) continue;
      net::messaging::ThriftDeserializer reader;
      readerOver(reader, s.body);
      slots.push_back(read_decision(reader).slot);
    }
    return slots;
  }

  static PValue pv(const BallotNumber& b, std::int64_t slot, const Proposal& p) {
    PValue value;
    value.ballot_number = b;
    value.slot_number = slot;
    value.proposal = p;
    return value;
  }
  static BallotNumber at(std::int64_t number, std::uint8_t node) {
    return makeBallotNumber(number, nodeAddress(node));
  }
  static Proposal op(std::int64_t id, const std::string& text, std::uint8_t node = 1) {
    return makeProposal(nodeGuid(node), id, 0, text);
  }
  static Proposal noop(std::int64_t id, std::int64_t count, std::uint8_t node = 1) {
    return makeProposal(nodeGuid(node), id, ProposalType::NOOP, std::to_string(count));
  }
  // This replica leads ballot `b` with nothing discovered.
  void lead(const BallotNumber& b) {
    onLoop([&] { leader->adopted(b, {}, 0, 0); });
    ASSERT_TRUE(leader->is_active());
  }
  std::uint64_t counter(const char* name) { return Counter::find(name)->get(); }
  // Runs `work` on the loop as onLoop does, but hands back what the
  // Leader's check then finds instead of failing on it: for a step that
  // breaks a rule on purpose.
  InvariantBreach breakingStep(const std::function<void()>& work) {
    loop_.post(work);
    loop_.runUntilIdle();
    return leader->broken_invariant();
  }

  Configuration configuration_ = weightedConfiguration(1, {{1, 1}, {2, 1}, {3, 1}});
  Address local_;
  boost::shared_ptr<PromiseCheckingSender> checking_ = boost::make_shared<PromiseCheckingSender>();
  boost::shared_ptr<Acceptor::Storage> storage_ =
      testing::MemoryStorageProvider(env_.store).makeReplicatorStorage()->makeAcceptorStorage("sm");
  boost::shared_ptr<RecordingSergeant> sergeant_ = boost::make_shared<RecordingSergeant>();
  boost::shared_ptr<StatsCollector> stats_ = StatsCollector::create(env_.loop);
  boost::shared_ptr<HeartbeatMonitor> monitor_ = HeartbeatMonitor::create(env_.loop);
  std::unique_ptr<SlotWindow> window_;
  std::unique_ptr<Acceptor> acceptor_;
  std::unique_ptr<Leader> leader;
};

constexpr std::uint64_t LeaderTest::kMs;

// --- Start ---------------------------------------------------------------------------

TEST_F(LeaderTest, ALocalAddressOutsideTheConfigurationIsRefused) {
  try {
    make(9);
    FAIL() << "constructed";
  } catch (const std::runtime_error& e) {
    std::ostringstream expected;
    expected << nodeAddress(9) << " not found in " << configuration_;
    EXPECT_EQ(e.what(), expected.str());
  }
}

// Start by rotation position and multiplier: the delay is a 16-bit number of
// milliseconds, so the product wraps.
TEST_F(LeaderTest, StartDelaysActivationByRotationPosition) {
  configuration_ = weightedConfiguration(1, {{1, 1}, {2, 1}, {3, 1}, {4, 1}});
  std::map<std::uint64_t, std::uint8_t> nodeAt;  // rotation index -> node
  for (std::uint8_t n = 1; n <= 4; ++n) nodeAt[rotationIndex(nodeAddress(n), configuration_)] = n;
  ASSERT_EQ(nodeAt.size(), 4u);
  struct Case {
    std::uint64_t rotation;
    const char* multiplier;  // empty: the default, 10
    std::uint64_t delayMs;
  } cases[] = {{0, "", 0}, {3, "", 30}, {2, "35000", 4464}, {2, "32768", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    SCOPED_TRACE(c.multiplier);
    testing::ConfigScope config(
        *c.multiplier ? std::string("<Raru><Paxos><ActivateLeaderMultiplier>") + c.multiplier +
                            "</ActivateLeaderMultiplier></Paxos></Raru>"
                      : std::string());
    if (leader) onLoop([&] { leader.reset(); });
    sender_->messages.clear();
    make(nodeAt[c.rotation]);
    onLoop([&] { leader->start(); });
    EXPECT_TRUE(leader->activation_timer_running());
    if (c.delayMs == 0) {
      EXPECT_EQ(leader->scouts_started(), 1u);
      EXPECT_EQ(leader->delayed_activations(), 0u);
      continue;
    }
    EXPECT_EQ(leader->scouts_started(), 0u);
    EXPECT_EQ(leader->delayed_activations(), 1u);
    advance((c.delayMs - 1) * kMs);
    EXPECT_EQ(leader->scouts_started(), 0u);
    advance(kMs);
    EXPECT_EQ(leader->scouts_started(), 1u);
    EXPECT_EQ(leader->delayed_activations(), 0u);
  }
}

TEST_F(LeaderTest, AStateMachineThatExecutedASlotOnlyArmsTheActivationTimer) {
  executed(4);
  make();
  onLoop([&] { leader->start(); });
  EXPECT_EQ(leader->scouts_started(), 0u);
  EXPECT_EQ(leader->delayed_activations(), 0u);
  EXPECT_TRUE(leader->activation_timer_running());
  EXPECT_TRUE(p1aBallots().empty());
}

// --- Ballots ----------------------------------------------------------------------------

TEST_F(LeaderTest, NextBallotStepsByPosition) {
  const std::int64_t expected[] = {8, 7, 6};
  for (std::uint8_t node = 1; node <= 3; ++node) {
    make(node);
    ASSERT_EQ(leader->own_index(), node - 1);
    const BallotNumber next = leader->next_ballot(at(5, 2));
    EXPECT_EQ(next.number, expected[node - 1]);
    EXPECT_EQ(next.leader_address, nodeAddress(node));
    onLoop([&] { leader.reset(); });
  }
}

// A seen ballot near the top of the range leaves no ballot to campaign
// with: an error line, no Scout, and the timer keeps the replica watching.
TEST_F(LeaderTest, NextBallotOverflowDoesNotCampaign) {
  make();
  const BallotNumber top = at(std::numeric_limits<std::int64_t>::max() - 1, 2);
  EXPECT_THROW(leader->next_ballot(top), std::overflow_error);
  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.leader"));
  onLoop([&] { leader->try_to_activate(top); });
  EXPECT_EQ(leader->scouts_started(), 0u);
  EXPECT_TRUE(leader->activation_timer_running());
  EXPECT_EQ(capture.count("the next ballot number would overflow"), 1);
}

TEST_F(LeaderTest, APreemptingBallotIsConsumedOnlyWhenItRaisesTheCampaign) {
  make();
  onLoop([&] { leader->preempted(at(20, 2)); });
  onLoop([&] { leader->try_to_activate(at(30, 3)); });
  EXPECT_EQ(p1aBallots().front(), at(33, 1));
  EXPECT_EQ(leader->preempting_ballot(), at(20, 2));  // kept
  onLoop([&] { leader->preempted(at(50, 2)); });
  onLoop([&] { leader->try_to_activate(at(5, 3)); });
  EXPECT_EQ(p1aBallots().front(), at(53, 1));
  EXPECT_EQ(leader->preempting_ballot(), nullBallot);  // consumed
}

TEST_F(LeaderTest, AReplicaBehindDoesNotCampaign) {
  struct Case {
    const char* name;
    std::int64_t firstSlot;
    std::int64_t executed;
    std::int64_t maxGcOut;
  } cases[] = {{"below first slot - 1", 10, 8, 0},
               {"below max_gc_out with a live node ahead", 1, 3, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configuration_ = weightedConfiguration(c.firstSlot, {{1, 1}, {2, 1}, {3, 1}});
    executed(c.executed);
    env_.shared.raise_max_gc_out(c.maxGcOut);
    env_.shared.set_peer_last_executed(nodeAddress(2), c.maxGcOut);
    onLoop([&] { monitor_->recordMessageFrom(nodeAddress(2).host_address); });
    make();
    onLoop([&] { leader->try_to_activate(leader->current_ballot()); });
    EXPECT_EQ(leader->scouts_started(), 0u);
    EXPECT_TRUE(leader->activation_timer_running());
    onLoop([&] { leader.reset(); });
  }
}

// The only replica that executed past what it pruned is gone for good: the
// live ones wait for nobody. One campaigns, and leads when the promising
// acceptors still hold every value above its executed slot (phase 1 then
// finds each value chosen there); when one of them pruned past it, the
// quorum may miss a chosen value, and it gives way.
TEST_F(LeaderTest, AReplicaBehindPrunedValuesCampaignsWhenNoLiveNodeIsAhead) {
  struct Case {
    const char* name;
    bool nodeAheadAlive;
    std::int64_t promisedGcOut;
    bool campaigns;
    bool leads;
  } cases[] = {{"a live node ahead", true, 2, false, false},
               {"the node ahead is gone", false, 2, true, true},
               {"the node ahead is gone, a promise pruned past it", false, 5, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    executed(3);
    env_.shared.raise_max_gc_out(6);
    env_.shared.set_peer_last_executed(nodeAddress(3), 6);
    onLoop([&] { monitor_->recordMessageFrom(nodeAddress(3).host_address); });
    if (!c.nodeAheadAlive) advance(6000 * kMs);  // beyond the liveness grace
    make();
    onLoop([&] { leader->try_to_activate(leader->current_ballot()); });
    EXPECT_EQ(leader->scouts_started(), c.campaigns ? 1u : 0u);
    EXPECT_TRUE(leader->activation_timer_running() != c.campaigns);
    if (!c.campaigns) {
      onLoop([&] { leader.reset(); });
      continue;
    }
    const BallotNumber campaign = leader->scout()->ballot_number();
    std::set<PValue> accepted;
    for (std::int64_t s = 4; s <= 6; ++s) accepted.insert(pv(at(1, 3), s, op(s, "v", 3)));
    onLoop([&] { leader->adopted(campaign, accepted, 6, c.promisedGcOut); });
    EXPECT_EQ(leader->is_active(), c.leads);
    if (c.leads) {
      // The values the gone replica executed are chosen again, as found.
      std::map<std::int64_t, PValue> bySlot;
      for (const PValue& value : p2as()) bySlot[value.slot_number] = value;
      ASSERT_EQ(bySlot.size(), 3u);
      for (std::int64_t s = 4; s <= 6; ++s) {
        EXPECT_EQ(bySlot[s].proposal, op(s, "v", 3));
        EXPECT_EQ(bySlot[s].ballot_number, campaign);
      }
    } else {
      EXPECT_TRUE(p2as().empty());
      EXPECT_TRUE(leader->activation_timer_running());
    }
    onLoop([&] { leader.reset(); });
    sender_->messages.clear();
  }
}

// Every campaign lies above any ballot this node used before, also when the
// Leader is rebuilt over the same acceptor store, and also when the node
// went down after storing its ballot but before its msg_p1a left.
// Found by seed 201 (3 nodes, every fault).
TEST_F(LeaderTest, ARebuiltLeaderCampaignsAboveItsLastBallot) {
  make();
  onLoop([&] { leader->try_to_activate(leader->current_ballot()); });
  const std::vector<BallotNumber> first = p1aBallots();
  ASSERT_FALSE(first.empty());
  // The ballot was the acceptor's promise before the first msg_p1a left.
  ASSERT_FALSE(checking_->promisesAtP1a.empty());
  EXPECT_EQ(checking_->promisesAtP1a.front(), first.front());

  onLoop([&] { leader.reset(); });
  make();
  onLoop([&] { leader->try_to_activate(leader->current_ballot()); });
  const std::vector<BallotNumber> second = p1aBallots();
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(first.front() < second.front());

  // Down between storing and sending: the send throws.
  onLoop([&] { leader.reset(); });
  make();
  checking_->throwOnSend = true;
  EXPECT_ANY_THROW(onLoop([&] { leader->try_to_activate(leader->current_ballot()); }));
  const BallotNumber stored = acceptor_->promised_ballot();
  checking_->throwOnSend = false;
  EXPECT_TRUE(second.front() < stored);
  sender_->messages.clear();
  onLoop([&] { leader.reset(); });
  make();
  onLoop([&] { leader->try_to_activate(leader->current_ballot()); });
  const std::vector<BallotNumber> third = p1aBallots();
  ASSERT_FALSE(third.empty());
  EXPECT_TRUE(stored < third.front());
}

// The acceptor's promise that cannot be read (its store ran out of memory)
// keeps the Leader from campaigning, and never escapes the activation
// timer, which the loop would not survive: the timer tries again.
TEST_F(LeaderTest, APromiseThatCannotBeReadPutsTheCampaignOffToTheNextTimer) {
  // The acceptor's store, whose reads of a promise fail while `failing`.
  struct FailingReads : Acceptor::Storage {
    explicit FailingReads(boost::shared_ptr<Acceptor::Storage> inner) : inner(std::move(inner)) {}
    BallotNumber get_ballot_number(std::int64_t id) override {
      if (failing) throw std::runtime_error("out of memory");
      return inner->get_ballot_number(id);
    }
    void set_ballot_number(std::int64_t id, const BallotNumber& b) override {
      inner->set_ballot_number(id, b);
    }
    std::int64_t last_promised_configuration() override {
      return inner->last_promised_configuration();
    }
    void accept(const std::vector<PValue>& batch) override { inner->accept(batch); }
    void accepted_after(std::int64_t slot, std::set<PValue>& values) override {
      inner->accepted_after(slot, values);
    }
    void erase_all() override { inner->erase_all(); }
    std::int64_t min_accepted_slot() override { return inner->min_accepted_slot(); }
    void prune(std::int64_t slot) override { inner->prune(slot); }
    boost::shared_ptr<Acceptor::Storage> inner;
    bool failing = true;
  };
  const auto failing = boost::make_shared<FailingReads>(storage_);
  storage_ = failing;
  make();
  onLoop([&] { leader->start(); });  // the first in the rotation: at once
  EXPECT_EQ(leader->scouts_started(), 0u);
  EXPECT_TRUE(leader->activation_timer_running());
  EXPECT_TRUE(p1aBallots().empty());
  // The timer's own try fails the same way, and arms it again.
  advance(60 * 1000 * kMs);
  EXPECT_EQ(leader->scouts_started(), 0u);
  EXPECT_TRUE(leader->activation_timer_running());
  failing->failing = false;
  advance(60 * 1000 * kMs);
  EXPECT_EQ(leader->scouts_started(), 1u);
  EXPECT_FALSE(p1aBallots().empty());
}

// --- Adoption -----------------------------------------------------------------------------

TEST_F(LeaderTest, AdoptionProposesDiscoveredValuesAndFillsTheGapsWithNoops) {
  executed(10);
  make();
  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.leader"));
  const BallotNumber b = at(4, 1);
  onLoop([&] {
    leader->adopted(b, {pv(at(2, 2), 12, op(1, "a", 2)), pv(at(3, 3), 15, op(2, "b", 3))}, 0, 0);
  });
  EXPECT_TRUE(leader->is_active());
  EXPECT_EQ(sent(msg_heartbeat).size(), 3u);  // the new leader heartbeats at once
  std::map<std::int64_t, PValue> bySlot;
  for (const PValue& value : p2as()) bySlot[value.slot_number] = value;
  ASSERT_EQ(bySlot.size(), 5u);
  for (const auto& entry : bySlot) EXPECT_EQ(entry.second.ballot_number, b);
  EXPECT_EQ(bySlot[12].proposal, op(1, "a", 2));
  EXPECT_EQ(bySlot[15].proposal, op(2, "b", 3));
  for (const std::int64_t slot : {11, 13, 14}) {
    EXPECT_EQ(bySlot[slot].proposal.type, ProposalType::NOOP);
    EXPECT_EQ(bySlot[slot].proposal.operation, "1");
  }
  EXPECT_EQ(capture.count("adopted leader has gaps in pvalues lastexec (10), first pvalue slot "
                          "(12), last pvalue slot (15), num pvalue slots (2)"),
            1);
}

// A value placed above free slots waits for them: the replicas that had
// placed proposals there may have lost them in a crash, and after a destroy
// (the last command) nobody proposes again. Once execution stood still for
// a heartbeat interval, the leader closes the holes with NOOPs; while it
// moves, holes are proposals in flight and get none.
// Found by seed 953009687 (3 nodes, every fault, a node lost for good, a
// destroy at slot 14 above free slots 7 to 13).
TEST_F(LeaderTest, FreeSlotsBelowAPlacedValueGetNoopsOnceExecutionStandsStill) {
  executed(3);
  make();
  lead(at(1, 1));
  onLoop([&] { leader->propose(8, op(1, "last")); });
  // Slot 6 this leader decided, and the replica let go of it again (its
  // perform failed): free there, but never to get a second value.
  onLoop([&] {
    leader->propose(6, op(2, "decided"));
    leader->decision(pv(at(1, 1), 6, op(2, "decided")));
    leader->shutdown_slot(6);
    window_->erase(6);
  });
  p2as();
  // Execution moves: nothing is added.
  executed(4);
  advance(Leader::kHeartbeatMicros);
  EXPECT_TRUE(noopSlots().empty());
  // It stands still, but not as long as a proposer may wait between two
  // tries: a proposal there may still be on its way.
  advance(Leader::kHoleFillStallMicros - Leader::kHeartbeatMicros);
  EXPECT_TRUE(noopSlots().empty());
  // Longer, at the first heartbeat tick past it: a NOOP of one slot in each
  // free slot below the placed value, nothing above it, nothing at it again.
  advance(2 * Leader::kHeartbeatMicros);
  EXPECT_EQ(noopSlots(), (std::set<std::int64_t>{5, 7}));
  // Nothing free is left below it: no NOOP at a new slot.
  advance(Leader::kHeartbeatMicros);
  for (const std::int64_t slot : noopSlots()) EXPECT_TRUE(slot == 5 || slot == 7) << slot;
}

// A follower never fills holes: its values would go out under its leader's
// ballot.
TEST_F(LeaderTest, AFollowerFillsNoHoles) {
  executed(3);
  make();
  onLoop([&] { leader->handle_heartbeat(3, at(5, 2)); });
  onLoop([&] { leader->propose(8, op(1, "last")); });
  advance(Leader::kHoleFillStallMicros + 2 * Leader::kHeartbeatMicros);
  EXPECT_TRUE(p2as().empty());
}

// Relinquishing leaves a replica that campaigns again (and heartbeats while
// it still leads), with nothing of its stale phase 1 kept.
// Found by seed 0 (3 nodes, every fault).
TEST_F(LeaderTest, RelinquishingKeepsTheTimersArmedAndTakesNoValueOfThatPhaseOne) {
  struct Case {
    const char* name;
    std::int64_t executed;
    std::int64_t maxGcOut;
    std::int64_t valueSlot;
    bool wasActive;
  } cases[] = {{"executed below max_gc_out", 5, 8, 9, false},
               {"value beyond the window", 0, 0, 40, false},
               {"active leader campaigning again", 0, 0, 40, true}};
  // Replica 2 is alive and ahead: this one can catch up from it.
  env_.shared.set_peer_last_executed(nodeAddress(2), 45);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    executed(c.executed);
    make();
    if (c.wasActive) {
      lead(at(1, 1));
      advance(Leader::kHeartbeatMicros);
    }
    onLoop([&] { leader->try_to_activate(leader->current_ballot()); });
    ASSERT_TRUE(leader->scout());
    // A leader that campaigns lets its heartbeat timer lapse.
    advance(Leader::kHeartbeatMicros);
    EXPECT_FALSE(leader->heartbeat_timer_running());
    const BallotNumber before = leader->current_ballot();
    const BallotNumber campaign = leader->scout()->ballot_number();
    onLoop([&] { monitor_->recordMessageFrom(nodeAddress(2).host_address); });
    onLoop([&] {
      leader->adopted(campaign, {pv(at(1, 2), c.valueSlot, op(1, "x", 2))}, c.maxGcOut, c.maxGcOut);
    });
    EXPECT_FALSE(leader->scout());
    EXPECT_EQ(leader->current_ballot(), before);
    EXPECT_TRUE(leader->activation_timer_running());
    EXPECT_EQ(leader->heartbeat_timer_running(), c.wasActive);
    EXPECT_TRUE(leader->discovered().empty());
    onLoop([&] { leader.reset(); });
    env_.shared.raise_max_gc_out(0);
  }
}

// Values beyond the window: with a live replica ahead this one gives way and
// catches up; with none, giving way would stall every live replica, so it
// leads and the values beyond follow as the window moves.
// Found by seed 3 (3 nodes, every fault, permanent crashes).
TEST_F(LeaderTest, ABehindLeaderLeadsWhenNoLiveNodeIsAhead) {
  struct Case {
    const char* name;
    bool nodeAheadAlive;
    bool leads;
  } cases[] = {{"a live node ahead", true, false}, {"the node ahead is gone", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    executed(100);
    env_.shared.set_peer_last_executed(nodeAddress(3), 133);
    onLoop([&] { monitor_->recordMessageFrom(nodeAddress(3).host_address); });
    if (!c.nodeAheadAlive) advance(6000 * kMs);  // beyond the liveness grace
    make();
    std::set<PValue> accepted;
    for (std::int64_t s = 102; s <= 135; ++s) {
      if (s != 120 && s != 134) accepted.insert(pv(at(1, 3), s, op(s, "v", 3)));
    }
    onLoop([&] { leader->adopted(at(4, 1), accepted, 0, 0); });
    EXPECT_EQ(leader->is_active(), c.leads);
    if (!c.leads) {
      EXPECT_TRUE(p2as().empty());
      EXPECT_TRUE(leader->activation_timer_running());
      onLoop([&] { leader.reset(); });
      continue;
    }
    // The window 101..132: NOOPs at the holes 101 and 120, the found values
    // elsewhere; 133 and 135 wait beyond it.
    std::map<std::int64_t, Proposal> expected;
    for (std::int64_t s = 101; s <= 132; ++s) expected[s] = op(s, "v", 3);
    for (const std::int64_t hole : {101, 120}) expected[hole] = noop(0, 1);
    const auto noopIdsCleared = [](std::map<std::int64_t, Proposal> offered) {
      for (auto& entry : offered)
        if (entry.second.type == ProposalType::NOOP) entry.second.id = noop(0, 1).id;
      return offered;
    };
    EXPECT_EQ(noopIdsCleared(expectOneValuePerSlot(at(4, 1))), expected);
    // The window moves: 133, a NOOP for the hole 134, then 135, and no more.
    for (std::int64_t s = 101; s <= 132; ++s) window_->erase(s);
    executed(132);
    onLoop([&] { leader->shutdown_slot(132); });
    expected = {{133, op(133, "v", 3)}, {134, noop(0, 1)}, {135, op(135, "v", 3)}};
    EXPECT_EQ(noopIdsCleared(expectOneValuePerSlot(at(4, 1))), expected);
    onLoop([&] { leader.reset(); });
    sender_->messages.clear();
  }
}

// A replica that cannot lead for want of state that a live replica ahead
// holds asks the one furthest ahead for it each time it gives way. Without
// that, after a heal that left one replica ahead of the others, the ones
// behind gave way at every adoption, nobody led, so no heartbeat ever drove
// their catch-up, and their campaigns preempted the one ahead for good.
// With nobody alive ahead it asks nobody (and leads when it may). The same
// holds for replicas ahead that stopped at a request no replica can
// perform: they vote and announce their slot, and never lead again.
// Found by seed 122023054 (3 nodes, every fault, vaults on SQLite).
TEST_F(LeaderTest, AReplicaThatGivesWayForWantOfStateAsksTheReplicaAheadForIt) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> alive;
    std::int64_t maxGcOut;
    std::int64_t promisedGcOut;
    std::int64_t valueSlot;  // found in phase 1
    bool leads;
    std::uint8_t asked;  // 0: nobody
  } cases[] = {
      {"a value beyond the window, both ahead alive", {2, 3}, 0, 0, 50, false, 3},
      {"a value beyond the window, the nearer alive", {2}, 0, 0, 50, false, 2},
      {"a value beyond the window, nobody alive ahead", {}, 0, 0, 50, true, 0},
      {"executed below max_gc_out, one ahead alive", {2}, 6, 0, 5, false, 2},
      {"executed below the promised gc_out, nobody alive ahead", {}, 6, 6, 7, false, 0},
  };
  executed(4);  // the window is 5..36
  env_.shared.set_peer_last_executed(nodeAddress(2), 20);
  env_.shared.set_peer_last_executed(nodeAddress(3), 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    advance(6000 * kMs);  // beyond the liveness grace: everybody is silent
    for (const std::uint8_t node : c.alive)
      onLoop([&] { monitor_->recordMessageFrom(nodeAddress(node).host_address); });
    sergeant_->syncs.clear();
    make();
    onLoop([&] {
      leader->adopted(at(4, 1), {pv(at(1, 3), c.valueSlot, op(1, "x", 3))}, c.maxGcOut,
                      c.promisedGcOut);
    });
    EXPECT_EQ(leader->is_active(), c.leads);
    EXPECT_TRUE(c.leads || leader->activation_timer_running());
    if (c.asked == 0) {
      EXPECT_TRUE(sergeant_->syncs.empty());
    } else {
      ASSERT_EQ(sergeant_->syncs.size(), 1u);
      EXPECT_EQ(sergeant_->syncs.front(), nodeAddress(c.asked));
    }
    onLoop([&] { leader.reset(); });
    sender_->messages.clear();
  }
  // Behind what an acceptor pruned, with a live replica ahead, it does not
  // campaign (it could not lead), and asks that replica at once.
  env_.shared.raise_max_gc_out(6);
  onLoop([&] { monitor_->recordMessageFrom(nodeAddress(2).host_address); });
  sergeant_->syncs.clear();
  make();
  onLoop([&] { leader->try_to_activate(leader->current_ballot()); });
  EXPECT_EQ(leader->scouts_started(), 0u);
  ASSERT_EQ(sergeant_->syncs.size(), 1u);
  EXPECT_EQ(sergeant_->syncs.front(), nodeAddress(2));
  onLoop([&] { leader.reset(); });
  // Below its configuration's first slot it waits for its predecessor to
  // bring it there, asking nobody.
  configuration_ = weightedConfiguration(10, {{1, 1}, {2, 1}, {3, 1}});
  sergeant_->syncs.clear();
  make();
  onLoop([&] { leader->try_to_activate(leader->current_ballot()); });
  EXPECT_EQ(leader->scouts_started(), 0u);
  EXPECT_TRUE(leader->activation_timer_running());
  EXPECT_TRUE(sergeant_->syncs.empty());
}

// A leader that led although behind holds a value phase 1 found beyond its
// window. A NOOP run the replica places over that slot leaves it out; the
// found value must go out there at once, or nobody proposes the slot (the
// replica holds it pending for the run) and the configuration stalls.
// Found by seed 3073680 (3 nodes, every fault, permanent crashes).
TEST_F(LeaderTest, ANoopRunOverAValueFoundBeyondTheWindowSendsThatValue) {
  executed(100);
  env_.shared.set_peer_last_executed(nodeAddress(3), 133);
  onLoop([&] { monitor_->recordMessageFrom(nodeAddress(3).host_address); });
  advance(6000 * kMs);  // the node ahead is gone
  make();
  const BallotNumber b = at(4, 1);
  const Proposal found = op(134, "v", 3);
  onLoop([&] { leader->adopted(b, {pv(at(1, 3), 134, found)}, 0, 0); });
  ASSERT_TRUE(leader->is_active());
  // The window ends at 132: nothing went out beyond it yet.
  for (const PValue& sentValue : p2as()) ASSERT_LE(sentValue.slot_number, 132);

  const Proposal run = noop(7, 3);  // slots 133..135
  onLoop([&] {
    for (std::int64_t s = 133; s <= 135; ++s) window_->add(s, run, SlotState::placed);
    leader->propose(133, run);
  });
  // Slot 134 went out under b with the found value only, and the run's
  // other slots went out as well.
  const std::map<std::int64_t, Proposal> offered = expectOneValuePerSlot(b);
  ASSERT_EQ(offered.count(134), 1u);
  EXPECT_EQ(offered.at(134), found);
  std::set<std::int64_t> covered;
  for (const auto& sentValue : offered) {
    std::int64_t count = 1;
    ASSERT_EQ(checked_slot_count(sentValue.second, sentValue.first, count), nullptr);
    for (std::int64_t s = sentValue.first; s < sentValue.first + count; ++s) {
      EXPECT_TRUE(covered.insert(s).second) << s;
      if (s == 134) {
        EXPECT_EQ(sentValue.first, 134);
      }
    }
  }
  EXPECT_EQ(covered, (std::set<std::int64_t>{133, 134, 135}));
}

// A value found in phase 1 inside a NOOP run of this leader: the run may not
// also offer its NOOP for that slot under the new ballot.
// Found by seed 1022 (5 nodes, every fault).
TEST_F(LeaderTest, AValueInsideANoopRunSplitsTheRun) {
  executed(19);
  make();
  const BallotNumber b1 = at(1, 1);
  lead(b1);
  const Proposal run = noop(7, 5);
  onLoop([&] { leader->propose(20, run); });
  ASSERT_EQ(p2as().size(), 1u);

  const BallotNumber b2 = at(4, 1);
  const Proposal value = op(3, "v", 2);
  onLoop([&] { leader->adopted(b2, {pv(at(2, 2), 22, value)}, 0, 0); });
  ASSERT_TRUE(leader->is_active());
  // What went out under b2: never the five-slot NOOP, but its parts around
  // the found value.
  const std::map<std::int64_t, Proposal> expected{{20, noop(7, 2)}, {22, value}, {23, noop(7, 2)}};
  EXPECT_EQ(expectOneValuePerSlot(b2), expected);
}

// A NOOP run goes out for all its slots at once, so it must never cover a
// slot that carries, or is about to carry, another value under the same
// ballot: a forwarded run the adoption takes over, the parts of a split run,
// and a run proposed over a running Commander all leave such slots out.
// The rows were found by seeds 1000, 1025, 1009 and 5082 (3 nodes, every
// fault; 5082 lossy, without partitions or crashes).
TEST_F(LeaderTest, ANoopRunLeavesOutSlotsThatHoldOtherValues) {
  struct Case {
    const char* name;
    std::function<void(Leader&)> act;
    // What went out under the adopted ballot: each msg_p2a's slot and
    // value (a NOOP run at its first slot, its count in the operation).
    std::map<std::int64_t, Proposal> sent;
  };
  const Proposal run = noop(7, 5);  // slots 20..24
  const Proposal v = op(3, "v", 2);
  const Proposal w = op(4, "w", 3);
  const BallotNumber b2 = at(4, 1);
  const std::vector<Case> cases = {
      {"a forwarded run taken over by the adoption",
       [&](Leader& l) {
         l.propose(20, run);  // no leader yet: a Shepherd
         l.adopted(b2, {pv(at(2, 2), 22, v)}, 0, 0);
       },
       {{20, noop(7, 2)}, {22, v}, {23, noop(7, 2)}}},
      {"a split run around two values found",
       [&](Leader& l) {
         l.adopted(at(1, 1), {}, 0, 0);
         l.propose(20, run);
         l.adopted(b2, {pv(at(2, 2), 21, v), pv(at(2, 3), 23, w)}, 0, 0);
       },
       {{20, noop(7, 1)}, {21, v}, {22, noop(7, 1)}, {23, w}, {24, noop(7, 1)}}},
      {"a run proposed over a running Commander",
       [&](Leader& l) {
         l.adopted(b2, {}, 0, 0);
         l.propose(22, v);
         l.propose(20, run);
       },
       {{20, noop(7, 2)}, {22, v}, {23, noop(7, 2)}}},
      {"a run proposed over a slot decided in this ballot",
       [&](Leader& l) {
         l.adopted(b2, {}, 0, 0);
         l.propose(22, v);
         // The replica takes 22's decision; its Commander goes.
         window_->find(22)->second.state = SlotState::decided;
         l.shutdown_slot(22);
         l.propose(20, run);
       },
       {{20, noop(7, 2)}, {22, v}, {23, noop(7, 2)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (leader) onLoop([&] { leader.reset(); });
    sender_->messages.clear();
    executed(19);
    make();
    onLoop([&] { c.act(*leader); });
    ASSERT_TRUE(leader->is_active());
    EXPECT_EQ(expectOneValuePerSlot(b2), c.sent);
  }
}

// A value phase 1 found beyond the adoption's walk waits for its slot; a
// proposal the replica places there meanwhile must not take the slot from
// it, or a value that may have been chosen is overwritten by another. That
// holds while the replica leads the ballot, also after it campaigned again
// (a poison ballot, say) and gave way to that adoption, as a live replica
// ahead had come up.
// Found by seeds 1023 and 2020 (3 nodes, every fault), and after a
// campaign given way to by seed 8007099 (3 nodes, 3 vaults, the vault
// state machines on SQLite, every fault at twice the loss).
TEST_F(LeaderTest, AProposalForASlotWithAValueFoundInPhaseOneProposesThatValue) {
  for (const bool campaignsAgain : {false, true}) {
    SCOPED_TRACE(campaignsAgain ? "after a campaign given way to" : "right after the adoption");
    executed(1);
    make();
    const BallotNumber b2 = at(4, 1);
    const Proposal found = op(3, "found", 2);
    // Slot 40 lies beyond the window (2..33); nobody alive is ahead, so this
    // replica leads and keeps the value for later.
    onLoop([&] { leader->adopted(b2, {pv(at(2, 2), 40, found)}, 0, 0); });
    ASSERT_TRUE(leader->is_active());
    for (const PValue& sentValue : p2as()) ASSERT_LE(sentValue.slot_number, 33);
    if (campaignsAgain) {
      onLoop([&] { leader->try_to_activate(leader->current_ballot()); });
      ASSERT_TRUE(leader->scout());
      const BallotNumber campaign = leader->scout()->ballot_number();
      env_.shared.set_peer_last_executed(nodeAddress(2), 45);
      onLoop([&] { monitor_->recordMessageFrom(nodeAddress(2).host_address); });
      onLoop([&] { leader->adopted(campaign, {pv(at(2, 2), 40, found)}, 0, 0); });
      ASSERT_EQ(leader->current_ballot(), b2);
    }
    onLoop([&] { leader->propose(40, op(9, "mine")); });
    const std::vector<PValue> sentValues = p2as();
    ASSERT_EQ(sentValues.size(), 1u);
    EXPECT_EQ(sentValues[0], pv(b2, 40, found));
    onLoop([&] { leader.reset(); });
  }
}

// The replica places a NOOP run at every slot it covers and then takes no
// other proposal for those slots until they are decided. On the active
// leader each such slot must therefore end up driven by some Commander,
// also when the run itself does not go out at its first slot: a run that
// meets a shorter one, a run (proposed or forwarded) whose first slot goes
// to a value phase 1 found, and the rest of a forwarded run whose first
// slot was decided before this replica led; and a forwarded proposal that
// lies past the slots the adoption walks.
// Found by seeds 2033, 2051, 4045 (every fault), and 5011 and 5019 (loss and
// reordering).
TEST_F(LeaderTest, EverySlotTheReplicaHoldsPendingGetsACommander) {
  struct Case {
    const char* name;
    std::int64_t executed;
    std::function<void(Leader&)> act;
  };
  const Proposal v = op(3, "v", 2);
  const BallotNumber b2 = at(4, 1);
  // What the replica does for a run: one pending NOOP per slot, then the
  // whole run to the Leader at its first slot.
  const auto place = [this](Leader& l, std::int64_t first, std::int64_t id, std::int64_t count) {
    for (std::int64_t s = first; s < first + count; ++s)
      window_->add(s, noop(id, 1), SlotState::placed);
    l.propose(first, noop(id, count));
  };
  const std::vector<Case> cases = {
      {"a run that meets a shorter run", 19,
       [&](Leader& l) {
         l.adopted(b2, {}, 0, 0);
         place(l, 20, 7, 2);  // 20, 21
         place(l, 21, 8, 4);  // 21 .. 24: only 21 is served
       }},
      {"a run whose first slot holds a value found in phase 1", 1,
       [&](Leader& l) {
         // Slot 40 lies beyond the window (2..33); nobody alive is ahead.
         l.adopted(b2, {pv(at(2, 2), 40, v)}, 0, 0);
         place(l, 40, 7, 3);  // 40 goes to v
       }},
      {"a forwarded run whose first slot holds a value found in phase 1", 19,
       [&](Leader& l) {
         place(l, 20, 7, 5);  // no leader yet: a Shepherd at 20
         l.adopted(b2, {pv(at(2, 2), 20, v)}, 0, 0);
       }},
      {"the rest of a forwarded run whose first slot was decided", 17,
       [&](Leader& l) {
         place(l, 18, 7, 5);  // 18 .. 22, a Shepherd at 18
         // 18 and 19 are decided and performed before this replica leads.
         executed(19);
         window_->erase(18);
         window_->erase(19);
         l.shutdown_slot(18);
         l.shutdown_slot(19);
         l.adopted(b2, {}, 0, 0);
       }},
      {"a forwarded proposal past the adoption's walk", 19,
       [&](Leader& l) {
         // A replica ahead placed it at 60, past this one's window (20..51).
         window_->add(60, v, SlotState::placed);
         l.propose(60, v);
         l.adopted(b2, {}, 0, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (leader) onLoop([&] { leader.reset(); });
    sender_->messages.clear();
    executed(c.executed);
    make();
    onLoop([&] { c.act(*leader); });
    ASSERT_TRUE(leader->is_active());
    // Every slot the replica holds pending went out under the new ballot,
    // in a msg_p2a of its own or inside a run's.
    std::set<std::int64_t> offered;
    for (const auto& sent : expectOneValuePerSlot(b2)) {
      std::int64_t count = 1;
      ASSERT_EQ(checked_slot_count(sent.second, sent.first, count), nullptr);
      for (std::int64_t s = sent.first; s < sent.first + count; ++s) offered.insert(s);
    }
    const std::vector<std::int64_t> pending = window_->pending_slots();
    EXPECT_FALSE(pending.empty());
    for (const std::int64_t slot : pending) EXPECT_EQ(offered.count(slot), 1u) << slot;
  }
}

// A slot the replica holds pending that nobody drives is named at once:
// the Leader's own check sees it while it leads, not when the
// configuration has stalled on it.
TEST_F(LeaderTest, APendingSlotNobodyServesBreaksTheLeadersInvariant) {
  executed(1);
  make();
  lead(at(1, 1));
  onLoop([&] { leader->propose(2, op(1, "served")); });
  // Filled behind the Leader's back, as no replica may.
  window_->add(3, op(2, "orphan"), SlotState::placed);
  EXPECT_EQ(leader->broken_invariant().name, "leader-pending-unserved");
  // Decided: no longer waiting for anybody.
  window_->find(3)->second.state = SlotState::decided;
  EXPECT_FALSE(leader->broken_invariant());
}

// Under one ballot a slot goes out with one value; the check names the
// step whose msg_p2a offers a second one, wherever the first came from: a
// Commander since replaced, a NOOP run since split, the part of a split
// run. The Commanders left after such a step show no conflict (the first
// value's Commander is gone): only the record of what went out sees it.
// So it was for a split that re-filed a NOOP part at the split slot itself
// and then sent the new value there.
// The other rows offer nothing new: the same value again, a run's own NOOP
// at one of its slots, another value under a later ballot.
TEST_F(LeaderTest, ASecondValueForASlotUnderOneBallotBreaksTheCheckAtThatStep) {
  const BallotNumber b1 = at(1, 1);
  const BallotNumber b2 = at(4, 1);
  struct Case {
    const char* name;
    std::function<void()> before;  // legal steps
    std::function<void()> step;
    const char* breach;  // the detail's start; null: the check holds
  };
  const Case cases[] = {
      {"a value replaced at its slot", [&] { leader->propose(2, op(1, "a")); },
       [&] { leader->start_commander(pv(b1, 2, op(2, "b"))); }, "slot 2 was offered"},
      {"a value inside a run sent under the ballot", [&] { leader->propose(3, noop(1, 3)); },
       [&] { leader->start_commander(pv(b1, 4, op(9, "v"))); }, "slot 4 was offered"},
      {"a value at a part of a split run",
       [&] {
         leader->propose(2, noop(7, 4));
         // The value found at 3 splits the run: 2 and 4-5 go out under b2.
         leader->adopted(b2, {pv(at(2, 2), 3, op(3, "f", 2))}, 0, 0);
       },
       [&] { leader->start_commander(pv(b2, 5, op(9, "v"))); }, "slot 5 was offered"},
      {"the same value again", [&] { leader->propose(2, op(1, "a")); },
       [&] { leader->start_commander(pv(b1, 2, op(1, "a"))); }, nullptr},
      {"a run's own NOOP at one of its slots", [&] { leader->propose(3, noop(1, 3)); },
       [&] { leader->start_commander(pv(b1, 4, noop(1, 1))); }, nullptr},
      {"another value under a later ballot",
       [&] {
         leader->propose(2, op(1, "a"));
         leader->adopted(b2, {}, 0, 0);
       },
       [&] { leader->start_commander(pv(b2, 2, op(2, "b"))); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onLoop([&] { leader.reset(); });
    executed(1);
    make();
    lead(b1);
    onLoop(c.before);
    p2as();
    const InvariantBreach breach = breakingStep(c.step);
    if (c.breach == nullptr) {
      expectHolds(breach);
      continue;
    }
    EXPECT_EQ(breach.name, "leader-two-values");
    EXPECT_EQ(breach.detail.rfind(c.breach, 0), 0u) << breach.detail;
    EXPECT_FALSE(p2as().empty());  // found as the second value went out
  }
}

// What the record takes for one value per slot, and what it keeps.
TEST_F(LeaderTest, TheOfferRecordHoldsOneValuePerSlotUnderTheLatestBallot) {
  const BallotNumber b1 = at(1, 1);
  const BallotNumber b2 = at(2, 1);
  const BallotNumber b5 = at(5, 1);
  struct Case {
    const char* name;
    std::vector<PValue> offers;
    std::size_t slots;   // recorded after the offers
    const char* breach;  // the detail's start; null: none
  };
  const Case cases[] = {
      {"a run, its own NOOPs inside it, a retry",
       {pv(b2, 3, noop(1, 3)), pv(b2, 4, noop(1, 1)), pv(b2, 6, op(2, "a")), pv(b2, 6, op(2, "a"))},
       4,
       nullptr},
      {"a run over a slot offered a value",
       {pv(b2, 6, op(2, "a")), pv(b2, 5, noop(7, 2))},
       2,
       "slot 6 was offered"},
      {"one id with another operation",
       {pv(b2, 8, op(9, "p")), pv(b2, 8, op(9, "q"))},
       1,
       "slot 8 was offered"},
      {"an older ballot is not recorded",
       {pv(b2, 6, op(2, "a")), pv(b1, 6, op(3, "b"))},
       1,
       nullptr},
      {"a later ballot starts afresh", {pv(b2, 3, noop(1, 3)), pv(b5, 4, op(3, "b"))}, 1, nullptr},
      {"a refused count offers its first slot only",
       {pv(b2, 3, noop(1, kMaxNoopSlotCount + 1)), pv(b2, 4, op(2, "a"))},
       2,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfferRecord record;
    for (const PValue& offer : c.offers) record.offered(offer);
    EXPECT_EQ(record.size(), c.slots);
    if (c.breach == nullptr) {
      expectHolds(record.breach());
      continue;
    }
    EXPECT_EQ(record.breach().name, "leader-two-values");
    EXPECT_EQ(record.breach().detail.rfind(c.breach, 0), 0u) << record.breach().detail;
  }
  // Executed slots go; the first breach stays when the slots go.
  OfferRecord record;
  record.offered(pv(b2, 3, noop(1, 3)));
  record.offered(pv(b2, 7, op(2, "a")));
  record.forget_upto(4);
  EXPECT_EQ(record.size(), 2u);
  record.offered(pv(b2, 7, op(3, "b")));
  record.offered(pv(b2, 5, op(4, "c")));
  record.clear();
  EXPECT_EQ(record.size(), 0u);
  EXPECT_EQ(record.breach().detail.rfind("slot 7 was offered", 0), 0u) << record.breach().detail;
}

// Under the ballot adopted with them, a slot with a value phase 1 found is
// offered that value alone; other ballots and forgotten slots are free.
TEST_F(LeaderTest, TheOfferRecordHoldsTheAdoptedBallotToTheValuesItsPhaseOneFound) {
  const BallotNumber b1 = at(1, 1);
  const BallotNumber b2 = at(2, 1);
  const std::map<std::int64_t, Proposal> found = {{5, op(2, "a")}, {7, noop(4, 3)}};
  struct Case {
    const char* name;
    BallotNumber adopted;
    std::vector<PValue> offers;
    std::int64_t forgetUpto;  // 0: nothing forgotten before the offers
    const char* breach;       // the detail's start; null: none
  } cases[] = {
      {"the found values, a part of the found run",
       b2,
       {pv(b2, 5, op(2, "a")), pv(b2, 7, noop(4, 1))},
       0,
       nullptr},
      {"another value", b2, {pv(b2, 5, op(3, "b"))}, 0, "slot 5 was offered"},
      {"a run over a found slot", b2, {pv(b2, 6, noop(8, 2))}, 0, "slot 7 was offered"},
      {"under a ballot of another phase 1", b1, {pv(b2, 5, op(3, "b"))}, 0, nullptr},
      {"a slot forgotten as executed", b2, {pv(b2, 5, op(3, "b"))}, 5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfferRecord record;
    record.adopted(c.adopted, found);
    if (c.forgetUpto != 0) record.forget_upto(c.forgetUpto);
    for (const PValue& offer : c.offers) record.offered(offer);
    if (c.breach == nullptr) {
      expectHolds(record.breach());
      continue;
    }
    EXPECT_EQ(record.breach().name, "leader-phase-one-value");
    EXPECT_EQ(record.breach().detail.rfind(c.breach, 0), 0u) << record.breach().detail;
  }
}

using LeaderDeathTest = LeaderTest;

// The check after the step aborts with the slot, both values and the
// ballot.
TEST_F(LeaderDeathTest, ASecondValueForASlotEndsTheProcessWithItsContext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  executed(1);
  make();
  lead(at(1, 1));
  onLoop([&] { leader->propose(2, op(1, "a")); });
  leader->checkInvariants();
  breakingStep([&] { leader->start_commander(pv(at(1, 1), 2, op(2, "b"))); });
  EXPECT_DEATH(leader->checkInvariants(),
               "leader-two-values: slot 2 was offered \\{ id = .*client_command_id = 1.* and then "
               "\\{ id = .*client_command_id = 2.* under ballot");
}

// A replica that does not lead never sends msg_p2a, whatever its phase 1
// left behind.
// Found by seed 269 (3 nodes, every fault).
TEST_F(LeaderTest, AFollowerWithStaleDiscoveredValuesSendsNoP2a) {
  make();
  onLoop([&] { leader->try_to_activate(leader->current_ballot()); });
  const BallotNumber campaign = leader->scout()->ballot_number();
  // Slot 40 lies beyond the window and replica 2, alive, is ahead: the
  // adoption is relinquished.
  env_.shared.set_peer_last_executed(nodeAddress(2), 45);
  onLoop([&] { monitor_->recordMessageFrom(nodeAddress(2).host_address); });
  onLoop([&] {
    leader->adopted(campaign, {pv(at(1, 2), 2, op(1, "x", 2)), pv(at(1, 2), 40, op(2, "y", 2))}, 0,
                    0);
  });
  ASSERT_FALSE(leader->is_active());
  onLoop([&] { leader->handle_heartbeat(0, at(9, 2)); });  // node 2 leads
  executed(1);
  onLoop([&] { leader->shutdown_slot(1); });
  advance(7000 * kMs);  // and no retry either
  EXPECT_TRUE(p2as().empty());
}

// A run's placeholders belong to the run: erasing the run must not stop a
// Commander that took one of its slots over.
// Found by seed 312 (3 nodes, every fault, permanent crashes).
TEST_F(LeaderTest, ErasingARunLeavesTheCommandersThatTookItsSlots) {
  executed(119);
  make();
  lead(at(1, 1));
  onLoop([&] { leader->propose(120, noop(5, 13)); });
  // Phase 1 of a new ballot finds the run's NOOPs, one per slot.
  std::set<PValue> accepted;
  for (std::int64_t s = 120; s <= 132; ++s)
    accepted.insert(pv(at(1, 1), s, makeProposal(nodeGuid(1), 5, ProposalType::NOOP, "1")));
  onLoop([&] { leader->adopted(at(4, 1), accepted, 0, 0); });
  executed(120);
  onLoop([&] { leader->shutdown_slot(120); });
  p2as();
  advance(7000 * kMs);  // the retry interval: a live Commander sends again
  bool resent = false;
  for (const PValue& value : p2as()) {
    std::int64_t count = 1;
    ASSERT_EQ(checked_slot_count(value.proposal, value.slot_number, count), nullptr);
    resent = resent || (value.ballot_number == at(4, 1) && value.slot_number <= 123 &&
                        123 < value.slot_number + count);
  }
  EXPECT_TRUE(resent);
}

// The registry's contract, step by step: what find() and run_of() give for
// slots 20 to 27 afterwards. A letter is a Commander of its own (the one
// filed at the slot named for it in `made`), its capital a placeholder of
// the run that letter drives, '-' no entry.
TEST_F(LeaderTest, RegistryFilesRunsAndErasesOnlyWhatARunOwns) {
  make();
  CommanderRegistry registry;
  const BallotNumber b = at(1, 1);
  std::map<char, boost::shared_ptr<Commander>> made;
  // They report to a recording Leader: they offer slots two values on
  // purpose, which the real Leader's check would name.
  auto commander = [&](char name, std::int64_t slot, const Proposal& p) {
    onLoop(
        [&] { made[name] = Commander::create(leader_, configuration_, pv(b, slot, p), sender_); });
    return made[name];
  };
  auto standing = [&](std::int64_t from, std::int64_t to) {
    std::string out;
    for (std::int64_t slot = from; slot <= to; ++slot) {
      const boost::shared_ptr<Commander> found = registry.find(slot);
      std::int64_t first = 0;
      const bool placeholder = registry.run_of(slot, first);
      EXPECT_EQ(placeholder, found && found == Commander::null_commander()) << slot;
      char name = '-';
      for (const auto& entry : made) {
        if (entry.second == (placeholder ? registry.find(first) : found)) name = entry.first;
      }
      if (found && name == '-') name = '?';
      out += placeholder ? static_cast<char>(name - 'a' + 'A') : name;
    }
    return out;
  };
  struct Step {
    const char* name;
    std::function<bool()> act;  // what add() returned; true for the others
    const char* standing;       // slots 20..27
  };
  const std::vector<Step> steps = {
      {"a run of five", [&] { return registry.add(commander('a', 20, noop(1, 5))); }, "aAAAA---"},
      {"a run over a filed slot is not filed",
       [&] { return !registry.add(commander('b', 22, noop(2, 5))); }, "aAAAA---"},
      {"a run after it", [&] { return registry.add(commander('c', 25, noop(3, 3))); }, "aAAAAcCC"},
      {"a placeholder erased leaves its run's other slots",
       [&] {
         registry.erase(22);
         return true;
       },
       "aA-AAcCC"},
      {"a Commander of its own there", [&] { return registry.add(commander('d', 22, op(4, "v"))); },
       "aAdAAcCC"},
      {"the run erased takes only its placeholders",
       [&] {
         registry.erase(20);
         return true;
       },
       "--d--cCC"},
      {"emptied",
       [&] {
         onLoop([&] { registry.clear(); });
         return true;
       },
       "--------"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_TRUE(step.act());
    EXPECT_EQ(standing(20, 27), step.standing);
    expectHolds(registry.broken_invariant());
  }
  // A NOOP whose count is refused files its first slot only.
  EXPECT_TRUE(registry.add(commander('e', 40, noop(5, 33))));
  EXPECT_EQ(standing(40, 42), "e--");
  expectHolds(registry.broken_invariant());
}

// --- Heartbeats -----------------------------------------------------------------------

TEST_F(LeaderTest, AnActiveLeaderHeartbeatsOnProgressOrToPeersDue) {
  executed(3);
  make();
  lead(at(1, 1));
  EXPECT_EQ(take(msg_heartbeat).size(), 3u);  // at once, to every replica
  // No progress, but the majority is behind: progress heartbeats go on.
  advance(Leader::kHeartbeatMicros);
  EXPECT_EQ(take(msg_heartbeat).size(), 3u);
  // The majority caught up: liveness heartbeats only to the nodes due one.
  env_.shared.set_peer_last_executed(nodeAddress(2), 3);
  env_.shared.set_peer_last_executed(nodeAddress(3), 3);
  std::list<std::string> all{nodeAddress(1).host_address, nodeAddress(2).host_address};
  onLoop([&] { monitor_->recordHeartbeatsSent(all); });
  advance(Leader::kHeartbeatMicros);
  const auto liveness = take(msg_heartbeat);
  ASSERT_EQ(liveness.size(), 1u);
  EXPECT_EQ(liveness.front().to, nodeAddress(3));
  // Nobody due: nothing sent, the timer still re-armed.
  all.push_back(nodeAddress(3).host_address);
  onLoop([&] { monitor_->recordHeartbeatsSent(all); });
  advance(Leader::kHeartbeatMicros - 100 * kMs);
  take(msg_heartbeat);
  onLoop([&] { monitor_->recordHeartbeatsSent(all); });
  advance(100 * kMs);
  EXPECT_TRUE(take(msg_heartbeat).empty());
  EXPECT_TRUE(leader->heartbeat_timer_running());
  // Progress again: every replica.
  executed(4);
  advance(Leader::kHeartbeatMicros);
  EXPECT_EQ(take(msg_heartbeat).size(), 3u);
}

// Idle configurations of one node share its book of liveness heartbeats:
// another configuration's leader on this node keeps every peer off the
// book's due list. This leader still announces its ballot to every node
// when adopted, and heartbeats each node at least once an activation
// timeout, so that its followers neither miss that it leads nor take it
// for a node that heartbeats nobody (they campaign after a few silent
// periods).
TEST_F(LeaderTest, AnIdleLeaderHeartbeatsEveryNodeAlthoughTheNodesBookHasThemSent) {
  make();
  const std::list<std::string> all{nodeAddress(1).host_address, nodeAddress(2).host_address,
                                   nodeAddress(3).host_address};
  // The other configuration heartbeats every node just before each of this
  // leader's heartbeats.
  const auto otherConfigurationHeartbeats = [&] {
    onLoop([&] { monitor_->recordHeartbeatsSent(all); });
  };
  otherConfigurationHeartbeats();
  lead(at(1, 1));
  std::set<Address> announced;
  for (const auto& s : take(msg_heartbeat)) announced.insert(s.to);
  EXPECT_EQ(announced, (std::set<Address>{nodeAddress(1), nodeAddress(2), nodeAddress(3)}));
  // Over a minute, no node goes two activation periods without one.
  std::map<Address, std::uint64_t> last{
      {nodeAddress(1), 0}, {nodeAddress(2), 0}, {nodeAddress(3), 0}};
  std::uint64_t longest = 0;
  for (std::uint64_t now = 0; now < 60 * 1000 * kMs;) {
    advance(Leader::kHeartbeatMicros - kMs);
    otherConfigurationHeartbeats();
    advance(kMs);
    now += Leader::kHeartbeatMicros;
    for (const auto& s : take(msg_heartbeat)) {
      longest = std::max(longest, now - last[s.to]);
      last[s.to] = now;
    }
  }
  for (const auto& entry : last) longest = std::max(longest, 60 * 1000 * kMs - entry.second);
  EXPECT_LT(longest, 2 * static_cast<std::uint64_t>(Leader::kActivationMicros));
  EXPECT_TRUE(leader->heartbeat_timer_running());
}

// Every live replica following one that was behind and stalled: found by
// seed 300384 (3 nodes, every fault, permanent crashes).
TEST_F(LeaderTest, AFollowerCampaignsWhenTheLeaderIsBehindAndStalled) {
  struct Case {
    const char* name;
    std::int64_t first;
    std::int64_t second;
    std::int64_t ownExecuted;
    bool campaigns;
  } cases[] = {{"behind and stalled", 5, 5, 7, true},
               {"behind but progressing", 5, 6, 7, false},
               {"stalled at this replica's slot", 7, 7, 7, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    executed(c.ownExecuted);
    make();
    const BallotNumber b = at(3, 2);
    onLoop([&] { leader->handle_heartbeat(c.first, b); });
    EXPECT_EQ(leader->current_ballot(), b);
    EXPECT_EQ(leader->scouts_started(), 0u);
    onLoop([&] { leader->handle_heartbeat(c.second, b); });
    EXPECT_EQ(leader->scouts_started(), c.campaigns ? 1u : 0u);
    onLoop([&] { leader.reset(); });
  }
}

TEST_F(LeaderTest, AMissingHeartbeatCampaignsOnlyWhenTheLeadersNodeIsSilent) {
  make();
  onLoop([&] { leader->handle_heartbeat(0, at(3, 2)); });
  ASSERT_TRUE(leader->activation_timer_running());
  // The leader's node sends other messages within the grace period.
  for (int i = 0; i < 3; ++i) {
    advance(Leader::kActivationMicros - kMs);
    onLoop([&] { monitor_->recordMessageFrom(nodeAddress(2).host_address); });
    advance(kMs);
    EXPECT_EQ(leader->scouts_started(), 0u);
    EXPECT_TRUE(leader->activation_timer_running());
  }
  advance(Leader::kActivationMicros + 5 * 1000000);
  EXPECT_EQ(leader->scouts_started(), 1u);
  EXPECT_EQ(p1aBallots().front(), at(6, 1));
}

// Two replicas may each follow the other (a heartbeat of an older ballot
// reached one after a restart): both nodes are heard from, neither leads.
// A leader heartbeats every replica every few seconds; four activation
// periods without one make the replica campaign although the node lives.
// Found by seed 772 (3 nodes, every fault).
TEST_F(LeaderTest, ALiveNodeThatNeverHeartbeatsIsNotFollowedForEver) {
  make();
  onLoop([&] { leader->handle_heartbeat(0, at(3, 2)); });
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(leader->scouts_started(), 0u);
    advance(Leader::kActivationMicros - kMs);
    onLoop([&] { monitor_->recordMessageFrom(nodeAddress(2).host_address); });
    advance(kMs);
  }
  ASSERT_EQ(leader->scouts_started(), 1u);
  EXPECT_EQ(p1aBallots().front(), at(6, 1));
}

TEST_F(LeaderTest, APoisonBallotMakesTheReplicaCampaignAboveIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::int32_t>> replicas;
    std::uint8_t preemptingNode;
    std::uint64_t waitMs;
  } cases[] = {{"another replica's ballot", {{1, 1}, {2, 1}, {3, 1}}, 2, 7000},
               {"own ballot, three replicas", {{1, 1}, {2, 1}, {3, 1}}, 1, 7000},
               {"own ballot, one replica", {{1, 1}}, 1, 3500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configuration_ = weightedConfiguration(1, c.replicas);
    executed(1);  // no campaign at start
    make();
    const BallotNumber poison = at(40, c.preemptingNode);
    onLoop([&] { leader->preempted(poison); });
    EXPECT_TRUE(leader->poison_ballot_timer_running());
    advance((c.waitMs - 1) * kMs);
    EXPECT_EQ(leader->scouts_started(), 0u);
    sender_->messages.clear();
    advance(kMs);
    ASSERT_EQ(leader->scouts_started(), 1u);
    EXPECT_TRUE(poison < p1aBallots().front());
    onLoop([&] { leader.reset(); });
  }
}

TEST_F(LeaderTest, ANewerHeartbeatFollowsItsLeaderButNeverActivatesThisReplica) {
  executed(1);
  make();
  onLoop([&] { leader->handle_heartbeat(0, at(9, 1)); });
  EXPECT_FALSE(leader->is_active());
  EXPECT_NE(leader->current_ballot(), at(9, 1));
  EXPECT_TRUE(sent(msg_heartbeat).empty());
  onLoop([&] { leader->handle_heartbeat(0, at(9, 2)); });
  EXPECT_EQ(leader->current_ballot(), at(9, 2));
  EXPECT_FALSE(leader->is_active());
}

// A heartbeat of another replica's newly adopted ballot ends this
// replica's poison-ballot campaign, even one above that ballot: that leader
// is alive, and the campaign would only preempt it. Two replicas on a lossy
// link, where phase 1 outlasts the poison-ballot timeout, otherwise
// campaigned on under each other's new leader and outbid each other for
// ever, nothing decided. Found by seed 245019105 (3 nodes, every fault,
// loss 0.2, dup 0.1). A campaign for another reason goes on: ending it as
// well stalled conversions of legacy vaults, whose handover needs it.
TEST_F(LeaderTest, ANewLeadersHeartbeatEndsAPoisonBallotCampaignAboveItsBallot) {
  struct Case {
    const char* name;
    bool poison;  // campaigns on a poison ballot while it leads at(3, 1)
  } cases[] = {{"a leader's poison-ballot campaign ends", true},
               {"a campaign for another reason goes on", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    executed(1);
    make();
    const BallotNumber other = at(5, 2);
    if (c.poison) {
      lead(at(3, 1));
      onLoop([&] { leader->preempted(other); });
      advance(Leader::kPoisonBallotMicros);
    } else {
      onLoop([&] { leader->try_to_activate(at(20, 2)); });
    }
    ASSERT_EQ(leader->state(), Leader::State::campaigning);
    const BallotNumber campaign = leader->scout()->ballot_number();
    ASSERT_TRUE(other < campaign);
    onLoop([&] { leader->handle_heartbeat(0, other); });
    EXPECT_EQ(leader->current_ballot(), other);
    if (!c.poison) {
      ASSERT_TRUE(leader->scout());
      EXPECT_EQ(leader->scout()->ballot_number(), campaign);
      onLoop([&] { leader.reset(); });
      continue;
    }
    EXPECT_EQ(leader->state(), Leader::State::following);
    EXPECT_FALSE(leader->scout());
    // No msg_p1a retry of the ended campaign, and no new one while the
    // leader's node is heard from.
    sender_->messages.clear();
    for (int i = 0; i < 3; ++i) {
      onLoop([&] { monitor_->recordMessageFrom(nodeAddress(2).host_address); });
      advance(4000 * kMs);
    }
    EXPECT_TRUE(p1aBallots().empty());
    EXPECT_EQ(leader->scouts_started(), 1u);
    onLoop([&] { leader.reset(); });
  }
}

// The Commanders of a leader whose campaign runs above a refusing ballot
// report that refusal at each retry, and the poison-ballot timer fires again
// and again. Restarting the campaign each time started phase 1 over every
// 7 s: on a lossy link, where phase 1 took longer, no campaign ever
// finished and nothing was decided. Only a ballot above the campaign's own
// makes it start over.
// Found by seed 245015943 (3 nodes, every fault, loss 0.2, dup 0.1).
TEST_F(LeaderTest, ARunningCampaignAboveAPoisonBallotIsNotStartedOver) {
  struct Case {
    const char* name;
    std::int64_t preemptsCampaign;  // a msg_p1b refusing the campaign; 0: none
    std::uint32_t scouts;
  } cases[] = {{"nobody outbids the campaign", 0, 1}, {"a ballot above the campaign", 40, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    executed(1);
    make();
    lead(at(3, 1));
    onLoop([&] { leader->propose(2, op(1, "a")); });
    const BallotNumber refusing = at(5, 2);
    onLoop([&] { leader->preempted(refusing); });
    advance(Leader::kPoisonBallotMicros);
    ASSERT_EQ(leader->scouts_started(), 1u);
    const BallotNumber campaign = leader->scout()->ballot_number();
    ASSERT_TRUE(refusing < campaign);
    // The refused Commander reports the same ballot again.
    onLoop([&] { leader->preempted(refusing); });
    if (c.preemptsCampaign != 0) {
      onLoop([&] {
        leader->scout()->handle_p1b(nodeAddress(2), at(c.preemptsCampaign, 2), {}, 0, false);
      });
    }
    sender_->messages.clear();
    advance(Leader::kPoisonBallotMicros);
    EXPECT_EQ(leader->scouts_started(), c.scouts);
    ASSERT_TRUE(leader->scout());
    if (c.preemptsCampaign == 0) {
      EXPECT_EQ(leader->scout()->ballot_number(), campaign);
    } else {
      EXPECT_TRUE(at(c.preemptsCampaign, 2) < leader->scout()->ballot_number());
    }
    onLoop([&] { leader.reset(); });
  }
}

// The Leader's state through a life: it follows until it campaigns, leads
// once adopted, campaigns again on a poison ballot while its Commanders go
// on under the ballot it leads, and follows a newer leader's heartbeat.
// Heartbeats go out only while it leads.
TEST_F(LeaderTest, TheStateFollowsCampaignsLeadsAndFollowsAgain) {
  executed(1);
  make();
  EXPECT_EQ(leader->state(), Leader::State::following);
  onLoop([&] { leader->try_to_activate(leader->current_ballot()); });
  EXPECT_EQ(leader->state(), Leader::State::campaigning);
  const BallotNumber adopted = leader->scout()->ballot_number();
  onLoop([&] { leader->adopted(adopted, {}, 0, 0); });
  EXPECT_EQ(leader->state(), Leader::State::leading);
  EXPECT_FALSE(sent(msg_heartbeat).empty());
  onLoop([&] { leader->propose(2, op(1, "a")); });
  onLoop([&] { leader->try_to_activate(at(20, 2)); });
  EXPECT_EQ(leader->state(), Leader::State::campaigning);
  EXPECT_TRUE(leader->is_active());
  sender_->messages.clear();
  advance(Leader::kHeartbeatMicros + kMs);
  EXPECT_TRUE(sent(msg_heartbeat).empty()) << "a heartbeat while campaigning";
  // The Commander goes on under the ballot it leads: its retry goes out.
  advance(7000 * kMs - Leader::kHeartbeatMicros - kMs);
  const std::vector<PValue> retried = p2as();
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(retried.front(), pv(adopted, 2, op(1, "a")));
  onLoop([&] { leader->handle_heartbeat(0, at(40, 2)); });
  EXPECT_EQ(leader->state(), Leader::State::following);
  advance(7000 * kMs);  // a follower's Commanders are gone
  EXPECT_TRUE(p2as().empty());
}

// The real Commander under the real Leader: refused by an acceptor that
// promised a higher ballot, the Commander sends nothing more under the
// ballot it leads. The Leader campaigns above the refusal (its poison-ballot
// timer), and once it holds the newer ballot the Commander's msg_p2a goes
// out under it within one retry interval.
TEST_F(LeaderTest, ARefusedCommanderWaitsForItsLeadersNewerBallot) {
  executed(1);
  make();
  lead(at(3, 1));
  onLoop([&] { leader->propose(2, op(1, "a")); });
  EXPECT_EQ(p2as(), std::vector<PValue>{pv(at(3, 1), 2, op(1, "a"))});
  onLoop([&] {
    const BodyBuffer body = serialize_p2b(2, at(7, 2), false);
    const std::vector<std::uint8_t> bytes(body->data(), body->data() + body->size());
    net::messaging::ThriftDeserializer reader;
    readerOver(reader, bytes);
    leader->handle_message(nodeAddress(2), msg_p2b, reader);
  });
  EXPECT_EQ(leader->preempting_ballot(), at(7, 2));
  advance(120 * kSecond);
  EXPECT_TRUE(p2as().empty()) << "msg_p2a under a refused ballot";
  ASSERT_NE(leader->scout(), nullptr);
  const BallotNumber newer = leader->scout()->ballot_number();
  EXPECT_TRUE(at(7, 2) < newer);
  onLoop([&] { leader->adopted(newer, {}, 0, 0); });
  advance(7 * kSecond);
  EXPECT_EQ(p2as(), std::vector<PValue>{pv(newer, 2, op(1, "a"))});
}

// A new leader: this node's pending proposals go to it through Shepherds,
// other pending entries leave the window, decided ones stay; a replica that
// has not reached the configuration asks the Sergeant to sync from it.
TEST_F(LeaderTest, FollowingANewLeaderForwardsOwnPendingProposals) {
  configuration_ = weightedConfiguration(10, {{1, 1}, {2, 1}, {3, 1}});
  executed(9);
  make();
  window_->add(10, op(1, "mine", 1), SlotState::placed);
  window_->add(11, op(2, "theirs", 3), SlotState::placed);
  window_->add(12, op(3, "decided", 3), SlotState::decided);
  executed(8);  // behind the first slot: a sync is due
  onLoop([&] { leader->become_active(at(5, 2)); });
  EXPECT_EQ(leader->shepherds().size(), 1u);
  const auto proposes = take(msg_propose);
  ASSERT_EQ(proposes.size(), 1u);
  EXPECT_EQ(proposes.front().to, nodeAddress(2));
  EXPECT_TRUE(window_->contains(10));
  EXPECT_FALSE(window_->contains(11));
  EXPECT_TRUE(window_->contains(12));
  EXPECT_TRUE(leader->activation_timer_running());
  ASSERT_EQ(sergeant_->syncs.size(), 1u);
  EXPECT_EQ(sergeant_->syncs.front(), nodeAddress(2));
}

// A forwarded proposal resent less and less often under one ballot goes
// out again at once under the next, and the waits start again at 2 s: the
// leader that ran phase 1 again may hold nothing of what it was sent.
TEST_F(LeaderTest, ANewBallotForwardsAgainAtOnceWhatAShepherdHadBackedOffFrom) {
  executed(1);
  make();
  window_->add(2, op(1, "mine", 1), SlotState::placed);
  // The seconds at which msg_propose went to node 2, the heartbeats of
  // `ballot` keeping this replica its follower.
  std::uint64_t now = 0;
  auto follow = [&](const BallotNumber& ballot, std::uint64_t until) {
    std::vector<std::uint64_t> sentAt;
    for (; now <= until; ++now) {
      onLoop([&] { leader->handle_heartbeat(1, ballot); });
      for (const auto& sent : take(msg_propose)) {
        EXPECT_EQ(sent.to, nodeAddress(2));
        sentAt.push_back(now);
      }
      advance(kSecond);
    }
    return sentAt;
  };
  EXPECT_EQ(follow(at(5, 2), 40), (std::vector<std::uint64_t>{0, 2, 6, 14, 30}));
  EXPECT_EQ(follow(at(6, 2), 60), (std::vector<std::uint64_t>{41, 43, 47, 55}));
}

TEST_F(LeaderTest, RepliesReachTheirRoles) {
  executed(1);
  make();
  lead(at(1, 1));
  onLoop([&] { leader->propose(2, op(1, "a")); });
  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.leader"));
  auto deliver = [&](MessageType type, const std::vector<std::uint8_t>& body) {
    onLoop([&] {
      net::messaging::ThriftDeserializer reader;
      readerOver(reader, body);
      leader->handle_message(nodeAddress(2), type, reader);
    });
  };
  auto bytes = [](const BodyBuffer& buffer) {
    return std::vector<std::uint8_t>(buffer->data(), buffer->data() + buffer->size());
  };
  deliver(msg_p2b, bytes(serialize_p2b(2, at(1, 1), true)));
  deliver(msg_p2b, bytes(serialize_p2b(3, at(1, 1), true)));  // no Commander: dropped
  EXPECT_TRUE(leader->retransmitter().entries().empty());
  deliver(msg_p2b, {0x0a});  // the slot cannot be read
  EXPECT_EQ(capture.count("Error reading slot_number"), 1);
  deliver(msg_p1b, bytes(serialize_p1b_promise(at(1, 1), {}, 0)));  // no Scout: dropped
  deliver(msg_heartbeat, {});
  EXPECT_EQ(capture.count("unexpected message type"), 1);
  // Replica 2 voted above; replica 1's vote makes the majority.
  onLoop([&] {
    net::messaging::ThriftDeserializer reader;
    const auto body = bytes(serialize_p2b(2, at(1, 1), true));
    readerOver(reader, body);
    leader->handle_message(nodeAddress(1), msg_p2b, reader);
  });
  ASSERT_EQ(leader->retransmitter().entries().size(), 1u);
  EXPECT_EQ(leader->retransmitter().entries().begin()->second.pvalue.proposal, op(1, "a"));
}

// --- Proposals, decisions, retransmission ---------------------------------------------------

TEST_F(LeaderTest, ProposalsForAServedSlotAreContention) {
  executed(1);
  make();
  lead(at(1, 1));
  onLoop([&] { leader->propose(2, noop(1, 3)); });  // 2, placeholders 3 and 4
  p2as();
  const std::uint64_t before = counter("paxos-slot-contention-occurrences");
  for (const std::int64_t slot : {2, 3}) {
    onLoop([&] { leader->propose(slot, op(9, "late")); });
    EXPECT_TRUE(p2as().empty());
    EXPECT_EQ(window_->find(slot) == window_->end(), slot == 3);  // window untouched
  }
  EXPECT_EQ(counter("paxos-slot-contention-occurrences"), before + 2);

  // A follower: one Shepherd per slot.
  onLoop([&] { leader->handle_heartbeat(1, at(5, 2)); });
  take(msg_propose);  // this node's pending slot 2 goes to the new leader
  onLoop([&] { leader->propose(8, op(10, "f")); });
  const auto proposes = take(msg_propose);
  ASSERT_EQ(proposes.size(), 1u);
  EXPECT_EQ(proposes.front().to, nodeAddress(2));
  onLoop([&] { leader->propose(8, op(11, "g")); });
  EXPECT_TRUE(take(msg_propose).empty());
  EXPECT_EQ(counter("paxos-slot-contention-occurrences"), before + 3);
}

// The replica let go of a slot this leader decided without executing it
// (performing failed): a proposal placed there again must not go out under
// the same ballot, or the slot could be decided a second time with another
// value.
// Found by seed 9012 (3 nodes, every fault, the vault state machines).
TEST_F(LeaderTest, ASlotThisLeaderDecidedGetsNoSecondValue) {
  executed(1);
  make();
  lead(at(1, 1));
  onLoop([&] { leader->propose(2, op(1, "a")); });
  p2as();
  onLoop([&] {
    leader->decision(pv(at(1, 1), 2, op(1, "a")));
    leader->shutdown_slot(2);
  });
  const std::uint64_t before = counter("paxos-slot-contention-occurrences");
  onLoop([&] { leader->propose(2, op(2, "b")); });
  EXPECT_EQ(counter("paxos-slot-contention-occurrences"), before + 1);
  advance(7000 * kMs);  // nor later, by a retry
  EXPECT_TRUE(p2as().empty());
}

// Slot 2 was decided elsewhere (another leader's value) while this leader's
// NOOP run 2-4 had offered NOOPs for 3 and 4 under its ballot: those slots
// keep the run's NOOP, and a value placed there later is contention.
// Found by seed 152 (3 nodes, every fault).
TEST_F(LeaderTest, ARunWhoseFirstSlotIsDecidedElsewhereKeepsItsFurtherSlots) {
  executed(1);
  make();
  lead(at(1, 1));
  onLoop([&] { leader->propose(2, noop(1, 3)); });
  p2as();
  onLoop([&] {
    // As the replica does: the other value's decision first, then the slot
    // shut down.
    window_->find(2)->second = SlotWindow::Entry{op(5, "other", 2), SlotState::decided};
    leader->shutdown_slot(2);
  });
  const auto rest = p2as();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].slot_number, 3);
  EXPECT_EQ(rest[0].proposal, noop(1, 2));
  onLoop([&] { leader->propose(3, op(9, "late")); });
  EXPECT_TRUE(p2as().empty());
}

// This leader's NOOP run 3-34 lost all its slots to one decision of another
// run, which the replica took (and performed or not) before shutting the
// slots down one by one. Nothing of the run may go out again, and the
// window must keep no pending entry for those slots: below the executed
// slot nothing ever removes one, and enough of them fill the window for
// good (the replica then takes no proposal, and the configuration stalls).
// Found by seed 7000070 (5 nodes, every fault, permanent crashes).
TEST_F(LeaderTest, ARunDecidedElsewhereWholeLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool performed;
  } cases[] = {{"performed before the shut-down", true}, {"decided, not yet performed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    executed(2);
    make();
    lead(at(1, 1));
    const Proposal run = noop(1, 32);
    onLoop([&] {
      for (std::int64_t s = 3; s <= 34; ++s) window_->add(s, run, SlotState::placed);
      leader->propose(3, run);
    });
    p2as();
    const Proposal other = noop(2, 1, 2);
    for (std::int64_t s = 3; s <= 34; ++s) {
      if (c.performed) {
        window_->erase(s);
      } else {
        window_->find(s)->second = SlotWindow::Entry{other, SlotState::decided};
      }
    }
    if (c.performed) executed(34);
    onLoop([&] {
      for (std::int64_t s = 3; s <= 34; ++s) leader->shutdown_slot(s);
    });
    advance(7000 * kMs);  // nor by a retry
    EXPECT_TRUE(p2as().empty());
    std::size_t pending = 0;
    for (const auto& entry : window_->entries())
      pending += entry.second.state == SlotState::placed ? 1 : 0;
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(window_->in_use_count(), c.performed ? 0u : 32u);
    onLoop([&] { leader.reset(); });
  }
}

// The run 3-5 of this leader, re-balloted, has nothing left but slot 4 (3
// and 5 hold their decided values) when a value goes to 4 under the new
// ballot: the run stops, or its retries would offer the NOOP at 4 beside
// that value in one ballot.
TEST_F(LeaderTest, ARunWithNoOtherOpenSlotStopsForAValueInside) {
  executed(2);
  make();
  lead(at(1, 1));
  onLoop([&] { leader->propose(3, noop(1, 3)); });
  for (const std::int64_t s : {3, 5}) {
    window_->erase(s);
    window_->add(s, noop(2, 1, 2), SlotState::decided);
  }
  lead(at(4, 1));
  onLoop([&] { leader->start_commander(pv(at(4, 1), 4, op(9, "v"))); });
  p2as();
  advance(7000 * kMs);  // the retry interval
  bool retried = false;
  for (const PValue& sent : p2as()) {
    std::int64_t count = 1;
    ASSERT_EQ(checked_slot_count(sent.proposal, sent.slot_number, count), nullptr);
    if (sent.slot_number <= 4 && 4 < sent.slot_number + count) {
      EXPECT_EQ(sent.proposal, op(9, "v")) << sent.slot_number;
      retried = true;
    }
  }
  EXPECT_TRUE(retried);
}

// Phase 1 found the NOOP of a run this leader has just sent out under the
// adopted ballot: restarting that slot alone would stop the run, and its
// further slots, offered the NOOP already, could get other values.
// Found by seed 1004331 (3 nodes, permanent crashes).
TEST_F(LeaderTest, AValueTheSlotsRunOffersAlreadyLeavesTheRunInPlace) {
  executed(1);
  make();
  lead(at(1, 1));
  onLoop([&] { leader->propose(3, noop(1, 4)); });  // 3, placeholders 4 to 6
  p2as();
  for (const std::int64_t slot : {3, 5}) {
    onLoop([&] { leader->start_commander(pv(at(1, 1), slot, noop(1, 1))); });
    EXPECT_TRUE(p2as().empty());
  }
  onLoop([&] { leader->propose(5, op(9, "late")); });
  EXPECT_TRUE(p2as().empty());
  // The run is still the one offer for 3 to 6: its retry goes out whole
  // (slot 2, free below it, gets a NOOP of its own as execution stands
  // still).
  advance(7000 * kMs);
  std::vector<PValue> retried = p2as();
  retried.erase(std::remove_if(retried.begin(), retried.end(),
                               [](const PValue& sent) { return sent.slot_number == 2; }),
                retried.end());
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(retried.front(), pv(at(1, 1), 3, noop(1, 4)));
}

// Slot 4 of the run 2-5 was decided elsewhere. Re-balloted whole, the run
// would offer its NOOP for slot 4 under the new ballot too; it goes on as
// the parts it still owns.
// Found by seed 2001257 (5 nodes, permanent crashes).
TEST_F(LeaderTest, AReballotedRunOffersOnlyTheSlotsItStillOwns) {
  executed(1);
  make();
  lead(at(1, 1));
  onLoop([&] { leader->propose(2, noop(1, 4)); });
  onLoop([&] {
    window_->add(4, op(7, "elsewhere", 2), SlotState::decided);
    leader->shutdown_slot(4);
  });
  p2as();
  lead(at(4, 1));
  advance(7000 * kMs);  // and the retries
  std::set<std::pair<std::int64_t, std::string>> offered;
  for (const PValue& sent : p2as()) {
    EXPECT_EQ(sent.ballot_number, at(4, 1));
    offered.emplace(sent.slot_number, sent.proposal.operation);
  }
  const std::set<std::pair<std::int64_t, std::string>> expected{{2, "2"}, {5, "1"}};
  EXPECT_EQ(offered, expected);
}

// A follower forwarded a NOOP run from 3 (its window holds it at 3 to 6)
// and another of the same id from 5. Phase 1 finds values at 3 and 5: the
// rest of the run from 3 gives slot 5 its found value, and the run
// forwarded from 5 must not replace it under the same ballot.
// Found by seed 2002267 (5 nodes, permanent crashes).
TEST_F(LeaderTest, AFoundValueStartedForTheRestOfARunKeepsItsSlot) {
  executed(2);
  make();
  onLoop([&] { leader->handle_heartbeat(2, at(3, 2)); });
  onLoop([&] {
    leader->forward_proposal(3, noop(1, 4));
    for (const std::int64_t s : {4, 6}) window_->add(s, noop(1, 1), SlotState::placed);
    leader->forward_proposal(5, noop(1, 2));
  });
  const std::set<PValue> accepted{pv(at(3, 2), 3, op(7, "y", 2)), pv(at(3, 2), 5, op(8, "x", 2))};
  onLoop([&] { leader->adopted(at(4, 1), accepted, 0, 0); });
  ASSERT_TRUE(leader->is_active());
  for (const PValue& sent : p2as()) {
    std::int64_t count = 1;
    ASSERT_EQ(checked_slot_count(sent.proposal, sent.slot_number, count), nullptr);
    if (sent.slot_number <= 5 && 5 < sent.slot_number + count) {
      EXPECT_EQ(sent.proposal, op(8, "x", 2)) << sent.slot_number;
    }
  }
}

// The Commander of slot 2, re-balloted, has sent nothing under the new
// ballot when another value goes there (under one ballot that would be a
// second value for the slot: see
// ASecondValueForASlotUnderOneBallotBreaksTheCheckAtThatStep).
TEST_F(LeaderTest, StartCommanderReplacesTheSlotsCommander) {
  executed(1);
  make();
  lead(at(1, 1));
  onLoop([&] { leader->propose(2, op(1, "a")); });
  lead(at(4, 1));
  p2as();
  onLoop([&] { leader->start_commander(pv(at(4, 1), 2, op(2, "b"))); });
  EXPECT_EQ(p2as(), std::vector<PValue>{pv(at(4, 1), 2, op(2, "b"))});
  advance(7000 * kMs);
  const auto resent = p2as();
  ASSERT_EQ(resent.size(), 1u);  // the replaced Commander is silent
  EXPECT_EQ(resent.front().proposal, op(2, "b"));
}

TEST_F(LeaderTest, ASecondShepherdForASlotIsReleased) {
  executed(1);
  make();
  onLoop([&] { leader->handle_heartbeat(1, at(5, 2)); });
  onLoop([&] { leader->forward_proposal(3, op(1, "a")); });
  onLoop([&] { leader->forward_proposal(3, op(2, "b")); });
  EXPECT_EQ(take(msg_propose).size(), 2u);  // each sends once at start
  ASSERT_EQ(leader->shepherds().size(), 1u);
  EXPECT_EQ(leader->shepherds().at(3)->proposal(), op(1, "a"));
  advance(Shepherd::kResendMicros);
  const auto resent = take(msg_propose);
  ASSERT_EQ(resent.size(), 1u);
  net::messaging::ThriftDeserializer reader;
  readerOver(reader, resent.front().body);
  EXPECT_EQ(read_propose(reader).proposal, op(1, "a"));
}

// Decisions go out again to the connected replicas behind them, from 8 s
// after the decision on; an entry goes once a majority executed it and no
// connected replica needs it.
TEST_F(LeaderTest, DecisionsAreRetransmittedUntilAMajorityExecutedThem) {
  executed(1);
  make();
  env_.provider.connected.insert(nodeGuid(2));
  auto resentSlots = [&] {
    std::vector<std::int64_t> slots;
    for (const auto& s : take(msg_decision)) {
      EXPECT_EQ(s.to, nodeAddress(2));
      net::messaging::ThriftDeserializer reader;
      readerOver(reader, s.body);
      slots.push_back(read_decision(reader).slot);
    }
    return slots;
  };
  onLoop([&] { leader->decision(pv(at(1, 1), 50, op(1, "d"))); });
  advance(4000 * kMs);
  onLoop([&] {
    leader->decision(pv(at(1, 1), 50, op(1, "d")));  // keeps its due time
    leader->decision(pv(at(1, 1), 51, op(2, "e")));
  });
  EXPECT_TRUE(leader->retransmitter().timer_running());
  advance(4000 * kMs - kMs);
  EXPECT_TRUE(resentSlots().empty());
  advance(kMs);  // the first run, 8 s after the first decision
  EXPECT_EQ(resentSlots(), std::vector<std::int64_t>{50});
  advance(8000 * kMs);
  EXPECT_EQ(resentSlots(), (std::vector<std::int64_t>{50, 51}));
  // Node 2 executed both; node 3 has not and is not connected: no majority,
  // nothing to send, the entries stay.
  env_.shared.set_peer_last_executed(nodeAddress(2), 51);
  advance(8000 * kMs);
  EXPECT_TRUE(resentSlots().empty());
  EXPECT_EQ(leader->retransmitter().entries().size(), 2u);
  env_.shared.set_peer_last_executed(nodeAddress(3), 50);  // a majority has 50
  advance(8000 * kMs);
  EXPECT_EQ(leader->retransmitter().entries().size(), 1u);
  EXPECT_TRUE(leader->retransmitter().timer_running());
  env_.shared.set_peer_last_executed(nodeAddress(3), 51);
  advance(8000 * kMs);
  EXPECT_TRUE(leader->retransmitter().entries().empty());
  EXPECT_FALSE(leader->retransmitter().timer_running());
}

// A replica whose session queue is full refuses each further send: a burst
// of re-sends gives it nothing more after its first refusal (a burst that
// went on kept its queue full and refused msg_p2a and heartbeats to it as
// well), while the other replicas get every decision; what it missed goes
// at the next tick, lowest slot first.
TEST_F(LeaderTest, ARetransmissionBurstStopsAtAReplicasFirstRefusedSend) {
  executed(1);
  make();
  env_.provider.connected.insert(nodeGuid(2));
  env_.provider.connected.insert(nodeGuid(3));
  onLoop([&] {
    for (std::int64_t slot = 2; slot <= 21; ++slot)
      leader->decision(pv(at(1, 1), slot, op(slot, "d")));
  });
  take(msg_decision);
  checking_->room[nodeAddress(3)] = 5;
  std::vector<std::int64_t> all;
  for (std::int64_t slot = 2; slot <= 21; ++slot) all.push_back(slot);
  advance(8000 * kMs);
  EXPECT_EQ(decisionSlotsTo(2), all);
  EXPECT_EQ(decisionSlotsTo(3), (std::vector<std::int64_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(checking_->refusals, std::vector<Address>{nodeAddress(3)});
  // Node 3 executed what it got and its queue drained.
  take(msg_decision);
  env_.shared.set_peer_last_executed(nodeAddress(2), 21);
  env_.shared.set_peer_last_executed(nodeAddress(3), 6);
  checking_->room[nodeAddress(3)] = 5;
  checking_->refusals.clear();
  advance(8000 * kMs);
  EXPECT_TRUE(decisionSlotsTo(2).empty());
  EXPECT_EQ(decisionSlotsTo(3), (std::vector<std::int64_t>{7, 8, 9, 10, 11}));
  EXPECT_EQ(checking_->refusals, std::vector<Address>{nodeAddress(3)});
}

// A run re-sends each replica its lowest due decisions up to its share and
// leaves the rest due; a share used up is no failure (the interval does not
// back off).
TEST_F(LeaderTest, ARetransmissionRunSendsEachReplicaAtMostItsShare) {
  executed(1);
  make();
  env_.provider.connected.insert(nodeGuid(2));
  env_.provider.connected.insert(nodeGuid(3));
  constexpr int kShare = DecisionRetransmitter::kMaxResendsPerReplica;
  const std::int64_t last = 1 + kShare + 10;
  onLoop([&] {
    for (std::int64_t slot = 2; slot <= last; ++slot)
      leader->decision(pv(at(1, 1), slot, op(slot, "d")));
  });
  take(msg_decision);
  std::vector<std::int64_t> share;
  for (std::int64_t slot = 2; slot < 2 + kShare; ++slot) share.push_back(slot);
  advance(8000 * kMs);
  EXPECT_EQ(decisionSlotsTo(2), share);
  EXPECT_EQ(decisionSlotsTo(3), share);
  EXPECT_TRUE(checking_->refusals.empty());
  // Node 2 reports the share executed: the next run starts after it.
  take(msg_decision);
  env_.shared.set_peer_last_executed(nodeAddress(2), 1 + kShare);
  advance(8000 * kMs);
  std::vector<std::int64_t> rest;
  for (std::int64_t slot = 2 + kShare; slot <= last; ++slot) rest.push_back(slot);
  EXPECT_EQ(decisionSlotsTo(2), rest);
  EXPECT_EQ(decisionSlotsTo(3), share);
}

TEST_F(LeaderTest, NextRetransmissionTimeoutStaysBetweenBaseAndMaximum) {
  make();
  using boost::posix_time::milliseconds;
  struct Case {
    std::int64_t currentMs;
    bool failed;
    std::int64_t nextMs;
  } cases[] = {{8000, true, 8100},  {9950, true, 10000}, {12000, true, 10000},
               {9000, false, 8995}, {8003, false, 8000}, {7000, false, 8000}};
  for (const Case& c : cases) {
    leader->retransmitter().set_timeout(milliseconds(c.currentMs));
    EXPECT_EQ(leader->retransmitter().next_timeout(c.failed), milliseconds(c.nextMs))
        << c.currentMs << (c.failed ? " failed" : " succeeded");
  }
}

// Settings of 0 or less would re-arm at once: their defaults, with a warning.
TEST_F(LeaderTest, RetransmissionSettingsOfZeroOrLessGiveTheirDefaults) {
  testing::ConfigScope config(
      "<Raru><Paxos><DecisionRetransmissionTimeoutInSeconds>0</"
      "DecisionRetransmissionTimeoutInSeconds><DecisionRetransmissionMaxTimeoutInSeconds>-3</"
      "DecisionRetransmissionMaxTimeoutInSeconds><"
      "DecisionRetransmissionBackoffIncrementInMilliseconds>0</"
      "DecisionRetransmissionBackoffIncrementInMilliseconds><"
      "DecisionRetransmissionAccelerateIncrementInMilliseconds>-1</"
      "DecisionRetransmissionAccelerateIncrementInMilliseconds></Paxos></Raru>");
  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.leader"));
  make();
  using boost::posix_time::milliseconds;
  EXPECT_EQ(leader->retransmitter().base_timeout(), milliseconds(8000));
  EXPECT_EQ(leader->retransmitter().timeout(), milliseconds(8000));
  EXPECT_EQ(leader->retransmitter().max_timeout(), milliseconds(10000));
  EXPECT_EQ(leader->retransmitter().backoff_step(), milliseconds(100));
  EXPECT_EQ(leader->retransmitter().accelerate_step(), milliseconds(5));
  EXPECT_EQ(capture.count("it must be positive"), 4);
}

}  // namespace
}  // namespace paxos
}  // namespace raru

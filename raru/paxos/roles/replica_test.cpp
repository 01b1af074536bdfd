#include "raru/paxos/roles/replica.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/exception/enable_error_info.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include "common/classlib/log4cxxlogger.h"
#include "common/classlib/singleton.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/host/statscollector.h"
#include "raru/paxos/roles/acceptor.h"
#include "raru/paxos/roles/crossreplicasharedstate.h"
#include "raru/paxos/roles/fatalstoragefailure.h"
#include "raru/paxos/roles/heartbeatmonitor.h"
#include "raru/paxos/roles/leader.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/slotwindow.h"
#include "raru/paxos/roles/statemachine.h"
#include "raru/paxos/roles/storageerror.h"
#include "raru/paxos/roles/testing/configscope.h"
#include "raru/paxos/roles/testing/heardstoragefailures.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/paxos/roles/testing/rolefixture.h"
#include "upgrade/featurelevel.h"

namespace raru {
namespace paxos {
namespace {

using testing::nodeAddress;
using testing::nodeGuid;
using testing::weightedConfiguration;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// The in-memory state machine, recording the calls that change it.
class RecordingMachine : public StateMachineWrapper {
 public:
  explicit RecordingMachine(boost::shared_ptr<StateMachine> inner)
      : StateMachineWrapper(std::move(inner)) {}
  std::string execute(const ProposalId& id, std::int64_t slot,
                      const std::string& request) override {
    calls.push_back("execute " + std::to_string(slot));
    if (request == unperformable) BOOST_THROW_EXCEPTION(Refused("cannot perform " + request));
    if (request == storeFails) {
      throw boost::enable_error_info(std::runtime_error("store failed"))
          << errinfo_fatal_storage_failure({"vault sm", slot, "disk I/O error"});
    }
    if (request == consensusStoreFails) throw ConsensusStoreFailure();
    if (executeFails) std::rethrow_exception(std::exchange(executeFails, nullptr));
    return StateMachineWrapper::execute(id, slot, request);
  }
  // What the next execute throws, whatever its request; null: nothing.
  std::exception_ptr executeFails;
  // A request execute refuses, as a vault refuses a request it cannot
  // decode.
  std::string unperformable;
  struct Refused : UnperformableCommand {
    explicit Refused(std::string text) : text(std::move(text)) {}
    const char* what() const noexcept override { return text.c_str(); }
    std::string text;
  };
  // A request whose perform fails in the node's own store, marked so as a
  // vault marks a full disk.
  std::string storeFails;
  // A request whose perform fails in the consensus storage, as the
  // acceptor's pruning during a perform fails on a full disk.
  std::string consensusStoreFails;
  struct ConsensusStoreFailure : StorageError {};
  void executeNoOps(std::int64_t slot) override {
    calls.push_back("noops " + std::to_string(slot));
    StateMachineWrapper::executeNoOps(slot);
  }
  std::optional<OperationLogEntry> findPerformed(const ProposalId& id,
                                                 std::int64_t fromSlot) override {
    if (lookupFails) std::rethrow_exception(lookupFails);
    return StateMachineWrapper::findPerformed(id, fromSlot);
  }
  // What the lookup of a command performed already throws; null: nothing.
  std::exception_ptr lookupFails;
  bool executeConditionalConfigurationChange(const ProposalId& id, std::int64_t slot,
                                             std::int64_t maxConfigurationId,
                                             const Configuration& configuration,
                                             std::string& result) override {
    calls.push_back("reconfigure " + std::to_string(slot));
    lastMaxConfigurationId = maxConfigurationId;
    const bool stored = StateMachineWrapper::executeConditionalConfigurationChange(
        id, slot, maxConfigurationId, configuration, result);
    if (onReconfigure) onReconfigure(configuration);
    return stored;
  }
  void pruneOperationLog(const std::string& clientId, std::int64_t slot) override {
    calls.push_back("prune " + std::to_string(guidFromBinaryString(clientId).bytes()[15]) + " " +
                    std::to_string(slot));
  }
  void eraseAll() override {
    calls.push_back("erase");
    if (onErase) onErase();
    StateMachineWrapper::eraseAll();
  }
  // Held, as a store holding the performs of a loop turn in one commit
  // holds them, when holdReports is set.
  void whenDurable(std::function<void()> done, DurableFailure failed) override {
    if (!holdReports) return StateMachineWrapper::whenDurable(std::move(done), std::move(failed));
    reports.push_back({std::move(done), std::move(failed)});
  }
  std::vector<std::string> calls;
  bool holdReports = false;
  std::vector<std::pair<std::function<void()>, DurableFailure>> reports;
  std::int64_t lastMaxConfigurationId = 0;
  std::function<void()> onErase;
  std::function<void(const Configuration&)> onReconfigure;
};

using Calls = std::vector<std::string>;

class ReplicaTest : public testing::RoleFixture {
 protected:
  ReplicaTest() {
    log4cxx().setLevel(LogLevel::debug);
    setFeatureLevel(FeatureLevel::kDefaultLevel);
  }
  ~ReplicaTest() override {
    if (replica_) onLoop([&] { replica_.reset(); });
    log4cxx().setLevel(LogLevel::info);
    setFeatureLevel(FeatureLevel::kDefaultLevel);
  }
  void checkRoles() override {
    if (!replica_) return;
    expectHolds(replica_->broken_invariant());
    expectHolds(replica_->leader()->broken_invariant());
  }
  static Log4CxxLogger& log4cxx() {
    static const auto logger = getLogger("paxos.replica");
    return dynamic_cast<Log4CxxLogger&>(*logger);
  }
  // The levels live while a handle does: the fixture holds one.
  void setFeatureLevel(std::uint32_t level) { feature_level_->setForTesting(level, level); }

  // The replica of `configuration_` at node 1, the state machine having
  // executed `executed`.
  void make(const Configuration& successor = nullConfiguration, std::int64_t executed = 0) {
    setExecuted(executed);
    acceptor_ = boost::make_shared<Acceptor>(env_.local, configuration_.first_slot, sender_,
                                             storage_, shared_, env_.trace);
    onLoop([&] {
      replica_ = boost::make_shared<Replica>(shared_, configuration_, sender_, acceptor_, *stats_,
                                             monitor_, env_.trace, successor, 32);
    });
  }
  void start() {
    onLoop([&] { replica_->start(); });
  }
  void setExecuted(std::int64_t slot) { env_.store.apps["sm"].lastExecuted = slot; }
  std::int64_t executed() { return env_.store.apps["sm"].lastExecuted; }

  void deliver(MessageType type, const BodyBuffer& body, const Address& from) {
    const std::vector<std::uint8_t> bytes(body->data(), body->data() + body->size());
    onLoop([&] {
      net::messaging::ThriftDeserializer reader;
      reader.reset(bytes.data(), bytes.size());
      replica_->handle_message(from, type, reader);
    });
  }
  void decide(std::int64_t slot, const Proposal& proposal, std::uint8_t from = 2) {
    deliver(msg_decision, serialize_slot_proposal(slot, proposal), nodeAddress(from));
  }
  ErrorCode submit(const std::string& request) {
    ErrorCode result = err_success;
    onLoop([&] {
      result = replica_->submit(request, [this, request](const boost::system::error_code& error,
                                                         const std::string& value) {
        completions.push_back(request + " " + std::to_string(error.value()) + " " + value);
      });
    });
    return result;
  }
  void lead() {
    onLoop([&] { replica_->leader()->adopted(makeBallotNumber(1, env_.local), {}, 0, 0); });
    ASSERT_TRUE(replica_->leader()->is_active());
  }

  static Proposal op(std::int64_t id, const std::string& text, std::uint8_t node = 2) {
    return makeProposal(nodeGuid(node), id, ProposalType::MODIFY, text);
  }
  static Proposal noop(std::int64_t id, const std::string& count, std::uint8_t node = 2) {
    return makeProposal(nodeGuid(node), id, ProposalType::NOOP, count);
  }
  static PValue pv(std::int64_t slot, const Proposal& proposal, std::uint8_t leader = 2) {
    PValue value;
    value.ballot_number = makeBallotNumber(1, nodeAddress(leader));
    value.slot_number = slot;
    value.proposal = proposal;
    return value;
  }
  std::vector<PValue> p2asTo(std::uint8_t node) {
    std::vector<PValue> out;
    for (const auto& s : take(msg_p2a)) {
      if (s.to != nodeAddress(node)) continue;
      net::messaging::ThriftDeserializer reader;
      readerOver(reader, s.body);
      out.push_back(read_p2a(reader));
    }
    return out;
  }
  std::vector<std::int64_t> windowSlots() {
    std::vector<std::int64_t> out;
    for (const auto& entry : replica_->slot_window().entries()) out.push_back(entry.first);
    return out;
  }

  SingletonWrapper<FeatureLevel> feature_level_;
  Configuration configuration_ = weightedConfiguration(1, {{1, 1}, {2, 1}, {3, 1}});
  boost::shared_ptr<testing::MemoryStateMachine> inner_ =
      boost::make_shared<testing::MemoryStateMachine>(env_.store, "sm");
  RecordingMachine machine_{inner_};
  std::vector<Proposal> reproposed_;
  CrossReplicaSharedState shared_{
      env_.local, machine_,       env_.ids, [this](const Proposal& p) { reproposed_.push_back(p); },
      32,         env_.dispatcher};
  boost::shared_ptr<Acceptor::Storage> storage_ =
      testing::MemoryStorageProvider(env_.store).makeReplicatorStorage()->makeAcceptorStorage("sm");
  boost::shared_ptr<Acceptor> acceptor_;
  boost::shared_ptr<StatsCollector> stats_ = StatsCollector::create(env_.loop);
  boost::shared_ptr<HeartbeatMonitor> monitor_ = HeartbeatMonitor::create(env_.loop);
  boost::shared_ptr<Replica> replica_;
  std::vector<std::string> completions;
  CaptureGuard capture_{log4cxx().log4cxxLogger()};
};

// --- Decisions and performing ----------------------------------------------------------

TEST_F(ReplicaTest, DecisionsArePerformedInSlotOrder) {
  struct Case {
    const char* name;
    std::function<void()> run;
    Calls calls;
    std::size_t reproposed;
  };
  const std::vector<Case> cases = {
      {"out of order: slot 2 waits for slot 1",
       [this] {
         decide(2, op(11, "b"));
         EXPECT_TRUE(machine_.calls.empty());
         decide(1, op(10, "a"));
       },
       {"execute 1", "execute 2"},
       0},
      {"the same decision twice performs once",
       [this] {
         decide(1, op(10, "a"));
         decide(1, op(10, "a"));
       },
       {"execute 1"},
       0},
      {"a NOOP run followed by a command performs only the command",
       [this] {
         decide(3, op(12, "c"));
         decide(1, noop(20, "2"));
       },
       {"execute 3"},
       0},
      {"a NOOP run alone is one executeNoOps of its last slot",
       [this] { decide(1, noop(20, "3")); },
       {"noops 3"},
       0},
      {"an own proposal displaced is proposed again",
       [this] {
         EXPECT_EQ(submit("mine"), err_success);
         decide(1, op(10, "theirs"));
       },
       {"execute 1"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    machine_.calls.clear();
    reproposed_.clear();
    c.run();
    EXPECT_EQ(machine_.calls, c.calls);
    ASSERT_EQ(reproposed_.size(), c.reproposed);
    if (c.reproposed == 1) {
      EXPECT_EQ(reproposed_[0].operation, "mine");
    }
    EXPECT_TRUE(replica_->slot_window().entries().empty());
    onLoop([&] { replica_.reset(); });
    env_.store.apps.clear();
  }
}

TEST_F(ReplicaTest, ADestroyReleasesTheReplicaAndNothingAfterItIsPerformed) {
  make();
  machine_.onErase = [this] { replica_.reset(); };
  decide(2, op(11, "after"));
  decide(1, makeProposal(nodeGuid(2), 12, ProposalType::DIE_YOU_GRAVY_SUCKING_PIG_DOG, "sm"));
  EXPECT_EQ(machine_.calls, Calls{"erase"});
  EXPECT_FALSE(replica_);
}

TEST_F(ReplicaTest, AForeignCommandIsReportedToItsProposerAndAnOwnOneCompletes) {
  setFeatureLevel(255);  // local completion
  make();
  decide(1, op(10, "theirs", 3));
  const auto performed = take(msg_performed);
  ASSERT_EQ(performed.size(), 1u);
  EXPECT_EQ(performed[0].to, nodeAddress(3));
  ASSERT_EQ(submit("mine"), err_success);
  decide(2, makeProposal(nodeGuid(1), env_.ids->last, ProposalType::MODIFY, "mine"));
  EXPECT_TRUE(take(msg_performed).empty());
  EXPECT_EQ(completions, std::vector<std::string>{"mine 0 done:mine"});
}

// A command decided again (a peer that reuses an id, or a reproposal whose
// first placement was decided too) is not performed again: its slot is
// passed over as executed, its proposer told it was performed, and the
// first outcome stands for its caller.
TEST_F(ReplicaTest, ACommandDecidedAgainIsPassedOverAndItsFirstOutcomeStands) {
  setFeatureLevel(255);  // local completion
  make();
  ASSERT_EQ(submit("mine"), err_success);
  const Proposal mine = makeProposal(nodeGuid(1), env_.ids->last, ProposalType::MODIFY, "mine");
  decide(1, op(10, "theirs", 3));
  decide(2, mine);
  decide(3, op(10, "theirs, other bytes", 3));
  decide(4, makeProposal(nodeGuid(1), env_.ids->last, ProposalType::MODIFY, "mine again"));
  decide(5, op(11, "next", 3));
  EXPECT_EQ(machine_.calls, (Calls{"execute 1", "execute 2", "noops 3", "noops 4", "execute 5"}));
  EXPECT_EQ(executed(), 5);
  EXPECT_EQ(completions, std::vector<std::string>{"mine 0 done:mine"});
  EXPECT_EQ(take(msg_performed).size(), 3u);  // node 3's three slots
  std::int64_t read = 0;
  EXPECT_EQ(inner_->executeRead("", read), "done:theirs,done:mine,done:next");
  EXPECT_FALSE(shared_.perform_failed);
}

// A perform the state machine holds for a later commit is reported only
// after it: the proposer's msg_performed and the caller's callback wait; a
// commit that fails is the node's own failure: the process's handler hears
// it, the state machine stops, and the caller is told nothing (its peers
// perform the command; quorumd has exited).
TEST_F(ReplicaTest, APerformIsReportedOnceDurableAndItsFailedCommitIsTheNodesOwn) {
  testing::HeardStorageFailures handler;
  setFeatureLevel(255);  // local completion
  make();
  machine_.holdReports = true;
  ASSERT_EQ(submit("mine"), err_success);
  decide(1, op(10, "theirs", 3));
  decide(2, makeProposal(nodeGuid(1), env_.ids->last, ProposalType::MODIFY, "mine"));
  EXPECT_EQ(machine_.calls, (Calls{"execute 1", "execute 2"}));
  ASSERT_EQ(machine_.reports.size(), 2u);
  EXPECT_TRUE(take(msg_performed).empty());
  EXPECT_TRUE(completions.empty());

  onLoop([&] { machine_.reports[0].first(); });
  const auto performed = take(msg_performed);
  ASSERT_EQ(performed.size(), 1u);
  EXPECT_EQ(performed[0].to, nodeAddress(3));

  onLoop([&] { machine_.reports[1].second("database or disk is full"); });
  EXPECT_TRUE(take(msg_performed).empty());
  EXPECT_TRUE(completions.empty());
  ASSERT_EQ(handler.heard().size(), 1u);
  EXPECT_EQ(handler.heard()[0].subject, "state machine sm");
  EXPECT_EQ(handler.heard()[0].slot, 2);
  EXPECT_EQ(handler.heard()[0].reason, "database or disk is full");
  EXPECT_EQ(submit("later"), err_state_machine_destroyed);
}

TEST_F(ReplicaTest, SubmitPlacesQueuesOrRefuses) {
  // Before caught up: the configuration starts at 10, nothing executed.
  configuration_ = weightedConfiguration(10, {{1, 1}, {2, 1}, {3, 1}});
  make();
  EXPECT_EQ(submit("early"), err_success);
  EXPECT_TRUE(windowSlots().empty());
  EXPECT_EQ(shared_.proposal_queue.size(), 1u);
  onLoop([&] { replica_.reset(); });
  while (shared_.proposal_queue.size() > 0) shared_.proposal_queue.pop();

  // Caught up: 32 placed, 256 queued, then no room.
  configuration_ = weightedConfiguration(1, {{1, 1}, {2, 1}, {3, 1}});
  make();
  EXPECT_EQ(submit("first"), err_success);
  EXPECT_EQ(windowSlots(), std::vector<std::int64_t>{1});
  for (int i = 1; i < 32 + 256; ++i) ASSERT_EQ(submit("more"), err_success) << i;
  EXPECT_EQ(windowSlots().size(), 32u);
  EXPECT_EQ(shared_.proposal_queue.size(), 256u);
  const std::size_t registered = shared_.callback_manager.pending_count();
  EXPECT_EQ(submit("refused"), err_no_buffer_space);
  EXPECT_EQ(shared_.callback_manager.pending_count(), registered);
  onLoop([&] { replica_.reset(); });
  while (shared_.proposal_queue.size() > 0) shared_.proposal_queue.pop();

  // At the last slot: 7 although the queue has room.
  make(weightedConfiguration(8, {{1, 1}}), 6);
  EXPECT_EQ(submit("last"), err_success);
  EXPECT_EQ(windowSlots(), std::vector<std::int64_t>{7});
  EXPECT_EQ(submit("beyond"), err_use_new_configuration);
  EXPECT_EQ(capture_.count("use successor configuration (queue size=0)"), 1);
}

TEST_F(ReplicaTest, ForwardedProposals) {
  struct Case {
    const char* name;
    std::int64_t slot;
    bool fillWindow;
    bool stored;            // a new pending entry at the slot
    bool decisionAnswered;  // msg_decision back to the sender
    const char* log;
  };
  const std::vector<Case> cases = {
      {"at or below the last executed slot", 5, false, false, false, "last executed is 5"},
      {"a slot with a pending proposal", 7, false, false, false, "already running a proposal"},
      {"beyond the last slot", 41, false, false, false, "last slot is 40"},
      {"a decided slot with room", 8, false, false, true, nullptr},
      {"a decided slot without room", 8, true, false, false, "no slots available"},
      {"a free slot", 6, false, true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(weightedConfiguration(41, {{1, 1}, {2, 1}, {3, 1}}), 5);
    onLoop([&] { replica_->slot_window().add(7, op(30, "pending"), SlotState::placed); });
    decide(8, op(31, "decided"));
    if (c.fillWindow) {
      onLoop([&] {
        for (std::int64_t s = 9; s <= 40; ++s)
          replica_->slot_window().add(s, op(s, "x"), SlotState::placed);
      });
    }
    const int logged = c.log ? capture_.count(c.log) : 0;
    take(msg_decision);
    deliver(msg_propose, serialize_slot_proposal(c.slot, op(40, "forwarded", 3)), nodeAddress(3));
    const auto answers = take(msg_decision);
    if (c.decisionAnswered) {
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].to, nodeAddress(3));
      net::messaging::ThriftDeserializer reader;
      readerOver(reader, answers[0].body);
      EXPECT_EQ(read_decision(reader).proposal.operation, "decided");
    } else {
      EXPECT_TRUE(answers.empty());
    }
    const auto entry = replica_->slot_window().find(c.slot);
    const bool storedNew =
        entry != replica_->slot_window().end() && entry->second.proposal.operation == "forwarded";
    EXPECT_EQ(storedNew, c.stored);
    if (c.stored) {
      EXPECT_EQ(replica_->leader()->shepherds().count(c.slot), 1u);
    }
    if (c.log) {
      EXPECT_EQ(capture_.count(c.log), logged + 1);
    }
    onLoop([&] { replica_.reset(); });
  }
}

// A forwarded NOOP run waits at its first slot with its count; the leader
// may decide that slot alone (one NOOP of the run's id). Answering a later
// msg_propose with the count would decide the slots after it as well.
// Found by seed 301125 (3 nodes, every fault, permanent crashes).
TEST_F(ReplicaTest, ADecidedSlotIsAnsweredWithTheDecidedValue) {
  make(weightedConfiguration(41, {{1, 1}, {2, 1}, {3, 1}}), 5);
  deliver(msg_propose, serialize_slot_proposal(8, noop(20, "2", 3)), nodeAddress(3));
  decide(8, noop(20, "1", 3));
  take(msg_decision);
  deliver(msg_propose, serialize_slot_proposal(8, op(40, "forwarded", 3)), nodeAddress(3));
  const auto answers = take(msg_decision);
  ASSERT_EQ(answers.size(), 1u);
  net::messaging::ThriftDeserializer reader;
  readerOver(reader, answers[0].body);
  EXPECT_EQ(read_decision(reader).proposal, noop(20, "1", 3));
}

// A NOOP is never reproposed: whatever took its slots filled them. Seed
// 350600109: a run that was to end configuration 1, reproposed after a
// transfer, was decided in configuration 36 as a run of 31 slots, past what
// its leader may propose; the leader's window filled with them while the
// slot that all execution waited on stayed free.
TEST_F(ReplicaTest, CatchUpCompletesLoggedCommandsAndReproposesTheOthers) {
  setFeatureLevel(255);
  make();
  ASSERT_EQ(submit("a"), err_success);
  ASSERT_EQ(submit("b"), err_success);
  ASSERT_EQ(submit("c"), err_success);
  decide(5, op(50, "decided elsewhere"));
  // A run of this node's NOOPs, forwarded back from another replica.
  deliver(msg_propose, serialize_slot_proposal(4, noop(60, "1", 1)), nodeAddress(2));
  ASSERT_EQ(windowSlots(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  const ProposalId a = replica_->slot_window().find(1)->second.proposal.id;
  // The transfer brought slots up to 10; only "a" was performed here, at 1.
  setExecuted(10);
  env_.store.apps["sm"].log.push_back({a, 1, "result of a"});
  onLoop([&] { replica_->catch_up(); });
  replica_->checkInvariants();
  EXPECT_EQ(completions, std::vector<std::string>{"a 0 result of a"});
  ASSERT_EQ(reproposed_.size(), 2u);
  EXPECT_EQ(reproposed_[0].operation, "b");
  EXPECT_EQ(reproposed_[1].operation, "c");
  EXPECT_TRUE(windowSlots().empty());
}

// --- Hand-over ------------------------------------------------------------------------

TEST_F(ReplicaTest, AReconfigurationInSlot100EndsTheConfigurationAt132) {
  const std::set<WeightedReplica> replicas = {makeWeightedReplica(nodeAddress(1), 1),
                                              makeWeightedReplica(nodeAddress(4), 2)};
  const std::string full = serialize_reconfiguration(replicas, 500);
  struct Case {
    const char* name;
    std::string operation;
    std::int64_t maxConfigurationId;
  };
  const std::vector<Case> cases = {
      {"conditional", full, 500},
      {"wrs only: unconditional", full.substr(0, full.size() - 8), kInt64Max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.store.apps.clear();
    make(nullConfiguration, 99);
    machine_.onReconfigure = [this](const Configuration& next) {
      replica_->set_successor_configuration(next);
    };
    decide(100, makeProposal(nodeGuid(2), 7, ProposalType::CONDITIONAL_RECONFIGURE, c.operation));
    EXPECT_EQ(machine_.lastMaxConfigurationId, c.maxConfigurationId);
    EXPECT_EQ(replica_->slot_window().last_slot(), 132);
    EXPECT_EQ(replica_->successor_configuration().first_slot, 133);
    EXPECT_EQ(replica_->successor_configuration().replicas, replicas);
    onLoop([&] { replica_.reset(); });
    machine_.onReconfigure = nullptr;
  }
  // Bytes that end inside the set perform nothing.
  env_.store.apps.clear();
  make(nullConfiguration, 99);
  decide(100,
         makeProposal(nodeGuid(2), 7, ProposalType::CONDITIONAL_RECONFIGURE, full.substr(0, 10)));
  EXPECT_EQ(executed(), 99);
  EXPECT_EQ(capture_.count("Unable to perform proposal"), 1);
  EXPECT_EQ(capture_.count("Error reading wrs"), 1);
}

TEST_F(ReplicaTest, ReconfigurationOperationBytes) {
  const std::set<WeightedReplica> replicas = {makeWeightedReplica(nodeAddress(5), 2),
                                              makeWeightedReplica(nodeAddress(4), 1)};
  const std::string bytes = serialize_reconfiguration(replicas, kInt64Max);
  ASSERT_GT(bytes.size(), 13u);
  EXPECT_EQ(bytes.substr(0, 5), std::string("\x0c\x00\x00\x00\x02", 5));
  EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8));
  net::messaging::ThriftDeserializer reader;
  reader.reset(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 5, bytes.size() - 5);
  WeightedReplica first;
  reader.read(first);
  EXPECT_EQ(first.weight, 1);
  EXPECT_EQ(first.address, nodeAddress(4));
}

TEST_F(ReplicaTest, AnActiveLeaderClosesTheConfigurationWithNoops) {
  struct Case {
    const char* name;
    std::uint32_t level;
    bool active;
    std::vector<std::string> operations;  // of the msg_p2a to node 1, in order
  };
  const std::vector<Case> cases = {
      {"batched above 258", 259, true, {"13"}},
      {"one per slot at 258", 258, true, std::vector<std::string>(13, "1")},
      {"a follower proposes none", 259, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setFeatureLevel(c.level);
    make(nullConfiguration, 119);
    if (c.active) lead();
    take(msg_p2a);
    onLoop([&] {
      replica_->set_successor_configuration(weightedConfiguration(133, {{1, 1}, {4, 1}}));
    });
    std::vector<std::string> operations;
    for (const PValue& value : p2asTo(1)) {
      EXPECT_EQ(value.proposal.type, ProposalType::NOOP);
      operations.push_back(value.proposal.operation);
    }
    EXPECT_EQ(operations, c.operations);
    if (c.active) {
      const auto& entries = replica_->slot_window().entries();
      ASSERT_EQ(entries.size(), 13u);
      EXPECT_EQ(entries.begin()->first, 120);
      EXPECT_EQ(entries.rbegin()->first, 132);
      for (const auto& entry : entries) EXPECT_EQ(entry.second.proposal.operation, "1");
    }
    onLoop([&] { replica_.reset(); });
  }
}

// The closing NOOPs are proposed when the successor becomes known; a replica
// that learns it while another node leads, or that restarts with it known
// (its window empty), must still close the configuration once its Leader
// is active, or nothing ends it while no client command comes. The
// slot-status timer proposes the NOOPs missing then.
TEST_F(ReplicaTest, AnActiveLeaderClosesTheConfigurationOnTheSlotStatusTimer) {
  struct Case {
    const char* name;
    std::int64_t executed;
    bool active;
    std::size_t noops;  // msg_p2a to node 1 after one slot-status interval
  };
  const std::vector<Case> cases = {
      {"restarted near the end", 129, true, 1},
      {"a follower proposes none", 129, false, 0},
      {"too far from the end", 90, true, 0},
  };
  setFeatureLevel(259);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(weightedConfiguration(133, {{1, 1}, {4, 1}}), c.executed);
    start();
    if (c.active) lead();
    take(msg_p2a);
    advance(21 * 1000 * 1000);
    const std::vector<PValue> sent = p2asTo(1);
    ASSERT_EQ(sent.size(), c.noops);
    if (c.noops == 1) {
      EXPECT_EQ(sent[0].proposal.type, ProposalType::NOOP);
      EXPECT_EQ(sent[0].slot_number, 130);
      EXPECT_EQ(sent[0].proposal.operation, "3");
    }
    onLoop([&] { replica_.reset(); });
  }
}

// The closing NOOP run 120-132 is decided through a peer (its own Commander
// never hears of it) after the first slot may have gone to another value.
// Once everything through 132 is performed, no slot of the run may be
// proposed again: a pending entry at or below the last executed slot is
// never performed nor erased, and this node's replica of the finished
// configuration would hold a proposal of its own for good, so the host
// never drops it.
TEST_F(ReplicaTest, AClosingRunDecidedThroughAPeerLeavesNothingPending) {
  struct Case {
    const char* name;
    bool firstSlotTaken;  // slot 120 decided as a peer's command first
  };
  const std::vector<Case> cases = {
      {"the whole run decided at once", false},
      {"the first slot taken, the rest decided", true},
  };
  setFeatureLevel(259);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(nullConfiguration, 119);
    start();
    lead();
    take(msg_p2a);
    onLoop([&] {
      replica_->set_successor_configuration(weightedConfiguration(133, {{1, 1}, {4, 1}}));
    });
    std::vector<PValue> sent = p2asTo(1);
    ASSERT_EQ(sent.size(), 1u);
    if (c.firstSlotTaken) {
      decide(120, op(10, "theirs"));
      sent = p2asTo(1);  // the run goes on from 121
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].slot_number, 121);
    }
    decide(sent[0].slot_number, sent[0].proposal);
    EXPECT_EQ(executed(), 132);
    EXPECT_TRUE(replica_->finished_announced());
    EXPECT_EQ(windowSlots(), std::vector<std::int64_t>{});
    EXPECT_FALSE(replica_->has_local_proposals());
    EXPECT_TRUE(p2asTo(1).empty());
    onLoop([&] { replica_.reset(); });
  }
}

TEST_F(ReplicaTest, TwoOfThreeReadyMakeTheFinishedReplicaDone) {
  const Configuration successor = weightedConfiguration(40, {{4, 1}, {5, 1}, {6, 1}});
  make(successor, 39);
  start();
  for (const auto& s : sender_->messages) EXPECT_NE(s.type, msg_join);  // the successor is known
  const auto finished = take(msg_finished);
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_TRUE(replica_->finished_timer_running());
  advance(3 * kSecond);
  EXPECT_EQ(take(msg_finished).size(), 3u);

  const auto ready = [&](std::uint8_t node) {
    onLoop([&] {
      net::messaging::ThriftDeserializer reader;
      replica_->handle_message(nodeAddress(node), msg_ready, reader);
    });
  };
  ready(4);
  ready(7);  // not a member of the successor
  ready(4);  // counted once
  EXPECT_FALSE(replica_->is_done());
  EXPECT_TRUE(take(msg_defunct).empty());
  ready(5);
  EXPECT_TRUE(replica_->is_done());
  EXPECT_FALSE(replica_->finished_timer_running());
  const auto defunct = take(msg_defunct);
  ASSERT_EQ(defunct.size(), 1u);
  EXPECT_EQ(defunct[0].to, env_.local);
  EXPECT_EQ(capture_.count("has finished"), 1);
}

TEST_F(ReplicaTest, TheOwnPredecessorsFinishActivatesAfterTheRotationDelay) {
  // Configurations where this node's rotation position is 0 and 3.
  const auto withPosition = [](std::uint64_t position) {
    for (std::int64_t first = 2;; ++first) {
      const Configuration c = weightedConfiguration(first, {{1, 1}, {2, 1}, {3, 1}, {4, 1}});
      if (rotationIndex(nodeAddress(1), c) == position) return c;
    }
  };
  const auto finished = [&](std::uint8_t from) {
    deliver(msg_finished, makeI64Buffer(configuration_.first_slot - 1), nodeAddress(from));
  };

  configuration_ = withPosition(3);
  make(nullConfiguration, configuration_.first_slot - 1);
  finished(2);  // another node's predecessor: ready, no activation
  EXPECT_EQ(take(msg_ready).size(), 1u);
  EXPECT_EQ(replica_->activation_timer_count(), 0u);
  finished(1);
  const auto ready = take(msg_ready);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].to, env_.local);
  EXPECT_EQ(replica_->activation_timer_count(), 1u);
  finished(1);  // no second timer
  EXPECT_EQ(replica_->activation_timer_count(), 1u);
  clock_.advanceMicros(29000);
  loop_.runUntilIdle();
  EXPECT_EQ(replica_->activation_timer_count(), 1u);
  EXPECT_EQ(replica_->leader()->scouts_started(), 0u);
  clock_.advanceMicros(1000);
  loop_.runUntilIdle();
  EXPECT_EQ(replica_->activation_timer_count(), 0u);
  EXPECT_EQ(replica_->leader()->scouts_started(), 1u);
  onLoop([&] { replica_.reset(); });

  configuration_ = withPosition(0);
  make(nullConfiguration, configuration_.first_slot - 1);
  finished(1);
  EXPECT_EQ(replica_->activation_timer_count(), 0u);
  EXPECT_EQ(replica_->leader()->scouts_started(), 1u);
}

// --- Slot status and garbage collection ----------------------------------------------------

TEST_F(ReplicaTest, TheAnnouncementIntervalBacksOffAndRecovers) {
  make();
  struct Step {
    int current;
    bool failed;
    int next;
  };
  const std::vector<Step> steps = {
      {20, true, 30},   {30, true, 45},   {45, true, 67},   {67, true, 100},
      {100, true, 150}, {150, true, 225}, {225, true, 300}, {300, true, 300},
      {250, true, 300}, {30, false, 29},  {21, false, 20},  {20, false, 20},
  };
  for (const Step& s : steps) {
    replica_->set_slot_announce_timeout(boost::posix_time::seconds(s.current));
    EXPECT_EQ(replica_->next_slot_announce_timeout(s.failed), boost::posix_time::seconds(s.next))
        << s.current << (s.failed ? " failed" : " succeeded");
  }
  onLoop([&] { replica_.reset(); });

  // A base below 1 s would spin the timer, a maximum below the base would
  // let failures shorten the interval.
  testing::ConfigScope config(
      "<Raru><Paxos><SlotAnnounceTimeoutInSeconds>0</SlotAnnounceTimeoutInSeconds>"
      "<SlotAnnounceMaxTimeoutInSeconds>-5</SlotAnnounceMaxTimeoutInSeconds></Paxos></Raru>");
  make();
  EXPECT_EQ(replica_->slot_announce_base_timeout(), boost::posix_time::seconds(1));
  EXPECT_EQ(replica_->slot_announce_max_timeout(), boost::posix_time::seconds(1));
  EXPECT_EQ(replica_->next_slot_announce_timeout(true), boost::posix_time::seconds(1));
}

TEST_F(ReplicaTest, AnnouncementsGoToTheReplicasThatLag) {
  make();
  start();
  EXPECT_EQ(take(msg_join).size(), 3u);  // no successor known: join the configuration
  advance(20 * kSecond);                 // nothing executed: nothing due
  EXPECT_TRUE(take(msg_slot_status).empty());
  EXPECT_TRUE(replica_->slot_status_timer_running());

  const auto targets = [&] {
    std::vector<Address> out;
    for (const auto& s : take(msg_slot_status)) out.push_back(s.to);
    return out;
  };
  const auto knows = [&](std::uint8_t node, std::int64_t slot) {
    onLoop([&] { replica_->process_slot_status(nodeAddress(node), 0, {{env_.local, slot}}); });
  };
  setExecuted(5);
  advance(20 * kSecond);
  EXPECT_EQ(targets(), (std::vector<Address>{nodeAddress(1), nodeAddress(2), nodeAddress(3)}));
  knows(2, 5);
  advance(20 * kSecond);
  EXPECT_EQ(targets(), (std::vector<Address>{nodeAddress(1), nodeAddress(3)}));
  knows(1, 5);
  knows(3, 5);
  advance(20 * kSecond);
  EXPECT_TRUE(targets().empty());
}

// A peer's report of its slot prunes its operation-log entries up to that
// slot, but never within the horizon below this replica's own: there a
// command decided again must find its entry on every replica alike.
TEST_F(ReplicaTest, SlotStatusRecordsProgressAndPrunesTheOperationLog) {
  make();
  setExecuted(200);
  const auto status = [&](std::int64_t lastExec) {
    deliver(msg_slot_status, serialize_slot_status(lastExec, {}), nodeAddress(2));
  };
  status(5);
  EXPECT_EQ(machine_.calls, Calls{"prune 2 5"});
  EXPECT_EQ(shared_.peer_last_executed(nodeAddress(2)), 5);
  status(5);
  status(4);
  EXPECT_EQ(machine_.calls, Calls{"prune 2 5"});
  EXPECT_EQ(shared_.peer_last_executed(nodeAddress(2)), 5);
  status(190);
  EXPECT_EQ(machine_.calls, (Calls{"prune 2 5", "prune 2 72"}));
  EXPECT_EQ(shared_.peer_last_executed(nodeAddress(2)), 190);
  setExecuted(100);
  status(195);
  EXPECT_EQ(machine_.calls, (Calls{"prune 2 5", "prune 2 72"}));
  // A lower report of what the peer knows of us changes nothing.
  onLoop([&] { replica_->process_slot_status(nodeAddress(2), 0, {{env_.local, 9}}); });
  onLoop([&] { replica_->process_slot_status(nodeAddress(2), 0, {{env_.local, 3}}); });
  EXPECT_EQ(shared_.peer_knows_my_last_executed(nodeAddress(2)), 9);
}

TEST_F(ReplicaTest, GarbageCollectionPrunesOneBatchBelowTheHistory) {
  make();
  storage_->accept(
      {pv(50, op(1, "a")), pv(100, op(2, "b")), pv(101, op(3, "c")), pv(150, op(4, "d"))});
  struct Step {
    std::int64_t history;
    std::int64_t slot;
    std::int64_t gcOut;
    std::int64_t lowestStored;
  };
  const std::vector<Step> steps = {
      {32, 131, 0, 50},
      {32, 132, 100, 101},
      {32, 231, 100, 101},
      {32, 232, 200, 0},
      // A negative history never prunes above the slot just performed.
      {-50, 260, 200, 0},
      {-50, 300, 300, 0},
  };
  for (const Step& s : steps) {
    shared_.history_preservation_length = s.history;
    onLoop([&] { replica_->collect_garbage(s.slot); });
    EXPECT_EQ(shared_.gc_out(), s.gcOut) << s.slot;
    EXPECT_EQ(storage_->min_accepted_slot(), s.lowestStored) << s.slot;
  }
}

TEST_F(ReplicaTest, GcOutStartsAtTheLowestStoredSlotButNeverAboveTheLastExecuted) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> stored;
    std::int64_t executed;
    std::int64_t gcOut;
  };
  const std::vector<Case> cases = {
      {"contiguous", {5, 6, 7}, 7, 4},
      {"holes above the executed slot", {5, 9, 30}, 3, 3},
      {"nothing stored, values pruned up to the executed slot", {}, 12, 12},
      {"nothing stored, nothing executed", {}, 0, 0},
      {"lowest stored slot 1", {1, 2}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.store.acceptorState.clear();
    std::vector<PValue> values;
    for (std::int64_t slot : c.stored) values.push_back(pv(slot, op(slot, "v")));
    if (!values.empty()) storage_->accept(values);
    CrossReplicaSharedState fresh(
        env_.local, machine_, env_.ids, [](const Proposal&) {}, 32, env_.dispatcher);
    setExecuted(c.executed);
    const auto acceptor =
        boost::make_shared<Acceptor>(env_.local, 1, sender_, storage_, fresh, env_.trace);
    onLoop([&] {
      Replica replica(fresh, configuration_, sender_, acceptor, *stats_, monitor_, env_.trace,
                      nullConfiguration, 32);
      EXPECT_EQ(fresh.gc_out(), c.gcOut);
    });
  }
}

// --- Refused input ----------------------------------------------------------------------

TEST_F(ReplicaTest, ConflictingDecisionsStopOnlyTheirStateMachine) {
  make();
  decide(2, op(11, "first"));
  decide(2, op(12, "second"), 3);
  EXPECT_EQ(capture_.count("Stopping state machine sm: slot 2 was decided as"), 1);
  EXPECT_EQ(submit("later"), err_state_machine_destroyed);
  decide(1, op(10, "a"));
  EXPECT_TRUE(machine_.calls.empty());

  // Another state machine of the process goes on.
  testing::MemoryStateMachine other(env_.store, "sm2");
  const Address local2 = makeAddress(nodeGuid(1), "sm2");
  CrossReplicaSharedState shared2(
      local2, other, env_.ids, [](const Proposal&) {}, 32, env_.dispatcher);
  const Configuration configuration2 = makeConfiguration(
      1, {makeWeightedReplica(local2, 1), makeWeightedReplica(makeAddress(nodeGuid(2), "sm2"), 1)});
  const auto storage2 = testing::MemoryStorageProvider(env_.store)
                            .makeReplicatorStorage()
                            ->makeAcceptorStorage("sm2");
  const auto acceptor2 =
      boost::make_shared<Acceptor>(local2, 1, sender_, storage2, shared2, env_.trace);
  boost::shared_ptr<Replica> replica2;
  onLoop([&] {
    replica2 = boost::make_shared<Replica>(shared2, configuration2, sender_, acceptor2, *stats_,
                                           monitor_, env_.trace, nullConfiguration, 32);
    const BodyBuffer body = serialize_slot_proposal(1, op(20, "b"));
    net::messaging::ThriftDeserializer reader;
    reader.reset(body->data(), body->size());
    replica2->handle_message(makeAddress(nodeGuid(2), "sm2"), msg_decision, reader);
    EXPECT_EQ(other.getLastExecuted(), 1);
    replica2.reset();
  });
}

// A decided request the state machine cannot perform stops it at that slot
// for good: a repeated decision of the slot is not tried again (it would
// fail and log again for as long as peers retransmit), no later slot is
// performed, nothing more is placed.
TEST_F(ReplicaTest, AnUnperformableRequestStopsTheStateMachineAtItsSlot) {
  make();
  machine_.unperformable = "bad";
  decide(1, op(10, "bad"));
  decide(1, op(10, "bad"), 3);
  decide(2, op(11, "b"));
  EXPECT_EQ(machine_.calls, std::vector<std::string>{"execute 1"});
  EXPECT_EQ(capture_.count("Unable to perform proposal"), 1);
  EXPECT_EQ(submit("later"), err_state_machine_destroyed);
}

// A command's perform records the NOOPs decided right before it. When it
// fails, they are recorded alone: every replica then stands at the slot
// before the one it stopped at, whichever of those decisions it learned
// together (peers compare announced slots, and a state transfer names one).
TEST_F(ReplicaTest, TheNoopsBeforeAnUnperformableRequestAreRecordedHoweverTheyCame) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, Proposal>> decisions;
    Calls calls;
  };
  const Proposal bad = op(12, "bad");
  const std::vector<Case> cases = {
      {"each NOOP before the request",
       {{1, noop(10, "1")}, {2, noop(11, "1")}, {3, bad}},
       {"noops 1", "noops 2", "execute 3"}},
      {"the request first, then the NOOPs",
       {{3, bad}, {2, noop(11, "1")}, {1, noop(10, "1")}},
       {"execute 3", "noops 2"}},
      {"the request first, then one NOOP run",
       {{3, bad}, {1, noop(10, "2")}},
       {"execute 3", "noops 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    machine_.unperformable = "bad";
    for (const auto& decision : c.decisions) decide(decision.first, decision.second);
    EXPECT_EQ(machine_.calls, c.calls);
    EXPECT_EQ(executed(), 2);
    EXPECT_EQ(submit("later"), err_state_machine_destroyed);
    onLoop([&] { replica_.reset(); });
    machine_.calls.clear();
    env_.store.apps.clear();
    shared_.perform_failed = false;
    shared_.unperformable.reset();
  }
}

// Every replica stops at the slot of a request none can perform, also one
// that missed decisions before that slot: it learns them from a quorum of
// acceptors, by phase 1 of a ballot of its own (no replica that stopped
// leads again), or by state transfer from a replica ahead, which the
// announcements name; the decision of the slot itself it is told by the
// replicas that stopped there, whatever it lags by, for its own ballot may
// be stale and it idle. So a replica that stopped there goes on voting,
// announcing its slot and answering join requests, and tells a peer below
// the slot its decision; it performs, proposes and follows nothing.
TEST_F(ReplicaTest, AReplicaStoppedAtAnUnperformableRequestStillVotesAndAnnounces) {
  make();
  machine_.unperformable = "bad";
  for (const PValue& value : {pv(1, op(10, "a")), pv(2, op(11, "bad"))})
    deliver(msg_p2a, serialize_pvalue(value), nodeAddress(2));
  start();
  decide(1, op(10, "a"));
  decide(2, op(11, "bad"));
  ASSERT_EQ(machine_.calls, (Calls{"execute 1", "execute 2"}));
  ASSERT_EQ(submit("later"), err_state_machine_destroyed);
  take(msg_p2b);

  // Node 3 missed both decisions.
  const BallotNumber ballot3 = makeBallotNumber(100, nodeAddress(3));
  PValue third = pv(3, op(12, "c", 3), 3);
  third.ballot_number = ballot3;
  const auto heartbeat = [&](std::int64_t executed) {
    bool followed = true;
    onLoop([&] { followed = replica_->handle_heartbeat(nodeAddress(3), executed, ballot3); });
    EXPECT_FALSE(followed);
  };
  struct Message {
    const char* name;
    std::function<void()> deliverIt;
    MessageType answer;  // msg_num_msg_types: none
  };
  const std::vector<Message> messages = {
      {"its phase 1", [&] { deliver(msg_p1a, serialize_p1a(ballot3, 0), nodeAddress(3)); },
       msg_p1b},
      {"its phase 2", [&] { deliver(msg_p2a, serialize_pvalue(third), nodeAddress(3)); }, msg_p2b},
      {"its join request", [&] { deliver(msg_join_request, serialize_string(""), nodeAddress(3)); },
       msg_join},
      {"its slot status below the slot",
       [&] {
         deliver(msg_slot_status, serialize_slot_status(0, {{env_.local, 1}}), nodeAddress(3));
       },
       msg_decision},
      {"its heartbeat below the slot", [&] { heartbeat(1); }, msg_decision},
      {"its slot status at the slot",
       [&] {
         deliver(msg_slot_status, serialize_slot_status(2, {{env_.local, 1}}), nodeAddress(3));
       },
       msg_num_msg_types},
      {"its heartbeat past the slot", [&] { heartbeat(3); }, msg_num_msg_types},
  };
  for (const Message& m : messages) {
    SCOPED_TRACE(m.name);
    m.deliverIt();
    const auto sent = sender_->messages;
    sender_->messages.clear();
    if (m.answer == msg_num_msg_types) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, m.answer);
    EXPECT_EQ(sent[0].to, nodeAddress(3));
    net::messaging::ThriftDeserializer reader;
    readerOver(reader, sent[0].body);
    if (m.answer == msg_p1b) {
      // The promise carries the values node 3 lacks, the unperformable one
      // among them.
      const P1bBody promise = read_p1b(reader);
      EXPECT_EQ(promise.ballot_number, ballot3);
      EXPECT_EQ(promise.pvals, (std::set<PValue>{pv(1, op(10, "a")), pv(2, op(11, "bad"))}));
    } else if (m.answer == msg_decision) {
      const SlotProposal decision = read_decision(reader);
      EXPECT_EQ(decision.slot, 2);
      EXPECT_EQ(decision.proposal, op(11, "bad"));
    }
  }
  // The slot status was taken: node 3 knows this replica's slot.
  EXPECT_EQ(shared_.peer_knows_my_last_executed(nodeAddress(3)), 1);

  // The announcements go on to the replicas that do not know the slot.
  advance(20 * kSecond);
  std::vector<Address> targets;
  for (const auto& sent : take(msg_slot_status)) {
    targets.push_back(sent.to);
    net::messaging::ThriftDeserializer reader;
    readerOver(reader, sent.body);
    EXPECT_EQ(read_slot_status(reader).last_exec, 1);
  }
  EXPECT_EQ(targets, (std::vector<Address>{nodeAddress(1), nodeAddress(2)}));

  // Nothing else acts: no decision is performed, nothing proposed, no
  // leader followed or campaigned for.
  decide(3, op(12, "c", 3), 3);
  deliver(msg_propose, serialize_slot_proposal(4, op(13, "d", 3)), nodeAddress(3));
  advance(60 * kSecond);
  EXPECT_EQ(machine_.calls, (Calls{"execute 1", "execute 2"}));
  for (const auto& sent : sender_->messages) {
    EXPECT_EQ(sent.type, msg_slot_status) << toString(sent.type) << " to " << sent.to;
  }
}

// The calls a replica took and can never answer any more are answered when
// it stops at a request no replica can perform, as it answers later ones at
// once: its own commands placed after the slot, queued, or the request
// itself. One performed here before the slot still completes with its
// quorum.
TEST_F(ReplicaTest, AStopAtAnUnperformableRequestAnswersTheCallsItCanNeverPerform) {
  make();
  machine_.unperformable = "bad";
  ASSERT_EQ(submit("performed"), err_success);
  decide(1, makeProposal(nodeGuid(1), env_.ids->last, ProposalType::MODIFY, "performed"));
  ASSERT_EQ(submit("bad"), err_success);
  const ProposalId request = makeProposal(nodeGuid(1), env_.ids->last, 0, "").id;
  ASSERT_EQ(submit("after"), err_success);
  EXPECT_TRUE(completions.empty());  // the first awaits its quorum
  Proposal decided = op(0, "bad");
  decided.id = request;
  decide(2, decided);
  const std::string destroyed = std::to_string(err_state_machine_destroyed);
  EXPECT_EQ(completions,
            (std::vector<std::string>{"bad " + destroyed + " ", "after " + destroyed + " "}));
  deliver(msg_slot_status, serialize_slot_status(1, {}), nodeAddress(2));
  EXPECT_EQ(completions.size(), 3u);
  EXPECT_EQ(completions.back(), "performed 0 done:performed");
}

// With group commit, a command of this node performed in the turn that
// then stops at an unperformable request is still registered, its report
// held for the turn's commit, when the stop answers the calls it can never
// perform: the command stands once the turn commits, and its caller hears
// its outcome then, never that the state machine is destroyed. Slot 2 is
// decided first and waits for slot 1, so that one turn performs both.
TEST_F(ReplicaTest, ACommandPerformedInTheTurnThatStopsHearsItsOutcomeOnceTheTurnCommits) {
  struct Case {
    const char* name;
    std::uint32_t level;
    bool committed;     // the turn's commit succeeds
    bool awaitsQuorum;  // then completes once node 2 announces slot 1
    std::string heard;  // what the performed command's caller hears; empty: nothing
  };
  const std::string destroyed = std::to_string(err_state_machine_destroyed);
  const std::vector<Case> cases = {
      {"local completion", 255, true, false, "mine 0 done:mine"},
      {"quorum completion", FeatureLevel::kDefaultLevel, true, true, "mine 0 done:mine"},
      {"the turn's commit fails: the node's own, its caller told nothing", 255, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setFeatureLevel(c.level);
    make();
    machine_.unperformable = "bad";
    machine_.holdReports = true;
    ASSERT_EQ(submit("mine"), err_success);
    const std::int64_t mine = env_.ids->last;
    ASSERT_EQ(submit("later"), err_success);
    decide(2, op(11, "bad"));
    EXPECT_TRUE(machine_.calls.empty());
    decide(1, makeProposal(nodeGuid(1), mine, ProposalType::MODIFY, "mine"));
    EXPECT_EQ(machine_.calls, (Calls{"execute 1", "execute 2"}));
    // Only the call whose command can never be performed hears the stop.
    EXPECT_EQ(completions, std::vector<std::string>{"later " + destroyed + " "});
    ASSERT_EQ(machine_.reports.size(), 1u);
    onLoop([&] {
      if (c.committed) {
        machine_.reports[0].first();
      } else {
        machine_.reports[0].second("database or disk is full");
      }
    });
    if (c.awaitsQuorum) {
      EXPECT_EQ(completions.size(), 1u);
      deliver(msg_slot_status, serialize_slot_status(1, {}), nodeAddress(2));
    }
    std::vector<std::string> heard = {"later " + destroyed + " "};
    if (!c.heard.empty()) heard.push_back(c.heard);
    EXPECT_EQ(completions, heard);
    onLoop([&] { replica_.reset(); });
    completions.clear();
    machine_.holdReports = false;
    machine_.reports.clear();
    machine_.unperformable.clear();
    machine_.calls.clear();
    env_.store.apps.clear();
    shared_.perform_failed = false;
    shared_.unperformable.reset();
  }
}

// A replica stopped by two values decided for one slot, or by a failure of
// its node's store, trusts nothing it holds: it answers nobody.
TEST_F(ReplicaTest, AReplicaStoppedByAConflictOrItsStoreAnswersNothing) {
  struct Case {
    const char* name;
    std::function<void()> stop;
  };
  const std::vector<Case> cases = {
      {"two values decided for a slot",
       [&] {
         decide(3, op(11, "b"));
         decide(3, op(12, "c"), 3);
       }},
      {"the node's store failed in a perform",
       [&] {
         machine_.storeFails = "b";
         decide(2, op(11, "b"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    deliver(msg_p2a, serialize_pvalue(pv(2, op(11, "b"))), nodeAddress(2));
    decide(1, op(10, "a"));
    c.stop();
    ASSERT_EQ(submit("later"), err_state_machine_destroyed);
    sender_->messages.clear();
    const Calls calls = machine_.calls;
    const BallotNumber ballot3 = makeBallotNumber(100, nodeAddress(3));
    PValue third = pv(3, op(12, "c", 3), 3);
    third.ballot_number = ballot3;
    deliver(msg_p1a, serialize_p1a(ballot3, 0), nodeAddress(3));
    deliver(msg_p2a, serialize_pvalue(third), nodeAddress(3));
    deliver(msg_join_request, serialize_string(""), nodeAddress(3));
    deliver(msg_slot_status, serialize_slot_status(1, {{env_.local, 1}}), nodeAddress(3));
    onLoop([&] { replica_->handle_heartbeat(nodeAddress(3), 0, ballot3); });
    EXPECT_TRUE(sender_->messages.empty());
    EXPECT_EQ(machine_.calls, calls);  // the slot status pruned nothing
    EXPECT_EQ(shared_.peer_knows_my_last_executed(nodeAddress(3)), 0);
    onLoop([&] { replica_.reset(); });
    machine_.storeFails.clear();
    machine_.calls.clear();
    env_.store.apps.clear();
    env_.store.acceptorState.clear();
    shared_.perform_failed = false;
    shared_.decision_conflict = false;
  }
}

// The node's own store failing under a perform (its commit, a write the
// state machine marks so, or the lookup of a command performed already,
// marked or not) is told to the process's handler, which ends quorumd, with
// the state machine, the slot and SQLite's reason; a command that no replica
// can perform is not: its peers stop alike.
TEST_F(ReplicaTest, AFailureOfTheStoreButNotOfTheCommandReachesTheFatalHandler) {
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> heard;  // "<subject> slot <slot>" of each report
    const char* reason;              // the report's reason; null: any
  };
  const std::vector<Case> cases = {
      {"the commit of a perform fails",
       [&] {
         machine_.holdReports = true;
         decide(1, op(10, "a"));
         ASSERT_EQ(machine_.reports.size(), 1u);
         onLoop([&] { machine_.reports[0].second("database or disk is full"); });
       },
       {"state machine sm slot 1"},
       "database or disk is full"},
      {"the store fails inside the perform",
       [&] {
         machine_.storeFails = "a";
         decide(1, op(10, "a"));
       },
       {"vault sm slot 1"},
       "disk I/O error"},
      {"the consensus storage fails inside the perform",
       [&] {
         machine_.consensusStoreFails = "a";
         decide(1, op(10, "a"));
       },
       {"state machine sm slot 1"},
       nullptr},
      {"the perform fails with an exception of another kind",
       [&] {
         machine_.executeFails = std::make_exception_ptr(std::runtime_error("trouble"));
         decide(1, op(10, "a"));
       },
       {"state machine sm slot 1"},
       "trouble"},
      {"the perform runs out of memory",
       [&] {
         machine_.executeFails = std::make_exception_ptr(std::bad_alloc());
         decide(1, op(10, "a"));
       },
       {"state machine sm slot 1"},
       "std::bad_alloc"},
      {"the perform fails with what is no std::exception",
       [&] {
         machine_.executeFails = std::make_exception_ptr(7);
         decide(1, op(10, "a"));
       },
       {"state machine sm slot 1"},
       "an exception of unknown type"},
      {"a refusal that the state machine marks as its store's failure",
       [&] {
         machine_.executeFails = std::make_exception_ptr(
             RecordingMachine::Refused("refused, undo failed")
             << errinfo_fatal_storage_failure({"vault sm", 1, "disk I/O error"}));
         decide(1, op(10, "a"));
       },
       {"vault sm slot 1"},
       "disk I/O error"},
      {"the lookup of a command performed already fails, unmarked",
       [&] {
         machine_.lookupFails = std::make_exception_ptr(std::runtime_error("log unreadable"));
         decide(1, op(10, "a"));
       },
       {"state machine sm slot 1"},
       "log unreadable"},
      {"the lookup of a command performed already fails, marked by the state machine",
       [&] {
         machine_.lookupFails = std::make_exception_ptr(
             boost::enable_error_info(std::runtime_error("log unreadable"))
             << errinfo_fatal_storage_failure({"vault sm", 1, "disk I/O error"}));
         decide(1, op(10, "a"));
       },
       {"vault sm slot 1"},
       "disk I/O error"},
      {"the command cannot be performed",
       [&] {
         machine_.unperformable = "a";
         decide(1, op(10, "a"));
       },
       {},
       nullptr},
  };
  testing::HeardStorageFailures handler;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler.clear();
    make();
    c.run();
    std::vector<std::string> heard;
    for (const auto& failure : handler.heard()) {
      heard.push_back(failure.subject + " slot " + std::to_string(failure.slot));
      if (c.reason != nullptr) {
        EXPECT_EQ(failure.reason, c.reason);
      }
    }
    EXPECT_EQ(heard, c.heard);
    // Only a command no replica can perform is held to tell the peers.
    EXPECT_EQ(shared_.unperformable.has_value(), c.heard.empty());
    // Stopped at the slot, either way.
    EXPECT_EQ(submit("later"), err_state_machine_destroyed);
    onLoop([&] { replica_.reset(); });
    machine_.holdReports = false;
    machine_.reports.clear();
    machine_.storeFails.clear();
    machine_.consensusStoreFails.clear();
    machine_.unperformable.clear();
    machine_.lookupFails = nullptr;
    machine_.executeFails = nullptr;
    env_.store.apps.clear();
    shared_.perform_failed = false;  // the node's state machines share it
    shared_.unperformable.reset();
  }
}

// A reconfiguration that no replica can perform, for what the command
// itself holds, stops the state machine at its slot on every replica, as a
// request the state machine refuses does: bytes that do not decode, or a
// new configuration that would start past the last slot a replica's window
// holds (slot + 33 with an alpha of 32). Its caller hears that the state
// machine is destroyed, and no handler of the node's own failures is told.
TEST_F(ReplicaTest, AReconfigurationThatNoReplicaCouldServeIsUnperformableEverywhere) {
  const std::set<WeightedReplica> replicas = {makeWeightedReplica(nodeAddress(1), 1),
                                              makeWeightedReplica(nodeAddress(2), 1)};
  const std::string full = serialize_reconfiguration(replicas, kInt64Max);
  constexpr std::int64_t kLast = SlotWindow::kNoLastSlot;
  struct Case {
    const char* name;
    std::int64_t slot;  // the first slot of the configuration, where it is decided
    std::string operation;
    bool performed;
  };
  const std::vector<Case> cases = {
      {"the replica set ends inside its bytes", 1, full.substr(0, 10), false},
      {"the maximum configuration id is cut short", 1, full.substr(0, full.size() - 3), false},
      {"the new configuration would start one past the last slot", kLast - 32, full, false},
      {"the new configuration would start past every slot", kLast - 1, full, false},
      {"the new configuration starts at the last slot", kLast - 33, full, true},
  };
  testing::HeardStorageFailures handler;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configuration_ = weightedConfiguration(c.slot, {{1, 1}, {2, 1}, {3, 1}});
    make(nullConfiguration, c.slot - 1);
    ASSERT_EQ(submit("mine"), err_success);
    decide(c.slot,
           makeProposal(nodeGuid(2), 7, ProposalType::CONDITIONAL_RECONFIGURE, c.operation));
    EXPECT_TRUE(handler.heard().empty());
    if (c.performed) {
      EXPECT_EQ(machine_.calls, Calls{"reconfigure " + std::to_string(c.slot)});
      EXPECT_EQ(executed(), c.slot);
      EXPECT_FALSE(shared_.perform_failed);
      EXPECT_TRUE(completions.empty());
    } else {
      EXPECT_TRUE(machine_.calls.empty());
      EXPECT_EQ(executed(), c.slot - 1);
      ASSERT_TRUE(shared_.unperformable.has_value());
      EXPECT_EQ(shared_.unperformable->slot, c.slot);
      EXPECT_EQ(completions, std::vector<std::string>{
                                 "mine " + std::to_string(err_state_machine_destroyed) + " "});
    }
    onLoop([&] { replica_.reset(); });
    completions.clear();
    machine_.calls.clear();
    env_.store.apps.clear();
    shared_.perform_failed = false;
    shared_.unperformable.reset();
  }
}

TEST_F(ReplicaTest, RefusedNoopCountsAreDropped) {
  struct Case {
    const char* name;
    std::int64_t slot;
    std::string count;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"not decimal", 1, "1e9", "is not a decimal number"},
      {"more than the window", 1, "33", "covers more than 32 slots"},
      {"past the last slot", 8, "5", "runs past the last slot 10"},
  };
  make(weightedConfiguration(11, {{1, 1}, {2, 1}}), 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = capture_.count(c.warning);
    decide(c.slot, noop(20, c.count));
    EXPECT_EQ(capture_.count(c.warning), before + 1);
    EXPECT_TRUE(windowSlots().empty());
    EXPECT_TRUE(machine_.calls.empty());
  }
}

TEST_F(ReplicaTest, MessagesOfNonMembersAreRefused) {
  make();
  const Address outsider = nodeAddress(9);
  const BallotNumber outsiderBallot = makeBallotNumber(5, outsider);
  struct Case {
    const char* name;
    MessageType type;
    BodyBuffer body;
  };
  const std::vector<Case> cases = {
      {"p1a", msg_p1a, serialize_p1a(outsiderBallot, 0)},
      {"p2a", msg_p2a, serialize_pvalue(pv(1, op(1, "planted"), 9))},
      {"p1b", msg_p1b, serialize_p1b_promise(outsiderBallot, {pv(1, op(1, "planted"), 9)}, 50)},
      {"p2b", msg_p2b, serialize_p2b(1, outsiderBallot, true)},
      {"propose", msg_propose, serialize_slot_proposal(1, op(1, "planted", 9))},
      {"decision", msg_decision, serialize_slot_proposal(1, op(1, "planted", 9))},
      {"slot status", msg_slot_status, serialize_slot_status(40, {{env_.local, 40}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = capture_.count("which is not a replica of configuration 1");
    deliver(c.type, c.body, outsider);
    EXPECT_EQ(capture_.count("which is not a replica of configuration 1"), before + 1);
    EXPECT_TRUE(sender_->messages.empty());
    EXPECT_TRUE(windowSlots().empty());
    EXPECT_TRUE(env_.store.acceptorState["sm"].empty());
    EXPECT_TRUE(machine_.calls.empty());
    EXPECT_EQ(shared_.peer_last_executed(outsider), 0);
    EXPECT_EQ(shared_.peer_knows_my_last_executed(outsider), 0);
  }
  // A heartbeat acts only from the leader of its ballot.
  const struct {
    const char* name;
    Address from;
    BallotNumber ballot;
  } heartbeats[] = {
      {"outsider leading its own ballot", outsider, outsiderBallot},
      {"member naming another leader", nodeAddress(2), makeBallotNumber(5, nodeAddress(3))},
  };
  for (const auto& h : heartbeats) {
    SCOPED_TRACE(h.name);
    onLoop([&] { EXPECT_FALSE(replica_->handle_heartbeat(h.from, 0, h.ballot)); });
    EXPECT_EQ(replica_->leader()->current_ballot().number, 0);
  }
  EXPECT_EQ(capture_.count("Ignoring msg_heartbeat from"), 2);
  onLoop(
      [&] { replica_->handle_heartbeat(nodeAddress(2), 0, makeBallotNumber(5, nodeAddress(2))); });
  EXPECT_EQ(replica_->leader()->current_ballot(), makeBallotNumber(5, nodeAddress(2)));

  // The same phase-1 request from a member is answered.
  deliver(msg_p1a, serialize_p1a(makeBallotNumber(6, nodeAddress(2)), 0), nodeAddress(2));
  EXPECT_EQ(take(msg_p1b).size(), 1u);
}

TEST_F(ReplicaTest, UnreadableBodiesAreDroppedWithAWarning) {
  make();
  struct Case {
    const char* name;
    MessageType type;
    std::vector<std::uint8_t> bytes;
    const char* warning;
  };
  const std::vector<std::uint8_t> slotOnly = {0, 0, 0, 0, 0, 0, 0, 1};
  const std::vector<Case> cases = {
      {"propose without a slot", msg_propose, {0, 0, 1}, "Error reading slot_number"},
      {"propose without a proposal", msg_propose, slotOnly, "Error reading proposal"},
      {"decision without a slot", msg_decision, {0, 0, 1}, "Error reading slot"},
      {"decision without a proposal", msg_decision, slotOnly, "Error reading proposal"},
      {"finished without its id", msg_finished, {0, 1}, "Error reading finished_config_id"},
      {"slot status without last_exec", msg_slot_status, {0, 1}, "Error reading last_exec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = capture_.count(c.warning);
    onLoop([&] {
      net::messaging::ThriftDeserializer reader;
      reader.reset(c.bytes.data(), c.bytes.size());
      replica_->handle_message(nodeAddress(2), c.type, reader);
    });
    EXPECT_EQ(capture_.count(c.warning), before + 1);
    EXPECT_TRUE(windowSlots().empty());
    EXPECT_TRUE(sender_->messages.empty());
    EXPECT_EQ(shared_.peer_last_executed(nodeAddress(2)), 0);
  }
}

TEST_F(ReplicaTest, AJoinRequestIsAnsweredToItsSenderWithTheConfiguration) {
  make();
  deliver(msg_join_request, serialize_string(""), nodeAddress(3));
  const auto joins = take(msg_join);
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].to, nodeAddress(3));
  net::messaging::ThriftDeserializer reader;
  readerOver(reader, joins[0].body);
  Configuration answered;
  reader.read(answered);
  EXPECT_EQ(answered, configuration_);
}

// What a bench asks to make a given node lead: who leads, and a campaign
// unless this replica leads already.
TEST_F(ReplicaTest, ACampaignOnRequestTakesOverFromAnotherLeaderButNotFromItself) {
  make();
  const BallotNumber theirs = makeBallotNumber(5, nodeAddress(2));
  onLoop([&] { replica_->handle_heartbeat(nodeAddress(2), 0, theirs); });
  EXPECT_EQ(replica_->current_leader(), nodeAddress(2));
  take(msg_p1a);
  onLoop([&] { replica_->campaign(); });
  const auto p1as = take(msg_p1a);
  ASSERT_FALSE(p1as.empty());
  net::messaging::ThriftDeserializer reader;
  readerOver(reader, p1as.front().body);
  const BallotNumber ours = read_p1a(reader).ballot_number;
  EXPECT_TRUE(theirs < ours);
  EXPECT_EQ(ours.leader_address, env_.local);
  onLoop([&] { replica_->leader()->adopted(ours, {}, 0, 0); });
  EXPECT_EQ(replica_->current_leader(), env_.local);
  const std::uint32_t scouts = replica_->leader()->scouts_started();
  onLoop([&] { replica_->campaign(); });
  EXPECT_EQ(replica_->leader()->scouts_started(), scouts);
  EXPECT_TRUE(take(msg_p1a).empty());
}

TEST_F(ReplicaTest, HasLocalProposals) {
  make();
  EXPECT_FALSE(replica_->has_local_proposals());
  decide(3, op(10, "theirs"));
  EXPECT_FALSE(replica_->has_local_proposals());
  ASSERT_EQ(submit("mine"), err_success);
  EXPECT_TRUE(replica_->has_local_proposals());
  EXPECT_TRUE(replica_->contains_local_replica());
}

}  // namespace
}  // namespace paxos
}  // namespace raru

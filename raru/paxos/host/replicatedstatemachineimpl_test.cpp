#include "raru/paxos/host/replicatedstatemachineimpl.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/counter.h"
#include "raru/paxos/host/syncdoneevent.h"
#include "raru/paxos/host/testing/hostfixture.h"
#include "raru/paxos/roles/defaultrolefactory.h"
#include "raru/paxos/roles/slotwindow.h"
#include "raru/paxos/roles/testing/heardstoragefailures.h"

namespace raru {
namespace paxos {
namespace {

using testing::HostFixture;

// One state machine "v" that this node serves in configuration 1 with the
// peer, joined from the peer.
class RsmTest : public HostFixture {
 protected:
  void SetUp() override {
    startNode();
    receive(peer_, "v", msg_join, join(1, config(1, {node_, peer_}, "v")));
    machine_ = rsm("v");
    ASSERT_TRUE(machine_);
    roles_->journal.clear();
  }

  std::vector<MessageType> sentTypes() {
    std::vector<MessageType> types;
    for (const auto& sent : takeSent()) types.push_back(sent.type);
    return types;
  }

  std::string peerText() const { return peer_.toString(); }

  // What this node's replica does when it performs a reconfiguration to
  // `c`: the state machine stores `c`, and its hook spawns the replica
  // (which hands the one before it over).
  void performReconfiguration(const Configuration& c) {
    store_.apps["v"].configurations.push_back(c);
    onLoop([&] { machine_->spawn_replica(c); });
  }

  // Joins state machine `id` from the peer in configuration 1 of `members`
  // and proposes one command of this node there, whose completions land in
  // `completed`. Returns the state machine.
  boost::shared_ptr<ReplicatedStateMachineImpl> joinAndPropose(
      const std::string& id, const std::vector<Guid>& members,
      std::vector<boost::system::error_code>& completed) {
    receive(peer_, id, msg_join, join(1, config(1, members, id)));
    const auto machine = rsm(id);
    if (!machine) return machine;
    onLoop([&] {
      EXPECT_EQ(machine->propose_modification("x", [&](const boost::system::error_code& ec,
                                                       auto&&) { completed.push_back(ec); }),
                err_success);
    });
    return machine;
  }

  boost::shared_ptr<ReplicatedStateMachineImpl> machine_;
};

TEST_F(RsmTest, RoutingTable) {
  struct Case {
    const char* name;
    std::int32_t type;
    std::vector<std::int64_t> body;
    std::vector<std::string> journal;
    std::vector<MessageType> replies;
  };
  const std::string from = " from " + peerText();
  const std::vector<Case> cases = {
      {"p2a to its replica", msg_p2a, {1, 7}, {"replica 1 message msg_p2a" + from + " rest 8"}, {}},
      {"p2a without replica", msg_p2a, {7}, {}, {msg_join_request}},
      {"decision without replica", msg_decision, {9}, {}, {msg_join_request}},
      {"join request without replica: nothing", msg_join_request, {7}, {}, {}},
      {"join request to its replica",
       msg_join_request,
       {1},
       {"replica 1 message msg_join_request" + from + " rest 0"},
       {}},
      {"finished by its second id",
       msg_finished,
       {9, 1, 5},
       {"replica 1 message msg_finished" + from + " rest 8"},
       {}},
      {"heartbeat of the newest",
       msg_heartbeat,
       {1, 4, 0},
       {"replica 1 heartbeat 4", "sergeant check_leader_progress 1 4"},
       {}},
      {"heartbeat without replica", msg_heartbeat, {3, 4, 0}, {}, {msg_join_request}},
      {"slot status to its replica, then the peer progress check",
       msg_slot_status,
       {1, 4},
       {"replica 1 message msg_slot_status" + from + " rest 8",
        "sergeant check_peer_progress 1 " + peerText()},
       {}},
      {"slot status without replica", msg_slot_status, {3, 4}, {}, {msg_join_request}},
      {"sync request to the sergeant",
       msg_sync_request,
       {1},
       {"sergeant message msg_sync_request" + from + " rest 8"},
       {}},
      {"performed from a member", msg_performed, {1, 0, 3}, {}, {}},
      {"type 25", 25, {1}, {}, {}},
      {"payload ends after the id", msg_p2a, {}, {}, {}},
      {"read response for no spy", msg_read_response, {77, 1}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    roles_->journal.clear();
    receive(peer_, "v", c.type, [&](net::messaging::ThriftBuffer& out) {
      if (c.type == msg_heartbeat && c.body.size() == 3) {
        out.protocol().writeI64(c.body[0]);
        out.protocol().writeI64(c.body[1]);
        makeBallotNumber(2, makeAddress(peer_, "v")).write(&out.protocol());
        return;
      }
      if (c.type == msg_performed && c.body.size() == 3) {
        out.protocol().writeI64(c.body[0]);
        makeProposalId(toBinaryString(node_), 42).write(&out.protocol());
        out.protocol().writeI64(c.body[2]);
        return;
      }
      for (auto v : c.body) out.protocol().writeI64(v);
    });
    std::vector<std::string> journal = roles_->journal;
    if (c.type == msg_performed) {
      EXPECT_EQ(journal,
                std::vector<std::string>{"callbacks performed_remotely " + peerText() + " 42 3"});
      // The shared state learns that the peer has every decision up to 3.
      EXPECT_EQ(roles_->sharedState("v")->performed[makeAddress(peer_, "v")], 3);
    } else {
      EXPECT_EQ(journal, c.journal);
    }
    const auto sent = takeSent();
    std::vector<MessageType> replies;
    for (const auto& s : sent) {
      replies.push_back(s.type);
      EXPECT_EQ(s.to, peer_);
      EXPECT_EQ(s.id, "v");
      EXPECT_EQ(i64Of(s.body), c.body.front());  // the id the message named
    }
    EXPECT_EQ(replies, c.replies);
    machine_->checkInvariants();
  }
}

// The Sergeant's progress checks run on the heartbeats (its leader check)
// and slot status (its peer check) of the newest configuration, and on
// those of an older one while the local state machine has not executed up
// to the newest configuration's first slot: the state it lacks may be held
// only by the older one's members left out of the newest, and a node that
// joined a configuration beyond its executed slot hears no leader until the
// older one closes, so it learns that it is behind from its peers alone.
TEST_F(RsmTest, HeartbeatsAndSlotStatusOfAnOlderConfigurationCheckProgressUntilTheNewestIsReached) {
  performReconfiguration(config(10, {node_, peer_}, "v"));
  ASSERT_EQ(machine_->replicaCount(), 2u);
  struct Case {
    const char* name;
    std::int64_t localLastExecuted;
    std::int64_t configurationId;
    bool checks;
  };
  const Case cases[] = {
      {"older, far behind", 0, 1, true},      {"older, one slot short", 8, 1, true},
      {"older, newest reached", 9, 1, false}, {"older, beyond", 12, 1, false},
      {"newest, behind", 0, 10, true},        {"newest, ahead", 12, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.apps["v"].lastExecuted = c.localLastExecuted;
    const std::string id = std::to_string(c.configurationId);

    roles_->journal.clear();
    receive(peer_, "v", msg_heartbeat, [&](net::messaging::ThriftBuffer& out) {
      out.protocol().writeI64(c.configurationId);
      out.protocol().writeI64(30);
      makeBallotNumber(2, makeAddress(peer_, "v")).write(&out.protocol());
    });
    std::vector<std::string> expected = {"replica " + id + " heartbeat 30"};
    if (c.checks) expected.push_back("sergeant check_leader_progress " + id + " 30");
    EXPECT_EQ(roles_->journal, expected) << "heartbeat";

    roles_->journal.clear();
    receive(peer_, "v", msg_slot_status, i64s({c.configurationId, 30}));
    expected = {"replica " + id + " message msg_slot_status from " + peerText() + " rest 8"};
    if (c.checks) expected.push_back("sergeant check_peer_progress " + id + " " + peerText());
    EXPECT_EQ(roles_->journal, expected) << "slot status";
  }
}

TEST_F(RsmTest, DefunctConfigurationsAreAnsweredAndReadyStillSchedulesCleanUp) {
  receive(peer_, "v", msg_defunct, i64s({1}));
  EXPECT_EQ(machine_->highestDefunctConfiguration(), 1);
  EXPECT_EQ(machine_->replicaCount(), 0u);  // it held no proposal of ours
  EXPECT_EQ(store_.rows.at("v").highestDefunct, 1);
  for (std::int32_t type : {msg_p2a, msg_join_request, msg_heartbeat}) {
    receive(peer_, "v", type, i64s({1, 0, 0}));
    const auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u) << type;
    EXPECT_EQ(sent[0].type, msg_defunct);
    EXPECT_EQ(i64Of(sent[0].body), 1);
  }
  receive(peer_, "v", msg_ready, i64s({2, 1}));
  EXPECT_EQ(sentTypes(), std::vector<MessageType>{msg_defunct});
  EXPECT_TRUE(machine_->cleanupScheduled());
  // A join of the defunct configuration is answered with its id.
  receive(peer_, "v", msg_join, join(1, config(1, {node_, peer_}, "v")));
  EXPECT_EQ(sentTypes(), std::vector<MessageType>{msg_defunct});
}

// A configuration that ended here is marked defunct (replicator storage)
// and pruned from the state machine's list (application storage): two
// stores, so a crash can keep either write without the other. Neither
// outcome may let a peer's msg_join revive the configuration after a
// restart: its new replica would place commands in slots its successor
// decides (the simulator's seed 10047349 broke agreement that way, the
// restarted node deciding slot 36 in configuration 1 with a quorum of 1's
// weights where 36's belonged to configuration 36).
TEST_F(RsmTest, AConfigurationThatEndedIsNeverServedAgainAfterACrashBetweenItsTwoWrites) {
  struct Case {
    const char* name;
    bool marked;  // the defunct mark was written
    bool pruned;  // configuration 1 left the state machine's list
  };
  const Case cases[] = {
      {"marked, not pruned", true, false},
      {"pruned, not marked", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.name;
    receive(peer_, id, msg_join, join(1, config(1, {node_, peer_}, id)));
    ASSERT_TRUE(rsm(id));
    // It performed configuration 1 through its end, as a node that ends it
    // on its own has (one that lags keeps its record, see below).
    store_.apps[id].lastExecuted = 35;
    auto& configurations = store_.apps[id].configurations;
    configurations = {config(1, {node_, peer_}, id), config(36, {node_, peer_}, id)};
    if (c.pruned) configurations.pop_front();
    if (c.marked) store_.rows[id].highestDefunct = 1;
    restart();
    takeSent();
    // The interrupted prune is finished at the start.
    ASSERT_EQ(store_.apps[id].configurations.size(), 1u);
    EXPECT_EQ(store_.apps[id].configurations.front().first_slot, 36);
    receive(peer_, id, msg_join, join(1, config(1, {node_, peer_}, id)));
    const auto sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, msg_defunct);
    EXPECT_EQ(i64Of(sent[0].body), 1);
    EXPECT_FALSE(roles_->replica(id, 1));
  }
}

// A node may learn that its last configuration is defunct from a peer's
// answer, without any msg_ready. Left out of the newer configuration its
// state machine holds, it schedules the clean-up all the same; a member of
// it, or a node that knows of none (it lags), keeps its state.
TEST_F(RsmTest, LosingTheLastReplicaToDefunctCleansUpOnlyWhenLeftOut) {
  struct Case {
    const char* id;           // a state machine of its own
    std::vector<Guid> newer;  // the members of configuration 36; empty: none
    bool cleanUp;
  };
  const std::vector<Case> cases = {
      {"left-out", {peer_}, true},
      {"member", {node_, peer_}, false},
      {"lagging", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    receive(peer_, c.id, msg_join, join(1, config(1, {node_, peer_}, c.id)));
    const auto machine = rsm(c.id);
    ASSERT_TRUE(machine);
    if (!c.newer.empty()) store_.apps[c.id].configurations.push_back(config(36, c.newer, c.id));
    receive(peer_, c.id, msg_defunct, i64s({1}));
    EXPECT_EQ(machine->replicaCount(), 0u);
    EXPECT_EQ(machine->cleanupScheduled(), c.cleanUp);
  }
}

// A command waiting in the proposal queue of a node left out of the newer
// configuration has no replica here that could ever place it: the clean-up
// answers it with 5 and then erases the state machine, rather than wait on
// its callback for ever. A member keeps it waiting for its next replica.
TEST_F(RsmTest, ALeftOutNodeAnswersWhatItsQueueHoldsAndCleansUp) {
  struct Case {
    const char* id;
    std::vector<Guid> newer;  // the members of configuration 36
    std::int32_t message;     // how configuration 1's end reaches the node
    bool leftOut;
  };
  const std::vector<Case> cases = {
      {"left-out", {peer_}, msg_defunct, true},
      {"member", {node_, peer_}, msg_ready, false},
  };
  roles_->script(1).done = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    receive(peer_, c.id, msg_join, join(1, config(1, {node_, peer_}, c.id)));
    const auto machine = rsm(c.id);
    ASSERT_TRUE(machine);
    int calls = 0;
    boost::system::error_code completed;
    onLoop([&] {
      ASSERT_EQ(machine->propose_modification("x",
                                              [&](const boost::system::error_code& ec, auto&&) {
                                                completed = ec;
                                                ++calls;
                                              }),
                err_success);
    });
    auto* shared = roles_->sharedState(c.id);
    ASSERT_EQ(shared->callbacks.callbacks.size(), 1u);
    shared->queued.push_back(shared->callbacks.callbacks.begin()->first);
    // What it performed itself and still awaits a quorum for is released
    // too: no perform report reaches a node left out.
    testing::Journal calledBack;
    shared->callbacks.journal = &calledBack;
    store_.apps[c.id].configurations.push_back(config(36, c.newer, c.id));
    receive(peer_, c.id, c.message, c.message == msg_ready ? i64s({36, 1}) : i64s({1}));
    EXPECT_TRUE(machine->cleanupScheduled());
    EXPECT_EQ(calls, c.leftOut ? 1 : 0);
    if (c.leftOut) {
      EXPECT_EQ(completed, makeErrorCode(err_no_local_replica));
    }
    EXPECT_EQ(shared->queued.empty(), c.leftOut);
    EXPECT_EQ(std::count(calledBack.begin(), calledBack.end(), "callbacks release_performed") > 0,
              c.leftOut);
    shared->callbacks.journal = nullptr;
    for (int retry = 0; retry < 2; ++retry) {
      clock_.advance(boost::posix_time::seconds(31));
      loop_.runUntilIdle();
    }
    EXPECT_EQ(!rsm(c.id), c.leftOut);
    EXPECT_EQ(calls, c.leftOut ? 1 : 0);
  }
}

// A node that lags in a configuration which ends without it never performs
// its own commands still in that replica's window: the peers answer every
// message of it with msg_defunct, and no heartbeat of a configuration it
// serves reaches it. Left out of the newer configuration it holds, it
// cleans up as a node whose replica is done would, and the end of its state
// machine answers those callers, whose outcome it cannot know. A member, or
// a node that knows no newer configuration, keeps waiting.
TEST_F(RsmTest, ALeftOutNodeBehindItsDefunctConfigurationAnswersAndCleansUp) {
  struct Case {
    const char* id;
    std::vector<Guid> newer;  // the members of configuration 36; empty: none
    bool leftOut;
  };
  const std::vector<Case> cases = {
      {"left-out", {peer_}, true},
      {"member", {node_, peer_}, false},
      {"lagging", {}, false},
  };
  // Configuration 1's replica has not finished and holds a command of ours.
  roles_->script(1).containsLocal = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<boost::system::error_code> completed;
    const auto machine = joinAndPropose(c.id, {node_, peer_}, completed);
    ASSERT_TRUE(machine);
    if (!c.newer.empty()) store_.apps[c.id].configurations.push_back(config(36, c.newer, c.id));
    receive(peer_, c.id, msg_defunct, i64s({1}));
    EXPECT_EQ(machine->replicaCount(), 1u);
    EXPECT_EQ(machine->cleanupScheduled(), c.leftOut);
    for (int retry = 0; retry < 2; ++retry) {
      clock_.advance(boost::posix_time::seconds(31));
      loop_.runUntilIdle();
    }
    EXPECT_EQ(!rsm(c.id), c.leftOut);
    // The command may have been placed by a successor's leader: its
    // outcome is unknown here, never "destroyed".
    EXPECT_EQ(completed, c.leftOut
                             ? std::vector<boost::system::error_code>{makeErrorCode(err_timed_out)}
                             : std::vector<boost::system::error_code>{});
  }
}

// A member that lagged when its configuration ended learns of the end
// from a peer's msg_defunct, before it performed through it: it may not
// even know the newer configuration (the reconfiguration that ended its
// own is among the decisions it lacks). Every peer answers that
// configuration's messages with msg_defunct alone, and the node may have
// no replica left to send any: only a snapshot of a node that holds the
// later state brings it on. It asks at once (the peer that told it), and
// every 3 s again (the members of the ended configuration in turn), until
// a snapshot takes it past the end; then it cleans up when it is left out,
// or serves the newer configuration as a member. A node that performed
// through the end asks nothing.
TEST_F(RsmTest, AMemberBehindTheEndOfItsDefunctConfigurationCatchesUpByASnapshot) {
  const Guid third = Guid::generate();
  struct Case {
    const char* id;
    std::int64_t executed;     // when the msg_defunct comes
    std::vector<Guid> known;   // the members of configuration 36 known then; empty: none
    std::vector<Guid> newest;  // those of configuration 36 in the snapshot
    bool asks;
  };
  const std::vector<Case> cases = {
      {"knows no newer configuration, left out of it", 3, {}, {peer_, third}, true},
      {"knows no newer configuration, a member of it", 3, {}, {node_, peer_}, true},
      {"short of the newer one's first slot, left out", 20, {peer_, third}, {peer_, third}, true},
      {"performed through the end, left out", 35, {peer_, third}, {peer_, third}, false},
  };
  const auto requests = [&] {
    std::vector<std::string> lines;
    for (const auto& line : roles_->journal)
      if (line.rfind("sergeant request_sync ", 0) == 0) lines.push_back(line.substr(22));
    roles_->journal.clear();
    return lines;
  };
  const auto after = [&](int seconds) {
    clock_.advance(boost::posix_time::seconds(seconds));
    loop_.runUntilIdle();
  };
  const std::string peer = peer_.toString();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    receive(peer_, c.id, msg_join, join(1, config(1, {node_, peer_, third}, c.id)));
    const auto machine = rsm(c.id);
    ASSERT_TRUE(machine);
    auto& app = store_.apps[c.id];
    app.lastExecuted = c.executed;
    if (!c.known.empty()) app.configurations.push_back(config(36, c.known, c.id));
    roles_->journal.clear();
    receive(peer_, c.id, msg_defunct, i64s({1}));
    EXPECT_EQ(requests(),
              c.asks ? std::vector<std::string>{"1 " + peer} : std::vector<std::string>{});
    after(3);
    const auto again = requests();
    ASSERT_EQ(again.size(), c.asks ? 1u : 0u);
    if (c.asks) {
      EXPECT_TRUE(again[0] == "1 " + peer || again[0] == "1 " + third.toString()) << again[0];
    }
    // The snapshot takes it past the end.
    app.lastExecuted = 40;
    app.configurations = {config(36, c.newest, c.id)};
    onLoop([&] { roles_->services.at(c.id)->on_sync_complete(); });
    after(3);
    EXPECT_EQ(requests(), std::vector<std::string>{});
    const bool leftOut = std::count(c.newest.begin(), c.newest.end(), node_) == 0;
    EXPECT_EQ(machine->cleanupScheduled(), leftOut);
    EXPECT_EQ(static_cast<bool>(roles_->replica(c.id, 36)), !leftOut);
    after(31);
    after(31);
    EXPECT_EQ(!rsm(c.id), leftOut);
  }
}

// The peers forget a member once they prune its configuration, and a node
// builds no replica of a configuration that ended: restarted while it lags
// behind the end, it knows whom to ask only from its record of that
// configuration. It keeps that record stored until it is past the end
// (never serving the configuration again: the mark stays) and asks at its
// start; a snapshot past the end prunes it.
TEST_F(RsmTest, ANodeBehindTheEndKeepsItsDefunctConfigurationToAskAfterARestart) {
  const Guid third = Guid::generate();
  receive(peer_, "w", msg_join, join(1, config(1, {node_, peer_, third}, "w")));
  ASSERT_TRUE(rsm("w"));
  receive(peer_, "w", msg_defunct, i64s({1}));
  ASSERT_EQ(store_.apps["w"].configurations.size(), 1u);
  restart();
  std::vector<std::string> asked;
  for (const auto& line : roles_->journal)
    if (line.rfind("sergeant request_sync 1 ", 0) == 0) asked.push_back(line.substr(24));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0] == peer_.toString() || asked[0] == third.toString()) << asked[0];
  EXPECT_FALSE(roles_->replica("w", 1));
  takeSent();
  receive(peer_, "w", msg_join, join(1, config(1, {node_, peer_, third}, "w")));
  EXPECT_EQ(sentTypes(), std::vector<MessageType>{msg_defunct});
  EXPECT_FALSE(roles_->replica("w", 1));
  store_.apps["w"].lastExecuted = 40;
  store_.apps["w"].configurations = {config(36, {peer_, third}, "w")};
  onLoop([&] { roles_->services.at("w")->on_sync_complete(); });
  ASSERT_EQ(store_.apps["w"].configurations.size(), 1u);
  EXPECT_EQ(store_.apps["w"].configurations.front().first_slot, 36);
  EXPECT_TRUE(rsm("w")->cleanupScheduled());
}

// The two int64 of a msg_defunct that tells a member it was left out: the
// configuration and its last slot.
std::vector<std::int64_t> leftOutBody(const std::vector<std::uint8_t>& body) {
  net::messaging::ThriftDeserializer reader;
  reader.reset(body.data(), body.size());
  std::vector<std::int64_t> values;
  while (reader.remaining() >= sizeof(std::int64_t)) values.push_back(reader.readI64());
  return values;
}

// A node that pruned a configuration as defunct gives its state to the
// members of the configurations it holds alone. A member of the pruned one
// that none of those lists (removed, or anything that connects under its
// node id) gets no state however often it asks, also long after it
// finished: it is told that it was left out after configuration 1, which
// ended at slot 35, and nothing more. Whatever never was a member is told
// nothing. The record is stored: the answer stays the same after a
// restart, when nothing of the pruned configuration is left in memory.
TEST_F(RsmTest, AMemberLeftOutIsToldSoAndNeverTakesTheState) {
  const Guid third = Guid::generate();
  receive(peer_, "x", msg_join, join(1, config(1, {node_, peer_, third}, "x")));
  ASSERT_TRUE(rsm("x"));
  store_.apps["x"].lastExecuted = 40;
  store_.apps["x"].configurations.push_back(config(36, {node_, peer_}, "x"));
  receive(peer_, "x", msg_defunct, i64s({1}));
  ASSERT_EQ(store_.apps["x"].configurations.size(), 1u);  // finished: pruned
  takeSent();
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "before");
    if (restarted) {
      restart();
      takeSent();
    }
    RsmServices& services = *roles_->services.at("x");
    EXPECT_TRUE(services.isKnownSender(makeAddress(peer_, "x")));
    EXPECT_FALSE(services.isKnownSender(makeAddress(third, "x")));
    EXPECT_FALSE(services.isKnownSender(makeAddress(outsider_, "x")));
    for (int ask = 0; ask < 2; ++ask) {
      onLoop([&] { EXPECT_TRUE(services.tellLeftOut(makeAddress(third, "x"))); });
      const auto sent = takeSent();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].to, third);
      EXPECT_EQ(sent[0].type, msg_defunct);
      EXPECT_EQ(leftOutBody(sent[0].body), (std::vector<std::int64_t>{1, 35}));
    }
    onLoop([&] {
      EXPECT_FALSE(services.tellLeftOut(makeAddress(outsider_, "x")));
      EXPECT_FALSE(services.tellLeftOut(makeAddress(peer_, "x")));
      EXPECT_FALSE(services.tellLeftOut(makeAddress(node_, "x")));
    });
    EXPECT_TRUE(takeSent().empty());
  }
}

// Once this node is left out itself and cleans up, its tombstone still
// tells a member it left out earlier, lagging, that it was left out, when
// that member asks for the state: all the other members of the
// configuration that member knows may have gone the same way. Members of
// the configurations this node held at its clean-up are told nothing (one
// that left and came back is a member again), nor is anyone else; a
// restart changes nothing. A destroy drops the records.
TEST_F(RsmTest, TheTombstoneTellsAMemberLeftOutEarlier) {
  const Guid third = Guid::generate();
  const Guid fourth = Guid::generate();
  receive(peer_, "y", msg_join, join(1, config(1, {node_, peer_, third, fourth}, "y")));
  ASSERT_TRUE(rsm("y"));
  auto& app = store_.apps["y"];
  app.lastExecuted = 40;
  app.configurations.push_back(config(36, {node_, peer_}, "y"));
  receive(peer_, "y", msg_defunct, i64s({1}));
  // Configuration 61 leaves this node out and takes fourth back.
  app.lastExecuted = 70;
  app.configurations.push_back(config(61, {peer_, fourth}, "y"));
  receive(peer_, "y", msg_defunct, i64s({36}));
  for (int retry = 0; retry < 2; ++retry) {
    clock_.advance(boost::posix_time::seconds(31));
    loop_.runUntilIdle();
  }
  ASSERT_FALSE(rsm("y"));
  ASSERT_TRUE(store_.tombstones.count("y"));
  const std::string id(16, '\x11');
  const auto ask = [&](const Guid& from) {
    takeSent();
    receive(from, "y", msg_sync_request,
            [&](net::messaging::ThriftBuffer& out) { out.serializer().writeString(id); });
    return takeSent();
  };
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "before");
    if (restarted) restart();
    const auto told = ask(third);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].type, msg_defunct);
    EXPECT_EQ(leftOutBody(told[0].body), (std::vector<std::int64_t>{1, 35}));
    EXPECT_TRUE(ask(fourth).empty());
    EXPECT_TRUE(ask(peer_).empty());
    EXPECT_TRUE(ask(outsider_).empty());
    EXPECT_FALSE(rsm("y"));
  }
  // Made again here, and destroyed: a destroyed id answers alike to all.
  ASSERT_EQ(store_.leftOut.count("y"), 1u);
  receive(peer_, "y", msg_join, join(90, config(90, {node_, peer_}, "y")));
  ASSERT_TRUE(rsm("y"));
  receive(peer_, "y", msg_state_machine_destroyed);
  EXPECT_EQ(store_.leftOut.count("y"), 0u);
  const auto destroyed = ask(third);
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(destroyed[0].type, msg_state_machine_destroyed);
}

// A member behind the end of its defunct configuration asks for the state
// until a member of that configuration tells it that it was left out: then
// it asks no more and cleans up, its callers answered by the end of the
// state machine. It takes the answer only from a replica it asked, while it
// lags behind the end the answer names, only for the configuration it lags
// behind or a later one (a record of an older one may predate a
// configuration that listed it again), and only while no newer
// configuration it holds lists it and it voted in none.
TEST_F(RsmTest, AMemberBehindTheEndToldThatItWasLeftOutCleansUp) {
  const Guid third = Guid::generate();
  struct Case {
    const char* id;
    std::int64_t defunct;            // the configuration it lags behind
    std::vector<Guid> newer;         // the members of configuration 36 it knows; empty: none
    Guid from;                       // who tells it
    std::vector<std::int64_t> told;  // the msg_defunct's body
    std::int64_t executed;           // its last executed slot
    std::int64_t votedIn;            // a configuration it holds a promise of; 0: none
    bool cleansUp;
  };
  // The rows that clean up come first: a state machine that does not keeps
  // asking, in the journal the later rows read.
  const std::vector<Case> cases = {
      {"told for its configuration", 1, {}, peer_, {1, 35}, 3, 0, true},
      {"told for a later one", 1, {}, peer_, {36, 50}, 3, 0, true},
      {"having voted in its configuration", 1, {}, peer_, {1, 35}, 3, 1, true},
      {"told for an older one", 36, {peer_, node_}, peer_, {1, 35}, 3, 0, false},
      {"a member of the newer one it knows", 1, {peer_, node_}, peer_, {1, 35}, 3, 0, false},
      {"by an outsider", 1, {}, outsider_, {1, 35}, 3, 0, false},
      {"by a member it did not ask", 1, {}, third, {1, 35}, 3, 0, false},
      {"a plain msg_defunct", 1, {}, peer_, {1}, 3, 0, false},
      {"after it executed through the end", 1, {}, peer_, {1, 35}, 35, 0, false},
      {"having voted in a later one", 1, {}, peer_, {1, 35}, 3, 70, false},
  };
  const auto requests = [&] {
    std::size_t count = 0;
    for (const auto& line : roles_->journal)
      if (line.rfind("sergeant request_sync ", 0) == 0) ++count;
    roles_->journal.clear();
    return count;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<boost::system::error_code> completed;
    const auto machine = joinAndPropose(c.id, {node_, peer_, third}, completed);
    ASSERT_TRUE(machine);
    auto& app = store_.apps[c.id];
    app.lastExecuted = c.executed;
    if (!c.newer.empty()) app.configurations.push_back(config(36, c.newer, c.id));
    if (c.votedIn != 0)
      store_.acceptorState[c.id].promises[c.votedIn] =
          makeBallotNumber(1, makeAddress(peer_, c.id));
    receive(peer_, c.id, msg_defunct, i64s({c.defunct}));
    EXPECT_EQ(requests(), 1u);
    receive(c.from, c.id, msg_defunct, i64s(c.told));
    EXPECT_EQ(machine->toldLeftOutAt().has_value(), c.cleansUp);
    EXPECT_EQ(machine->cleanupScheduled(), c.cleansUp);
    roles_->journal.clear();
    clock_.advance(boost::posix_time::seconds(3));
    loop_.runUntilIdle();
    EXPECT_EQ(requests() > 0, !c.cleansUp);
    for (int retry = 0; retry < 10; ++retry) {
      clock_.advance(boost::posix_time::seconds(31));
      loop_.runUntilIdle();
    }
    EXPECT_EQ(!rsm(c.id), c.cleansUp);
    EXPECT_EQ(completed, c.cleansUp
                             ? std::vector<boost::system::error_code>{makeErrorCode(err_timed_out)}
                             : std::vector<boost::system::error_code>{});
    if (c.votedIn != 0) {
      EXPECT_EQ(store_.acceptorState.count(c.id) > 0 &&
                    store_.acceptorState[c.id].promises.count(c.votedIn) > 0,
                !c.cleansUp);
    }
    roles_->journal.clear();
  }
}

// A msg_defunct changes nothing of a configuration this node does not
// hold, and a left-out answer that this node did not ask for changes
// nothing at all: one such message from a stale or mistaken peer would
// otherwise stop the configuration here for good, and the peers' with it,
// or erase the votes of a live one.
TEST_F(RsmTest, AnUnaskedOrForeignMsgDefunctChangesNothing) {
  constexpr std::int64_t kFar = std::int64_t{1} << 62;
  struct Case {
    const char* id;
    std::vector<std::int64_t> body;
  };
  const std::vector<Case> cases = {
      {"a configuration it does not hold", {kFar - 1}},
      {"an unasked left-out answer for one it does not hold", {kFar - 1, kFar - 1}},
      {"an unasked left-out answer for its own", {1, 35}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<boost::system::error_code> completed;
    const auto machine = joinAndPropose(c.id, {node_, peer_}, completed);
    ASSERT_TRUE(machine);
    store_.apps[c.id].lastExecuted = 10;
    const BallotNumber promise = makeBallotNumber(3, makeAddress(peer_, c.id));
    store_.acceptorState[c.id].promises[1] = promise;
    receive(peer_, c.id, msg_defunct, i64s(c.body));
    for (int retry = 0; retry < 3; ++retry) {
      clock_.advance(boost::posix_time::seconds(31));
      loop_.runUntilIdle();
    }
    EXPECT_EQ(machine->highestDefunctConfiguration(), 0);
    EXPECT_FALSE(machine->toldLeftOutAt());
    EXPECT_FALSE(machine->cleanupScheduled());
    ASSERT_EQ(rsm(c.id), machine);
    EXPECT_EQ(store_.rows.at(c.id).highestDefunct, 0);
    EXPECT_EQ(store_.acceptorState[c.id].promises[1], promise);
    EXPECT_TRUE(completed.empty());
    // Configuration 1 is still served: a message of it reaches its replica.
    takeSent();
    roles_->journal.clear();
    receive(peer_, c.id, msg_slot_status, i64s({1, 4}));
    EXPECT_EQ(sentTypes(), std::vector<MessageType>{});
    EXPECT_TRUE(std::any_of(roles_->journal.begin(), roles_->journal.end(),
                            [](const std::string& line) {
                              return line.rfind("replica 1 message msg_slot_status", 0) == 0;
                            }))
        << ::testing::PrintToString(roles_->journal);
  }
}

// One node running the real roles over the in-memory store, the test
// playing its peers by hand.
class RsmRealRolesTest : public HostFixture {
 protected:
  void SetUp() override {
    make_roles_ = [] { return boost::make_shared<DefaultRoleFactory>(); };
    startNode();
  }
};

// The stranger's attempt as the real roles meet it. A member wrote two
// records; a node in no configuration of the state machine, under a fresh
// id, joins a configuration of its own that starts at the next slot and
// names this node, asks for the state, and sends a decision for that slot.
// It gets no state, its decision is neither performed nor answered, and
// the member's next write is performed at that slot.
TEST_F(RsmRealRolesTest, AStrangersJoinGetsItNoStateAndItsDecisionChangesNothing) {
  receive(peer_, "v", msg_join, join(1, config(1, {node_, peer_}, "v")));
  ASSERT_TRUE(rsm("v"));
  const auto decide = [&](const Guid& from, std::int64_t configurationId, std::int64_t slot,
                          const std::string& request) {
    receive(from, "v", msg_decision, [&](net::messaging::ThriftBuffer& out) {
      out.protocol().writeI64(configurationId);
      out.protocol().writeI64(slot);
      makeProposal(from, slot, ProposalType::MODIFY, request).write(&out.protocol());
    });
  };
  decide(peer_, 1, 1, "secret");
  decide(peer_, 1, 2, "second");
  ASSERT_EQ(store_.apps["v"].lastExecuted, 2);
  takeSent();

  receive(outsider_, "v", msg_join, join(3, config(3, {node_, outsider_}, "v")));
  receive(outsider_, "v", msg_sync_request, [](net::messaging::ThriftBuffer& out) {
    out.serializer().writeString(std::string(16, 's'));
  });
  decide(outsider_, 3, 3, "rewritten");
  for (const auto& sent : takeSent()) {
    SCOPED_TRACE(::testing::PrintToString(sent.type));
    EXPECT_NE(sent.type, msg_sync_response);
    EXPECT_NE(sent.type, msg_sync_response_frag);
    EXPECT_NE(sent.type, msg_performed);
  }
  EXPECT_EQ(store_.apps["v"].lastExecuted, 2);
  EXPECT_EQ(rsm("v")->replicaCount(), 1u);

  decide(peer_, 1, 3, "third");
  ASSERT_EQ(store_.apps["v"].lastExecuted, 3);
  EXPECT_EQ(store_.apps["v"].log.back().slot, 3);
  EXPECT_EQ(store_.apps["v"].log.back().result, "done:third");
  rsm("v")->checkInvariants();
}

// A former member's record that this node was left out after configuration
// 1 stays true after a later configuration lists the node again. Having
// voted there, and restarted before what its state machine stored of that
// reconfiguration was kept (so that nothing stored names it), the node
// lags behind configuration 1 and asks for the state: the record's answer
// must not erase those votes, or two values could be chosen for one slot
// once it votes there again. The answer counts only from the replica it
// asked.
TEST_F(RsmRealRolesTest, ALeftOutAnswerErasesNoVotesOfALaterConfiguration) {
  const Guid second = Guid::generate();
  const Guid third = Guid::generate();
  struct Case {
    const char* id;
    bool votedLater;  // it voted in configuration 70, which lists it again
    bool fromAsked;   // the answer comes from the replica it asked
    bool cleansUp;
  };
  const std::vector<Case> cases = {
      {"having voted in a later configuration", true, true, false},
      {"told by the replica it asked", false, true, true},
      {"told by a replica it did not ask", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    receive(peer_, c.id, msg_join, join(1, config(1, {node_, peer_, second}, c.id)));
    ASSERT_TRUE(rsm(c.id));
    if (c.votedLater) {
      // Its replica performed the reconfiguration to 70 (what the state
      // machine stored of it the restart below loses) and voted there.
      const Configuration later = config(70, {node_, peer_, third}, c.id);
      onLoop([&] { rsm(c.id)->spawn_replica(later); });
      const BallotNumber promised = makeBallotNumber(5, makeAddress(peer_, c.id));
      receive(peer_, c.id, msg_p1a, [&](net::messaging::ThriftBuffer& out) {
        out.protocol().writeI64(70);
        promised.write(&out.protocol());
        out.protocol().writeI64(0);
      });
      ASSERT_EQ(store_.acceptorState[c.id].promises.count(70), 1u);
    }
    receive(peer_, c.id, msg_defunct, i64s({1}));
  }
  // Configuration 70 is stored nowhere: the node restarts before its
  // state machine kept the reconfiguration. Each state machine asks at its
  // start.
  restart();
  std::map<std::string, Guid> asked;
  for (const auto& sent : takeSent())
    if (sent.type == msg_sync_request) asked[sent.id] = sent.to;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(asked.count(c.id), 1u);
    const Guid& target = asked.at(c.id);
    const Guid other = target == peer_ ? second : peer_;
    receive(c.fromAsked ? target : other, c.id, msg_defunct, i64s({1, 35}));
    EXPECT_EQ(rsm(c.id)->toldLeftOutAt().has_value(), c.cleansUp);
  }
  for (int retry = 0; retry < 10; ++retry) {
    clock_.advance(boost::posix_time::seconds(31));
    loop_.runUntilIdle();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(!rsm(c.id), c.cleansUp);
    EXPECT_EQ(
        store_.acceptorState.count(c.id) > 0 && store_.acceptorState[c.id].promises.count(70) > 0,
        c.votedLater);
  }
}

// A join for a configuration that starts past the last slot a replica's
// window holds names nothing that can exist: the peer's fault, dropped with
// a warning, and no failure of this node's (building a replica for it would
// fail as if the node had). Whether the join creates the state machine or
// reaches one this node holds.
TEST_F(RsmRealRolesTest, AJoinForAConfigurationPastTheLastSlotIsThePeersFault) {
  const std::int64_t past = SlotWindow::kNoLastSlot + 1;
  testing::HeardStorageFailures handler;
  receive(peer_, "held", msg_join, join(1, config(1, {node_, peer_}, "held")));
  ASSERT_TRUE(rsm("held"));
  for (const char* id : {"held", "new"}) {
    SCOPED_TRACE(id);
    receive(peer_, id, msg_join, join(past, config(past, {node_, peer_}, id)));
    EXPECT_TRUE(handler.heard().empty());
  }
  EXPECT_EQ(rsm("held")->replicaCount(), 1u);
  EXPECT_FALSE(rsm("new"));
  // A join for a configuration at the last slot makes a state machine this
  // node does not hold yet.
  const std::int64_t last = SlotWindow::kNoLastSlot;
  receive(peer_, "new", msg_join, join(last, config(last, {node_, peer_}, "new")));
  EXPECT_TRUE(handler.heard().empty());
  ASSERT_TRUE(rsm("new"));
  EXPECT_EQ(rsm("new")->replicaCount(), 1u);
}

TEST_F(RsmTest, SendersTable) {
  struct Case {
    const char* name;
    Guid from;
    bool acts;
  };
  for (const auto& c : {Case{"self", node_, true}, Case{"member", peer_, true},
                        Case{"outsider", outsider_, false}}) {
    SCOPED_TRACE(c.name);
    roles_->journal.clear();
    // msg_read: answered only to a known node.
    receive(c.from, "v", msg_read, [](net::messaging::ThriftBuffer& out) {
      out.protocol().writeI64(5);
      out.serializer().writeString("q");
    });
    const auto sent = takeSent();
    EXPECT_EQ(sent.size(), c.acts && c.from != node_ ? 1u : 0u);
    if (!sent.empty()) {
      EXPECT_EQ(sent[0].type, msg_read_response);
    }
    // msg_performed: reaches the callbacks only from a known node.
    receive(c.from, "v", msg_performed, [&](net::messaging::ThriftBuffer& out) {
      out.protocol().writeI64(1);
      makeProposalId(toBinaryString(node_), 42).write(&out.protocol());
      out.protocol().writeI64(3);
    });
    EXPECT_EQ(roles_->journal.size(), c.acts ? 1u : 0u);
    // msg_defunct: prunes only from a known node.
    receive(c.from, "v", msg_defunct, i64s({0}));
    EXPECT_EQ(machine_->highestDefunctConfiguration(), 0);
  }
  // An outsider's destroyed changes nothing; a member's ends the state
  // machine inside the message that carries it.
  receive(outsider_, "v", msg_state_machine_destroyed);
  EXPECT_TRUE(replicator_->getStateMachine("v"));
  EXPECT_TRUE(machine_->running());
  receive(outsider_, "v", msg_join, join(1, config(1, {node_, outsider_}, "v")));
  EXPECT_EQ(machine_->replicaCount(), 1u);
  receive(peer_, "v", msg_state_machine_destroyed);
  EXPECT_FALSE(replicator_->getStateMachine("v"));
  EXPECT_FALSE(machine_->running());
  EXPECT_EQ(store_.apps.count("v"), 0u);
  EXPECT_EQ(store_.acceptorState.count("v"), 0u);
  EXPECT_TRUE(store_.rows.at("v").deleted);
}

// A join vouches for nothing but its sender's word. Once this node holds a
// configuration of the state machine, one that follows becomes its own only
// as its own replica decides it: neither a stranger's join naming itself
// and this node (anyone may reach the port under a fresh id) nor a member's
// join of a configuration this node has not decided (a reconfiguration
// that lost its slot, or one it has not performed yet) builds a replica,
// ends the current one early, or makes anyone a sender whose messages
// count or who may ask for the state. The configuration the replica
// decides is served.
TEST_F(RsmTest, AJoinOfAConfigurationThisNodeDidNotDecideChangesNothing) {
  const Guid third = Guid::generate();
  struct Case {
    const char* name;
    Guid from;
    Configuration joined;
  };
  store_.apps["v"].lastExecuted = 2;
  const std::vector<Case> cases = {
      {"a stranger's, from the next slot on", outsider_, config(3, {node_, outsider_}, "v")},
      {"a stranger's, beside a member", outsider_, config(36, {node_, peer_, outsider_}, "v")},
      {"a member's, never decided", peer_, config(36, {node_, peer_}, "v")},
      {"a member's, naming a newcomer", peer_, config(40, {node_, peer_, third}, "v")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    roles_->journal.clear();
    receive(c.from, "v", msg_join, join(c.joined.first_slot, c.joined));
    EXPECT_EQ(roles_->journal, std::vector<std::string>{});
    EXPECT_EQ(machine_->replicaCount(), 1u);
    EXPECT_TRUE(isNullConfiguration(roles_->replica("v", 1)->successor));
    EXPECT_EQ(sentTypes(), std::vector<MessageType>{});
    EXPECT_FALSE(machine_->isKnownSender(makeAddress(outsider_, "v")));
    EXPECT_FALSE(machine_->isKnownSender(makeAddress(third, "v")));
    // Its decision reaches no replica: the sender is asked to join.
    roles_->journal.clear();
    receive(c.from, "v", msg_decision, [&](net::messaging::ThriftBuffer& out) {
      out.protocol().writeI64(c.joined.first_slot);
      out.protocol().writeI64(c.joined.first_slot);
      makeProposal(c.from, 9, ProposalType::MODIFY, "x").write(&out.protocol());
    });
    EXPECT_EQ(roles_->journal, std::vector<std::string>{});
    EXPECT_EQ(sentTypes(), std::vector<MessageType>{msg_join_request});
    machine_->checkInvariants();
  }
  const Configuration decided = config(36, {node_, peer_, third}, "v");
  roles_->journal.clear();
  performReconfiguration(decided);
  EXPECT_TRUE(journalHas("replica 1 successor 36"));
  EXPECT_TRUE(journalHas("replica 36 start"));
  EXPECT_EQ(machine_->replicaCount(), 2u);
  EXPECT_TRUE(machine_->isKnownSender(makeAddress(third, "v")));
  EXPECT_FALSE(machine_->isKnownSender(makeAddress(outsider_, "v")));
  // Its members' joins of it change nothing more.
  roles_->journal.clear();
  receive(third, "v", msg_join, join(36, decided));
  EXPECT_EQ(roles_->journal, std::vector<std::string>{});
}

// A member whose replica performed a reconfiguration this node has not
// (its join names a configuration past this node's executed slot) holds the
// state this node lacks. Once the configuration this node lags in is
// defunct, its other members answer with msg_defunct, and one that cleaned
// up keeps nothing but a tombstone: that member is asked for the state
// first, while it keeps repeating its join, and a stranger's join or one of
// a configuration this node has reached changes whom it asks in nothing.
TEST_F(RsmTest, AMemberAheadIsAskedForTheStateBeforeTheSendersOfDefunct) {
  const Guid third = Guid::generate();
  struct Case {
    const char* id;
    Guid joiner;
    std::int64_t joined;    // the first slot of the configuration it announces
    std::int64_t quietFor;  // seconds from the join to the msg_defunct
    Guid asked;
  };
  const std::vector<Case> cases = {
      {"a member ahead", peer_, 37, 0, peer_},
      {"a member ahead gone quiet", peer_, 37, 7, third},
      {"a stranger", outsider_, 37, 0, third},
      {"a member of a configuration this node reached", peer_, 3, 0, third},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    receive(peer_, c.id, msg_join, join(1, config(1, {node_, peer_, third}, c.id)));
    ASSERT_TRUE(rsm(c.id));
    store_.apps[c.id].lastExecuted = 2;
    receive(c.joiner, c.id, msg_join,
            join(c.joined, config(c.joined, {node_, peer_, c.joiner}, c.id)));
    clock_.advance(boost::posix_time::seconds(c.quietFor));
    loop_.runUntilIdle();  // the timers of the rows before
    roles_->journal.clear();
    receive(third, c.id, msg_defunct, i64s({1}));
    EXPECT_EQ(rsm(c.id)->highestDefunctConfiguration(), 1);
    EXPECT_EQ(roles_->journal,
              std::vector<std::string>{"sergeant request_sync 1 " + c.asked.toString()});
  }
}

// A configuration ends (msg_defunct) at the word of one of its members, or
// of this node's own replica of it: only its members send and receive its
// messages, which are what such an answer replies to. A member of another
// configuration alone ends nothing.
TEST_F(RsmTest, AConfigurationEndsOnlyAtTheWordOfItsMembers) {
  const Guid third = Guid::generate();
  performReconfiguration(config(36, {node_, third}, "v"));
  struct Case {
    const char* name;
    Guid from;
    std::int64_t defunct;  // the configuration it says ended
    std::int64_t highestDefunct;
  };
  // The rows that end nothing come first.
  const std::vector<Case> cases = {
      {"a member of the later configuration only", third, 1, 0},
      {"a member of the earlier configuration only, of the later", peer_, 36, 0},
      {"a stranger", outsider_, 1, 0},
      {"a member", peer_, 1, 1},
      {"this node's own replica", node_, 36, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receive(c.from, "v", msg_defunct, i64s({c.defunct}));
    EXPECT_EQ(machine_->highestDefunctConfiguration(), c.highestDefunct);
    EXPECT_EQ(store_.rows.at("v").highestDefunct, c.highestDefunct);
  }
}

TEST_F(RsmTest, ClientCodes) {
  // A second replica for configuration 10, so 7 can move on.
  performReconfiguration(config(10, {node_, peer_}, "v"));
  ASSERT_EQ(machine_->replicaCount(), 2u);
  struct Case {
    const char* name;
    std::function<void()> setUp;
    ErrorCode execute;
    ErrorCode reconfigure;
    ErrorCode read;
  };
  const std::vector<Case> cases = {
      {"first takes it", [] {}, err_success, err_success, err_success},
      {"7 moves on", [&] { roles_->script(1).submit = err_use_new_configuration; }, err_success,
       err_success, err_success},
      {"every replica 7",
       [&] {
         roles_->script(1).submit = err_use_new_configuration;
         roles_->script(10).submit = err_use_new_configuration;
       },
       err_no_local_replica, err_use_new_configuration, err_success},
      {"no room",
       [&] {
         roles_->script(1).submit = err_no_buffer_space;
         roles_->script(10).submit = err_no_buffer_space;
       },
       err_no_buffer_space, err_no_buffer_space, err_success},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    roles_->script(1) = {};
    roles_->script(10) = {};
    c.setUp();
    ErrorCode execute, reconfigure, read;
    int callbacks = 0;
    onLoop([&] {
      execute = machine_->propose_modification("x", [&](auto&&...) { ++callbacks; });
      reconfigure = machine_->propose_reconfiguration({}, 5, [&](auto&&...) { ++callbacks; });
      read = machine_->start_quorum_read(
          "q", [&](auto&&...) { ++callbacks; }, boost::posix_time::seconds(1));
    });
    EXPECT_EQ(execute, c.execute);
    EXPECT_EQ(reconfigure, c.reconfigure);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(callbacks, 0);
  }
  ErrorCode configuration = err_success;
  std::int64_t reportedId = 0;
  std::map<Guid, std::int32_t> view;
  onLoop([&] {
    configuration = machine_->report_configuration(
        [&](const boost::system::error_code&, std::int64_t id, std::map<Guid, std::int32_t> v) {
          reportedId = id, view = v;
        });
  });
  EXPECT_EQ(configuration, err_success);
  EXPECT_EQ(reportedId, 10);
  EXPECT_EQ(view, (std::map<Guid, std::int32_t>{{node_, 1}, {peer_, 1}}));
}

TEST_F(RsmTest, WithoutReplicaAndAfterErasure) {
  // A state machine whose only configuration leaves this node out.
  withLoopThread([&] { replicator_->createStateMachine("w", {{peer_, 1}}); });
  const auto other = rsm("w");
  for (const auto& [machine, destroyed] :
       {std::make_pair(other, false), std::make_pair(machine_, true)}) {
    if (destroyed) receive(peer_, "v", msg_state_machine_destroyed);
    SCOPED_TRACE(destroyed ? "erased" : "no replica");
    int callbacks = 0;
    std::vector<ErrorCode> codes;
    std::int64_t reportedId = 0;
    onLoop([&, machine = machine] {
      codes.push_back(machine->propose_modification("x", [&](auto&&...) { ++callbacks; }));
      codes.push_back(machine->propose_reconfiguration({}, 5, [&](auto&&...) { ++callbacks; }));
      codes.push_back(machine->start_quorum_read(
          "q", [&](auto&&...) { ++callbacks; }, boost::posix_time::seconds(1)));
      codes.push_back(machine->report_configuration([&](auto&&, std::int64_t id, auto&&) {
        ++callbacks;
        reportedId = id;
      }));
      codes.push_back(machine->propose_destruction([&](auto&&...) { ++callbacks; }));
    });
    if (destroyed) {
      EXPECT_EQ(codes, std::vector<ErrorCode>(5, err_state_machine_destroyed));
      EXPECT_EQ(callbacks, 0);
    } else {
      EXPECT_EQ(codes, (std::vector<ErrorCode>{err_no_local_replica, err_no_local_replica,
                                               err_no_local_replica, err_no_configuration,
                                               err_no_local_replica}));
      EXPECT_EQ(callbacks, 1);
      EXPECT_EQ(reportedId, -1);
    }
    EXPECT_EQ(machine->getId(), destroyed ? "v" : "w");
  }
}

TEST_F(RsmTest, ReproposalRefusedOrHomelessCompletesItsCallback) {
  for (ErrorCode refusal : {err_no_buffer_space, err_use_new_configuration}) {
    SCOPED_TRACE(refusal);
    roles_->script(1) = {};
    boost::system::error_code completed;
    int calls = 0;
    onLoop([&] {
      ASSERT_EQ(machine_->propose_modification("x",
                                               [&](const boost::system::error_code& ec, auto&&) {
                                                 completed = ec;
                                                 ++calls;
                                               }),
                err_success);
    });
    auto* shared = roles_->sharedState("v");
    ASSERT_EQ(shared->callbacks.callbacks.size(), 1u);
    const ProposalId id = shared->callbacks.callbacks.begin()->first;
    roles_->script(1).propose = refusal;
    onLoop([&] { shared->repropose(makeProposal(id.client_id, id.client_command_id, 0, "x")); });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(completed, makeErrorCode(refusal == err_no_buffer_space ? err_no_buffer_space
                                                                      : err_no_local_replica));
    EXPECT_TRUE(shared->callbacks.is_empty());
  }
}

TEST_F(RsmTest, DestroyPerformedInsideTheReplicasCall) {
  roles_->script(0).performNow = true;
  boost::system::error_code ec;
  std::vector<boost::system::error_code> results;
  withLoopThread([&] {
    machine_->destroy([&](const boost::system::error_code& e, auto&&) { results.push_back(e); },
                      ec);
  });
  loop_.runUntilIdle();
  EXPECT_EQ(ec, makeErrorCode(err_success));
  EXPECT_EQ(results,
            std::vector<boost::system::error_code>{makeErrorCode(err_state_machine_destroyed)});
  EXPECT_FALSE(machine_->running());
  EXPECT_FALSE(roles_->replica("v", 1));  // released after the call
  withLoopThread([&] {
    machine_->execute(
        "x", [&](auto&&...) { results.push_back({}); }, ec);
  });
  EXPECT_EQ(ec, makeErrorCode(err_state_machine_destroyed));
  EXPECT_EQ(results.size(), 1u);
}

TEST_F(RsmTest, ExecuteCarriesItsResultToTheCallback) {
  roles_->script(0).performNow = true;
  boost::system::error_code ec, completed;
  std::string result;
  withLoopThread([&] {
    machine_->execute(
        "x",
        [&](const boost::system::error_code& e, const std::string& r) {
          completed = e, result = r;
        },
        ec);
  });
  EXPECT_EQ(ec, makeErrorCode(err_success));
  EXPECT_EQ(completed, makeErrorCode(err_success));
  EXPECT_EQ(result, "done:x");
  // A quorum read answered by this node alone, through the dispatcher.
  receive(node_, "v", msg_read, [](net::messaging::ThriftBuffer& out) {
    out.protocol().writeI64(5);
    out.serializer().writeString("q");
  });
}

// A peer's read is answered with the local state. When the state machine
// cannot answer, nothing is sent (the reader's quorum or time-out decides
// without this node); a read the state machine refuses by the request's
// own bytes is the peer's fault, while a failure of the node's store is the
// node's own, which the process's handler hears.
TEST_F(RsmTest, ReadAnswersWithTheLocalStateAndNothingWhenTheReadThrows) {
  onLoop([&] { machine_->propose_modification("x", [](auto&&...) {}); });
  struct Case {
    const char* name;
    bool throws;   // the store fails
    bool refuses;  // the request is refused
  };
  testing::HeardStorageFailures handler;
  for (const Case& c : {Case{"answered", false, false}, Case{"the store fails", true, false},
                        Case{"the request is refused", false, true}}) {
    SCOPED_TRACE(c.name);
    handler.clear();
    app_->opened.back()->readThrows = c.throws;
    app_->opened.back()->readRefuses = c.refuses;
    receive(peer_, "v", msg_read, [](net::messaging::ThriftBuffer& out) {
      out.protocol().writeI64(5);
      out.serializer().writeString("q");
    });
    const auto sent = takeSent();
    const bool throws = c.throws || c.refuses;
    ASSERT_EQ(sent.size(), throws ? 0u : 1u);
    ASSERT_EQ(handler.heard().size(), c.throws ? 1u : 0u);
    if (c.throws) {
      EXPECT_EQ(handler.heard()[0].subject, "state machine v");
      EXPECT_EQ(handler.heard()[0].reason, "read failed");
    }
    if (throws) continue;
    EXPECT_EQ(sent[0].type, msg_read_response);
    net::messaging::ThriftDeserializer reader;
    reader.reset(sent[0].body.data(), sent[0].body.size());
    EXPECT_EQ(reader.readI64(), 5);
    EXPECT_EQ(reader.readI64(), 0);
    EXPECT_EQ(reader.readString(), "");
  }
}

TEST_F(RsmTest, QuorumReadCompletesOnceAndLeavesTheSpyMap) {
  std::vector<std::string> values;
  onLoop([&] {
    machine_->start_quorum_read(
        "q", [&](auto&&, const std::string& v) { values.push_back(v); },
        boost::posix_time::seconds(1));
  });
  ASSERT_EQ(machine_->spyCount(), 1u);
  const auto spy = roles_->spies.back().lock();
  ASSERT_TRUE(spy);
  onLoop([&] { spy->completion(makeErrorCode(err_success), "value"); });
  EXPECT_EQ(values, std::vector<std::string>{"value"});
  EXPECT_EQ(machine_->spyCount(), 0u);
  // A late response finds no spy.
  roles_->journal.clear();
  receive(peer_, "v", msg_read_response, i64s({1, 1}));
  EXPECT_TRUE(roles_->journal.empty());
}

TEST_F(RsmTest, SyncCompletionSpawnsCatchesUpAndPublishes) {
  struct Subscriber : SynchronousEventSubscriber<SyncDoneEvent> {
    void onEvent(const SyncDoneEvent& e) override { ids.push_back(e.stateMachineId); }
    std::vector<std::string> ids;
  } subscriber;
  SingletonWrapper<SyncDoneEventPublisher> publisher;
  subscriber.subscribe(*publisher);
  subscriber.enable();
  store_.apps["v"].configurations.push_back(config(20, {node_, peer_}, "v"));
  onLoop([&] { roles_->services.at("v")->on_sync_complete(); });
  EXPECT_TRUE(journalHas("replica 20 start"));
  EXPECT_TRUE(journalHas("replica 1 successor 20"));
  EXPECT_TRUE(journalHas("replica 20 catch_up"));
  EXPECT_EQ(subscriber.ids, std::vector<std::string>{"v"});
  subscriber.unsubscribeAll();
}

TEST_F(RsmTest, ReceiveCountersAreSharedAndTypeOutsideTheTableIsReported) {
  const auto p2a = Counter::find("paxos-msg-p2a-recv-counter");
  const auto total = Counter::find("paxos-msg-num-msg-types-recv-counter");
  ASSERT_TRUE(p2a && total);
  const auto before = p2a->get(), totalBefore = total->get();
  receive(peer_, "v", msg_p2a, i64s({1}));
  receive(peer_, "v", 25, i64s({1}));
  EXPECT_EQ(p2a->get(), before + 1);
  EXPECT_EQ(total->get(), totalBefore + 1);
  EXPECT_EQ(machine_->recv_counter_name(msg_sync_response_frag),
            "paxos-msg-sync-response-frag-recv-counter");
  EXPECT_EQ(machine_->recv_counter_name(-1), "");
  EXPECT_EQ(machine_->counters().size(), 21u);
}

}  // namespace
}  // namespace paxos
}  // namespace raru

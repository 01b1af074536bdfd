#include "raru/paxos/host/replicator.h"

#include <exception>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "common/classlib/testing/capture_appender.h"

#include "common/classlib/waitable.h"
#include "raru/paxos/host/testing/hostfixture.h"
#include "raru/paxos/roles/fatalstoragefailure.h"
#include "raru/paxos/roles/testing/configscope.h"
#include "raru/paxos/roles/testing/heardstoragefailures.h"
#include "raru/paxos/storage/sqlite/storageerror.h"
#include "upgrade/featurelevel.h"

namespace raru {
namespace paxos {
namespace {

using testing::HostFixture;
using testing::SimulatedCrash;

class ReplicatorTest : public HostFixture {};

std::string printed(const Address& address) {
  std::ostringstream out;
  out << address;
  return out.str();
}

TEST_F(ReplicatorTest, CreateMakesTheFirstConfigurationFromTheView) {
  startNode();
  struct Case {
    std::string id;
    std::map<Guid, std::int32_t> view;  // empty: this node alone
    std::set<WeightedReplica> expected;
  };
  const std::vector<Case> cases = {
      {"alone", {}, {makeWeightedReplica(makeAddress(node_, "alone"), 1)}},
      {"view",
       {{node_, 1}, {peer_, 2}},
       {makeWeightedReplica(makeAddress(node_, "view"), 1),
        makeWeightedReplica(makeAddress(peer_, "view"), 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    withLoopThread([&] {
      auto made = c.view.empty() ? replicator_->createStateMachine(c.id)
                                 : replicator_->createStateMachine(c.id, c.view);
      ASSERT_TRUE(made);
      EXPECT_EQ(made->getId(), c.id);
    });
    const auto& stored = store_.apps[c.id].configurations;
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].first_slot, 1);
    EXPECT_EQ(stored[0].replicas, c.expected);
    EXPECT_TRUE(journalHas("replica 1 start"));
    EXPECT_TRUE(store_.rows.count(c.id));
  }
  std::deque<std::string> ids = {"stale"};
  replicator_->getStateMachineIds(ids);
  EXPECT_EQ(ids, (std::deque<std::string>{"alone", "view"}));
  replicator_->checkInvariants();
}

TEST_F(ReplicatorTest, SecondCreateIsRefusedBeforeTheApplicationStoresAnything) {
  startNode();
  withLoopThread([&] { replicator_->createStateMachine("v"); });
  const auto opened = app_->opened.size();
  const auto writes = store_.writes();
  withLoopThread([&] {
    try {
      replicator_->createStateMachine("v", {{peer_, 1}});
      FAIL() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "RSM v exists or previously existed");
    }
  });
  EXPECT_EQ(app_->opened.size(), opened);
  EXPECT_EQ(store_.writes(), writes);
  // The first one's stored configuration is untouched.
  EXPECT_EQ(store_.apps["v"].configurations[0].replicas.size(), 1u);
}

TEST_F(ReplicatorTest, AFailedCreateLeavesNothingAndTheIdFree) {
  startNode();
  roles_->replicaThrows = true;
  withLoopThread([&] { EXPECT_THROW(replicator_->createStateMachine("v"), std::runtime_error); });
  EXPECT_FALSE(replicator_->getStateMachine("v"));
  EXPECT_EQ(store_.rows.count("v"), 0u);
  EXPECT_EQ(store_.apps.count("v"), 0u);
  EXPECT_EQ(store_.acceptorState.count("v"), 0u);
  roles_->replicaThrows = false;
  withLoopThread([&] { EXPECT_TRUE(replicator_->createStateMachine("v")); });
  replicator_->checkInvariants();
}

TEST_F(ReplicatorTest, BlockingCallsRefuseTheLoopThreadAndAStoppedLoop) {
  startNode();
  withLoopThread([&] { replicator_->createStateMachine("v"); });
  const auto made = rsm("v");
  // On the loop's own thread: refused at once, nothing posted.
  std::vector<std::string> errors;
  onLoop([&] {
    for (const auto& call :
         std::vector<std::function<void()>>{[&] { replicator_->createStateMachine("w"); },
                                            [&] {
                                              boost::system::error_code ec;
                                              made->execute(
                                                  "x", [](auto&&...) {}, ec);
                                            },
                                            [&] {
                                              boost::system::error_code ec;
                                              replicator_->destroyStateMachine(made, ec);
                                            }}) {
      try {
        call();
      } catch (const std::logic_error& e) {
        errors.push_back(e.what());
      }
    }
  });
  EXPECT_EQ(errors.size(), 3u);
  // The loop is not running: the work is dropped and the caller told.
  EXPECT_THROW(replicator_->createStateMachine("w"), kelda::EventLoopStopped);
  boost::system::error_code ec;
  EXPECT_THROW(made->execute(
                   "x", [](auto&&...) {}, ec),
               kelda::EventLoopStopped);
  EXPECT_FALSE(replicator_->getStateMachine("w"));
  EXPECT_EQ(store_.apps.count("w"), 0u);
}

TEST_F(ReplicatorTest, FeatureLevelChangeUpgradesOnTheLoopAndAStoppedLoopIsLogged) {
  SingletonWrapper<FeatureLevel> level;  // held, as the service holds it
  startNode();
  withLoopThread([&] { level->setForTesting(1300, 1300); });
  EXPECT_EQ(store_.schemaUpgrades, 1);
  EXPECT_NO_THROW(level->setForTesting(FeatureLevel::kDefaultLevel, FeatureLevel::kDefaultLevel));
  EXPECT_EQ(store_.schemaUpgrades, 1);
  // Once dropped, no change reaches it.
  replicator_.reset();
  withLoopThread([&] { level->setForTesting(1300, 1300); });
  level->setForTesting(FeatureLevel::kDefaultLevel, FeatureLevel::kDefaultLevel);
  EXPECT_EQ(store_.schemaUpgrades, 1);
}

TEST_F(ReplicatorTest, StartEnablesDeliveryOnce) {
  startNode(false);
  const auto c = config(1, {node_, peer_}, "v");
  receive(peer_, "v", msg_join, join(1, c));
  EXPECT_FALSE(replicator_->getStateMachine("v"));  // dropped before start
  replicator_->start();
  replicator_->start();
  loop_.runUntilIdle();
  receive(peer_, "v", msg_join, join(1, c));
  EXPECT_TRUE(replicator_->getStateMachine("v"));
}

// What a message for an id without an RSM leads to.
TEST_F(ReplicatorTest, UnknownIdTable) {
  startNode();
  struct Case {
    const char* name;
    std::function<void()> send;
    bool created;
    std::vector<MessageType> replies;  // to the sender, in order
  };
  const std::string id = "u";
  const auto both = config(1, {node_, peer_}, id);
  const std::vector<Case> cases = {
      {"join from a member", [&] { receive(peer_, id, msg_join, join(1, both)); }, true, {}},
      {"join from an outsider",
       [&] { receive(outsider_, id, msg_join, join(1, both)); },
       false,
       {}},
      {"join naming another configuration",
       [&] { receive(peer_, id, msg_join, join(2, both)); },
       false,
       {}},
      {"join without this node",
       [&] {
         receive(peer_, id, msg_join, join(1, config(1, {peer_, outsider_}, id)));
       },
       false,
       {}},
      {"join unreadable", [&] { receive(peer_, id, msg_join, i64s({1})); }, false, {}},
      {"p2a",
       [&] {
         receive(peer_, id, msg_p2a, i64s({5, 0}));
       },
       false,
       {msg_join_request}},
      {"heartbeat",
       [&] {
         receive(outsider_, id, msg_heartbeat, i64s({5, 0}));
       },
       false,
       {msg_join_request}},
      {"finished by its second id",
       [&] {
         receive(peer_, id, msg_finished, i64s({3, 5}));
       },
       false,
       {msg_join_request}},
      {"join request", [&] { receive(peer_, id, msg_join_request, i64s({5})); }, false, {}},
      {"destroyed", [&] { receive(peer_, id, msg_state_machine_destroyed); }, false, {}},
      {"read", [&] { receive(peer_, id, msg_read, i64s({1})); }, false, {}},
      {"performed", [&] { receive(peer_, id, msg_performed, i64s({1})); }, false, {}},
      {"type 25", [&] { receive(peer_, id, 25, i64s({1})); }, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    EXPECT_EQ(static_cast<bool>(replicator_->getStateMachine(id)), c.created);
    EXPECT_EQ(store_.rows.count(id) > 0, c.created);
    std::vector<MessageType> replies;
    for (const auto& sent : takeSent()) {
      EXPECT_EQ(sent.id, id);
      replies.push_back(sent.type);
      if (sent.type == msg_join_request) {
        EXPECT_EQ(i64Of(sent.body), 5);
      }
    }
    EXPECT_EQ(replies, c.replies);
    if (c.created) {
      EXPECT_TRUE(journalHas("replica 1 start"));
      // The next message reaches the RSM's own handler.
      receive(peer_, id, msg_p2a, i64s({1}));
      EXPECT_TRUE(journalHas("replica 1 message msg_p2a from " + peer_.toString() + " rest 0"));
      onLoop([&] { store_.rows.erase(id), store_.apps.erase(id), store_.acceptorState.erase(id); });
      replicator_.reset();
      startNode();
    }
  }
}

// A member that learnt of a state machine from a join and restarts: the
// first configuration is served again at once, before any peer speaks. A
// later configuration joined ahead of the slot that decides it is not
// stored, so the perform of that slot finds here what it finds everywhere.
TEST_F(ReplicatorTest, AJoinedFirstConfigurationIsServedAtOnceAfterARestart) {
  struct Case {
    const char* name;
    std::int64_t joined;
    bool served;
  };
  const std::vector<Case> cases = {
      {"first configuration", 1, true},
      {"later configuration", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = testing::MemoryStore();
    restart();
    const auto joined = config(c.joined, {node_, peer_}, "v");
    receive(peer_, "v", msg_join, join(c.joined, joined));
    ASSERT_TRUE(rsm("v"));
    EXPECT_EQ(rsm("v")->replicaCount(), 1u);
    restart();
    ASSERT_TRUE(rsm("v"));
    EXPECT_EQ(journalHas("replica " + std::to_string(c.joined) + " start"), c.served);
    ErrorCode code = err_success;
    std::int64_t reported = -1;
    onLoop([&] {
      code = rsm("v")->report_configuration(
          [&](const boost::system::error_code&, std::int64_t id,
              const std::map<Guid, std::int32_t>&) { reported = id; });
    });
    EXPECT_EQ(code, c.served ? err_success : err_no_configuration);
    EXPECT_EQ(reported, c.served ? c.joined : -1);
    replicator_->checkInvariants();
  }
}

TEST_F(ReplicatorTest, AJoinWhoseReplicaFailsLeavesNoConfigurationBehind) {
  startNode();
  roles_->replicaThrows = true;
  receive(peer_, "v", msg_join, join(1, config(1, {node_, peer_}, "v")));
  EXPECT_FALSE(replicator_->getStateMachine("v"));
  EXPECT_EQ(store_.rows.count("v"), 0u);
  EXPECT_EQ(store_.apps.count("v"), 0u);
  roles_->replicaThrows = false;
  receive(peer_, "v", msg_join, join(1, config(1, {node_, peer_}, "v")));
  ASSERT_TRUE(replicator_->getStateMachine("v"));
  EXPECT_EQ(store_.apps.at("v").configurations.size(), 1u);
  replicator_->checkInvariants();
}

// A state machine that fails to start (its replica cannot be built from
// what the node stored) is the node's own failure: the process ends and
// starts again, rather than keep a state machine that answers nobody.
TEST_F(ReplicatorTest, AStateMachineThatFailsToStartIsTheNodesOwn) {
  startNode();
  receive(peer_, "v", msg_join, join(1, config(1, {node_, peer_}, "v")));
  ASSERT_TRUE(rsm("v"));
  paxos::testing::HeardStorageFailures heard;
  make_roles_ = [this] {
    auto roles = boost::make_shared<testing::TestRoleFactory>(&store_);
    roles->replicaThrows = true;
    return roles;
  };
  restart();
  ASSERT_EQ(heard.heard().size(), 1u);
  EXPECT_EQ(heard.heard()[0].subject, "state machine v");
  EXPECT_EQ(heard.heard()[0].slot, 0);
}

TEST_F(ReplicatorTest, ADestroyedIdAnswersDestroyedAndNeverReturns) {
  startNode();
  roles_->script(0).performNow = true;
  withLoopThread([&] {
    auto made = replicator_->createStateMachine("v");
    boost::system::error_code ec;
    replicator_->destroyStateMachine(made, ec);
    EXPECT_EQ(ec, makeErrorCode(err_success));
  });
  EXPECT_FALSE(replicator_->getStateMachine("v"));
  EXPECT_TRUE(store_.rows.at("v").deleted);
  receive(peer_, "v", msg_p2a, i64s({1}));
  receive(peer_, "v", msg_state_machine_destroyed);
  const auto sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, msg_state_machine_destroyed);
  EXPECT_EQ(sent[0].to, peer_);
  net::messaging::ThriftDeserializer reader;
  reader.reset(sent[0].body.data(), sent[0].body.size());
  EXPECT_EQ(reader.readString(), "v");
  withLoopThread([&] { EXPECT_THROW(replicator_->createStateMachine("v"), std::logic_error); });
  receive(peer_, "v", msg_join, join(1, config(1, {node_, peer_}, "v")));
  EXPECT_FALSE(replicator_->getStateMachine("v"));
}

TEST_F(ReplicatorTest, AnOutsidersFloodIsLoggedAtABoundedRate) {
  startNode();
  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.replicator"));
  const auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& record : capture.records())
      if (record.level == log4cxx::Level::WARN_INT) ++n;
    return n;
  };
  const auto both = config(1, {node_, peer_}, "u");
  for (int i = 0; i < 100; ++i) receive(outsider_, "u", msg_join, join(1, both));
  EXPECT_EQ(warnings(), 20u);
  EXPECT_FALSE(replicator_->getStateMachine("u"));
  clock_.advance(boost::posix_time::seconds(61));
  receive(outsider_, "u", msg_join, join(1, both));
  EXPECT_EQ(warnings(), 22u);  // the count of lines left out, then the line
  EXPECT_NE(capture.records().back().message.find("Ignoring msg_join for u"), std::string::npos);
}

TEST_F(ReplicatorTest, TheCapBoundsWhatJoinsCreate) {
  testing::ConfigScope scope("<Raru><Paxos><MaxStateMachines>1</MaxStateMachines></Paxos></Raru>");
  startNode();
  receive(peer_, "a", msg_join, join(1, config(1, {node_, peer_}, "a")));
  receive(peer_, "b", msg_join, join(1, config(1, {node_, peer_}, "b")));
  EXPECT_TRUE(replicator_->getStateMachine("a"));
  EXPECT_FALSE(replicator_->getStateMachine("b"));
  EXPECT_EQ(store_.rows.count("b"), 0u);
}

// The bound given at the start holds for every creation, a peer's join as
// this node's own, and refuses before anything of the id is written; a
// place that frees up takes the next creation.
TEST_F(ReplicatorTest, TheBoundRefusesEveryCreationBeforeAnythingIsWritten) {
  // The bound given wins over the setting.
  testing::ConfigScope scope("<Raru><Paxos><MaxStateMachines>1</MaxStateMachines></Paxos></Raru>");
  max_state_machines_ = 2;
  startNode();
  roles_->script(0).performNow = true;
  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.replicator"));
  receive(peer_, "a", msg_join, join(1, config(1, {node_, peer_}, "a")));
  withLoopThread([&] { replicator_->createStateMachine("b"); });
  ASSERT_TRUE(replicator_->getStateMachine("a"));
  ASSERT_TRUE(replicator_->getStateMachine("b"));

  const auto writes = store_.writes();
  withLoopThread([&] {
    try {
      replicator_->createStateMachine("c", {{node_, 1}, {peer_, 1}});
      ADD_FAILURE() << "not refused";
    } catch (const StateMachineBoundReached& e) {
      EXPECT_STREQ(e.what(),
                   "Not creating RSM c: this node holds 2 state machines, the most it may");
    }
  });
  receive(peer_, "d", msg_join, join(1, config(1, {node_, peer_}, "d")));
  EXPECT_EQ(store_.writes(), writes);
  for (const char* id : {"c", "d"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(replicator_->getStateMachine(id));
    EXPECT_EQ(store_.apps.count(id), 0u);
    EXPECT_EQ(store_.rows.count(id), 0u);
  }
  std::vector<std::string> lines;  // without the source location in front
  for (const auto& record : capture.records())
    if (record.level == log4cxx::Level::WARN_INT)
      lines.push_back(record.message.substr(record.message.find(' ') + 1));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[] Not creating RSM c: this node holds 2 state machines, the most it may "
                       "(/Raru/Paxos/MaxStateMachines)",
                       "[] Not creating RSM d for " + printed(makeAddress(peer_, "d")) +
                           ": this node holds 2 state machines, the most it may "
                           "(/Raru/Paxos/MaxStateMachines)"}));

  // A destroyed state machine frees its place.
  withLoopThread([&] {
    boost::system::error_code ec;
    replicator_->destroyStateMachine(replicator_->getStateMachine("b"), ec);
    ASSERT_EQ(ec, makeErrorCode(err_success));
    EXPECT_TRUE(replicator_->createStateMachine("c"));
  });
  replicator_->checkInvariants();
}

namespace {

template <typename Raise>
std::exception_ptr failureOf(Raise raise) {
  try {
    raise();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// A failure that the application marks as the node's own.
struct MarkedFailure : virtual boost::exception, virtual std::exception {
  const char* what() const noexcept override { return "the application's own store failed"; }
};

}  // namespace

// A creation that fails at any of its writes, this node's own or a peer's
// join, leaves nothing of the id (no RSM, handler, row, acceptor state or
// application data), so that the id is free for the next try; this node's
// creator hears that it failed, never "exists" (which callers take for a
// state machine that is there). A failure of memory, or one the application
// marks so, is the node's own; so is an undo that fails.
TEST_F(ReplicatorTest, ACreationThatFailsAtAnyWriteLeavesNothingAndItsCreatorHearsIt) {
  const FatalStorageFailure marked{"vault v", 0, "the application's store ran out of memory"};
  struct Kind {
    const char* name;
    std::exception_ptr failure;
    // What the process's handler hears (the reason in part); empty subject:
    // nothing.
    FatalStorageFailure heard;
  };
  const Kind kinds[] = {
      {"SQLite out of memory",
       failureOf([] { sqlite::raiseStorageError(SQLITE_NOMEM, "out of memory"); }),
       {"state machine v", 0, "out of memory"}},
      {"allocator out of memory",
       failureOf([] { throw std::bad_alloc(); }),
       {"state machine v", 0, "bad_alloc"}},
      {"marked by the application",
       failureOf([&] { throw MarkedFailure() << errinfo_fatal_storage_failure(marked); }), marked},
      {"a full disk",
       failureOf([] { sqlite::raiseStorageError(SQLITE_FULL, "database or disk is full"); }),
       {}},
  };
  for (const Kind& kind : kinds) {
    for (const bool joined : {false, true}) {
      for (std::uint64_t k = 1;; ++k) {
        SCOPED_TRACE(std::string(kind.name) + (joined ? ", joined" : ", created") + ", write " +
                     std::to_string(k));
        store_ = testing::MemoryStore();
        restart();
        paxos::testing::HeardStorageFailures heard;
        store_.failAtWrite(k, kind.failure);
        const auto writes = store_.writes();
        bool failed = false;
        if (joined) {
          receive(peer_, "v", msg_join, join(1, config(1, {node_, peer_}, "v")));
        } else {
          withLoopThread([&] {
            try {
              replicator_->createStateMachine("v", {{node_, 1}, {peer_, 1}});
            } catch (const std::logic_error& e) {
              ADD_FAILURE() << "a failure heard as an id in use: " << e.what();
            } catch (const std::runtime_error& e) {
              failed = true;
              EXPECT_EQ(std::string(e.what()).rfind("Failed to create RSM v: ", 0), 0u) << e.what();
            }
          });
        }
        const bool struck = store_.writes() - writes >= k;
        if (joined) failed = struck;
        EXPECT_EQ(failed, struck);
        if (!struck) {
          ASSERT_TRUE(replicator_->getStateMachine("v"));
          EXPECT_TRUE(heard.heard().empty());
          break;
        }
        EXPECT_FALSE(replicator_->getStateMachine("v"));
        EXPECT_EQ(store_.rows.count("v"), 0u);
        EXPECT_EQ(store_.apps.count("v"), 0u);
        EXPECT_TRUE(store_.acceptorState["v"].empty());
        if (kind.heard.subject.empty()) {
          EXPECT_TRUE(heard.heard().empty());
        } else {
          ASSERT_EQ(heard.heard().size(), 1u);
          EXPECT_EQ(heard.heard()[0].subject, kind.heard.subject);
          EXPECT_EQ(heard.heard()[0].slot, kind.heard.slot);
          EXPECT_NE(heard.heard()[0].reason.find(kind.heard.reason), std::string::npos)
              << heard.heard()[0].reason;
        }
        // The id is free: the next try makes it.
        receive(peer_, "v", msg_join, join(1, config(1, {node_, peer_}, "v")));
        EXPECT_TRUE(replicator_->getStateMachine("v"));
        replicator_->checkInvariants();
      }
    }
  }
}

// A creation whose undo fails too leaves what it wrote: the node's own
// failure, which ends the process so that it starts again from what is
// stored, rather than go on beside a state machine half made.
TEST_F(ReplicatorTest, ACreationWhoseUndoFailsIsTheNodesOwn) {
  startNode();
  paxos::testing::HeardStorageFailures heard;
  const auto full =
      failureOf([] { sqlite::raiseStorageError(SQLITE_FULL, "database or disk is full"); });
  // The application's data is written first, then the row, whose write
  // fails; then the erase of the application's data fails.
  store_.failAtWrite(2, full);
  store_.failAtWrite(3, full);
  withLoopThread([&] {
    EXPECT_THROW(replicator_->createStateMachine("v", {{node_, 1}, {peer_, 1}}),
                 std::runtime_error);
  });
  EXPECT_FALSE(replicator_->getStateMachine("v"));
  EXPECT_EQ(store_.rows.count("v"), 0u);
  EXPECT_EQ(store_.apps.count("v"), 1u);
  ASSERT_EQ(heard.heard().size(), 1u);
  EXPECT_EQ(heard.heard()[0].subject, "state machine v");
  const std::string& reason = heard.heard()[0].reason;
  EXPECT_EQ(reason.rfind("a creation that failed (", 0), 0u) << reason;
  EXPECT_NE(reason.find("database or disk is full"), std::string::npos) << reason;
  EXPECT_NE(reason.find(") could not be taken back"), std::string::npos) << reason;
}

TEST_F(ReplicatorTest, JoinsForOverlongIdsCreateNothing) {
  startNode();
  const std::string longest(Replicator::kMaxStateMachineIdBytes, 'a');
  const std::string tooLong(Replicator::kMaxStateMachineIdBytes + 1, 'b');
  for (const auto& id : {longest, tooLong}) {
    receive(peer_, id, msg_join, join(1, config(1, {node_, peer_}, id)));
  }
  EXPECT_TRUE(replicator_->getStateMachine(longest));
  EXPECT_FALSE(replicator_->getStateMachine(tooLong));
  EXPECT_EQ(store_.rows.count(tooLong), 0u);
}

// A crash at each write of a destroy, then a restart over the store: no
// live row without acceptor state, and once the row is marked the id never
// serves again.
TEST_F(ReplicatorTest, CrashAtEachWriteOfADestroy) {
  for (std::uint64_t k = 1;; ++k) {
    SCOPED_TRACE(k);
    store_ = testing::MemoryStore();
    restart();
    roles_->script(0).performNow = true;
    withLoopThread([&] { replicator_->createStateMachine("v"); });
    ASSERT_FALSE(store_.acceptorState["v"].empty());
    store_.crashAtWrite(k);
    withLoopThread([&] {
      boost::system::error_code ec;
      try {
        replicator_->destroyStateMachine(replicator_->getStateMachine("v"), ec);
      } catch (const SimulatedCrash&) {
      }
    });
    const bool crashed = store_.crashed();
    restart();
    for (const auto& row : store_.rows)
      if (!row.second.deleted) {
        EXPECT_FALSE(store_.acceptorState[row.first].empty()) << row.first;
      }
    const bool marked = store_.rows.count("v") > 0 && store_.rows.at("v").deleted;
    EXPECT_EQ(static_cast<bool>(replicator_->getStateMachine("v")), !marked);
    if (marked) {
      receive(peer_, "v", msg_join, join(1, config(1, {node_, peer_}, "v")));
      EXPECT_FALSE(replicator_->getStateMachine("v"));
      withLoopThread([&] { EXPECT_THROW(replicator_->createStateMachine("v"), std::logic_error); });
    }
    replicator_->checkInvariants();
    if (!crashed) break;
  }
}

// The clean-up of a state machine this node left: only at the 30-second
// timer, and a crash at any of its writes leaves neither a live row without
// acceptor state nor a row marked deleted.
TEST_F(ReplicatorTest, CleanUpErasesOnlyAtTheTimerAndSurvivesACrashAtEachWrite) {
  for (std::uint64_t k = 1;; ++k) {
    SCOPED_TRACE(k);
    store_ = testing::MemoryStore();
    restart();
    roles_->script(0).done = true;
    receive(peer_, "v", msg_join, join(1, config(1, {node_, peer_}, "v")));
    ASSERT_TRUE(replicator_->getStateMachine("v"));
    receive(peer_, "v", msg_ready, i64s({2, 1}));
    EXPECT_TRUE(rsm("v")->cleanupScheduled());
    clock_.advance(boost::posix_time::seconds(29));
    loop_.runUntilIdle();
    EXPECT_TRUE(replicator_->getStateMachine("v"));
    // Another msg_ready starts the 30 seconds anew.
    receive(peer_, "v", msg_ready, i64s({2, 1}));
    clock_.advance(boost::posix_time::seconds(29));
    loop_.runUntilIdle();
    EXPECT_TRUE(replicator_->getStateMachine("v"));
    store_.crashAtWrite(k);
    clock_.advance(boost::posix_time::seconds(1));
    try {
      loop_.runUntilIdle();
    } catch (const SimulatedCrash&) {
      // The process died at that write: the loop's work ends there.
    }
    const bool crashed = store_.crashed();
    if (!crashed) {
      EXPECT_FALSE(replicator_->getStateMachine("v"));
      EXPECT_EQ(store_.rows.count("v"), 0u);
    }
    restart();
    for (const auto& row : store_.rows) {
      EXPECT_FALSE(row.second.deleted) << row.first;
      EXPECT_FALSE(store_.acceptorState[row.first].empty()) << row.first;
    }
    receive(peer_, "v", msg_p2a, i64s({1}));
    for (const auto& sent : takeSent()) EXPECT_NE(sent.type, msg_state_machine_destroyed);
    if (!crashed) break;
  }
}

// A state machine this node left and cleaned up: an old member's msg_join
// (sent at its start) must not make it vote again in a configuration it
// left, nor restart its command ids.
TEST_F(ReplicatorTest, ATombstoneAnswersDefunctAndTheNextRowContinuesIt) {
  startNode();
  roles_->script(0).done = true;
  const auto both = [&](std::int64_t first) { return config(first, {node_, peer_}, "v"); };
  receive(peer_, "v", msg_join, join(1, both(1)));
  ASSERT_TRUE(replicator_->getStateMachine("v"));
  // What the state machine stored when configuration 3 became defunct, and
  // the epoch its ids had reached.
  store_.rows["v"].highestDefunct = 3;
  store_.rows["v"].epoch = 6;
  receive(peer_, "v", msg_ready, i64s({2, 1}));
  clock_.advance(boost::posix_time::seconds(30));
  loop_.runUntilIdle();
  ASSERT_FALSE(replicator_->getStateMachine("v"));
  ASSERT_EQ(store_.rows.count("v"), 0u);
  ASSERT_EQ(store_.tombstones.count("v"), 1u);
  takeSent();
  struct Case {
    const char* name;
    std::function<void()> send;
    std::vector<std::pair<MessageType, std::int64_t>> replies;
  };
  const std::vector<Case> cases = {
      {"join of a defunct configuration",
       [&] { receive(peer_, "v", msg_join, join(3, both(3))); },
       {{msg_defunct, 3}}},
      {"p2a of a defunct configuration",
       [&] {
         receive(peer_, "v", msg_p2a, i64s({2, 0}));
       },
       {{msg_defunct, 2}}},
      {"heartbeat above it",
       [&] {
         receive(peer_, "v", msg_heartbeat, i64s({4, 0}));
       },
       {{msg_join_request, 4}}},
      {"join from an outsider", [&] { receive(outsider_, "v", msg_join, join(5, both(5))); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    std::vector<std::pair<MessageType, std::int64_t>> replies;
    for (const auto& sent : takeSent()) replies.emplace_back(sent.type, i64Of(sent.body));
    EXPECT_EQ(replies, c.replies);
    EXPECT_FALSE(replicator_->getStateMachine("v"));
    EXPECT_EQ(store_.rows.count("v"), 0u);
    EXPECT_EQ(store_.tombstones.count("v"), 1u);
    EXPECT_EQ(store_.apps.count("v"), 0u);
  }
  // A member's join above it makes the state machine again: the epoch goes
  // on, configuration 3 stays defunct.
  receive(peer_, "v", msg_join, join(5, both(5)));
  ASSERT_TRUE(replicator_->getStateMachine("v"));
  EXPECT_EQ(store_.tombstones.count("v"), 0u);
  EXPECT_EQ(store_.rows.at("v").epoch, 7u);
  EXPECT_EQ(store_.rows.at("v").highestDefunct, 3);
  takeSent();
  receive(peer_, "v", msg_p2a, i64s({3, 0}));
  const auto sent = takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, msg_defunct);
}

TEST_F(ReplicatorTest, CreatingATombstonedIdContinuesItsEpochAndStartsItsConfigurationsOver) {
  startNode();
  roles_->script(0).done = true;
  receive(peer_, "v", msg_join, join(1, config(1, {node_, peer_}, "v")));
  store_.rows["v"].highestDefunct = 3;
  store_.rows["v"].epoch = 2;
  receive(peer_, "v", msg_ready, i64s({2, 1}));
  clock_.advance(boost::posix_time::seconds(30));
  loop_.runUntilIdle();
  ASSERT_EQ(store_.tombstones.count("v"), 1u);
  roles_->script(0).done = false;
  withLoopThread([&] { EXPECT_TRUE(replicator_->createStateMachine("v")); });
  EXPECT_EQ(store_.tombstones.count("v"), 0u);
  EXPECT_EQ(store_.rows.at("v").epoch, 3u);
  EXPECT_EQ(store_.rows.at("v").highestDefunct, 0);
}

TEST_F(ReplicatorTest, DroppedAfterItsLoopStoppedWithATimerAndASpyPending) {
  startNode();
  roles_->script(0).done = true;
  receive(peer_, "v", msg_join, join(1, config(1, {node_, peer_}, "v")));
  receive(peer_, "v", msg_ready, i64s({2, 1}));
  boost::weak_ptr<ReplicatedStateMachineImpl> machine = rsm("v");
  ASSERT_TRUE(machine.lock()->cleanupScheduled());
  onLoop([&] {
    EXPECT_EQ(machine.lock()->start_quorum_read(
                  "r", [](auto&&...) {}, boost::posix_time::seconds(5)),
              err_success);
  });
  withLoopThread([] {});  // ran and stopped: the loop dropped its timers
  // Neither the timer nor the spy keeps it: it goes with the Replicator.
  replicator_.reset();
  EXPECT_TRUE(machine.expired());
  EXPECT_TRUE(journalHas("spy stop"));
}

}  // namespace
}  // namespace paxos
}  // namespace raru

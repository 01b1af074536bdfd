/*
 * Drives a real Acceptor on a test event loop and checks what it stores, answers, logs and traces.
 * ScriptedStorage sits between the acceptor and an in-memory store, recording calls and failing or
 * delaying them on request, while RecordingSender keeps the replies. Tests plant and inspect state
 * directly in the store, past the recorder, so the recorded calls are the acceptor's own. The
 * phase tests are tables whose rows share one acceptor: the loop resets the store, the messages
 * and the calls, but gc_out carries over from row to row.
 */
#include "raru/paxos/roles/acceptor.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "common/classlib/log4cxxlogger.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/testing/roleenv.h"

namespace raru {
namespace paxos {
namespace {

using testing::nodeAddress;
using testing::nodeGuid;
using testing::RecordingSender;

// Node 2 leads; the acceptor is on node 1.
BallotNumber ballot(std::int64_t number, std::uint8_t leader = 2) {
  // The default leader is the node that p1a() and p2a() send from by default, so a ballot built
  // with one argument passes the acceptor's sender check.
  return makeBallotNumber(number, nodeAddress(leader));
}

// The number given to makeProposal follows the slot, so values of different slots differ in more
// than their position: slot 7 gives 107. The mask keeps the sum small for slots near the 64-bit
// maximum, where max - 1 gives 100 + 65534.
PValue pvalue(const BallotNumber& b, std::int64_t slot, std::int32_t type = ProposalType::MODIFY,
              const std::string& operation = "op") {
  PValue value;
  value.ballot_number = b;
  value.slot_number = slot;
  value.proposal = makeProposal(nodeGuid(3), 100 + (slot & 0xffff), type, operation);
  return value;
}

// The acceptor storage of the in-memory store, recording each call by name
// and failing (or taking time) at the call a test names.
class ScriptedStorage : public Acceptor::Storage {
 public:
  // Opens the state machine "sm", the same key the fixture's store helpers use, so both look at
  // the same promises and values.
  explicit ScriptedStorage(testing::MemoryStore& store)
      : inner_(testing::MemoryStorageProvider(store).makeReplicatorStorage()->makeAcceptorStorage(
            "sm")) {}

  // Like the other overrides it announces itself to call() before forwarding. A scripted failure
  // therefore leaves the inner store as it was, which is what Storage promises for a failing call.
  // The reply brackets are not overridden, so they do nothing and do not show up in `calls`.
  BallotNumber get_ballot_number(std::int64_t id) override {
    call("get_ballot_number");
    return inner_->get_ballot_number(id);
  }
  void set_ballot_number(std::int64_t id, const BallotNumber& b) override {
    call("set_ballot_number");
    inner_->set_ballot_number(id, b);
  }
  std::int64_t last_promised_configuration() override {
    call("last_promised_configuration");
    return inner_->last_promised_configuration();
  }
  void accept(const std::vector<PValue>& batch) override {
    call("accept");
    inner_->accept(batch);
  }
  void accepted_after(std::int64_t slot, std::set<PValue>& values) override {
    call("accepted_after");
    inner_->accepted_after(slot, values);
  }
  void erase_all() override {
    call("erase_all");
    inner_->erase_all();
  }
  std::int64_t min_accepted_slot() override {
    call("min_accepted_slot");
    return inner_->min_accepted_slot();
  }
  void prune(std::int64_t slot) override {
    call("prune");
    inner_->prune(slot);
  }

  // Grows until a test clears it, in order of calling, so comparing it checks the sequence of
  // steps as well as their number.
  std::vector<std::string> calls;
  std::string failAt;              // this call throws
  std::function<void()> duringAt;  // runs inside the call named by slowAt
  std::string slowAt;

 private:
  // Records first, then spends time, then throws: a failing call still appears in `calls`.
  void call(const std::string& name) {
    calls.push_back(name);
    if (name == slowAt && duringAt) duringAt();
    if (name == failAt) throw std::runtime_error("disk full at " + name);
  }

  boost::shared_ptr<Acceptor::Storage> inner_;
};

// A decoded msg_p1b. `hasGcOut` tells a promise from a rejection, which the value alone cannot do
// because 0 is also a valid gc_out.
struct P1bReply {
  BallotNumber ballot;
  std::set<PValue> pvals;
  bool hasGcOut = false;
  std::int64_t gcOut = 0;
};

// A decoded msg_p2b. `ballot` is the acceptor's promise after the request, not necessarily the
// ballot that was asked for.
struct P2bReply {
  std::int64_t slot = 0;
  BallotNumber ballot;
  bool accepted = false;
};

class AcceptorTest : public ::testing::Test {
 protected:
  // Debug level lets the acceptor's debug lines through while a test runs. The logger is looked up
  // by name and outlives the fixture, hence the reset to info in the destructor.
  AcceptorTest() { log4cxx().setLevel(LogLevel::debug); }
  ~AcceptorTest() override { log4cxx().setLevel(LogLevel::info); }

  static Log4CxxLogger& log4cxx() {
    static const auto logger = getLogger("paxos.acceptor");
    // The cast is to a reference, so a logger of another kind ends the test with std::bad_cast
    // instead of yielding a null pointer.
    return dynamic_cast<Log4CxxLogger&>(*logger);
  }

  // Runs `work` on the loop, as the roles run.
  void onLoop(const std::function<void()>& work) {
    // Returns once the loop is idle, so callers can capture locals by reference and check results
    // on the next line. An exception from `work` comes out of here, and the storage failure test
    // depends on that.
    env_.loop.post(work);
    env_.loop.runUntilIdle();
  }
  // Passing a `from` that differs from the ballot's leader produces a request the acceptor must
  // drop.
  void p1a(const BallotNumber& b, std::int64_t highestKnownSlot, std::uint8_t from = 2) {
    onLoop([&] { acceptor_.handle_p1a(nodeAddress(from), b, highestKnownSlot); });
  }
  void p2a(const PValue& value, std::uint8_t from = 2) {
    onLoop([&] { acceptor_.handle_p2a(nodeAddress(from), value); });
  }
  // The body-reading entries, with `bytes` as the body.
  void p1aBody(const std::vector<std::uint8_t>& bytes) {
    // Goes through the overload that parses, which adds the plain "handle_p1a" trace point and can
    // report a read error. The typed helper above reaches neither.
    onLoop([&] {
      net::messaging::ThriftDeserializer reader;
      reader.reset(bytes.data(), bytes.size());
      acceptor_.handle_p1a(nodeAddress(2), reader);
    });
  }
  void p2aBody(const std::vector<std::uint8_t>& bytes) {
    onLoop([&] {
      net::messaging::ThriftDeserializer reader;
      reader.reset(bytes.data(), bytes.size());
      acceptor_.handle_p2a(nodeAddress(2), reader);
    });
  }

  // Writes to the store itself, so preparing a row leaves no entry in the recorded calls.
  void storePromise(const BallotNumber& b) { env_.store.acceptorState["sm"].promises[kConfig] = b; }
  void storeValue(const PValue& value) {
    // Keyed by the value's own slot, as the acceptor's storage keeps one value per slot.
    env_.store.acceptorState["sm"].accepted[value.slot_number] = value;
  }
  BallotNumber storedPromise() {
    // Indexing creates an empty state for "sm" when the map was just cleared, so this also works
    // before anything has been stored.
    const auto& promises = env_.store.acceptorState["sm"].promises;
    const auto found = promises.find(kConfig);
    return found == promises.end() ? nullBallot : found->second;
  }
  std::map<std::int64_t, PValue> storedValues() { return env_.store.acceptorState["sm"].accepted; }

  P1bReply p1bReply(std::size_t index = 0) {
    // at() throws when there is no such message, so a missing reply fails the test instead of
    // reading past the vector.
    const auto& sent = sender_->messages.at(index);
    EXPECT_EQ(sent.type, msg_p1b);
    EXPECT_EQ(sent.to, nodeAddress(2));
    net::messaging::ThriftDeserializer reader;
    reader.reset(sent.body.data(), sent.body.size());
    const P1bBody body = read_p1b(reader);
    P1bReply reply{body.ballot_number, body.pvals, false, body.gc_out};
    // gc_out present: the body is exactly a promise of these fields.
    const auto promise = serialize_p1b_promise(body.ballot_number, body.pvals, body.gc_out);
    // The field's presence is inferred from the length: the body is serialized again as a promise,
    // and a rejection, which lacks gc_out, comes out with another size.
    reply.hasGcOut = sent.body.size() == promise->size();
    return reply;
  }
  P2bReply p2bReply(std::size_t index = 0) {
    const auto& sent = sender_->messages.at(index);
    EXPECT_EQ(sent.type, msg_p2b);
    EXPECT_EQ(sent.to, nodeAddress(2));
    net::messaging::ThriftDeserializer reader;
    reader.reset(sent.body.data(), sent.body.size());
    P2bReply reply;
    // The slot comes before the vote in the body, so the two reads must keep this order. The check
    // on remaining() then shows that nothing follows them.
    reply.slot = read_p2b_slot(reader);
    const P2bVote vote = read_p2b_vote(reader);
    reply.ballot = vote.p2b_ballot_number;
    reply.accepted = vote.accepted;
    EXPECT_EQ(reader.remaining(), 0u);
    return reply;
  }

  static constexpr std::int64_t kConfig = 40;
  // Declared first because the members below are built from it: the storage wraps its store, and
  // the acceptor keeps a reference to its shared state. Members are destroyed in reverse, so the
  // environment goes last.
  testing::RoleEnvironment env_;
  boost::shared_ptr<ScriptedStorage> storage_ = boost::make_shared<ScriptedStorage>(env_.store);
  boost::shared_ptr<RecordingSender> sender_ = boost::make_shared<RecordingSender>();
  Acceptor acceptor_{nodeAddress(1), kConfig, sender_, storage_, env_.shared, env_.trace};
  CaptureGuard capture_{log4cxx().log4cxxLogger()};
};

constexpr std::int64_t AcceptorTest::kConfig;

// Phase 1, one case per row: what is stored beforehand, the request, the
// storage calls, the reply and the promise afterwards.
TEST_F(AcceptorTest, PhaseOneEdgeCases) {
  // A value under the null ballot, which must sort ahead of the others in the reply.
  const PValue nullBallotValue = pvalue(nullBallot, 5);
  // The values as a vector, not a set: gcc 12 at -O2 reports a std::set
  // inside an initializer list as maybe used uninitialised.
  struct ExpectedP1b {
    BallotNumber ballot;
    std::vector<PValue> pvals;
    bool hasGcOut;
    std::int64_t gcOut;
  };
  struct Case {
    const char* name;
    std::optional<BallotNumber> promise;  // stored beforehand
    std::vector<PValue> values;           // stored beforehand
    std::int64_t gcOut;
    BallotNumber request;
    std::int64_t highestKnownSlot;
    // The exact storage calls in order. A missing "set_ballot_number" is as much a part of the
    // expectation as a present one.
    std::vector<std::string> calls;
    ExpectedP1b reply;
    BallotNumber promiseAfter;
  };
  // In the row with ballots 7 and 6 the number decides before the leader: 6 led by node 9 loses to
  // 7 led by node 1. In the ordering row slot 9 precedes slot 2, because ballot 3 is lower than
  // ballot 4. In the last row the values start above max(6, 5), leaving slot 7 alone, while the
  // reply still reports gc_out 5.
  const std::vector<Case> cases = {
      {"first request of the configuration",
       std::nullopt,
       // Accepted under another configuration of the state machine.
       {pvalue(ballot(1, 4), 3), pvalue(ballot(1, 4), 4)},
       0,
       ballot(5),
       0,
       {"get_ballot_number", "set_ballot_number", "accepted_after"},
       {ballot(5), {pvalue(ballot(1, 4), 3), pvalue(ballot(1, 4), 4)}, true, 0},
       ballot(5)},
      {"the promised ballot again writes nothing",
       ballot(5),
       {},
       0,
       ballot(5),
       0,
       {"get_ballot_number", "accepted_after"},
       {ballot(5), {}, true, 0},
       ballot(5)},
      {"a lower ballot number loses whatever its leader",
       ballot(7, 1),
       {},
       0,
       ballot(6, 9),
       0,
       {"get_ballot_number"},
       {ballot(7, 1), {}, false, 0},
       ballot(7, 1)},
      {"values in PValue order, the null ballot first",
       std::nullopt,
       {pvalue(ballot(3), 9), pvalue(ballot(4), 2), nullBallotValue},
       0,
       ballot(5),
       0,
       {"get_ballot_number", "set_ballot_number", "accepted_after"},
       {ballot(5), {nullBallotValue, pvalue(ballot(3), 9), pvalue(ballot(4), 2)}, true, 0},
       ballot(5)},
      {"a ballot below the promise is refused without values and gc_out",
       ballot(7),
       {pvalue(ballot(1), 3)},
       2,
       ballot(5),
       0,
       {"get_ballot_number"},
       {ballot(7), {}, false, 0},
       ballot(7)},
      {"highest known slot below gc_out: values above gc_out",
       ballot(3),
       {pvalue(ballot(1), 5), pvalue(ballot(1), 6), pvalue(ballot(1), 7)},
       5,
       ballot(4),
       2,
       {"get_ballot_number", "set_ballot_number", "accepted_after"},
       {ballot(4), {pvalue(ballot(1), 6), pvalue(ballot(1), 7)}, true, 5},
       ballot(4)},
      {"highest known slot above gc_out: values above it",
       ballot(3),
       {pvalue(ballot(1), 5), pvalue(ballot(1), 6), pvalue(ballot(1), 7)},
       5,
       ballot(4),
       6,
       {"get_ballot_number", "set_ballot_number", "accepted_after"},
       {ballot(4), {pvalue(ballot(1), 7)}, true, 5},
       ballot(4)},
  };
  for (const Case& c : cases) {
    // The acceptor itself is not rebuilt. It keeps no promise or value of its own, so emptying the
    // store is enough to make it start afresh.
    env_.store.acceptorState.clear();
    sender_->messages.clear();
    storage_->calls.clear();
    if (c.promise) storePromise(*c.promise);
    for (const PValue& value : c.values) storeValue(value);
    env_.shared.raise_gc_out(c.gcOut);
    // gc_out only rises: these rows come in rising gc_out order.
    ASSERT_EQ(env_.shared.gc_out(), c.gcOut) << c.name;

    // Sends from whichever node the ballot names, since one row has node 9 as leader. p1a() would
    // send from node 2 and be dropped there.
    onLoop([&] { acceptor_.handle_p1a(c.request.leader_address, c.request, c.highestKnownSlot); });
    EXPECT_EQ(storage_->calls, c.calls) << c.name;
    ASSERT_EQ(sender_->messages.size(), 1u) << c.name;
    const auto& sent = sender_->messages[0];
    EXPECT_EQ(sent.to, c.request.leader_address) << c.name;
    net::messaging::ThriftDeserializer reader;
    reader.reset(sent.body.data(), sent.body.size());
    const P1bBody body = read_p1b(reader);
    EXPECT_EQ(body.ballot_number, c.reply.ballot) << c.name;
    // Turned back into a set so that the comparison, and the expected body built from it below,
    // use the order of PValue and not that of the row.
    const std::set<PValue> pvals(c.reply.pvals.begin(), c.reply.pvals.end());
    EXPECT_EQ(body.pvals, pvals) << c.name;
    EXPECT_EQ(body.gc_out, c.reply.gcOut) << c.name;
    // The decoded fields can agree while the bytes differ, for example in whether gc_out is
    // present at all, so the body is also compared with a freshly serialized one.
    const auto expected = c.reply.hasGcOut
                              ? serialize_p1b_promise(c.reply.ballot, pvals, c.reply.gcOut)
                              : serialize_p1b_rejection(c.reply.ballot, pvals);
    EXPECT_EQ(sent.body,
              std::vector<std::uint8_t>(expected->data(), expected->data() + expected->size()))
        << c.name;
    EXPECT_EQ(storedPromise(), c.promiseAfter) << c.name;
  }
}

TEST_F(AcceptorTest, PhaseTwoEdgeCases) {
  struct Case {
    const char* name;
    std::optional<BallotNumber> promise;
    std::vector<PValue> values;
    std::int64_t gcOut;
    PValue request;
    std::vector<std::string> calls;
    // No value means the request must go unanswered, as opposed to being answered with a refusal.
    std::optional<P2bReply> reply;
    BallotNumber promiseAfter;
    // The complete content of the store afterwards, so a stray extra slot fails the row too.
    std::map<std::int64_t, PValue> valuesAfter;
  };
  // Same slot, different ballot and operation: storing the second must leave no trace of the
  // first.
  const PValue old = pvalue(ballot(2), 7, ProposalType::MODIFY, "old");
  const PValue replacing = pvalue(ballot(3), 7, ProposalType::MODIFY, "new");
  auto noop = [](std::int64_t slot, const char* count) {
    return pvalue(ballot(5), slot, ProposalType::NOOP, count);
  };
  // What one slot of a split NOOP looks like. The slot is changed after the value is built, so the
  // proposal stays that of the request: single(12, 10) sits in slot 12 with number 110, where
  // noop(12, "1") would carry 112.
  auto single = [&](std::int64_t slot, std::int64_t first) {
    PValue value = noop(first, "1");
    value.slot_number = slot;
    return value;
  };
  // gc_out only rises, so the rows run 0, 0, 0, 0, 3, 3, 9, and a new row has to fit into that
  // order. The last one places its slot exactly on the boundary, 9 against 9, and expects no
  // storage call whatsoever.
  const std::vector<Case> cases = {
      {"a ballot above the promise raises it and is accepted",
       ballot(3),
       {},
       0,
       pvalue(ballot(5), 7),
       {"get_ballot_number", "set_ballot_number", "accept"},
       P2bReply{7, ballot(5), true},
       ballot(5),
       {{7, pvalue(ballot(5), 7)}}},
      {"the promised ballot is accepted without a promise write",
       ballot(5),
       {},
       0,
       pvalue(ballot(5), 7),
       {"get_ballot_number", "accept"},
       P2bReply{7, ballot(5), true},
       ballot(5),
       {{7, pvalue(ballot(5), 7)}}},
      {"a ballot below the promise is refused with the promise",
       ballot(7),
       {},
       0,
       pvalue(ballot(5), 8),
       {"get_ballot_number"},
       P2bReply{8, ballot(7), false},
       ballot(7),
       {}},
      {"a slot that holds a value is replaced",
       ballot(2),
       {old},
       0,
       replacing,
       {"get_ballot_number", "set_ballot_number", "accept"},
       P2bReply{7, ballot(3), true},
       ballot(3),
       {{7, replacing}}},
      {"a NOOP of 3 slots stores three single slots",
       std::nullopt,
       {},
       3,
       noop(10, "3"),
       {"get_ballot_number", "set_ballot_number", "accept"},
       P2bReply{10, ballot(5), true},
       ballot(5),
       {{10, single(10, 10)}, {11, single(11, 10)}, {12, single(12, 10)}}},
      {"a NOOP of 0 slots stores nothing and is accepted",
       ballot(5),
       {},
       3,
       noop(10, "0"),
       {"get_ballot_number", "accept"},
       P2bReply{10, ballot(5), true},
       ballot(5),
       {}},
      {"a slot at gc_out is ignored without a reply or a read",
       ballot(1),
       {},
       9,
       pvalue(ballot(5), 9),
       {},
       std::nullopt,
       ballot(1),
       {}},
  };
  for (const Case& c : cases) {
    env_.store.acceptorState.clear();
    sender_->messages.clear();
    storage_->calls.clear();
    if (c.promise) storePromise(*c.promise);
    for (const PValue& value : c.values) storeValue(value);
    env_.shared.raise_gc_out(c.gcOut);
    // Stops the test when a row asks for a gc_out below an earlier one, as it would otherwise run
    // with the wrong boundary.
    ASSERT_EQ(env_.shared.gc_out(), c.gcOut) << c.name;

    p2a(c.request);
    EXPECT_EQ(storage_->calls, c.calls) << c.name;
    if (c.reply) {
      ASSERT_EQ(sender_->messages.size(), 1u) << c.name;
      const P2bReply reply = p2bReply();
      EXPECT_EQ(reply.slot, c.reply->slot) << c.name;
      EXPECT_EQ(reply.ballot, c.reply->ballot) << c.name;
      EXPECT_EQ(reply.accepted, c.reply->accepted) << c.name;
    } else {
      EXPECT_TRUE(sender_->messages.empty()) << c.name;
    }
    EXPECT_EQ(storedPromise(), c.promiseAfter) << c.name;
    // Compares whole values, so the NOOP rows check the operation "1" and the shared proposal as
    // well as the slots.
    EXPECT_EQ(storedValues(), c.valuesAfter) << c.name;
  }
}

// A storage call that throws: the exception leaves the handler, no reply
// goes out, and what was written before stays written.
TEST_F(AcceptorTest, AStorageFailureSendsNothingAndKeepsEarlierWrites) {
  struct Case {
    const char* name;
    bool phaseOne;
    std::string failAt;
    BallotNumber promiseAfter;
    std::size_t valuesAfter;
  };
  // The expected promise marks how far the handler came: 3 when reading or raising it fails, 5
  // when a later step does. The number of values stays 1 throughout, the one planted in slot 4,
  // because the value for slot 6 is never stored.
  const std::vector<Case> cases = {
      {"p1a, reading the promise", true, "get_ballot_number", ballot(3), 1},
      {"p1a, raising the promise", true, "set_ballot_number", ballot(3), 1},
      {"p1a, reading the values", true, "accepted_after", ballot(5), 1},
      {"p2a, reading the promise", false, "get_ballot_number", ballot(3), 1},
      {"p2a, raising the promise", false, "set_ballot_number", ballot(3), 1},
      {"p2a, storing the value", false, "accept", ballot(5), 1},
  };
  for (const Case& c : cases) {
    env_.store.acceptorState.clear();
    sender_->messages.clear();
    // Lower than the ballot 5 requested below, so each row gets past the comparison and would
    // raise the promise unless that step, or the read before it, fails.
    storePromise(ballot(3));
    storeValue(pvalue(ballot(3), 4));
    storage_->failAt = c.failAt;
    if (c.phaseOne) {
      EXPECT_THROW(p1a(ballot(5), 0), std::runtime_error) << c.name;
    } else {
      EXPECT_THROW(p2a(pvalue(ballot(5), 6)), std::runtime_error) << c.name;
    }
    EXPECT_TRUE(sender_->messages.empty()) << c.name;
    EXPECT_EQ(storedPromise(), c.promiseAfter) << c.name;
    EXPECT_EQ(storedValues().size(), c.valuesAfter) << c.name;
  }
  // Must be cleared before the send check, whose request has to get through all of its storage
  // calls.
  storage_->failAt.clear();

  // A send that throws passes too, after the writes.
  sender_->throwOnSend = true;
  // Ballot 6 is above whatever the rows left behind, so both the raise and the value are written
  // before the send throws. The two checks that follow find them in the store.
  EXPECT_THROW(p2a(pvalue(ballot(6), 6)), std::runtime_error);
  EXPECT_EQ(storedPromise(), ballot(6));
  EXPECT_EQ(storedValues().count(6), 1u);
}

// Requests a peer cannot make honestly: dropped with a warning before
// storage is read, so nothing is raised, stored or answered.
TEST_F(AcceptorTest, RefusedRequestsTouchNothing) {
  // A promise lower than the requests' ballots: if a refusal came too late, the raise to 5 would
  // show up at the end.
  storePromise(ballot(3));
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::function<void()> request;
    // A fragment of the expected line. Two rows share the one about 32 slots.
    const char* warning;
  };
  // 33 is the first count beyond the limit of 32. 2^64 does not fit into 64 bits and would wrap to
  // 0, a valid count, if it were merely truncated. A NOOP of 2 at max - 1 would also take the
  // maximum slot itself, which is refused. There are ten rows, below the acceptor's 20 warnings a
  // minute; with more than 20 in the same minute the limiter would swallow some and the count
  // check would fail.
  const std::vector<Case> cases = {
      {"p1a from another node than its ballot's leader", [&] { p1a(ballot(5, 2), 0, 3); },
       "Ignoring msg_p1a from"},
      {"p1a from another state machine of the leader's node",
       [&] {
         // Same node guid, but another state machine in the address: the comparison must cover
         // both.
         onLoop([&] { acceptor_.handle_p1a(makeAddress(nodeGuid(2), "other"), ballot(5), 0); });
       },
       "names another leader"},
      {"p2a from another node than its ballot's leader", [&] { p2a(pvalue(ballot(5, 2), 6), 4); },
       "Ignoring msg_p2a from"},
      {"NOOP count not a number", [&] { p2a(pvalue(ballot(5), 6, ProposalType::NOOP, "three")); },
       "is not a decimal number"},
      {"NOOP count above the window", [&] { p2a(pvalue(ballot(5), 6, ProposalType::NOOP, "33")); },
       "covers more than 32 slots"},
      {"NOOP count of 2^64",
       [&] { p2a(pvalue(ballot(5), 6, ProposalType::NOOP, "18446744073709551616")); },
       "covers more than 32 slots"},
      {"NOOP past the last slot",
       [&] { p2a(pvalue(ballot(5), kMax - 1, ProposalType::NOOP, "2")); },
       "runs past the last slot"},
      {"p1a body cut in the ballot",
       [&] {
         p1aBody({0x0a, 0x00});
       },
       "Error reading ballot_number: "},
      {"p1a body without its slot",
       [&] {
         // A valid body short of its last byte, so the ballot is still readable and the error
         // names the field after it.
         const auto body = serialize_p1a(ballot(5), 0);
         p1aBody(std::vector<std::uint8_t>(body->data(), body->data() + body->size() - 1));
       },
       "Error reading highest_known_slot: "},
      {"p2a body cut",
       [&] {
         p2aBody({0x0c, 0x00, 0x01, 0x0a});
       },
       "Error reading pvalue: "},
  };
  for (const Case& c : cases) {
    storage_->calls.clear();
    const std::size_t tracePoints = env_.trace->points().size();
    // The captured log accumulates over the rows, so the difference is what counts. The second row
    // about 32 slots already starts at 1.
    const int before = capture_.count(c.warning);
    c.request();
    EXPECT_EQ(capture_.count(c.warning) - before, 1) << c.name;
    EXPECT_TRUE(storage_->calls.empty()) << c.name;
    EXPECT_TRUE(sender_->messages.empty()) << c.name;
    // A refused request leaves no trace point, which shows that it was dropped ahead of the first
    // trace() call, for bodies that cannot be read as well.
    EXPECT_EQ(env_.trace->points().size(), tracePoints) << c.name;
  }
  EXPECT_EQ(storedPromise(), ballot(3));
  EXPECT_TRUE(storedValues().empty());

  // The last slot that leaves room for a next one is fine.
  p2a(pvalue(ballot(5), kMax - 1, ProposalType::NOOP, "1"));
  // The counterpart of the refused row: at the same slot a count of 1 ends on max - 1 and is
  // stored.
  EXPECT_EQ(storedValues().count(kMax - 1), 1u);
}

// Reduces the points to their labels, leaving out the ids and other fields, so that tests can
// compare the sequence alone.
std::vector<std::string> labelsOf(const kelda::TraceBuffer& trace) {
  std::vector<std::string> labels;
  for (const auto& point : trace.points()) labels.push_back(point.label);
  return labels;
}

// Checks that a handler running over its budget logs the overrun together with the trace points,
// and that a quick one logs neither. Only the loop's clock is moved, so the outcome does not
// depend on how fast the test machine is.
TEST_F(AcceptorTest, AnOverrunDumpsTheHandlersTracePoints) {
  // The store takes 60 ms of the loop's clock to accept.
  storage_->slowAt = "accept";
  // 60000 microseconds are 60 ms against a budget of 50. The hook stays installed for phase 1
  // below, where only the name in slowAt changes.
  storage_->duringAt = [&] { env_.clock.advanceMicros(60000); };
  // Behind the configuration id, the body of a msg_p2a is the serialized value itself.
  const auto body = serialize_pvalue(pvalue(ballot(5), 6));
  p2aBody(std::vector<std::uint8_t>(body->data(), body->data() + body->size()));
  EXPECT_EQ(
      labelsOf(*env_.trace),
      (std::vector<std::string>{"handle_p2a", "handle_p2a before accept", "handle_p2a after accept",
                                "handle_p2a before send", "handle_p2a after send"}));
  EXPECT_EQ(capture_.count("Paxos operation handle_p2a took 60, exceeding its time budget of 50"),
            1);
  EXPECT_EQ(capture_.count("handle_p2a before accept"), 1);  // the dump

  // Phase 1 with a raise, taking its time in the values.
  storage_->slowAt = "accepted_after";
  // Ballot 7 is above the 5 stored by the request before, so phase 1 has to raise the promise and
  // passes both points around set_ballot_number.
  const auto request = serialize_p1a(ballot(7), 0);
  p1aBody(std::vector<std::uint8_t>(request->data(), request->data() + request->size()));
  const auto labels = labelsOf(*env_.trace);
  // Skips the five points left by phase 2, as the buffer was not emptied in between.
  EXPECT_EQ(std::vector<std::string>(labels.begin() + 5, labels.end()),
            (std::vector<std::string>{
                "handle_p1a", "handle_p1a start", "handle_p1a before set_ballot_number",
                "handle_p1a after set_ballot_number", "handle_p1a before pvalues after",
                "handle_p1a before send1", "handle_p1a after send1", "handle_p1a end"}));
  EXPECT_EQ(capture_.count("Paxos operation handle_p1a took 60"), 1);

  // Within the budget: nothing.
  storage_->slowAt.clear();
  p1a(ballot(7), 0);
  // Still 2, one from each slow request: the third has added no line.
  EXPECT_EQ(capture_.count("Paxos operation"), 2);
}

// promise_own() must follow the rule of phase 1 without any message: raise when higher, otherwise
// keep the promise and write nothing.
TEST_F(AcceptorTest, TheLocalLeaderRaisesThePromiseAsItsOwnRequestWould) {
  onLoop([&] {
    EXPECT_EQ(acceptor_.promised_ballot(), nullBallot);
    EXPECT_EQ(acceptor_.promise_own(ballot(5, 1)), ballot(5, 1));
    // Taken after the first raise, so the equality below covers just the lower and the equal
    // ballot.
    const std::uint64_t writes = env_.store.writes();
    EXPECT_EQ(acceptor_.promise_own(ballot(4, 1)), ballot(5, 1));  // lower: kept, nothing written
    EXPECT_EQ(acceptor_.promise_own(ballot(5, 1)), ballot(5, 1));
    EXPECT_EQ(env_.store.writes(), writes);
    EXPECT_EQ(acceptor_.promised_ballot(), ballot(5, 1));
  });
  // A peer's lower ballot is now refused with it.
  p1a(ballot(4), 0);
  // The refusal reports 5 led by node 1, the ballot the local leader stored, so the remote scout
  // learns what it has to exceed.
  EXPECT_EQ(p1bReply().ballot, ballot(5, 1));
  EXPECT_TRUE(sender_->messages.size() == 1);
}

// Of the slots 4, 6 and 9, prune(6) removes 4 and also 6, since the bound is inclusive, and the
// lowest slot moves from 4 to 9.
TEST_F(AcceptorTest, GarbageCollectionGoesToStorage) {
  storeValue(pvalue(ballot(1), 4));
  storeValue(pvalue(ballot(1), 6));
  storeValue(pvalue(ballot(1), 9));
  onLoop([&] {
    EXPECT_EQ(acceptor_.min_accepted_slot(), 4);
    acceptor_.prune(6);
    EXPECT_EQ(acceptor_.min_accepted_slot(), 9);
  });
  EXPECT_EQ(storedValues().size(), 1u);
  // Raising gc_out is the caller's step.
  EXPECT_EQ(env_.shared.gc_out(), 0);
}

}  // namespace
}  // namespace paxos
}  // namespace raru

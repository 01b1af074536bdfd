#include "raru/paxos/roles/sergeant.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "common/classlib/singleton.h"
#include "common/classlib/testing/capture_appender.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/testing/configscope.h"
#include "raru/paxos/roles/testing/rolefixture.h"
#include "upgrade/featurelevel.h"

namespace raru {
namespace paxos {
namespace {

using testing::ConfigScope;
using testing::nodeAddress;

// The host as the Sergeant sees it: who this node is, which senders it
// knows (and which others it keeps a record of as left out, which it
// tells so), and how often a sync completed.
class FakeHost : public RsmServices {
 public:
  explicit FakeHost(const Address& local) : local_(local) {}
  const Address& local_address() const override { return local_; }
  void on_sync_complete() override { ++syncCompletes; }
  bool isKnownSender(const Address& sender) override { return known.count(sender) > 0; }
  bool tellLeftOut(const Address& sender) override {
    if (formerMembers.count(sender) == 0) return false;
    toldLeftOut.push_back(sender);
    return true;
  }

  int syncCompletes = 0;
  std::set<Address> known;
  std::set<Address> formerMembers;
  std::vector<Address> toldLeftOut;

 private:
  Address local_;
};

// Refuses every send from the `refuseFrom`-th on (1-based), recording each.
class RefusingSender : public testing::RecordingSender {
 public:
  using SendStrategy::send;
  boost::system::error_code send(
      const Address& to, MessageType type,
      const boost::intrusive_ptr<net::messaging::BufferVector>& body) override {
    RecordingSender::send(to, type, body);
    if (messages.size() >= refuseFrom)
      return boost::system::errc::make_error_code(boost::system::errc::no_buffer_space);
    return {};
  }
  std::size_t refuseFrom = 1000000;
};

// A state of another node to transfer: two configurations, a log of the
// entries `from` .. `entries` - 1 (those before pruned) and executed slot
// `last`.
std::string sourceStream(int entries = 20, std::int64_t last = 150, int from = 0) {
  testing::MemoryStore store;
  testing::MemoryStateMachine source(store, "sm");
  auto& app = store.apps["sm"];
  app.configurations.push_back(testing::weightedConfiguration(1, {{1, 1}, {2, 1}, {3, 1}}));
  app.configurations.push_back(testing::weightedConfiguration(120, {{2, 1}, {3, 1}, {4, 1}}));
  for (int i = from; i < entries; ++i)
    app.log.push_back(
        {makeProposalId(std::string(16, 'c'), i), 100 + i, "result-" + std::to_string(i)});
  app.lastExecuted = last;
  return source.exportStream();
}

class SergeantTest : public testing::RoleFixture {
 protected:
  SergeantTest() {
    setLevel(FeatureLevel::kDefaultLevel);
    env_.store.apps["sm"].lastExecuted = 100;
  }
  ~SergeantTest() override {
    if (sergeant_) onLoop([&] { sergeant_.reset(); });
    setLevel(FeatureLevel::kDefaultLevel);
  }

  void setLevel(std::uint32_t level) { levels_->setForTesting(level, level); }

  void make(boost::posix_time::time_duration retryInterval = boost::posix_time::seconds(3)) {
    onLoop([&] {
      sergeant_ = boost::make_shared<Sergeant>(host_, env_.stateMachine, env_.shared, sender_,
                                               retryInterval);
    });
  }
  // Replicas: this node (1) and nodes 2, 3, 4, weight 1 each.
  static Configuration group() {
    return testing::weightedConfiguration(1, {{1, 1}, {2, 1}, {3, 1}, {4, 1}});
  }
  void request(std::uint8_t target) {
    onLoop([&] { sergeant_->request_sync(group(), {}, nodeAddress(target)); });
  }
  void deliver(std::uint8_t from, MessageType type, const std::vector<std::uint8_t>& body) {
    onLoop([&] {
      net::messaging::ThriftDeserializer reader;
      readerOver(reader, body);
      sergeant_->handle_message(nodeAddress(from), type, reader);
      sergeant_->checkInvariants();
    });
  }
  static std::vector<std::uint8_t> bytes(const BodyBuffer& body) {
    return std::vector<std::uint8_t>(body->data(), body->data() + body->size());
  }
  static std::vector<std::uint8_t> fragment(const std::string& id, std::int64_t last,
                                            std::int32_t n, bool isLast, const std::string& data) {
    auto body = serialize_sync_response_frag(id, last, n, isLast);
    body->serializer().writeString(data);
    return bytes(body);
  }
  // The ids of the msg_sync_request sent since the last take().
  std::vector<std::string> requests() {
    std::vector<std::string> ids;
    for (const auto& sent : take(msg_sync_request)) {
      net::messaging::ThriftDeserializer reader;
      readerOver(reader, sent.body);
      ids.push_back(read_sync_request(reader));
    }
    return ids;
  }
  // Asks node `node` for the state and lets the retry interval pass with
  // no answer: the ids of the request and of its retry, in that order.
  std::vector<std::string> requestAndRetry(std::uint8_t node) {
    request(node);
    std::vector<std::string> ids = requests();
    advance(3 * kSecond);
    for (const std::string& id : requests()) ids.push_back(id);
    return ids;
  }
  std::int64_t localLastExecuted() { return env_.stateMachine.getLastExecuted(); }

  SingletonWrapper<FeatureLevel> levels_;  // held, as the service holds it
  FakeHost host_{env_.local};
  boost::shared_ptr<Sergeant> sergeant_;
};

TEST_F(SergeantTest, LeaderProgressChecks) {
  // Two checks `apart` microseconds of the loop clock apart (a heartbeat
  // period, 3 s, unless the row says otherwise).
  struct Case {
    const char* name;
    std::int64_t peersAt;    // nodes 2 and 3 report this slot (majority)
    std::int64_t leaderAt;   // the leader's last executed slot at both checks
    std::int64_t localNext;  // the local last executed slot at the second check
    std::size_t afterFirst;  // requests sent after the first check
    std::size_t afterSecond;
    std::uint64_t apart = 3 * kSecond;
    std::uint8_t leader = 2;  // 1 is this node
  };
  const Case cases[] = {
      {"ahead twice without progress: the second check asks", 0, 150, 100, 0, 1},
      {"progress between the checks: no request", 0, 150, 101, 0, 0},
      {"majority at local + history: no request", 132, 100, 100, 0, 0},
      {"majority one above: asks once, then still running", 133, 100, 100, 1, 1},
      // A loop that was busy handles the heartbeats queued meanwhile back to
      // back, ahead of the decisions queued behind them.
      {"ahead at two checks handled back to back: no request", 0, 150, 100, 0, 0, 0},
      {"ahead at two checks a second apart: no request", 0, 150, 100, 0, 0, kSecond},
      {"ahead without progress for half a heartbeat period: asks", 0, 150, 100, 0, 1,
       Sergeant::kMinStallMicros},
      // This node leads: its own heartbeat, and peers whose reports are
      // ahead only by what it has still queued.
      {"own heartbeat, executing, majority far ahead: no request", 200, 100, 101, 0, 0, 3 * kSecond,
       1},
      {"own heartbeat, nothing executed for a period, majority far ahead: asks", 200, 100, 100, 0,
       1, 3 * kSecond, 1},
      {"own heartbeats back to back, majority far ahead: no request", 200, 100, 100, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sergeant_.reset();
    env_.store.apps["sm"].lastExecuted = 100;
    // No retry between the checks.
    make(boost::posix_time::seconds(60));
    env_.shared.set_peer_last_executed(nodeAddress(2), c.peersAt);
    env_.shared.set_peer_last_executed(nodeAddress(3), c.peersAt);
    sender_->messages.clear();
    onLoop(
        [&] { sergeant_->check_leader_progress(group(), {}, nodeAddress(c.leader), c.leaderAt); });
    EXPECT_EQ(requests().size(), c.afterFirst);
    env_.store.apps["sm"].lastExecuted = c.localNext;
    advance(c.apart);
    onLoop(
        [&] { sergeant_->check_leader_progress(group(), {}, nodeAddress(c.leader), c.leaderAt); });
    EXPECT_EQ(requests().size() + c.afterFirst, c.afterSecond);
    EXPECT_EQ(sergeant_->is_expecting_response(), c.afterSecond > 0);
    onLoop([&] { sergeant_.reset(); });
  }
}

// The stall runs from the first check that saw the leader ahead and nothing
// executed since, however many checks come meanwhile; an executed slot, or
// a check with the leader not ahead, starts it again.
TEST_F(SergeantTest, AStallIsTimedFromTheFirstCheckThatSawIt) {
  struct Step {
    std::uint64_t after;  // loop-clock time since the previous check
    std::int64_t local;
    std::int64_t leaderAt;
    bool asks;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::uint64_t half = kSecond / 2;
  const Case cases[] = {
      {"checks every half second: the fourth is the first a stall apart",
       {{0, 100, 150, false},
        {half, 100, 150, false},
        {half, 100, 150, false},
        {half, 100, 150, true}}},
      {"an executed slot starts the stall again",
       {{0, 100, 150, false},
        {kSecond, 101, 150, false},
        {kSecond, 101, 150, false},
        {kSecond, 101, 150, true}}},
      {"the leader not ahead at a check starts it again",
       {{0, 100, 150, false},
        {kSecond, 100, 100, false},
        {kSecond, 100, 150, false},
        {kSecond, 100, 150, false},
        {kSecond, 100, 150, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(boost::posix_time::seconds(60));
    sender_->messages.clear();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("check " + std::to_string(i + 1));
      const Step& step = c.steps[i];
      advance(step.after);
      env_.store.apps["sm"].lastExecuted = step.local;
      onLoop([&] { sergeant_->check_leader_progress(group(), {}, nodeAddress(2), step.leaderAt); });
      EXPECT_EQ(requests().size(), step.asks ? 1u : 0u);
    }
    onLoop([&] { sergeant_.reset(); });
  }
}

// A peer's report of a slot above the local one arms a check a stall
// later, timed from the first such report: with nothing executed meanwhile
// it asks for the state, the latest sender ahead preferred; with something
// executed but the peer still ahead it checks again a stall later. Found by
// seeds 184401742 and 195002305 (links of 1 to 3 KiB/s): a node that had
// joined a configuration beyond its executed slot 0 heard no leader while
// the configuration before it, which left it out, did not close, and
// stayed at slot 0 for the 600 s after the heal with its peers' reports of
// slot 1 coming all the while.
TEST_F(SergeantTest, APeerAheadWhileNothingIsExecutedBringsARequest) {
  struct Report {
    std::uint64_t at;  // loop-clock micros after the first report
    std::uint8_t from;
    std::int64_t slot;
    bool heartbeat = false;  // a leader's heartbeat with its slot, not a slot status
  };
  struct Check {
    std::int64_t local;  // this node's last executed slot when the check runs
    std::uint8_t asked;  // the replica asked; 0: none
  };
  struct Case {
    const char* name;
    std::vector<Report> reports;
    // At the first expiry, a stall after the first report, and each a stall
    // after the one before.
    std::vector<Check> checks;
  };
  const std::uint64_t stall = Sergeant::kPeerStallMicros;
  const Case cases[] = {
      {"a peer ahead, nothing executed: it is asked", {{0, 2, 150}}, {{100, 2}}},
      {"a slot executed meanwhile: no request, but asked after a stall without one",
       {{0, 2, 150}},
       {{101, 0}, {101, 2}}},
      {"executing steadily: never asked", {{0, 2, 150}}, {{101, 0}, {102, 0}, {103, 0}}},
      {"up to the peer's slot meanwhile: the watch ends", {{0, 2, 150}}, {{150, 0}, {150, 0}}},
      {"a peer at the local slot: nothing armed", {{0, 2, 100}}, {{100, 0}}},
      {"this node's own report: nothing armed", {{0, 1, 150}}, {{100, 0}}},
      {"a sender outside the configuration: nothing armed", {{0, 5, 150}}, {{100, 0}}},
      {"timed from the first report; the latest sender ahead is asked",
       {{0, 2, 150}, {stall - kSecond, 3, 150}},
       {{100, 3}}},
      {"a later sender not ahead changes nothing",
       {{0, 2, 150}, {stall - kSecond, 4, 90}},
       {{100, 2}}},
      // A live leader's heartbeats drive the check that knows how far
      // replayed decisions reach; the watch waits for it to go quiet.
      {"another node's heartbeat within two periods: asked only once it is older",
       {{0, 2, 150}, {stall - kSecond, 3, 100, true}},
       {{100, 0}, {100, 2}}},
      {"this node's own heartbeat holds nothing back",
       {{0, 2, 150}, {stall - kSecond, 1, 100, true}},
       {{100, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.store.apps["sm"].lastExecuted = 100;
    // No retry meanwhile.
    make(boost::posix_time::seconds(60));
    sender_->messages.clear();
    std::uint64_t now = 0;
    for (const Report& report : c.reports) {
      advance(report.at - now);
      now = report.at;
      if (report.heartbeat) {
        onLoop([&] {
          sergeant_->check_leader_progress(group(), env_.shared.last_executed_by_peer(),
                                           nodeAddress(report.from), report.slot);
        });
        continue;
      }
      env_.shared.set_peer_last_executed(nodeAddress(report.from), report.slot);
      onLoop([&] {
        sergeant_->check_peer_progress(group(), env_.shared.last_executed_by_peer(),
                                       nodeAddress(report.from));
      });
    }
    std::uint64_t due = stall;
    for (std::size_t i = 0; i < c.checks.size(); ++i) {
      SCOPED_TRACE("check " + std::to_string(i + 1));
      env_.store.apps["sm"].lastExecuted = c.checks[i].local;
      advance(due - 1 - now);
      EXPECT_TRUE(take(msg_sync_request).empty());
      advance(1);
      now = due;
      due += stall;
      const auto sent = take(msg_sync_request);
      ASSERT_EQ(sent.size(), c.checks[i].asked == 0 ? 0u : 1u);
      if (c.checks[i].asked != 0) {
        EXPECT_EQ(sent[0].to, nodeAddress(c.checks[i].asked));
      }
    }
    onLoop([&] { sergeant_.reset(); });
    for (std::uint8_t node = 1; node <= 5; ++node)
      env_.shared.set_peer_last_executed(nodeAddress(node), 0);
  }
}

TEST_F(SergeantTest, SourceChoice) {
  make();
  const std::map<Address, std::int64_t> table{
      {nodeAddress(2), 50}, {nodeAddress(3), 70}, {nodeAddress(4), 70}};
  struct Case {
    const char* name;
    std::map<Address, std::int64_t> table;
    std::uint8_t preferred;
    std::uint8_t expected;
    std::int64_t local = 0;  // this node's last executed slot
  };
  const Case cases[] = {
      {"the preferred replica wins the tie", table, 4, 4},
      {"a preferred one outside the table: the first highest", table, 5, 3},
      {"empty table: the preferred one", {}, 3, 3},
      {"only this node reports: the preferred one", {{nodeAddress(1), 90}}, 2, 2},
      {"a replica behind this one is passed over", table, 5, 3, 60},
      // Found by seeds 7000710 and 8000912 (3 vaults, every fault): two
      // replicas at one slot asked each other for ever, and never the
      // leader ahead, which no slot status of theirs had announced.
      {"none ahead of this one: the preferred one", table, 5, 5, 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.store.apps["sm"].lastExecuted = c.local;
    EXPECT_EQ(sergeant_->select_replica_for_sync(group(), c.table, nodeAddress(c.preferred)),
              nodeAddress(c.expected));
  }
}

TEST_F(SergeantTest, ExportsAsOneResponseOrAsFragments) {
  ConfigScope config(
      "<Raru><Paxos><MaxSyncMessageFragmentSize>64</MaxSyncMessageFragmentSize>"
      "</Paxos></Raru>");
  struct Case {
    const char* name;
    std::uint32_t level;
    std::size_t size;
    std::vector<std::size_t> fragments;  // sizes; empty: one msg_sync_response
  };
  const Case cases[] = {
      {"exactly one fragment's worth", 1131, 64, {}},     {"one byte more", 1131, 65, {64, 1}},
      {"three full fragments", 1131, 192, {64, 64, 64}},  {"nothing to export", 1131, 0, {}},
      {"below the fragment level: whole", 1130, 200, {}},
  };
  const std::string id(16, '\x42');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setLevel(c.level);
    make();
    host_.known.insert(nodeAddress(3));
    std::string state;
    for (std::size_t i = 0; i < c.size; ++i) state.push_back(static_cast<char>('a' + i % 26));
    env_.stateMachine.exportedBytes = state;
    deliver(3, msg_sync_request, bytes(serialize_string(id)));
    std::string received;
    if (c.fragments.empty()) {
      const auto sent = take(msg_sync_response);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].to, nodeAddress(3));
      net::messaging::ThriftDeserializer reader;
      readerOver(reader, sent[0].body);
      const auto body = read_sync_response(reader);
      EXPECT_EQ(body.sync_id, id);
      EXPECT_EQ(body.sync_last_exec, 100);
      received = body.data;
    } else {
      const auto sent = take(msg_sync_response_frag);
      ASSERT_EQ(sent.size(), c.fragments.size());
      for (std::size_t i = 0; i < sent.size(); ++i) {
        net::messaging::ThriftDeserializer reader;
        readerOver(reader, sent[i].body);
        const auto body = read_sync_response_frag(reader);
        EXPECT_EQ(body.fragmentCount, static_cast<std::int32_t>(i));
        EXPECT_EQ(body.lastFragment, i + 1 == sent.size());
        EXPECT_EQ(body.data.size(), c.fragments[i]);
        EXPECT_EQ(body.sync_last_exec, 100);
        received += body.data;
      }
    }
    EXPECT_EQ(received, state);
    EXPECT_GE(sergeant_->get_send_size_counter()->get(), c.size);
    onLoop([&] { sergeant_.reset(); });
  }
}

TEST_F(SergeantTest, FragmentSeries) {
  const std::string stream = sourceStream();
  const std::size_t third = stream.size() / 3;
  const std::string parts[] = {stream.substr(0, third), stream.substr(third, third),
                               stream.substr(2 * third)};
  enum Id { current, foreign };
  struct Step {
    std::uint8_t from;
    Id id;
    std::int32_t n;
    bool last;
    std::int32_t part;  // which third it carries
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool installed;
    std::int32_t expectedNext;  // expectedFragmentCount afterwards
  };
  const Case cases[] = {
      {"0, 1, 2 complete",
       {{2, current, 0, false, 0}, {2, current, 1, false, 1}, {2, current, 2, true, 2}},
       true,
       0},
      {"0, 1, 3: 3 is out of order",
       {{2, current, 0, false, 0}, {2, current, 1, false, 1}, {2, current, 3, true, 2}},
       false,
       2},
      {"a foreign id is dropped", {{2, foreign, 0, false, 0}}, false, 0},
      {"a foreign sender is dropped", {{3, current, 0, false, 0}}, false, 0},
      {"a repeated 0 does not restart",
       {{2, current, 0, false, 0},
        {2, current, 0, false, 1},
        {2, current, 1, false, 1},
        {2, current, 2, true, 2}},
       true,
       0},
      {"0 marked last is dropped", {{2, current, 0, true, 0}}, false, 0},
      {"a later fragment before 0 waits for it", {{2, current, 1, false, 1}}, false, 0},
      // A link that reorders: what comes ahead of a gap waits for it.
      {"2, 0, 1 complete",
       {{2, current, 2, true, 2}, {2, current, 0, false, 0}, {2, current, 1, false, 1}},
       true,
       0},
      {"1, 2, 0 complete",
       {{2, current, 1, false, 1}, {2, current, 2, true, 2}, {2, current, 0, false, 0}},
       true,
       0},
      {"a repeat of a held fragment is not taken for it",
       {{2, current, 2, true, 2},
        {2, current, 2, true, 0},
        {2, current, 0, false, 0},
        {2, current, 1, false, 1}},
       true,
       0},
      {"a fragment past the last one is dropped",
       {{2, current, 2, true, 2},
        {2, current, 3, false, 0},
        {2, current, 0, false, 0},
        {2, current, 1, false, 1}},
       true,
       0},
      {"a last fragment below one held is dropped",
       {{2, current, 3, false, 0},
        {2, current, 2, true, 2},
        {2, current, 0, false, 0},
        {2, current, 1, false, 1}},
       false,
       2},
      {"a foreign fragment ahead does not fill the gap",
       {{2, current, 0, false, 0}, {2, foreign, 1, false, 1}, {2, current, 2, true, 2}},
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.store.apps["sm"] = {};
    env_.store.apps["sm"].lastExecuted = 100;
    host_.syncCompletes = 0;
    make();
    request(2);
    const std::string id = sergeant_->get_sync_id();
    ASSERT_EQ(id.size(), 16u);
    for (const auto& step : c.steps)
      deliver(step.from, msg_sync_response_frag,
              fragment(step.id == current ? id : std::string(16, '\x01'), 150, step.n, step.last,
                       parts[step.part]));
    EXPECT_EQ(host_.syncCompletes, c.installed ? 1 : 0);
    EXPECT_EQ(localLastExecuted(), c.installed ? 150 : 100);
    EXPECT_EQ(sergeant_->get_expected_fragment_count(), c.expectedNext);
    EXPECT_EQ(sergeant_->is_expecting_response(), !c.installed);
    if (c.installed) {
      EXPECT_EQ(env_.store.apps["sm"].log.size(), 20u);
      EXPECT_EQ(env_.store.apps["sm"].configurations.size(), 2u);
    }
    onLoop([&] { sergeant_.reset(); });
  }
}

TEST_F(SergeantTest, BelowTheFragmentLevelAFragmentIsAnUnexpectedType) {
  setLevel(1130);
  make();
  request(2);
  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.sergeant"));
  deliver(2, msg_sync_response_frag, fragment(sergeant_->get_sync_id(), 150, 0, false, "x"));
  EXPECT_EQ(capture.count("StateMachine received unexpected message type: 19"), 1);
  EXPECT_EQ(sergeant_->get_expected_fragment_count(), 0);
}

// A target that never answers (gone for good) must not be asked for ever:
// a trigger that comes while the request is outstanding names the leader
// that is ahead, and the retry prefers it over the silent target where both
// report the same slot (set order alone would pick the silent one again).
// The trigger may come from an older configuration whose leader the
// configuration of the first request leaves out: the retry then looks for
// its source in the trigger's configuration, where that leader is a member.
TEST_F(SergeantTest, ARetryPrefersTheLeaderOfTheLastTriggerOverASilentTarget) {
  struct Case {
    const char* name;
    Configuration first;  // the configuration of the request to node 2
  };
  const Case cases[] = {
      {"the trigger comes from the same configuration", group()},
      {"the trigger comes from an older configuration that alone holds its leader",
       testing::weightedConfiguration(120, {{1, 1}, {2, 1}, {4, 1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    env_.shared.set_peer_last_executed(nodeAddress(2), 150);
    env_.shared.set_peer_last_executed(nodeAddress(3), 150);
    onLoop([&] { sergeant_->request_sync(c.first, {}, nodeAddress(2)); });
    const auto sent = take(msg_sync_request);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, nodeAddress(2));
    // Node 3 leads (configuration 1) and is ahead; the request to 2 is still
    // outstanding.
    request(3);
    EXPECT_TRUE(take(msg_sync_request).empty());
    for (int retry = 0; retry < 2; ++retry) {
      SCOPED_TRACE(retry);
      advance(3 * kSecond);
      const auto retried = take(msg_sync_request);
      ASSERT_EQ(retried.size(), 1u);
      EXPECT_EQ(retried[0].to, nodeAddress(3));
    }
    // Without a trigger in between, a retry keeps its target on a tie.
    EXPECT_EQ(sergeant_->get_sync_target(), nodeAddress(3));
    onLoop([&] { sergeant_.reset(); });
  }
}

// The silent target reported a higher slot than the leader that is ahead
// (it went after reporting it): chosen again by those slots it would be
// asked at every retry, so the retry asks the leader the trigger named.
TEST_F(SergeantTest, ARetryAsksTheTriggersLeaderEvenBelowASilentTargetsSlot) {
  make();
  env_.shared.set_peer_last_executed(nodeAddress(2), 160);
  env_.shared.set_peer_last_executed(nodeAddress(3), 150);
  request(2);
  ASSERT_EQ(take(msg_sync_request).size(), 1u);
  request(3);  // the trigger of the leader that is ahead
  advance(3 * kSecond);
  const auto retried = take(msg_sync_request);
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(retried[0].to, nodeAddress(3));
  onLoop([&] { sergeant_.reset(); });
}

TEST_F(SergeantTest, ProgressKeepsASlowTransferAliveAndSilenceRetriesWithANewId) {
  const std::string stream = sourceStream();
  make();
  request(2);
  const auto first = requests();
  ASSERT_EQ(first.size(), 1u);
  // Ten fragments, one a second: 9 s in all, each within 3 s of the last.
  const std::size_t piece = stream.size() / 10 + 1;
  for (std::int32_t n = 0; n < 10; ++n) {
    deliver(2, msg_sync_response_frag,
            fragment(first[0], 150, n, n == 9, stream.substr(n * piece, piece)));
    if (n < 9) advance(kSecond);
  }
  EXPECT_EQ(host_.syncCompletes, 1);
  EXPECT_EQ(localLastExecuted(), 150);
  advance(10 * kSecond);
  EXPECT_TRUE(requests().empty());  // the request ended; no retry

  // A new request that gets one fragment, then nothing for 3 s.
  env_.store.apps["sm"].lastExecuted = 100;
  request(2);
  const auto second = requests();
  ASSERT_EQ(second.size(), 1u);
  deliver(2, msg_sync_response_frag, fragment(second[0], 150, 0, false, stream.substr(0, piece)));
  advance(2 * kSecond);
  EXPECT_TRUE(requests().empty());
  advance(kSecond);
  const auto retried = requests();
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_NE(retried[0], second[0]);
  EXPECT_EQ(sergeant_->get_expected_fragment_count(), 0);
  // Its collection went with the retry: the rest of that series is dropped.
  deliver(2, msg_sync_response_frag,
          fragment(second[0], 150, 1, false, stream.substr(piece, piece)));
  EXPECT_EQ(sergeant_->get_expected_fragment_count(), 0);
  EXPECT_EQ(host_.syncCompletes, 1);
}

// A series with a gap is dropped from the gap on, but its later fragments
// are still on their way: asking again before they stop would only queue a
// new series behind them on the same link, and on a slow link each new one
// behind more. The request stays while its series arrives, and is asked
// again after 3 s of silence. The same holds for the series answering the
// request before a retry, which arrives ahead of the retry's own.
TEST_F(SergeantTest, ABrokenSeriesKeepsTheRequestUntilItsFragmentsStopComing) {
  const std::string stream = sourceStream();
  const std::size_t piece = stream.size() / 8 + 1;
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "the series of the request before a retry" : "the request's series");
    make();
    request(2);
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    if (earlier) {
      advance(3 * kSecond);  // nothing arrives in time: asked again
      const auto retried = requests();
      ASSERT_EQ(retried.size(), 1u);
      sent.push_back(retried[0]);
    }
    const std::string series = sent.front();
    // Fragment 1 is lost; 2 .. 7 come one a second and are dropped.
    deliver(2, msg_sync_response_frag, fragment(series, 150, 0, false, stream.substr(0, piece)));
    for (std::int32_t n = 2; n < 8; ++n) {
      advance(kSecond);
      deliver(2, msg_sync_response_frag,
              fragment(series, 150, n, n == 7, stream.substr(n * piece, piece)));
    }
    EXPECT_EQ(sergeant_->get_expected_fragment_count(), 1);
    EXPECT_TRUE(requests().empty());
    advance(2 * kSecond);
    EXPECT_TRUE(requests().empty());
    advance(kSecond);
    const auto retried = requests();
    ASSERT_EQ(retried.size(), 1u);
    for (const auto& id : sent) EXPECT_NE(retried[0], id);
    EXPECT_EQ(host_.syncCompletes, 0);
    onLoop([&] { sergeant_.reset(); });
  }
}

// On a slow link the answer to a request can take longer than the retry
// interval to begin arriving; the answers to the request and to its retries
// then come one after the other. Whichever arrives whole first is
// installed, as long as it is one export from the replica that was asked,
// never parts of two.
TEST_F(SergeantTest, TheAnswerToAnEarlierRequestOfARetriedOneIsInstalled) {
  // Two exports of node 2: "a" through slot 150, "b" (later, pruned)
  // through 160.
  const std::string a = sourceStream();
  const std::string b = sourceStream(30, 160, 5);
  const auto third = [](const std::string& s, int i) {
    const std::size_t size = s.size() / 3;
    return i < 2 ? s.substr(static_cast<std::size_t>(i) * size, size) : s.substr(2 * size);
  };
  enum Request { first, retry, foreign };
  struct Step {
    std::uint8_t from;
    Request request;
    char stream;            // 'a' or 'b'
    std::int32_t n;         // -1: the whole export as one msg_sync_response
    std::int64_t last = 0;  // the executed slot announced; 0: the export's own
  };
  struct Case {
    const char* name;
    std::uint8_t retryTarget;  // where the retry goes; the first request goes to node 2
    std::vector<Step> steps;
    std::int64_t installed;  // the local executed slot afterwards
    bool stillExpecting;
  };
  const Case cases[] = {
      {"the first request's series completes after the retry",
       2,
       {{2, first, 'a', 0}, {2, first, 'a', 1}, {2, first, 'a', 2}},
       150,
       false},
      {"the first request's whole response after the retry", 2, {{2, first, 'a', -1}}, 150, false},
      {"the first request's answer from the retry's target, not the one asked, is dropped",
       3,
       {{3, first, 'a', 0}, {3, first, 'a', 1}, {3, first, 'a', 2}, {3, first, 'a', -1}},
       100,
       true},
      {"the first request's answer from the one asked while the retry went elsewhere",
       3,
       {{2, first, 'a', 0}, {2, first, 'a', 1}, {2, first, 'a', 2}},
       150,
       false},
      {"an earlier answer that is not newer leaves the request running",
       2,
       {{2, first, 'a', -1, 100},
        {2, first, 'a', 0, 90},
        {2, first, 'a', 1, 90},
        {2, first, 'a', 2, 90}},
       100,
       true},
      {"after an earlier answer ends the request, the retry's answer is discarded",
       2,
       {{2, first, 'a', -1}, {2, retry, 'b', 0}, {2, retry, 'b', 1}, {2, retry, 'b', 2}},
       150,
       false},
      {"the retry's series takes over from the first's, whose rest is not spliced in",
       2,
       {{2, first, 'a', 0},
        {2, first, 'a', 1},
        {2, retry, 'b', 0},
        {2, first, 'a', 2},
        {2, retry, 'b', 1},
        {2, retry, 'b', 2}},
       160,
       false},
      {"the first's series never takes over from the retry's",
       2,
       {{2, retry, 'b', 0},
        {2, first, 'a', 0},
        {2, first, 'a', 1},
        {2, retry, 'b', 1},
        {2, first, 'a', 2},
        {2, retry, 'b', 2}},
       160,
       false},
      {"a series of another id is still dropped",
       2,
       {{2, foreign, 'a', 0}, {2, foreign, 'a', 1}, {2, foreign, 'a', 2}},
       100,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.store.apps["sm"] = {};
    env_.store.apps["sm"].lastExecuted = 100;
    host_.syncCompletes = 0;
    make();
    request(2);
    const auto firstIds = requests();
    ASSERT_EQ(firstIds.size(), 1u);
    // A trigger names the replica the retry prefers.
    request(c.retryTarget);
    advance(3 * kSecond);
    const auto retried = take(msg_sync_request);
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(retried[0].to, nodeAddress(c.retryTarget));
    const std::string ids[] = {firstIds[0], sergeant_->get_sync_id(), std::string(16, '\x09')};
    for (const auto& step : c.steps) {
      const std::string& stream = step.stream == 'a' ? a : b;
      const std::int64_t last = step.last != 0 ? step.last : step.stream == 'a' ? 150 : 160;
      const std::string& id = ids[step.request];
      if (step.n < 0)
        deliver(step.from, msg_sync_response, bytes(serialize_sync_response(id, last, stream)));
      else
        deliver(step.from, msg_sync_response_frag,
                fragment(id, last, step.n, step.n == 2, third(stream, step.n)));
    }
    EXPECT_EQ(localLastExecuted(), c.installed);
    EXPECT_EQ(host_.syncCompletes, c.installed != 100 ? 1 : 0);
    if (c.installed == 150) {
      EXPECT_EQ(env_.store.apps["sm"].log.size(), 20u);
    }
    if (c.installed == 160) {
      EXPECT_EQ(env_.store.apps["sm"].log.size(), 25u);
    }
    EXPECT_EQ(sergeant_->is_expecting_response(), c.stillExpecting);
    // An ended request is not retried; a running one is, 3 s after the
    // last fragment.
    advance(4 * kSecond);
    EXPECT_EQ(requests().size(), c.stillExpecting ? 1u : 0u);
    onLoop([&] { sergeant_.reset(); });
  }
}

// A whole answer to an earlier request that is not newer shows a link
// slower than the retry interval: the answers to the retries follow it on
// that link. Asking again 3 s after each retry queued one more whole state
// behind them, so that on a link carrying less than a state in 3 s the
// queue, and every decision behind it, grew for good. The retry time-out
// counts from that answer, as it does from a fragment.
TEST_F(SergeantTest, AWholeAnswerToAnEarlierRequestPushesTheRetryBack) {
  const std::string stream = sourceStream();
  env_.store.apps["sm"].lastExecuted = 100;
  make();
  const auto ids = requestAndRetry(2);
  ASSERT_EQ(ids.size(), 2u);
  // The first answer, exported at slot 100, arrives 2 s after the retry.
  advance(2 * kSecond);
  deliver(2, msg_sync_response, bytes(serialize_sync_response(ids[0], 100, stream)));
  EXPECT_TRUE(sergeant_->is_expecting_response());
  advance(2 * kSecond);
  EXPECT_TRUE(requests().empty());
  advance(kSecond);
  const auto third = requests();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_NE(third[0], ids[1]);
  EXPECT_EQ(host_.syncCompletes, 0);
}

// A request that ended with an earlier answer leaves the later answers on
// the link, ahead of what a new request gets: they count for the new one,
// which installs the first that is newer. Without a request outstanding
// they are dropped.
TEST_F(SergeantTest, TheAnswersToAnEndedRequestCountForTheNextOne) {
  const std::string a = sourceStream();
  const std::string b = sourceStream(30, 160, 5);
  make();
  const auto ids = requestAndRetry(2);
  ASSERT_EQ(ids.size(), 2u);
  const std::string& first = ids[0];
  const std::string& second = ids[1];
  deliver(2, msg_sync_response, bytes(serialize_sync_response(first, 150, a)));
  EXPECT_EQ(localLastExecuted(), 150);
  EXPECT_FALSE(sergeant_->is_expecting_response());
  const std::size_t half = b.size() / 2;
  // Idle: the earlier answers are dropped.
  deliver(2, msg_sync_response, bytes(serialize_sync_response(first, 160, b)));
  EXPECT_EQ(localLastExecuted(), 150);
  // Still behind (the leader is at 160): asked again.
  request(2);
  const auto third = requests();
  ASSERT_EQ(third.size(), 1u);
  // The second request's answer begins to arrive 2 s later and takes 2 s
  // more: longer than the retry interval, each fragment within it.
  advance(2 * kSecond);
  deliver(2, msg_sync_response_frag, fragment(second, 160, 0, false, b.substr(0, half)));
  advance(2 * kSecond);
  EXPECT_TRUE(requests().empty());
  deliver(2, msg_sync_response_frag, fragment(second, 160, 1, true, b.substr(half)));
  EXPECT_EQ(localLastExecuted(), 160);
  EXPECT_EQ(env_.store.apps["sm"].log.size(), 25u);
  EXPECT_EQ(host_.syncCompletes, 2);
  EXPECT_FALSE(sergeant_->is_expecting_response());
}

// Only the newest requests are remembered: the answer to one made
// kRememberedRequests retries ago is dropped.
TEST_F(SergeantTest, OnlyTheNewestRequestsAreRemembered) {
  const std::string stream = sourceStream();
  make();
  std::vector<std::string> ids;
  request(2);
  for (std::size_t i = 0; i <= Sergeant::kRememberedRequests; ++i) {
    if (i > 0) advance(3 * kSecond);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    ids.push_back(sent[0]);
  }
  deliver(2, msg_sync_response, bytes(serialize_sync_response(ids[0], 150, stream)));
  EXPECT_EQ(host_.syncCompletes, 0);
  EXPECT_TRUE(sergeant_->is_expecting_response());
  deliver(2, msg_sync_response, bytes(serialize_sync_response(ids[1], 150, stream)));
  EXPECT_EQ(host_.syncCompletes, 1);
  EXPECT_EQ(localLastExecuted(), 150);
}

// A request delivered twice is answered twice under one id, and the source
// may have executed more in between: the two exports differ. When the
// first series has a gap, the second one's fragments from the gap on must
// not be taken as its rest, which would splice two states into one.
TEST_F(SergeantTest, AnotherExportUnderTheSameIdIsNotSplicedIn) {
  const std::string first = sourceStream();
  const std::string second = sourceStream(30, 160, 5);  // pruned since
  const std::size_t third = first.size() / 3;
  make();
  request(2);
  const std::string id = sergeant_->get_sync_id();
  deliver(2, msg_sync_response_frag, fragment(id, 150, 0, false, first.substr(0, third)));
  // The first series' fragment 1 is lost; the second series follows.
  deliver(2, msg_sync_response_frag, fragment(id, 160, 0, false, second.substr(0, third)));
  deliver(2, msg_sync_response_frag, fragment(id, 160, 1, false, second.substr(third, third)));
  deliver(2, msg_sync_response_frag, fragment(id, 160, 2, true, second.substr(2 * third)));
  EXPECT_EQ(host_.syncCompletes, 0);
  EXPECT_EQ(localLastExecuted(), 100);
  EXPECT_TRUE(sergeant_->is_expecting_response());
  EXPECT_EQ(sergeant_->get_expected_fragment_count(), 1);
}

// What waits for a gap is held in memory: a peer may keep at most
// kMaxHeldFragments of a series waiting, also when they carry nothing. One
// dropped beyond that leaves the series incomplete; the retry asks again.
TEST_F(SergeantTest, AtMostTheBoundOfFragmentsWaitForAGap) {
  const std::string stream = sourceStream();
  for (const std::size_t ahead : {Sergeant::kMaxHeldFragments, Sergeant::kMaxHeldFragments + 1}) {
    SCOPED_TRACE(ahead);
    env_.store.apps["sm"] = {};
    env_.store.apps["sm"].lastExecuted = 100;
    host_.syncCompletes = 0;
    make();
    request(2);
    const std::string id = sergeant_->get_sync_id();
    const auto last = static_cast<std::int32_t>(ahead);
    for (std::int32_t n = 1; n <= last; ++n)
      deliver(2, msg_sync_response_frag, fragment(id, 150, n, n == last, ""));
    deliver(2, msg_sync_response_frag, fragment(id, 150, 0, false, stream));
    const bool within = ahead <= Sergeant::kMaxHeldFragments;
    EXPECT_EQ(host_.syncCompletes, within ? 1 : 0);
    EXPECT_EQ(localLastExecuted(), within ? 150 : 100);
    EXPECT_EQ(sergeant_->is_expecting_response(), !within);
    onLoop([&] { sergeant_.reset(); });
  }
}

TEST_F(SergeantTest, WholeResponses) {
  const std::string stream = sourceStream();
  struct Case {
    const char* name;
    std::uint8_t from;
    bool currentId;
    std::int64_t syncLastExec;
    std::string data;
    bool installed;
    bool stillExpecting;
  };
  const Case cases[] = {
      {"newer, from the target: installed", 2, true, 150, stream, true, false},
      {"not newer: discarded, the request ends", 2, true, 100, stream, false, false},
      {"another id: discarded, still waiting", 2, false, 150, stream, false, true},
      {"from another replica: dropped, still waiting", 3, true, 150, stream, false, true},
      {"cut short: not installed, the request ends", 2, true, 150,
       stream.substr(0, stream.size() - 1), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.store.apps["sm"] = {};
    env_.store.apps["sm"].lastExecuted = 100;
    host_.syncCompletes = 0;
    make();
    request(2);
    requests();
    const std::string id = c.currentId ? sergeant_->get_sync_id() : std::string(16, '\x07');
    deliver(c.from, msg_sync_response, bytes(serialize_sync_response(id, c.syncLastExec, c.data)));
    EXPECT_EQ(host_.syncCompletes, c.installed ? 1 : 0);
    EXPECT_EQ(localLastExecuted(), c.installed ? 150 : 100);
    EXPECT_EQ(sergeant_->is_expecting_response(), c.stillExpecting);
    // An ended request is not retried.
    advance(4 * kSecond);
    EXPECT_EQ(requests().size(), c.stillExpecting ? 1u : 0u);
    onLoop([&] { sergeant_.reset(); });
  }
}

TEST_F(SergeantTest, ACutStreamIsNoSuccess) {
  make();
  request(2);
  const std::string stream = sourceStream();
  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.sergeant"));
  deliver(2, msg_sync_response,
          bytes(serialize_sync_response(sergeant_->get_sync_id(), 150,
                                        stream.substr(0, stream.size() - 12))));
  EXPECT_EQ(host_.syncCompletes, 0);
  EXPECT_EQ(localLastExecuted(), 100);
  EXPECT_EQ(capture.count("was not installed: the state stream ended before its final record"), 1);
  EXPECT_EQ(capture.count("Processed sync_response"), 0);
}

TEST_F(SergeantTest, StateAboveTheCapIsDropped) {
  const std::string stream = sourceStream();
  ConfigScope config("<Raru><Paxos><MaxSyncStateSize>" + std::to_string(stream.size() - 1) +
                     "</MaxSyncStateSize><MaxSyncMessageFragmentSize>100"
                     "</MaxSyncMessageFragmentSize></Paxos></Raru>");
  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.sergeant"));
  make();
  ASSERT_EQ(sergeant_->get_max_state_size(), stream.size() - 1);

  // As one response.
  request(2);
  deliver(2, msg_sync_response,
          bytes(serialize_sync_response(sergeant_->get_sync_id(), 150, stream)));
  EXPECT_EQ(host_.syncCompletes, 0);
  EXPECT_EQ(localLastExecuted(), 100);
  EXPECT_FALSE(sergeant_->is_expecting_response());

  // As a series: dropped at the fragment that passes the cap.
  request(2);
  const std::string id = sergeant_->get_sync_id();
  const std::size_t half = stream.size() / 2;
  deliver(2, msg_sync_response_frag, fragment(id, 150, 0, false, stream.substr(0, half)));
  EXPECT_EQ(sergeant_->get_expected_fragment_count(), 1);
  deliver(2, msg_sync_response_frag, fragment(id, 150, 1, true, stream.substr(half)));
  EXPECT_EQ(sergeant_->get_expected_fragment_count(), 0);
  EXPECT_FALSE(sergeant_->get_collected_fragments());
  EXPECT_EQ(host_.syncCompletes, 0);
  EXPECT_EQ(localLastExecuted(), 100);
  EXPECT_EQ(capture.count("above the maximum state size"), 1);
  EXPECT_EQ(capture.count("more than the maximum state size"), 1);
}

TEST_F(SergeantTest, TheImporterIsFedInPiecesOfAtMostAFragment) {
  // A state of many fragments' worth goes to the importer in pieces; the
  // memory importer takes any split, so the result is the whole state.
  ConfigScope config(
      "<Raru><Paxos><MaxSyncMessageFragmentSize>7</MaxSyncMessageFragmentSize>"
      "</Paxos></Raru>");
  make();
  request(2);
  deliver(2, msg_sync_response,
          bytes(serialize_sync_response(sergeant_->get_sync_id(), 150, sourceStream())));
  EXPECT_EQ(host_.syncCompletes, 1);
  EXPECT_EQ(env_.store.apps["sm"].log.size(), 20u);
  EXPECT_EQ(sergeant_->get_recv_size_counter()->get(), sourceStream().size());
}

TEST_F(SergeantTest, SizeSettingsOutOfRangeGiveTheirDefaults) {
  struct Case {
    std::string fragment;
    std::string state;
    std::uint64_t expectedFragment;
    std::uint64_t expectedState;
  };
  const Case cases[] = {
      {"0", "0", Sergeant::kDefaultMaxFragmentSize, Sergeant::kDefaultMaxStateSize},
      {"-5", "-1", Sergeant::kDefaultMaxFragmentSize, Sergeant::kDefaultMaxStateSize},
      {"2147483648", "2147483648", Sergeant::kDefaultMaxFragmentSize,
       Sergeant::kDefaultMaxStateSize},
      {"1", "1", 1, 1},
      {std::to_string(Sergeant::kMaxFragmentSizeLimit), "2147483647",
       Sergeant::kMaxFragmentSizeLimit, 2147483647},
      {"not a number", "", Sergeant::kDefaultMaxFragmentSize, Sergeant::kDefaultMaxStateSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fragment + " / " + c.state);
    ConfigScope config("<Raru><Paxos><MaxSyncMessageFragmentSize>" + c.fragment +
                       "</MaxSyncMessageFragmentSize><MaxSyncStateSize>" + c.state +
                       "</MaxSyncStateSize></Paxos></Raru>");
    make();
    EXPECT_EQ(sergeant_->get_max_fragment_size(), c.expectedFragment);
    EXPECT_EQ(sergeant_->get_max_state_size(), c.expectedState);
    onLoop([&] { sergeant_.reset(); });
  }
}

TEST_F(SergeantTest, SyncIdsOfAnotherLengthAreDropped) {
  make();
  host_.known.insert(nodeAddress(2));
  request(2);
  requests();
  const std::string stream = sourceStream();
  for (const std::size_t length : {0u, 15u, 17u, 1000u}) {
    SCOPED_TRACE(length);
    const std::string id(length, '\x33');
    deliver(2, msg_sync_request, bytes(serialize_string(id)));
    deliver(2, msg_sync_response, bytes(serialize_sync_response(id, 150, stream)));
    deliver(2, msg_sync_response_frag, fragment(id, 150, 0, false, stream));
    EXPECT_TRUE(sender_->messages.empty());
    EXPECT_TRUE(sergeant_->is_expecting_response());
    EXPECT_EQ(sergeant_->get_expected_fragment_count(), 0);
  }
  EXPECT_EQ(host_.syncCompletes, 0);
}

// The answer is the whole state: it goes to the nodes the host lets have
// it. Beside the members of a configuration the state machine knows, those
// of one that ended at this node: a member that lagged when it ended is
// answered msg_defunct by every peer and catches up from here alone.
// The state goes to the members of a configuration the state machine knows
// alone. A former member the host keeps a record of is told that it was
// left out (by the host), and gets no state however often it asks.
TEST_F(SergeantTest, OnlyNodesThatMayTakeTheStateAreAnswered) {
  make();
  host_.known.insert(nodeAddress(2));
  host_.formerMembers.insert(nodeAddress(3));
  struct Case {
    const char* name;
    std::uint8_t from;
    bool answered;
    bool told;
  };
  const Case cases[] = {
      {"a stranger", 9, false, false},
      {"a member of a configuration the state machine knows", 2, true, false},
      {"a member left out", 3, false, true},
      {"a member left out, again", 3, false, true},
  };
  const std::string id(16, '\x11');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.toldLeftOut.clear();
    deliver(c.from, msg_sync_request, bytes(serialize_string(id)));
    EXPECT_EQ(sender_->messages.size(), c.answered ? 1u : 0u);
    const auto answers = take(msg_sync_response);
    ASSERT_EQ(answers.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_EQ(answers.front().to, nodeAddress(c.from));
    }
    EXPECT_EQ(host_.toldLeftOut,
              c.told ? std::vector<Address>{nodeAddress(c.from)} : std::vector<Address>{});
  }
}

TEST_F(SergeantTest, TheSourceStopsASeriesAtItsFirstRefusedSend) {
  ConfigScope config(
      "<Raru><Paxos><MaxSyncMessageFragmentSize>16</MaxSyncMessageFragmentSize>"
      "</Paxos></Raru>");
  auto refusing = boost::make_shared<RefusingSender>();
  refusing->refuseFrom = 2;
  sender_ = refusing;
  make();
  host_.known.insert(nodeAddress(3));
  env_.stateMachine.exportedBytes = std::string(16 * 10, 'z');
  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.sergeant"));
  deliver(3, msg_sync_request, bytes(serialize_string(std::string(16, '\x05'))));
  EXPECT_EQ(refusing->messages.size(), 2u);
  EXPECT_EQ(capture.count("the send was refused"), 1);
}

TEST_F(SergeantTest, AMalformedBodyIsDroppedWithItsField) {
  make();
  request(2);
  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.sergeant"));
  auto body = bytes(serialize_sync_response(sergeant_->get_sync_id(), 150, "abc"));
  body.resize(body.size() - 1);
  deliver(2, msg_sync_response, body);
  EXPECT_EQ(capture.count("Error reading data"), 1);
  EXPECT_TRUE(sergeant_->is_expecting_response());
}

}  // namespace
}  // namespace paxos
}  // namespace raru

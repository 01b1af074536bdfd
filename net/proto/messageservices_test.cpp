// The sessions and services around the protocol stacks: the multi-stack
// session's choice of stack, the layered service's joins, and the start and
// stop of the layered and managed services.
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/testing/config_overrides.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/sessiontable.h"
#include "net/messaging/testing/testtls.h"
#include "net/proto/layeredprotocolmessageservice.h"
#include "net/proto/layeredprotocolsession.h"
#include "net/proto/managedmessageservice.h"
#include "net/proto/multistacksession.h"
#include "net/proto/protocolconfigurators.h"
#include "net/proto/protocolstackfactory.h"
#include "net/proto/testing/fakes.h"
#include "testsupport/temp_dir.h"

namespace net::messaging {
namespace {

using boost::asio::ip::tcp;
using net::proto::testing::FakeSession;
using net::proto::testing::messageOf;
using net::proto::testing::node;
using net::proto::testing::RecordingCallback;

// Threads of this process bearing `name`.
int threadsNamed(const std::string& name) {
  // Reads each thread's name from the comm file that Linux keeps per task. A failed open returns
  // -1, which matches neither the 0 nor the 1 the tests expect, so it cannot pass for "no such
  // thread".
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) {
    // Skips "." and ".."; the remaining entries are thread ids.
    if (entry->d_name[0] == '.') continue;
    // A thread can end between readdir and this open. The read then leaves `text` empty and the
    // thread is not counted.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    // Linux cuts a thread name to 15 characters. Both names searched for here have 14, so an exact
    // comparison works; a longer one would never match.
    if (text == name) ++count;
  }
  closedir(tasks);
  return count;
}

// A core service that records joins and can refuse to start or to join.
class FakeCore : public MessageServiceInterface {
 public:
  // The arguments of one accepted join, kept in call order so that a test can tell the plain
  // session's join from the stacks' joins by index.
  struct Join {
    std::uint32_t number;
    SessionOptions options;
    boost::shared_ptr<SessionCallback> callback;
  };

  int start() override {
    // Counts every attempt, including one that startResult makes fail; `running` turns true only
    // for a result of 0.
    ++starts;
    running = startResult == 0;
    return startResult;
  }
  void stop() override {
    // Counts every call, whether or not the core was running, so a test sees a superfluous stop as
    // well as a missing one.
    ++stops;
    running = false;
  }
  std::set<tcp::endpoint> getLocalEndpoints() override { return {}; }
  bool isPeerConnected(const Guid&) override { return false; }
  bool isPeerVerified(const Guid&) override { return false; }
  ConnectionStatus getPeerConnectionStatus(const Guid&) override { return ConnectionStatus{}; }
  std::int64_t getPeerLastResponseTime(const Guid&) override { return 0; }
  boost::shared_ptr<Session> joinSession(std::uint32_t number,
                                         boost::shared_ptr<SessionCallback> callback,
                                         const SessionOptions& options) override {
    // Throws before recording, so `joins` holds accepted joins only. The default 0 refuses nothing
    // here, because no test joins session 0.
    if (number == failJoin) throw std::runtime_error("join refused");
    joins.push_back({number, options, callback});
    return boost::make_shared<FakeSession>();
  }
  void addPeer(const Guid&, const std::set<tcp::endpoint>&, bool initiate) override {
    // Only the initiate flag is kept, since it is what separates the plain peer calls from their
    // AsInitiator forms.
    lastInitiate = initiate;
  }
  Guid discoverPeer(const tcp::endpoint&, bool initiate) override {
    lastInitiate = initiate;
    return {};
  }
  void dropPeer(const Guid&) override {}
  Guid testPeer(const tcp::endpoint&) override { return {}; }
  boost::shared_ptr<ChannelFactory> getChannelFactory() override { return {}; }
  boost::shared_ptr<PeerTable> getPeerTable() override { return {}; }
  boost::shared_ptr<SessionTable> getSessionTable() override { return {}; }
  void collectCounters(std::vector<CounterGroup>&) override {}

  int startResult = 0;
  std::uint32_t failJoin = 0;
  int starts = 0;
  int stops = 0;
  bool running = false;
  bool lastInitiate = false;
  std::vector<Join> joins;
};

// The managed service over a fake core.
class TestManagedService : public ManagedMessageService {
 public:
  explicit TestManagedService(boost::shared_ptr<MessageServiceInterface> core)
      : ManagedMessageService(node(1), std::move(core)) {}
};

class MessageServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestInstance::get();
    level.emplace();
  }
  // Optional so that the wrapper is made in SetUp, after TestInstance::get(), and not together
  // with the fixture's other members.
  std::optional<SingletonWrapper<FeatureLevel>> level;
  // GoogleTest builds a new fixture for each test, so the counters and recorded joins start empty
  // every time.
  boost::shared_ptr<FakeCore> core = boost::make_shared<FakeCore>();
};

// Sends one message per case through a session over three fakes. The fake that holds the message
// afterwards shows the choice, and its recorded options show what the stack was told.
TEST_F(MessageServicesTest, MultiStackSessionChoosesTheStack) {
  struct Case {
    const char* what;
    std::uint32_t flags;
    std::uint32_t level;
    bool broadcast;
    std::optional<BroadcastTreeType> treeType;
    const char* target;  // "plain", "forwarding", "broadcast"
    std::optional<std::uint32_t> compositeId;
    // The tree type the target should receive, which differs from the caller's `treeType` only
    // when the session overrides it.
    std::optional<BroadcastTreeType> sentTreeType;
  };
  // Session 5 gives 0x8000 | 5 = 0x8005 for forwarding and 0x2000 | 5 = 0x2005 for broadcast.
  // Level 532 is one below the 533 that failure-domain trees need, so the first case swaps the
  // tree type. The last case has no 0x10 flag, so its broadcast travels over the forwarding stack.
  const Case cases[] = {
      {"broadcast at 532 forces the node tree", 0x18, 532, true, FailureDomainDistributionTree,
       "broadcast", 0x2005, NodeDistributionTree},
      {"broadcast at 533 keeps the tree type", 0x18, 533, true, std::nullopt, "broadcast", 0x2005,
       std::nullopt},
      {"unicast of a forwarding session", 0x18, 1252, false, std::nullopt, "forwarding", 0x8005,
       std::nullopt},
      {"unicast of a broadcast-only session", 0x10, 1252, false, std::nullopt, "plain",
       std::nullopt, std::nullopt},
      {"broadcast without the broadcast flag", 0x08, 1252, true, std::nullopt, "forwarding", 0x8005,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (*level)->setForTesting(c.level, c.level);
    auto plain = boost::make_shared<FakeSession>();
    auto forwarding = boost::make_shared<FakeSession>();
    auto broadcast = boost::make_shared<FakeSession>();
    MultiStackSession session(5, c.flags, plain);
    // The broadcast stack is filed under 0x4005, yet the id its send must carry is 0x2005; the two
    // are meant to differ.
    if ((c.flags & 0x10) != 0) session.addStack(0x4005, broadcast);
    if ((c.flags & 0x08) != 0) session.addStack(0x8005, forwarding);
    EXPECT_EQ(session.maxMessageSize(), 1048576u);
    SendOptions options;
    options.broadcast = c.broadcast ? 1 : 0;
    options.treeType = c.treeType;
    boost::system::error_code error;
    ASSERT_TRUE(session.send(messageOf("m"), node(2), 0, options, error));
    // "broadcast" is also the answer when no fake got the message; the size assertion below
    // catches that case.
    const std::string target = !plain->sent().empty()        ? "plain"
                               : !forwarding->sent().empty() ? "forwarding"
                                                             : "broadcast";
    EXPECT_EQ(target, c.target);
    const auto sent = target == "plain"        ? plain->sent()
                      : target == "forwarding" ? forwarding->sent()
                                               : broadcast->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].options.compositeSessionId, c.compositeId);
    EXPECT_EQ(sent[0].options.treeType, c.sentTreeType);

    // The composite id belongs to the session, so a caller's value is refused even when, as with
    // 0x8005, a stack of that id may exist.
    options.compositeSessionId = 0x8005;
    EXPECT_FALSE(session.send(messageOf("m"), node(2), 0, options, error));
    EXPECT_EQ(error, makeErrorCode(restricted_option));
  }
}

TEST_F(MessageServicesTest, JoinsMakeTheStacksWithTheirIdsSizesAndDepths) {
  // Declared first because both configurators keep a bare pointer to it; the service in turn is
  // given pointers to the configurators and goes before them.
  net::proto::PeerCapabilitiesProvider capabilities;
  net::proto::ForwardingProtocolConfigurator forwarding(&capabilities);
  net::proto::SourceTreeBroadcastProtocolConfigurator broadcast(&capabilities);
  LayeredProtocolMessageServiceImpl service(node(1), &forwarding, &broadcast, core);
  auto callback = boost::make_shared<RecordingCallback>();
  struct Expected {
    std::uint32_t number;
    std::optional<std::uint64_t> maxSize;
    std::optional<std::uint32_t> depth;
  };
  struct Case {
    std::uint32_t flags;
    std::vector<Expected> joins;
  };
  // Session 11 is 0x0B, hence 0x800B, 0x400B and 0x200B. The plain join passes the caller's unset
  // size and depth through. A stack's join adds room for its headers to the 1048576 limit: 40
  // bytes make 1048616 for forwarding, 1098 make 1049674 for broadcast. Broadcast takes two core
  // sessions, and only the 0x2000 one asks for a queue depth.
  const Case cases[] = {
      {0x00, {{11, std::nullopt, std::nullopt}}},
      {0x08, {{11, std::nullopt, std::nullopt}, {0x800B, 1048576 + 40, std::nullopt}}},
      {0x10,
       {{11, std::nullopt, std::nullopt},
        {0x400B, 1048576 + 1098, std::nullopt},
        {0x200B, 1048576 + 1098, 2048}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // The core is shared by all cases; without the clear, index 0 would still be the first case's
    // plain join.
    core->joins.clear();
    SessionOptions options;
    options.flags = c.flags;
    auto session = service.joinSession(11, callback, options);
    ASSERT_EQ(core->joins.size(), c.joins.size());
    for (std::size_t i = 0; i < c.joins.size(); ++i) {
      EXPECT_EQ(core->joins[i].number, c.joins[i].number);
      EXPECT_EQ(core->joins[i].options.maxMessageSize, c.joins[i].maxSize);
      EXPECT_EQ(core->joins[i].options.queueDepth, c.joins[i].depth);
      EXPECT_EQ(core->joins[i].options.flags, std::optional<std::uint32_t>(c.flags));
    }
    // Without a stack flag the caller gets a session that is not wrapped in a MultiStackSession,
    // and only one core join exists, so joins[1] must not be read.
    if (c.flags == 0) {
      EXPECT_FALSE(boost::dynamic_pointer_cast<MultiStackSession>(session));
    } else {
      ASSERT_TRUE(boost::dynamic_pointer_cast<MultiStackSession>(session));
      // The stack's callback names the caller's callback.
      EXPECT_EQ(core->joins[1].callback->name(), "recording");
    }
  }
  // Both groups are reported, forwarding first, even though nothing was sent and every counter
  // still reads "0".
  std::vector<CounterGroup> groups;
  service.collectCounters(groups);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "Forwarding Protocol");
  EXPECT_EQ(groups[1].name, "Source Tree Broadcast Protocol");
  for (const auto& group : groups) {
    ASSERT_EQ(group.counters.size(), 9u);
    for (const auto& counter : group.counters) EXPECT_EQ(counter.second, "0");
  }
  EXPECT_EQ(groups[0].counters[0].first, "Messages Sent");
}

TEST_F(MessageServicesTest, AFailedRelayJoinUndoesTheStartAndALaterStartWorks) {
  // 18 is the relay session's number, so the core starts normally and the failure comes only at
  // the join that follows.
  core->failJoin = 18;
  TestManagedService service(core);
  EXPECT_EQ(service.start(), 1);
  EXPECT_EQ(service.startFailure(), "join refused");
  EXPECT_FALSE(service.isStarted());
  EXPECT_FALSE(core->running);
  // One stop shows that the core, already started when the join failed, was shut down again by
  // start() itself.
  EXPECT_EQ(core->stops, 1);
  EXPECT_EQ(threadsNamed("msgprotEvtLoop"), 0);

  // The same service object is used again, so anything left from the failed attempt would show in
  // the checks below.
  core->failJoin = 0;
  EXPECT_EQ(service.start(), 0);
  EXPECT_EQ(service.startFailure(), "");
  EXPECT_TRUE(service.isStarted());
  EXPECT_EQ(threadsNamed("msgprotEvtLoop"), 1);
  // The relay session: 18 and its forwarding id 0x8012, callback "Relay".
  ASSERT_EQ(core->joins.size(), 2u);
  EXPECT_EQ(core->joins[0].number, 18u);
  EXPECT_EQ(core->joins[1].number, 0x8012u);
  EXPECT_EQ(core->joins[1].callback->name(), "Relay");
  // Starting a started service succeeds without reaching the core: `starts` stays at 2, one for
  // the failed attempt and one for the good one.
  EXPECT_EQ(service.start(), 0);
  EXPECT_EQ(core->starts, 2);
  EXPECT_EQ(service.stop(), 0);
  EXPECT_EQ(threadsNamed("msgprotEvtLoop"), 0);
  EXPECT_FALSE(core->running);
  // A second stop is also harmless. The two core stops are the undo of the failed start and the
  // first stop() here.
  EXPECT_EQ(service.stop(), 0);
  EXPECT_EQ(core->stops, 2);
}

TEST_F(MessageServicesTest, ManagedServicePassesTheShortFormsOn) {
  TestManagedService service(core);
  // The configurators exist before any start, and repeated calls return the same object, so an
  // application can install its selector early.
  const auto forwarding = service.getForwardingConfigurator();
  ASSERT_TRUE(forwarding);
  EXPECT_EQ(service.getForwardingConfigurator(), forwarding);
  EXPECT_TRUE(service.getBroadcastConfigurator());
  EXPECT_TRUE(service.getPeerCapabilitiesProvider());
  EXPECT_EQ(service.name(), "Message Service");
  auto callback = boost::make_shared<RecordingCallback>();
  // None of these flags contains 0x08 or 0x10, so each call makes exactly one core join and the
  // indexes follow the calls. Values the caller leaves out must arrive unset, not as zero.
  service.joinSession(3, callback);
  service.joinSession(4, callback, 0x02);
  service.joinSession(5, callback, 0x04, 77);
  ASSERT_EQ(core->joins.size(), 3u);
  EXPECT_FALSE(core->joins[0].options.flags);
  EXPECT_FALSE(core->joins[0].options.queueDepth);
  EXPECT_EQ(core->joins[1].options.flags, std::optional<std::uint32_t>(0x02));
  EXPECT_FALSE(core->joins[1].options.queueDepth);
  EXPECT_EQ(core->joins[2].options.queueDepth, std::optional<std::uint32_t>(77));
  EXPECT_FALSE(core->joins[2].options.maxMessageSize);
  // The expected flag alternates between false and true, so from the second call on each check
  // fails if its call never reached the core.
  service.addPeer(node(2), {});
  EXPECT_FALSE(core->lastInitiate);
  service.addPeerAsInitiator(node(2), {});
  EXPECT_TRUE(core->lastInitiate);
  service.discoverPeer(tcp::endpoint());
  EXPECT_FALSE(core->lastInitiate);
  service.discoverPeerAsInitiator(tcp::endpoint());
  EXPECT_TRUE(core->lastInitiate);
}

TEST_F(MessageServicesTest, APortInUseFailsTheStartWithoutLeavingThreads) {
  ConfigOverrides overrides;
  // The files go to the instance's tls directory, which the relative paths set below name.
  net::messaging::testing::writeTestTlsFiles(TestInstance::get().instanceDir() / "tls");
  overrides.set("ControlPlane/Security/Key", std::string("tls/node.key"));
  overrides.set("ControlPlane/Security/Certificate", std::string("tls/node.crt"));
  overrides.set("ControlPlane/Security/DhFile", std::string("tls/dh.pem"));
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, and the acceptor holds it from construction on. The
  // endpoint is read now because a closed acceptor can no longer report it.
  tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const tcp::endpoint endpoint = taken.local_endpoint();
  ManagedMessageService service(node(1), {{endpoint, true}}, false, true);
  ::testing::internal::CaptureStdout();
  // The service must report the failure through its result and startFailure(), and print nothing
  // to standard output.
  EXPECT_EQ(service.start(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The core's reason reaches the owner through the chain.
  EXPECT_EQ(service.startFailure(),
            "cannot listen on 127.0.0.1:" + std::to_string(endpoint.port()) +
                " (TCP): Address already in use");
  EXPECT_EQ(threadsNamed("MessageService"), 0);
  EXPECT_EQ(threadsNamed("msgprotEvtLoop"), 0);
  // A failed start leaves the service unusable for joins: it throws instead of returning an empty
  // session.
  EXPECT_THROW(service.joinSession(40, boost::make_shared<RecordingCallback>()),
               std::runtime_error);

  // Frees the port, so the same service object can now listen on the endpoint that failed before.
  taken.close();
  ASSERT_EQ(service.start(), 0);
  // The I/O thread names itself once it runs.
  EXPECT_TRUE(testsupport::waitUntil([] { return threadsNamed("MessageService") == 1; },
                                     std::chrono::seconds(30)));
  EXPECT_EQ(threadsNamed("msgprotEvtLoop"), 1);
  // The relay session holds 18; a stack's session leaves its ids when it goes.
  EXPECT_THROW(service.joinSession(18, boost::make_shared<RecordingCallback>()),
               RedundantSessionJoin);
  // Flags 0x18 ask for both stacks. 40 is 0x28, so the table gains 0x8028, 0x4028 and 0x2028
  // beside 40 itself.
  auto session = service.joinSession(40, boost::make_shared<RecordingCallback>(), 0x18);
  auto table = service.service().getSessionTable();
  EXPECT_TRUE(table->lookup(0x8028).callback);
  EXPECT_TRUE(table->lookup(0x2028).callback);
  // Drops the only reference; the ids must be gone from the table as soon as this returns, with no
  // wait.
  session.reset();
  EXPECT_FALSE(table->lookup(0x8028).callback);
  EXPECT_FALSE(table->lookup(0x4028).callback);
  EXPECT_FALSE(table->lookup(40).callback);
  service.stop();
  EXPECT_EQ(threadsNamed("msgprotEvtLoop"), 0);
  // Stopped, it starts again from the beginning.
  ASSERT_EQ(service.start(), 0);
  // 0x8012 is 0x8000 | 18, the relay's forwarding id, so finding it proves that the restart joined
  // the relay session again.
  EXPECT_TRUE(service.service().getSessionTable()->lookup(0x8012).callback);
  service.stop();
}

}  // namespace
}  // namespace net::messaging

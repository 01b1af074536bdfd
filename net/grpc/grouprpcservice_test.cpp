/*
 * Tests the group RPC service with nodes inside one process, joined by a fake network in place of
 * real connections. Calls go through generated Thrift clients, and their results or exceptions are
 * turned into strings to compare; some tests deliver hand-built bytes or call dispatch() to reach
 * cases a client cannot produce. Handlers count notes and sleepers, and the tests poll those
 * counts before the next step, so that the order of events does not depend on thread timing.
 * Sleeping handlers have to be woken before their node stops.
 */
#include "net/grpc/grouprpcservice.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TTransportException.h>

#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "net/grpc/framing.h"
#include "net/grpc/grouprpcserviceimpl.h"
#include "net/grpc/testing/GrpcTest.h"
#include "net/grpc/testing/linkedmessageservice.h"
#include "net/grpc/testing/testservice.h"
#include "testsupport/temp_dir.h"

namespace net::grpc {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::transport::TTransportException;
using testing::FakeNetwork;
using testing::GrpcTestClient;
using testing::LinkedMessageService;
using testing::TestHandler;
using testsupport::waitUntil;

constexpr std::int64_t kLongTimeout = 60'000'000;  // never reached by a passing test
// Bounds each poll; a condition that holds earlier ends the wait, so passing tests do not take
// this long.
constexpr auto kDeadline = std::chrono::seconds(30);

// What a call through a generated client ended with: "ok <result>", or the
// exception's class, type and text.
template <typename Call>
std::string outcome(Call call) {
  // Exceptions of other classes pass through, so an unexpected one fails the test. An empty result
  // gives "ok " with the trailing blank.
  try {
    return "ok " + call();
  } catch (const TTransportException& e) {
    return "TTransportException " + std::to_string(e.getType()) + " " + e.what();
  } catch (const TApplicationException& e) {
    return "TApplicationException " + std::to_string(e.getType()) + " " + e.what();
  }
}

// One node: its message service on the test's network, its group RPC service
// serving GrpcTest.
struct Node {
  // The members are built in the order of their declaration: messages needs guid, and rpc needs
  // both. Destruction runs the other way, so the RPC service goes before the message service it
  // points to.
  Node(FakeNetwork& network, std::uint8_t id)
      : guid(Guid::filled(id)), messages(network, guid), rpc(guid, &messages) {}

  void serve() {
    // A failed ASSERT leaves serve() alone, not the calling SetUp(): the test body would still
    // run, with the failure recorded.
    ASSERT_EQ(rpc.start(), 0);
    rpc.registerProcessor("GrpcTest", testing::makeTestProcessor(handler));
  }

  // The time-out is in microseconds: 100'000 is 100 ms and the default is 60 s.
  GrpcTestClient client(const Guid& target, std::int64_t timeout = kLongTimeout,
                        const char* service = "GrpcTest") {
    return GrpcTestClient(rpc.makeClientProtocol(target, service, timeout));
  }

  Guid guid;
  LinkedMessageService messages;
  GroupRpcService rpc;
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
};

// The bytes of a oneway note(text) request to `service`.
boost::intrusive_ptr<messaging::Buffer> onewayNote(const char* service, const std::string& text) {
  // Builds what a client would send: the outer header with the service name, then the Thrift
  // message. Correlator 0 will do because no reply is expected to a oneway message.
  auto request = std::make_shared<TBufferTransport>();
  OuterHeader{service, 0}.write(request);
  apache::thrift::protocol::TBinaryProtocol out(request);
  testing::GrpcTest_note_pargs args;
  // The argument structure holds a pointer and not a copy, so text has to live until args.write()
  // is done.
  args.text = &text;
  out.writeMessageBegin("note", apache::thrift::protocol::T_ONEWAY, 0);
  args.write(&out);
  out.writeMessageEnd();
  return request->getOutputBuffer();
}

class GroupRpcServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.serve();
    b_.serve();
  }
  void TearDown() override {
    // Sleeping handlers end first: stop joins the workers.
    a_.handler->wakeAll();
    // Both handlers are woken before either node stops, since a call from one node may be sleeping
    // in the other's worker.
    b_.handler->wakeAll();
    a_.rpc.stop();
    b_.rpc.stop();
  }

  std::string echo(Node& from, const Node& to, const std::string& text,
                   std::int64_t timeout = kLongTimeout) {
    auto client = from.client(to.guid, timeout);
    return outcome([&] {
      std::string result;
      client.echo(result, text);
      return result;
    });
  }

  // Declared before the network and the nodes so that the test instance exists when they are
  // built. The comma expression discards what get() returns and leaves a value to initialise the
  // member with.
  const bool instance_ = (TestInstance::get(), true);
  // Stands before the nodes, which hold on to it: members are destroyed in reverse order, so the
  // network goes after them.
  FakeNetwork network_;
  Node a_{network_, 0xA1};
  Node b_{network_, 0xB2};
};

TEST_F(GroupRpcServiceTest, CallsReachOtherNodesAndTheNodeItself) {
  EXPECT_EQ(echo(a_, b_, "to b"), "ok to b");
  EXPECT_EQ(echo(a_, a_, "to self"), "ok to self");
  EXPECT_EQ(echo(b_, a_, ""), "ok ");

  // Two calls in a row on one client.
  auto client = a_.client(b_.guid);
  std::string result;
  client.echo(result, "one");
  client.echo(result, "two");
  EXPECT_EQ(result, "two");
  // Oneway calls: nothing to wait for, the handlers count them (one at a
  // time: the workers may run requests in any order).
  client.note("first");
  EXPECT_TRUE(waitUntil([&] { return b_.handler->noted() == 1; }, kDeadline));
  client.note("second");
  EXPECT_TRUE(waitUntil([&] { return b_.handler->noted() == 2; }, kDeadline));
  EXPECT_EQ(b_.handler->lastNote(), "second");
  a_.client(a_.guid).note("self");
  EXPECT_TRUE(waitUntil([&] { return a_.handler->noted() == 1; }, kDeadline));
  // Neither the finished calls nor the oneway ones, which get no reply, may leave an entry behind.
  EXPECT_EQ(a_.rpc.impl()->client().pendingCount(), 0u);
}

TEST_F(GroupRpcServiceTest, UnknownServiceAnswersUnknownMethodAndCountsOneway) {
  auto failures = Counter::find(TProcessorMap::kCounterName, "");
  ASSERT_TRUE(failures);
  // The counter is looked up by name and may already have counted in other tests, so just the
  // growth from here is compared.
  const std::uint64_t before = failures->get();
  auto client = a_.client(b_.guid, kLongTimeout, "NoSuchService");
  EXPECT_EQ(outcome([&] {
              std::string result;
              client.echo(result, "x");
              return result;
            }),
            "TApplicationException 1 TApplicationException: Unknown method");
  // Read without polling because the reply has arrived, and the failure is counted before it is
  // sent. The oneway call below gives no such signal, so its count is polled.
  EXPECT_EQ(failures->get(), before + 1);
  client.note("nobody listens");
  EXPECT_TRUE(waitUntil([&] { return failures->get() == before + 2; }, kDeadline));
  // A call afterwards still works: the oneway call sent no reply that could
  // have been mistaken for one.
  EXPECT_EQ(echo(a_, b_, "still"), "ok still");
}

TEST_F(GroupRpcServiceTest, SelfCallWhoseProcessorNeverAnswersTimesOut) {
  // The time-out is 100 ms and the handler sleeps longer. The call goes to the node itself, so the
  // path without the network has to obey the time-out too.
  auto client = a_.client(a_.guid, 100'000);
  EXPECT_EQ(outcome([&] { return std::to_string(client.sleep(600'000)); }),
            "TTransportException 2 Timed out waiting for response");
  // A call that timed out must also leave the table of pending calls, or each one would stay there
  // until the stop.
  EXPECT_EQ(a_.rpc.impl()->client().pendingCount(), 0u);
}

TEST_F(GroupRpcServiceTest, ReplyFromAnotherNodeIsDroppedAndTheCallTakesItsOwn) {
  Node c{network_, 0xC3};
  CaptureGuard capture(log4cxx::Logger::getLogger("net.grpc.tclient"));
  log4cxx::Logger::getLogger("net.grpc.tclient")->setLevel(log4cxx::Level::getDebug());
  // A chosen value makes the correlator predictable: (77 << 32) | 5 is 330712481797. The counter
  // is set one lower because nextCorrelator() adds 1 and returns the sum, so the next call gets
  // exactly this number.
  const std::uint64_t correlator = (std::uint64_t{77} << 32) | 5;
  a_.rpc.impl()->setCorrelatorCounterForTesting(correlator - 1);
  auto answer = std::async(std::launch::async, [&] {
    auto client = a_.client(b_.guid);
    return outcome([&] { return std::to_string(client.sleep(600'000)); });
  });
  // Once B's handler sleeps, A's request has been sent and its call is pending, so the reply from
  // C meets an open correlator.
  ASSERT_TRUE(waitUntil([&] { return b_.handler->sleeping() == 1; }, kDeadline));

  // C answers A's pending correlator with a result of its own.
  auto forged = std::make_shared<TBufferTransport>();
  // A well-formed reply apart from its sender: the right correlator, then a result structure whose
  // field 0 holds the return value 999. With the sender as its one flaw, a drop can be put down to
  // nothing else.
  OuterHeader{"GrpcTest", correlator}.write(forged);
  {
    apache::thrift::protocol::TBinaryProtocol out(forged);
    out.writeMessageBegin("sleep", apache::thrift::protocol::T_REPLY, 0);
    out.writeStructBegin("GrpcTest_sleep_result");
    out.writeFieldBegin("success", apache::thrift::protocol::T_I32, 0);
    out.writeI32(999);
    out.writeFieldEnd();
    out.writeFieldStop();
    out.writeStructEnd();
    out.writeMessageEnd();
  }
  // Delivered to A with the reply flags and C as sender, it takes the same way through the client
  // as a real reply.
  ASSERT_TRUE(a_.messages.deliver(kSessionId, c.guid, kReplyFlags, forged->getOutputBuffer()));
  EXPECT_TRUE(waitUntil(
      [&] {
        return capture.count("Received a stale correlator (" + std::to_string(correlator)) == 1;
      },
      kDeadline));
  // Dropping the wrong reply must not use up the entry, or B's real answer would find no call to
  // complete.
  EXPECT_EQ(a_.rpc.impl()->client().pendingCount(), 1u);

  b_.handler->wakeAll();
  // 600000 is the argument B's handler returns; 999 would mean that the call had taken C's result.
  EXPECT_EQ(answer.get(), "ok 600000");
}

TEST_F(GroupRpcServiceTest, StopFailsPendingCallsAndLaterCallsAtOnce) {
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 3; ++i) {
    // i is captured by value, since the loop changes it while the tasks run. The time-outs are
    // 200, 300 and 400 ms.
    answers.push_back(std::async(std::launch::async, [&, i] {
      auto client = a_.client(b_.guid, 200'000 + i * 100'000);
      return outcome([&] { return std::to_string(client.sleep(600'000)); });
    }));
  }
  // Waits for the three calls to be inside B's handler, so that the stop meets calls already sent
  // and not ones still starting.
  ASSERT_TRUE(waitUntil([&] { return b_.handler->sleeping() == 3; }, kDeadline));
  // Possibly before some time-out: the shutdown must win either way, and
  // no timer may fire on a stopped client.
  ASSERT_EQ(a_.rpc.impl()->client().pendingCount(), 3u);
  a_.rpc.stop();
  for (auto& answer : answers) {
    // Type 4 is an interruption; a call ended by its own timer would show type 2.
    EXPECT_EQ(answer.get(), "TTransportException 4 Service shut down");
  }
  EXPECT_EQ(a_.rpc.impl()->client().pendingCount(), 0u);
  EXPECT_EQ(echo(a_, b_, "late"), "TTransportException 4 Service shut down");
  EXPECT_EQ(echo(a_, a_, "late"), "TTransportException 4 Service shut down");

  // Started again: registrations are gone, calls work.
  b_.handler->wakeAll();
  ASSERT_EQ(a_.rpc.start(), 0);
  EXPECT_EQ(echo(a_, b_, "again"), "ok again");
  // A's server answers again after the restart, but GrpcTest has to be registered anew; "Unknown
  // method" instead of a time-out shows both.
  EXPECT_EQ(echo(b_, a_, "x"), "TApplicationException 1 TApplicationException: Unknown method");
}

TEST_F(GroupRpcServiceTest, CallsRacingTheStopEndOkOrInterruptedNeverHang) {
  std::atomic<bool> stopped{false};
  std::atomic<int> calls{0};
  std::vector<std::future<std::vector<std::string>>> callers;
  for (int i = 0; i < 4; ++i) {
    callers.push_back(std::async(std::launch::async, [&, i] {
      std::vector<std::string> outcomes;
      Node& target = i % 2 == 0 ? b_ : a_;  // to another node and to itself
      // A caller goes on until the stop is done and it has at least 50 outcomes. The stop may come
      // after 40 calls in total, about 10 for each caller, so the rest of the 50 run during or
      // after it.
      while (!stopped.load() || outcomes.size() < 50) {
        outcomes.push_back(echo(a_, target, "race"));
        ++calls;
        // Caps the list in case the stop takes long; calls are short, and the loop would otherwise
        // grow it without limit.
        if (outcomes.size() > 100000) break;
      }
      return outcomes;
    }));
  }
  // Stops while calls are under way.
  EXPECT_TRUE(waitUntil([&] { return calls.load() >= 40; }, kDeadline));
  a_.rpc.stop();
  stopped.store(true);
  for (auto& caller : callers) {
    // get() also proves that no caller hangs: it returns after that caller's last call has ended
    // one way or the other.
    for (const std::string& outcome : caller.get()) {
      if (outcome != "ok race") {
        EXPECT_EQ(outcome, "TTransportException 4 Service shut down");
      }
    }
  }
  EXPECT_EQ(a_.rpc.impl()->client().pendingCount(), 0u);
}

TEST_F(GroupRpcServiceTest, RequestsBeyondTheQueueBoundAreDroppedWithAWarning) {
  CaptureGuard capture(log4cxx::Logger::getLogger("net.grpc.tserver"));
  log4cxx::Logger::getLogger("net.grpc.tserver")->setLevel(log4cxx::Level::getWarn());
  // Every worker of B sleeps, so that requests wait in the queue.
  std::vector<std::future<std::string>> sleepers;
  for (std::uint32_t i = 0; i < GroupRpcServiceImpl::kServerThreads; ++i) {
    sleepers.push_back(std::async(std::launch::async, [&] {
      auto client = a_.client(b_.guid);
      return outcome([&] { return std::to_string(client.sleep(600'000)); });
    }));
  }
  // The queue has to start empty with no worker free. A worker still idle would take a request
  // out, and fewer than the expected number would be dropped.
  ASSERT_TRUE(waitUntil(
      [&] {
        return b_.handler->sleeping() == static_cast<int>(GroupRpcServiceImpl::kServerThreads);
      },
      kDeadline));
  const auto request = onewayNote("GrpcTest", "queued");
  const std::uint64_t beyond = 6;
  // The first kMaxQueuedRequests fill the queue and the 6 after them find it full. deliver() still
  // returns true for those, as the drop happens on the receiving side.
  for (std::uint64_t i = 0; i < TServer::kMaxQueuedRequests + beyond; ++i) {
    ASSERT_TRUE(b_.messages.deliver(kSessionId, a_.guid, kRequestFlags, request));
  }
  // Read without polling, so the warnings have to be logged by the time deliver() returns: one for
  // each request dropped.
  EXPECT_EQ(capture.count("requests are waiting already"), static_cast<int>(beyond));
  b_.handler->wakeAll();
  for (auto& sleeper : sleepers) EXPECT_EQ(sleeper.get(), "ok 600000");
  // Once the sleepers are gone the workers empty the queue, and each request that was accepted
  // runs.
  EXPECT_TRUE(
      waitUntil([&] { return b_.handler->noted() == TServer::kMaxQueuedRequests; }, kDeadline));
}

TEST_F(GroupRpcServiceTest, FailingProcessorAnswersAnApplicationExceptionAtOnce) {
  auto client = a_.client(b_.guid);
  // fail() returns nothing, so the lambda supplies an empty string; a call that wrongly succeeded
  // would show as "ok ".
  EXPECT_EQ(outcome([&] {
              client.fail("boom");
              return std::string();
            }),
            "TApplicationException 0 fail: boom");

  // An argument structure whose string claims more bytes than the message
  // holds: the generated reader throws before the handler runs.
  const std::uint64_t correlator = a_.rpc.impl()->nextCorrelator();
  // Built by hand, since a generated client cannot write a broken argument. The correlator comes
  // from the service's own counter, so it cannot clash with that of another call.
  boost::intrusive_ptr<GenericInvocation> call(
      new GenericInvocation(b_.guid, "GrpcTest", "echo", correlator, kLongTimeout));
  call->writeOuterHeader();
  {
    apache::thrift::protocol::TBinaryProtocol out(call->requestTransport());
    out.writeMessageBegin("echo", apache::thrift::protocol::T_CALL, 9);
    out.writeFieldBegin("text", apache::thrift::protocol::T_STRING, 1);
    // The binary protocol writes a string as a 32-bit length and then its bytes. This length
    // promises 2147483632 bytes and none follow, so reading it must fail.
    out.writeI32(0x7FFFFFF0);
  }
  a_.rpc.startInvocation(call);
  try {
    // A broken request must still be answered: without a reply this would wait for the full 60 s
    // and end in a transport exception, which is not caught below.
    call->waitAndRethrow();
    ADD_FAILURE() << "malformed call succeeded";
  } catch (const TApplicationException& e) {
    EXPECT_EQ(e.getType(), TApplicationException::PROTOCOL_ERROR);
  }
  // The worker that met the malformed message must still be able to serve the next request.
  EXPECT_EQ(echo(a_, b_, "after"), "ok after");
}

TEST_F(GroupRpcServiceTest, RequestsFromUnverifiedOrSelfClaimingSendersRunNothing) {
  CaptureGuard capture(log4cxx::Logger::getLogger("net.grpc.tserver"));
  log4cxx::Logger::getLogger("net.grpc.tserver")->setLevel(log4cxx::Level::getWarn());
  // Changes B's view of A alone: the server asks its own message service about the sender of a
  // request.
  b_.messages.setVerified(a_.guid, false);
  a_.client(b_.guid).note("unverified");
  EXPECT_TRUE(waitUntil([&] { return capture.count("not a verified peer") == 1; }, kDeadline));
  // A refused request gets no answer at all, so the caller learns of it through its time-out, kept
  // at 100 ms here.
  EXPECT_EQ(echo(a_, b_, "x", 100'000), "TTransportException 2 Timed out waiting for response");

  // A request from the network in B's own name (here: A's request bytes).
  const auto request = onewayNote("GrpcTest", "forged");
  // Self calls do not come in over the network, so a message that arrives there under B's own
  // identifier cannot be one of them.
  ASSERT_TRUE(b_.messages.deliver(kSessionId, b_.guid, kRequestFlags, request));
  EXPECT_TRUE(
      waitUntil([&] { return capture.count("claims this node's identifier") == 1; }, kDeadline));
  // Both refusals have been logged by now, so a count of 0 covers the unverified note as well as
  // this one.
  EXPECT_EQ(b_.handler->noted(), 0u);

  // The same bytes from a verified peer run.
  b_.messages.setVerified(a_.guid, true);
  // Sending identical bytes shows that the sender decided the earlier refusal and not the content.
  ASSERT_TRUE(b_.messages.deliver(kSessionId, a_.guid, kRequestFlags, request));
  EXPECT_TRUE(waitUntil([&] { return b_.handler->noted() == 1; }, kDeadline));
  EXPECT_EQ(b_.handler->lastNote(), "forged");
}

TEST_F(GroupRpcServiceTest, LifecycleAndRegistration) {
  // A network of its own keeps these nodes apart from the fixture's two, which are already
  // running.
  FakeNetwork network;
  Node idle{network, 0xD4};
  EXPECT_EQ(idle.rpc.stop(), 0);  // never started: nothing to do
  EXPECT_EQ(idle.rpc.name(), "Group RPC Service");
  ASSERT_EQ(idle.rpc.start(), 0);
  EXPECT_EQ(idle.rpc.start(), 0);  // joins nothing twice
  EXPECT_TRUE(idle.rpc.isStarted());

  // Another component holds session 11: the start fails and undoes itself.
  Node blocked{network, 0xE5};
  // The session stays taken as long as the returned pointer lives. Resetting it below frees
  // session 11 for the second try.
  auto holder = blocked.messages.joinSession(kSessionId, nullptr, messaging::SessionOptions());
  EXPECT_EQ(blocked.rpc.start(), 1);
  EXPECT_FALSE(blocked.rpc.isStarted());
  holder.reset();
  // Succeeds because the failed start left the service unstarted; otherwise start() would return 0
  // at once without joining.
  EXPECT_EQ(blocked.rpc.start(), 0);

  auto processor = testing::makeTestProcessor(idle.handler);
  idle.rpc.registerProcessor("ArbiterControl", processor);
  try {
    idle.rpc.registerProcessor("ArbiterControl", testing::makeTestProcessor(idle.handler));
    ADD_FAILURE() << "registered twice";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Service 'ArbiterControl' is already bound");
  }
  idle.rpc.unregisterProcessor("NeverRegistered");
  // Finds the first processor: neither the refused second registration nor the removal of an
  // unknown name has touched the entry.
  EXPECT_EQ(idle.rpc.impl()->server().processorMap().lookup("ArbiterControl"), processor);

  // Flags other than 1 and 2 reach neither side; the same request with
  // flags 1 runs once.
  const auto request = onewayNote("ArbiterControl", "flagged");
  // 3 sets the bits of both kinds and 0x101 adds a higher bit to the request's; neither equals 1
  // or 2 as a whole. The valid flags come last, so once that note is counted the others have
  // already been through dispatch().
  for (std::uint32_t flags : {0u, 3u, 0x101u, kRequestFlags}) {
    idle.rpc.impl()->dispatch(blocked.guid, flags, request);
  }
  EXPECT_TRUE(waitUntil([&] { return idle.handler->noted() == 1; }, kDeadline));
  // These nodes are local to the test, so TearDown() does not stop them.
  idle.rpc.stop();
  blocked.rpc.stop();
}

TEST(GroupRpcCorrelatorTest, FirstCorrelatorsFollowTheConstructionTime) {
  TestInstance::get();
  FakeNetwork network;
  LinkedMessageService messages(network, Guid::filled(1));
  const auto seconds = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  // The clock is read on both sides of the construction, since a second may pass in between; the
  // upper half has to lie within the two readings.
  const std::uint64_t before = seconds();
  auto impl = std::make_shared<GroupRpcServiceImpl>(Guid::filled(1), &messages);
  const std::uint64_t after = seconds();
  const std::uint64_t first = impl->nextCorrelator();
  EXPECT_GE(first >> 32, before);
  EXPECT_LE(first >> 32, after);
  // The lower half starts at 1 and nextCorrelator() returns the value after adding 1, which makes
  // the first one 2.
  EXPECT_EQ(first & 0xFFFFFFFFu, 2u);
  EXPECT_EQ(impl->nextCorrelator(), first + 1);
}

}  // namespace
}  // namespace net::grpc

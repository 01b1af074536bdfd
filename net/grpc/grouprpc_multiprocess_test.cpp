// Group RPC between three testnode processes over the real message service.
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "common/classlib/text.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "testsupport/temp_dir.h"

namespace net::grpc {
namespace {

using kelda::startsWith;
using messaging::testing::endpointText;
using messaging::testing::kNodeDeadline;
using messaging::testing::makeNodeDir;
using messaging::testing::NodeProcess;
using messaging::testing::NodeSetup;
using messaging::testing::startNode;
using testsupport::waitUntil;

// Each node is a process of its own driven by text commands, and the expected strings are a
// command's whole answer. The commands build on each other: "noted 1 to-b", for example, holds
// just while one note has gone to B.
TEST(GroupRpcMultiProcessTest, ThreeNodesCallEachOtherAndOutliveAKilledPeer) {
  NodeSetup setups[3] = {makeNodeDir("127.0.0.1"), makeNodeDir("127.0.0.2"),
                         makeNodeDir("127.0.0.3")};
  auto a = startNode(setups[0]);
  auto b = startNode(setups[1]);
  auto c = startNode(setups[2]);
  const std::string& ga = setups[0].guid;
  const std::string& gb = setups[1].guid;
  const std::string& gc = setups[2].guid;

  // Asked before any "grpc start", so the refusal has to come from the node itself and not from a
  // time-out.
  EXPECT_EQ(a->command("call " + gb + " GrpcTest echo x 1000"), "error grpc is not started");
  for (NodeProcess* node : {a.get(), b.get(), c.get()}) {
    ASSERT_EQ(node->command("grpc start"), "ok");
    ASSERT_EQ(node->command("serve GrpcTest"), "ok");
  }
  EXPECT_EQ(a->command("serve GrpcTest"), "error Service 'GrpcTest' is already bound");
  ASSERT_EQ(a->command("peer " + gb + " " + endpointText(setups[1])), "ok");
  ASSERT_EQ(a->command("peer " + gc + " " + endpointText(setups[2])), "ok");

  // Two-way to B, C and A itself (the first calls wait for the channels).
  for (const std::string* target : {&gb, &gc, &ga}) {
    // Each try has its own time-out of 5000, and kNodeDeadline bounds the repeating. Later calls
    // are made once, since the channels are up by then.
    EXPECT_TRUE(waitUntil(
        [&] { return a->command("call " + *target + " GrpcTest echo hello 5000") == "ok hello"; },
        kNodeDeadline))
        << *target;
  }
  // Oneway, seen by each node's handler.
  EXPECT_EQ(a->command("call " + gb + " GrpcTest note to-b 5000"), "ok");
  // "ok" to a oneway call says nothing about the handler having run, which is why the receivers
  // are polled below.
  EXPECT_EQ(a->command("call " + gc + " GrpcTest note to-c 5000"), "ok");
  EXPECT_EQ(a->command("call " + ga + " GrpcTest note to-a 5000"), "ok");
  EXPECT_TRUE(
      waitUntil([&] { return b->command("noted GrpcTest") == "noted 1 to-b"; }, kNodeDeadline));
  EXPECT_TRUE(
      waitUntil([&] { return c->command("noted GrpcTest") == "noted 1 to-c"; }, kNodeDeadline));
  EXPECT_TRUE(
      waitUntil([&] { return a->command("noted GrpcTest") == "noted 1 to-a"; }, kNodeDeadline));
  // Failures come back as the caller's exceptions.
  EXPECT_EQ(a->command("call " + gb + " GrpcTest fail boom 5000"),
            "error TApplicationException 0 fail: boom");
  // A service never served and, below, one that was withdrawn give the same answer, so a caller
  // cannot tell the two apart.
  EXPECT_EQ(a->command("call " + gc + " Unserved echo x 5000"),
            "error TApplicationException 1 TApplicationException: Unknown method");
  ASSERT_EQ(c->command("unserve GrpcTest"), "ok");
  EXPECT_EQ(a->command("call " + gc + " GrpcTest echo x 5000"),
            "error TApplicationException 1 TApplicationException: Unknown method");
  ASSERT_EQ(c->command("serve GrpcTest"), "ok");

  // B dies in the middle of a long call: A answers within the time-out plus
  // a margin (the call sleeps for a minute).
  const auto begun = std::chrono::steady_clock::now();
  // Runs on a second thread, because command() returns with the answer and the kill has to come
  // while the call is open.
  auto answer = std::async(std::launch::async,
                           [&] { return a->command("call " + gb + " GrpcTest sleep 60000 2000"); });
  b->kill();
  const std::string killed = answer.get();
  // Just the exception's class is compared: the type and text after it may differ with how the
  // loss of B is noticed.
  EXPECT_TRUE(startsWith(killed, "error TTransportException ")) << killed;
  // The bound of 30 s lies below the 60 s sleep, so an answer that had waited for the handler
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
  const std::string later = a->command("call " + gb + " GrpcTest echo x 2000");
  EXPECT_TRUE(startsWith(later, "error TTransportException ")) << later;
  EXPECT_EQ(a->command("call " + gc + " GrpcTest echo still 5000"), "ok still");

  // A stopped service fails calls at once.
  ASSERT_EQ(a->command("grpc stop"), "ok");
  // With a time-out of 60000, type 4 shows that the stop ended the call and not the clock.
  EXPECT_EQ(a->command("call " + gc + " GrpcTest echo x 60000"),
            "error TTransportException 4 Service shut down");
  EXPECT_EQ(a->quit(), 0);
  EXPECT_EQ(c->quit(), 0);
}

}  // namespace
}  // namespace net::grpc

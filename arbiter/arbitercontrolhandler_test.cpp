/*
 * Tests the ArbiterControl Thrift service at three depths: the processor in front of a recording
 * double, the processor in front of the real handler, and a client calling the handler over group
 * RPC between two nodes in one process. The first two feed hand-built or golden request bytes
 * through memory buffers and compare what comes back. The real handler reads and commits the
 * process-wide FeatureLevel, so its fixture rewrites the level file and the version file before
 * each test. The remaining tests read levels while commits run, check the peer's id in the log,
 * and make a save fail.
 */
#include "arbiter/arbitercontrolhandler.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <boost/algorithm/hex.hpp>

#include "common/classlib/logger.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "net/grpc/grouprpcservice.h"
#include "net/grpc/testing/linkedmessageservice.h"
#include "testsupport/temp_dir.h"
#include "upgrade/testing/faultysyscalls.h"

namespace RPC::Rizirov {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
using testsupport::readFile;
using testsupport::writeFile;
using upgrade::testing::FaultySyscalls;

// Lower case, because the golden replies are written in lower case and compared as text.
std::string hex(const std::string& bytes) {
  std::string text;
  boost::algorithm::hex_lower(bytes, std::back_inserter(text));
  return text;
}

// Boost throws on a digit that is not hexadecimal or on an odd number of digits, so a mistyped
// constant fails the test instead of shortening the request.
std::string unhex(const std::string& text) {
  std::string bytes;
  boost::algorithm::unhex(text, std::back_inserter(bytes));
  return bytes;
}

// What the processor did with one request.
struct Served {
  // The return value of process(); a message that is neither a call nor a oneway leaves it false.
  bool answered = false;
  std::string reply;  // the bytes written
};

// Runs one request through the processor without a network: the bytes go into one memory buffer
// and the reply is collected from another. The sender travels as Thrift's connection context, an
// untyped non-const pointer, hence the const_cast; left out, the context is null.
Served serve(apache::thrift::TProcessor& processor, const std::string& request,
             const Guid* sender = nullptr) {
  auto in = std::make_shared<TMemoryBuffer>();
  in->write(reinterpret_cast<const std::uint8_t*>(request.data()),
            static_cast<std::uint32_t>(request.size()));
  auto out = std::make_shared<TMemoryBuffer>();
  Served served;
  served.answered =
      processor.process(std::make_shared<TBinaryProtocol>(in),
                        std::make_shared<TBinaryProtocol>(out), const_cast<Guid*>(sender));
  served.reply = out->getBufferAsString();
  return served;
}

// Builds a message from a header written by Thrift and argument fields that the caller has already
// encoded. The zero byte at the end is the stop marker that closes the argument struct, so
// argumentFields must not bring its own. With no fields the result is a valid empty struct.
std::string request(const std::string& method, apache::thrift::protocol::TMessageType type,
                    std::int32_t sequence, const std::string& argumentFields = "") {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  out.writeMessageBegin(method, type, sequence);
  std::string bytes = buffer->getBufferAsString();
  return bytes + argumentFields + std::string(1, '\0');
}

// "<type> <method> <sequence>: <exception type> <text>" of an exception
// reply, "<type> <method> <sequence>" of any other.
std::string describeReply(const std::string& reply) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  buffer->write(reinterpret_cast<const std::uint8_t*>(reply.data()),
                static_cast<std::uint32_t>(reply.size()));
  TBinaryProtocol in(buffer);
  std::string method;
  apache::thrift::protocol::TMessageType type;
  std::int32_t sequence = 0;
  // The header has to be consumed first, since the exception struct follows it in the same buffer.
  in.readMessageBegin(method, type, sequence);
  std::string text = std::to_string(type) + " " + method + " " + std::to_string(sequence);
  // Only an exception's body is decoded. The result of an ordinary reply is not looked at here, so
  // a test that cares about it must compare the bytes. The enums print as numbers: T_REPLY is 2,
  // T_EXCEPTION 3, and among exception types UNKNOWN is 0 and UNKNOWN_METHOD 1.
  if (type == apache::thrift::protocol::T_EXCEPTION) {
    TApplicationException failure;
    failure.read(&in);
    text += ": " + std::to_string(failure.getType()) + " " + failure.what();
  }
  return text;
}

// Records the calls; throws std::runtime_error("disk full") when asked to.
class HandlerDouble : public ArbiterControlIf {
 public:
  void Arbiter_Info(Rizirov& info) override {
    // Recorded before the throw, so a failing call still shows up in calls.
    calls.push_back("Arbiter_Info");
    if (throws) throw std::runtime_error("disk full");
    info.id = "double";
  }
  // Forwards, so a local commit is recorded as "Software_Commit_Cluster false" and not under its
  // own name.
  void Software_Commit() override { Software_Commit_Cluster(false); }
  void Software_Commit_Cluster(bool clusterCommit) override {
    calls.push_back(std::string("Software_Commit_Cluster ") + (clusterCommit ? "true" : "false"));
    if (throws) throw std::runtime_error("disk full");
  }
  std::vector<std::string> calls;
  bool throws = false;
};

TEST(ArbiterControlProcessorTest, OddRequestsGetTheAnswerOfTheInterface) {
  struct Case {
    const char* what;
    std::string request;
    bool answered;
    std::string reply;  // describeReply, empty for no output
    std::string calls;
  };
  using apache::thrift::protocol::T_CALL;
  using apache::thrift::protocol::T_EXCEPTION;
  using apache::thrift::protocol::T_ONEWAY;
  using apache::thrift::protocol::T_REPLY;
  // Encoded argument fields without the stop byte, which request() appends.
  const std::string boolTrue = unhex("02000101");
  const std::string i32One = unhex("08000100000001");
  // An unknown method is answered with an exception even when sent oneway, and a known one sent
  // oneway still gets a normal reply. Messages of type reply or exception produce no output and
  // must not reach the handler. A commit flag that is absent or has the wrong wire type arrives as
  // false, the local commit, rather than as an error.
  const Case cases[] = {
      {"unknown method", request("arbiter_info", T_CALL, 5, unhex("0b000100000001") + "x"), true,
       "3 arbiter_info 5: 1 Invalid method name: 'arbiter_info'", ""},
      {"oneway unknown method", request("Nope", T_ONEWAY, 6), true,
       "3 Nope 6: 1 Invalid method name: 'Nope'", ""},
      {"oneway known method", request("Arbiter_Info", T_ONEWAY, 7), true, "2 Arbiter_Info 7",
       "Arbiter_Info;"},
      {"reply type", request("Arbiter_Info", T_REPLY, 8), false, "", ""},
      {"exception type", request("Software_Commit", T_EXCEPTION, 9), false, "", ""},
      {"cluster commit", request("Software_Commit_Cluster", T_CALL, 10, boolTrue), true,
       "2 Software_Commit_Cluster 10", "Software_Commit_Cluster true;"},
      {"cluster commit without its field", request("Software_Commit_Cluster", T_CALL, 11), true,
       "2 Software_Commit_Cluster 11", "Software_Commit_Cluster false;"},
      {"cluster commit whose field is an i32",
       request("Software_Commit_Cluster", T_CALL, 12, i32One), true, "2 Software_Commit_Cluster 12",
       "Software_Commit_Cluster false;"},
      {"local commit", request("Software_Commit", T_CALL, 13), true, "2 Software_Commit 13",
       "Software_Commit_Cluster false;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new double for each case, so that calls holds only what this request caused.
    auto handler = std::make_shared<HandlerDouble>();
    auto processor = makeArbiterControlProcessor(handler);
    const Served served = serve(*processor, c.request);
    EXPECT_EQ(served.answered, c.answered);
    // An empty reply has no header to read, and describeReply() would throw on it.
    EXPECT_EQ(served.reply.empty() ? "" : describeReply(served.reply), c.reply);
    std::string calls;
    for (const auto& call : handler->calls) calls += call + ";";
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(ArbiterControlProcessorTest, AHandlerFailureIsAnsweredAsAnApplicationException) {
  for (const char* method : {"Arbiter_Info", "Software_Commit", "Software_Commit_Cluster"}) {
    SCOPED_TRACE(method);
    auto handler = std::make_shared<HandlerDouble>();
    handler->throws = true;
    // The request carries no fields, not even for Software_Commit_Cluster, which is then called
    // with false and throws like the others.
    const Served served = serve(*makeArbiterControlProcessor(handler),
                                request(method, apache::thrift::protocol::T_CALL, 3));
    EXPECT_TRUE(served.answered);
    // For Arbiter_Info this is "3 Arbiter_Info 3: 0 disk full": message type exception, the
    // method, the request's sequence number, then exception type UNKNOWN and the text of the
    // handler's exception.
    EXPECT_EQ(describeReply(served.reply), std::string("3 ") + method + " 3: 0 disk full");
  }
}

// A node at levels 1100/1100 running product version 4.2.0.118.
class ArbiterControlHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestInstance::get();
    logger_ = getLogger("root");
    // Removes the whole directory, so nothing that an earlier test saved beside the level file
    // carries over.
    std::filesystem::remove_all(FeatureLevel::filePath().parent_path());
    writeFile(FeatureLevel::filePath(), "{\"current\":\"1100\",\"cluster_current\":\"1100\"}\n");
    writeFile(dir_ / "version.yaml",
              "version: {major: 4, minor: 2, patch: 0, build: 118}\n"
              "git: {commit: abc123, branch: main}\n"
              "build: {timestamp: \"2024-01-02T03:04:05Z\"}\n");
    ProductVersion::setVersionFilePath(dir_ / "version.yaml");
  }
  // The path is set on the class and would outlast this test, leaving later ones pointed at a file
  // in this fixture's temporary directory.
  void TearDown() override { ProductVersion::setVersionFilePath({}); }

  // The process set-up comes before every member, group RPC's included.
  const bool instance_ = (TestInstance::get(), true);
  testsupport::TempDir dir_;
  boost::shared_ptr<KeldaLogger> logger_;
  // Handlers are given its address, so it must outlive them. Arbiter_Info reports the id, which
  // makes the golden bytes depend on this value.
  const Guid nodeId_ = Guid::filled(0xA1);
};

TEST_F(ArbiterControlHandlerTest, TheThreeMethodsAnswerTheirGoldenBytes) {
  struct Case {
    const char* request;
    const char* reply;
  };
  // Arbiter_Info at 1100/1100, a cluster commit, then a local commit.
  const Case cases[] = {
      {"800100010000000c417262697465725f496e666f0000000700",
       "800100020000000c417262697465725f496e666f000000070c00000b000100000024613161316131613"
       "12d613161312d613161312d613161312d6131613161316131613161310c00020b0001000000000b0002"
       "0000000008000300000000000c0003080001000000040800020000000208000300000000080004000000"
       "760b00050000001152656c6561736520342e322e302e3131380800060000044c080007000004e4020008"
       "010800090000000008000a0000000008000b0000044c000000"},
      {"8001000100000017536f6674776172655f436f6d6d69745f436c7573746572000000080200010100",
       "8001000200000017536f6674776172655f436f6d6d69745f436c75737465720000000800"},
      {"800100010000000f536f6674776172655f436f6d6d69740000000900",
       "800100020000000f536f6674776172655f436f6d6d69740000000900"},
  };
  auto processor = makeArbiterControlProcessor(std::make_shared<ArbiterControlHandler>(&nodeId_));
  // One processor serves all cases in order, and the order matters: Arbiter_Info must run before
  // the commits change the levels it reports.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Served served = serve(*processor, unhex(c.request));
    EXPECT_TRUE(served.answered);
    EXPECT_EQ(hex(served.reply), c.reply);
  }
  // The commit replies carry no levels, so the effect is checked here. The cluster commit takes
  // 1100/1100 to 1100/1252, and the local commit then raises the current level to 1252.
  SingletonWrapper<FeatureLevel const> level;
  EXPECT_EQ(level->levels(), (FeatureLevel::Levels{1252, 1252}));
}

TEST_F(ArbiterControlHandlerTest, InfoReadsBothLevelsFromOneCommitWhileCommitsRun) {
  ArbiterControlHandler handler(&nodeId_);
  SingletonWrapper<FeatureLevel> level;
  std::atomic<bool> done{false};
  std::atomic<int> inconsistent{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        Rizirov info;
        handler.Arbiter_Info(info);
        const Upgrade::Version& v = info.swVersion;
        // Both levels are read from the same reply; if they came from different moments,
        // canRollback could disagree with them.
        const bool agrees = v.canRollback == (v.currentFeatureLevel != v.potentialFeatureLevel);
        // The pairs a commit can leave behind. Current 1252 with cluster 1100 is not among them,
        // so a reader that mixes the levels of two commits is counted.
        const bool onePair =
            (v.currentFeatureLevel == 1100 &&
             (v.currentClusterFeatureLevel == 1100 || v.currentClusterFeatureLevel == 1252)) ||
            (v.currentFeatureLevel == 1252 && v.currentClusterFeatureLevel == 1252);
        if (!agrees || !onePair) ++inconsistent;
      }
    });
  }
  // Each round starts again from 1100/1100. Even rounds pass through 1100/1252 before the local
  // commit; odd rounds pass false to the first call.
  for (int round = 0; round < 50; ++round) {
    level->setForTesting(1100, 1100);
    handler.Software_Commit_Cluster(round % 2 == 0);
    handler.Software_Commit();
  }
  // Must come before the joins, because the readers loop until they see it.
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(inconsistent.load(), 0);
}

// Two nodes' group RPC in one process; B serves ArbiterControl.
class ArbiterControlOverGroupRpcTest : public ArbiterControlHandlerTest {
 protected:
  void SetUp() override {
    ArbiterControlHandlerTest::SetUp();
    // A failed ASSERT leaves SetUp at once, so the processor is registered only when both services
    // have started.
    ASSERT_EQ(a_.start(), 0);
    ASSERT_EQ(b_.start(), 0);
    b_.registerProcessor("ArbiterControl", makeArbiterControlProcessor(
                                               std::make_shared<ArbiterControlHandler>(&bId_)));
  }
  void TearDown() override {
    // The processor goes before the services stop, and the base fixture's clean-up comes last.
    b_.unregisterProcessor("ArbiterControl");
    a_.stop();
    b_.stop();
    ArbiterControlHandlerTest::TearDown();
  }

  // Calls made through this client leave from A and are addressed to B. The service name must
  // equal the one registered in SetUp.
  ArbiterControlClient clientOfA() {
    return ArbiterControlClient(a_.makeClientProtocol(bId_, "ArbiterControl", 60'000'000));
  }

  // The order of these members matters: the message services use the network and the ids, and the
  // RPC services use the message services, so each is built after what it refers to and destroyed
  // before it.
  const Guid aId_ = Guid::filled(0xA2);
  const Guid bId_ = Guid::filled(0xB2);
  net::grpc::testing::FakeNetwork network_;
  net::grpc::testing::LinkedMessageService aMessages_{network_, aId_};
  net::grpc::testing::LinkedMessageService bMessages_{network_, bId_};
  net::grpc::GroupRpcService a_{aId_, &aMessages_};
  net::grpc::GroupRpcService b_{bId_, &bMessages_};
};

TEST_F(ArbiterControlOverGroupRpcTest, ACommitFromAPeerIsLoggedWithThePeersId) {
  CaptureGuard capture(log4cxx::Logger::getRootLogger());
  // Records below the root logger's level would be dropped before the capture could count them.
  log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getInfo());
  auto client = clientOfA();
  client.Software_Commit_Cluster(true);
  client.Software_Commit_Cluster(true);
  // The levels before the commit tell the two identical calls apart: the first starts from cluster
  // 1100, the second from 1252, and each text must appear exactly once.
  EXPECT_EQ(capture.count("Software_Commit_Cluster (clusterCommit true) from " + aId_.toString() +
                          ": levels before: current 1100, cluster 1100; after: current 1100, "
                          "cluster 1252"),
            1);
  // Logged also when nothing changed.
  EXPECT_EQ(capture.count("Software_Commit_Cluster (clusterCommit true) from " + aId_.toString() +
                          ": levels before: current 1100, cluster 1252; after: current 1100, "
                          "cluster 1252"),
            1);
  Rizirov info;
  client.Arbiter_Info(info);
  // The answer carries B's id, while the log lines above name A, the caller.
  EXPECT_EQ(info.id, bId_.toString());
  EXPECT_EQ(info.swVersion.currentClusterFeatureLevel, 1252);
}

TEST_F(ArbiterControlOverGroupRpcTest,
       ACommitWhoseSaveFailsAnswersAnApplicationExceptionAndChangesNothing) {
  SingletonWrapper<FeatureLevel> level;
  FaultySyscalls syscalls;
  level->setFileSyscallsForTesting(&syscalls);
  // Makes the rename step of the next save fail, which is the save that the commit below attempts.
  syscalls.failNext(FaultySyscalls::Step::rename);
  auto client = clientOfA();
  try {
    client.Software_Commit();
    ADD_FAILURE() << "the commit reported success";
  } catch (const TApplicationException& e) {
    // The handler's exception crosses group RPC as type UNKNOWN with its text kept, as in the
    // processor test with the double.
    EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN);
    EXPECT_NE(std::string(e.what()).find("feature level file"), std::string::npos) << e.what();
  }
  // Memory and file must both still hold the old pair; a level raised before its save succeeded
  // would show here.
  EXPECT_EQ(level->levels(), (FeatureLevel::Levels{1100, 1100}));
  EXPECT_EQ(readFile(FeatureLevel::filePath()),
            "{\"current\":\"1100\",\"cluster_current\":\"1100\"}\n");
  // syscalls is a local that is destroyed before level, so the pointer to it has to be withdrawn
  // first.
  level->setFileSyscallsForTesting(nullptr);
}

}  // namespace
}  // namespace RPC::Rizirov

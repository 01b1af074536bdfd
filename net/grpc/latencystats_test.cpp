/*
 * Checks how the name of a histogram point is put together, and when an invocation gets a point
 * and records into it. The name test calls the builder directly. The fixture tests switch the
 * setting on, forget the value the process kept and then construct invocations without sending
 * them, so no client, server or network takes part. Setting and profiling table are process-wide,
 * so the fixture forgets the one and stops the other after each test.
 */
#include "net/grpc/latencystats.h"

#include <string>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "common/classlib/logger.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/config_overrides.h"
#include "common/classlib/testing/test_instance.h"
#include "net/grpc/genericinvocation.h"

namespace net::grpc {
namespace {

const Guid kTarget = Guid::fromString("0123abcd-4567-89ab-cdef-0123456789ab");

TEST(GroupRpcLatencyStatsTest, PointNamesKeepToThirtyNineCharacters) {
  struct Case {
    const char* thread;
    const char* service;
    const char* method;
    std::string expected;
  };
  // In the first row 11 + 1 + 12 + 1 + 10 + 1 characters make 36, so 3 of the method's 10 still
  // fit into 39. The last row's thread name is one character longer, which leaves room for 2.
  const Case cases[] = {
      // The method field is cut by the buffer.
      {"unsupported", "ArbiterControl", "Arbiter_Info", "unsupported,0123abcd-456,ArbiterCon,Arb"},
      // The NULs that fill a short service field end the name.
      {"unsupported", "Raru", "Arbiter_Info", "unsupported,0123abcd-456,Raru"},
      {"main", "ArbiterControl", "Info", "main,0123abcd-456,ArbiterCon,Info"},
      {"GrpcClient-0", "ExactlyTen", "MethodName", "GrpcClient-0,0123abcd-456,ExactlyTen,Me"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string name = latencyPointName(c.thread, kTarget, c.service, c.method);
    EXPECT_EQ(name, c.expected);
    EXPECT_LE(name.size(), 39u);
  }
}

class LatencyPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    overrides_.set("Net/Grpc/EnableInvocationHistogram", "true");
    // Without this, a value read by an earlier test in the process would stay in force.
    forgetHistogramSettingForTesting();
    log4cxx::Logger::getLogger("net.grpc.genericinvocation")->setLevel(log4cxx::Level::getInfo());
  }
  void TearDown() override {
    kelda::PerfStats::instance().stop();
    forgetHistogramSettingForTesting();
  }

  boost::intrusive_ptr<GenericInvocation> invocation() {
    return new GenericInvocation(target_, "LatencySvc", "Method", 1, 1000);
  }

  // Declared first, so that the process set-up runs before the members below are initialised.
  const bool instance_ = (TestInstance::get(), true);
  ConfigOverrides overrides_;
  // A target of its own, so that no earlier test made the points.
  const Guid target_ = Guid::generate();
  // Keeps logging configured across the invocations' own loggers, so that the
  // capture stays attached.
  const boost::shared_ptr<KeldaLogger> logger_ = getLogger("net.grpc.genericinvocation");
  CaptureGuard capture_{log4cxx::Logger::getLogger("net.grpc.genericinvocation")};
};

TEST_F(LatencyPointTest, OnePointPerNameAndTheDumpOnlyWhileItIsEmpty) {
  kelda::PerfStats::instance().start(false);
  auto first = invocation();
  auto second = invocation();
  ASSERT_NE(first->latencyPoint(), nullptr);
  EXPECT_EQ(first->latencyPoint(), second->latencyPoint());
  // Both invocations were made while the shared point had no sample, so each of them wrote the
  // dump.
  EXPECT_EQ(capture_.count("PerfStatName: "), 2);
  EXPECT_EQ(capture_.count("Full Server name: " + target_.toString()), 2);
  EXPECT_EQ(capture_.count("Full Service name: LatencySvc"), 2);
  EXPECT_EQ(capture_.count("Stack Trace Frame"), 2);

  {
    kelda::MutexLock lock(first->mutex());
    first->stopTimerAndRecordLatency();  // the reply was taken
  }
  EXPECT_EQ(first->latencyPoint()->sampleCount(), 1);
  auto third = invocation();
  EXPECT_EQ(capture_.count("PerfStatName: "), 2);

  // The others end without a reply: their destructors record, once each.
  auto* point = first->latencyPoint();
  first.reset();
  second.reset();
  third.reset();
  // The first was recorded explicitly above and its destructor adds nothing: 1 + 1 + 1 = 3.
  EXPECT_EQ(point->sampleCount(), 3);
}

TEST_F(LatencyPointTest, NothingIsMeasuredWhileTheProfilingTableIsOff) {
  auto call = invocation();
  // The setting is on here, but the table was not started, and a point needs both.
  EXPECT_EQ(call->latencyPoint(), nullptr);
  EXPECT_EQ(capture_.count("PerfStatName: "), 0);
}

TEST_F(LatencyPointTest, ASettingThatDoesNotConvertFailsEveryInvocationUntilCorrected) {
  overrides_.set("Net/Grpc/EnableInvocationHistogram", "maybe");
  forgetHistogramSettingForTesting();
  EXPECT_THROW(invocation(), std::bad_cast);
  EXPECT_THROW(invocation(), std::bad_cast);
  // The failed reads kept nothing, so the corrected text is read without another forget.
  overrides_.set("Net/Grpc/EnableInvocationHistogram", "false");
  EXPECT_NO_THROW(invocation());
}

}  // namespace
}  // namespace net::grpc

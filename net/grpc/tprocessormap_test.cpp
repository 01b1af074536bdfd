/*
 * Drives the process-wide failure counter across its warning threshold and checks that one warning
 * is logged, with its full text. The counter outlives the map, so the test saves its value first
 * and puts it back at the end.
 */
#include "net/grpc/tprocessormap.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"

namespace net::grpc {
namespace {

TEST(GroupRpcProcessorMapTest, TheFiveThousandthLookupFailureWarnsOnce) {
  TestInstance::get();
  TProcessorMap map;
  CaptureGuard capture(log4cxx::Logger::getLogger("net.grpc.tprocessormap"));
  // At this level the trace line of each failed look-up is not logged, which the total of one
  // record below relies on.
  log4cxx::Logger::getLogger("net.grpc.tprocessormap")->setLevel(log4cxx::Level::getWarn());
  const std::uint64_t saved = map.lookupFailures()->get();
  // Starting at 4998 spares thousands of look-ups: the second of the four brings the counter to
  // 5000.
  map.lookupFailures()->set(4998);
  const char* const warning =
      "GRPC TProcessorMap has had 5000 service lookup failures.  Please monitor the counter "
      "grpc-service-lookup-failures for additional occurrences.  Failures here are not expected "
      "after full system initialization and could be an indication of a protocol or version "
      "interoperability problem.";
  const int expectedWarnings[] = {0, 1, 1, 1};  // after failures 4999, 5000, 5001, 5002
  for (int warnings : expectedWarnings) {
    EXPECT_FALSE(map.lookup("NoSuchService"));
    EXPECT_EQ(capture.count(warning), warnings) << map.lookupFailures()->get();
  }
  EXPECT_EQ(capture.records().size(), 1u);
  // Another map of the process shares the counter.
  TProcessorMap other;
  EXPECT_EQ(other.lookupFailures(), map.lookupFailures());
  map.lookupFailures()->set(saved);
}

}  // namespace
}  // namespace net::grpc

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/classlib/mutex.h"
#include "net/grpc/testing/GrpcTest.h"

// The handler of the test service GrpcTest, shared by the group RPC tests,
// the test node, the fuzz target and the benchmark. Test code.
namespace net::grpc::testing {

// Thread-safety: the handler's calls come from any number of server workers
// at once; the accessors from any thread.
class TestHandler : public GrpcTestIf {
 public:
  void echo(std::string& result, const std::string& text) override;
  void note(const std::string& text) override EXCLUDES(mutex_);
  // Waits up to `millis` ms, or until wakeAll(); answers `millis`.
  int32_t sleep(int32_t millis) override EXCLUDES(mutex_);
  // Throws std::runtime_error("fail: " + text).
  void fail(const std::string& text) override;

  // Ends every sleep now and every later one at once.
  void wakeAll() EXCLUDES(mutex_);
  // The number of note calls taken, and the last one's text.
  std::uint64_t noted() EXCLUDES(mutex_);
  std::string lastNote() EXCLUDES(mutex_);
  // The number of sleeps under way.
  int sleeping() EXCLUDES(mutex_);

 private:
  kelda::Mutex mutex_;
  kelda::CondVar changed_;
  std::uint64_t noted_ GUARDED_BY(mutex_) = 0;
  std::string lastNote_ GUARDED_BY(mutex_);
  bool awake_ GUARDED_BY(mutex_) = false;
  int sleeping_ GUARDED_BY(mutex_) = 0;
};

// A processor of GrpcTest over `handler`.
std::shared_ptr<GrpcTestProcessor> makeTestProcessor(std::shared_ptr<TestHandler> handler);

}  // namespace net::grpc::testing

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "common/classlib/mutex.h"
#include "raru/delegate/convstatemachine.h"

namespace raru {
namespace testing {

// A conversion machine that only writes down what it is told, in order:
// "convert", "follow <deadline>", "abort <deadline>", "operation",
// "drained", "abandon <value>". Its operations are refused with
// EOPNOTSUPP (generic). Any thread.
class RecordingConversion : public ConvStateMachine {
 public:
  explicit RecordingConversion(std::string vaultId) : vaultId(std::move(vaultId)) {}

  void onConversionRequest() override { note("convert"); }
  void onNodeConversionStarted(std::int64_t deadline) override {
    note("follow " + std::to_string(deadline));
  }
  void onAbortRequest(std::int64_t deadline) override { note("abort " + std::to_string(deadline)); }
  boost::system::error_code onVaultOperation(const std::shared_ptr<RaruOperation>&) override {
    note("operation");
    return boost::system::error_code(EOPNOTSUPP, boost::system::generic_category());
  }
  void onOpDrainedEvent(const OpDrainedEvent&) override { note("drained"); }
  void abandon(const boost::system::error_code& error) override {
    note("abandon " + std::to_string(error.value()));
  }

  std::vector<std::string> calls() {
    kelda::MutexLock lock(mutex_);
    return calls_;
  }

  const std::string vaultId;

 private:
  void note(const std::string& call) {
    kelda::MutexLock lock(mutex_);
    calls_.push_back(call);
  }

  kelda::Mutex mutex_;
  std::vector<std::string> calls_ GUARDED_BY(mutex_);
};

}  // namespace testing
}  // namespace raru

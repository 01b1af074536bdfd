#include "net/grpc/latencystats.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"
#include "common/classlib/settings.h"
#include "common/classlib/singleton.h"
#include "common/classlib/thread.h"
#include "net/grpc/genericinvocation.h"

namespace net::grpc {
namespace {

// Bin boundaries in seconds, doubling from 100 microseconds.
const double kBoundaries[] = {0.0001, 0.0002, 0.0004, 0.0008, 0.0016, 0.0032,
                              0.0064, 0.0128, 0.0256, 0.0512, 0.1024};

constexpr std::size_t kNameBuffer = 40;

kelda::Mutex settingMutex;
std::atomic<int> keptSetting{-1};  // -1 not read yet, else 0 or 1

// `text` cut or NUL-filled to exactly `width` characters.
std::string exactly(const std::string& text, std::size_t width) {
  std::string field = text.substr(0, width);
  field.resize(width, '\0');
  return field;
}

}  // namespace

bool histogramEnabled() {
  const int kept = keptSetting.load(std::memory_order_acquire);
  if (kept >= 0) return kept == 1;
  kelda::MutexLock lock(settingMutex);
  if (keptSetting.load(std::memory_order_relaxed) < 0) {
    // A text that does not convert throws before anything is kept, so every
    // later invocation reads again until it is corrected.
    const bool value = settings::kEnableInvocationHistogram.getStrict();
    keptSetting.store(value ? 1 : 0, std::memory_order_release);
  }
  return keptSetting.load(std::memory_order_relaxed) == 1;
}

void forgetHistogramSettingForTesting() {
  kelda::MutexLock lock(settingMutex);
  keptSetting.store(-1, std::memory_order_release);
}

std::string latencyPointName(const char* threadName, const Guid& target, const std::string& service,
                             const std::string& method) {
  const std::string joined = std::string(threadName) + "," + target.toString().substr(0, 12) + "," +
                             exactly(service, 10) + "," + exactly(method, 10);
  // The fixed buffer's last byte is always NUL: at most 39 characters, ended
  // by the first NUL of a filled field.
  char buffer[kNameBuffer] = {};
  std::strncpy(buffer, joined.c_str(), kNameBuffer - 1);
  return std::string(buffer);
}

kelda::PerfStats::CollectionPoint* makeLatencyPoint(const GenericInvocation& invocation) {
  char threadName[64] = {};
  getCurrentThreadName(threadName, sizeof(threadName) - 1);
  const std::string name = latencyPointName(threadName, invocation.target(),
                                            invocation.serviceName(), invocation.methodName());
  return kelda::PerfStats::instance().findOrCreate(name, kelda::PerfStats::kHistogram, kBoundaries,
                                                   std::size(kBoundaries));
}

void logLatencyPointOrigin(const GenericInvocation& invocation, const std::string& pointName) {
  // The invocation's logger: made only for the dump, which is rare.
  const auto logger = getLogger("net.grpc.genericinvocation");
  if (!logger->isEnabled(LogLevel::info)) return;
  char threadName[64] = {};
  getCurrentThreadName(threadName, sizeof(threadName) - 1);
  std::ostringstream threadId;
  threadId << std::hex << static_cast<long>(::gettid());
  KELDA_LOG(logger, LogLevel::info, "PerfStatName: %1%", pointName);
  KELDA_LOG(logger, LogLevel::info, "Full Thread id: %1%", threadId.str());
  KELDA_LOG(logger, LogLevel::info, "Full Thread name: %1%", threadName);
  KELDA_LOG(logger, LogLevel::info, "Full Server name: %1%", invocation.target().toString());
  KELDA_LOG(logger, LogLevel::info, "Full Service name: %1%", invocation.serviceName());
  KELDA_LOG(logger, LogLevel::info, "Full Method name: %1%", invocation.methodName());
  const std::vector<std::string> frames = captureBacktrace();
  if (frames.size() >= 3) {
    KELDA_LOG(logger, LogLevel::info, "Last 3 Stack Trace Frames:");
    for (std::size_t i = frames.size() - 3; i < frames.size(); ++i) {
      KELDA_LOG(logger, LogLevel::info, "%1%", frames[i]);
    }
  } else if (!frames.empty()) {
    KELDA_LOG(logger, LogLevel::info, "Last Stack Trace Frame:");
    KELDA_LOG(logger, LogLevel::info, "%1%", frames.back());
  }
}

}  // namespace net::grpc

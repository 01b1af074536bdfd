#include "common/sqlite/sqlitelogbridge.h"

#include <exception>
#include <string>
#include <utility>

#include <sqlite3.h>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include "common/classlib/mutex.h"

namespace sqlite {

namespace {

constexpr int kLogBridgeExitStatus = 240;

// Which bridge the callback writes to. Kept for the whole process (never
// destroyed), since SQLite may log from any thread until the very end.
struct Installed {
  kelda::Mutex mutex;
  const SqliteLogBridge* bridge GUARDED_BY(mutex) = nullptr;
  boost::shared_ptr<KeldaLogger> logger GUARDED_BY(mutex);  // the bridge's logger
  bool callbackInstalled GUARDED_BY(mutex) = false;
};

Installed& installed() {
  static Installed* state = new Installed;
  return *state;
}

LogLevel levelOf(int code) {
  switch (code & 0xff) {
    case SQLITE_OK:
    case SQLITE_NOTICE:
      return LogLevel::info;
    case SQLITE_CONSTRAINT:
      return LogLevel::debug;
    default:
      return LogLevel::error;
  }
}

}  // namespace

SqliteLogBridge::SqliteLogBridge(boost::shared_ptr<KeldaLogger> logger)
    : logger_(std::move(logger)) {
  {
    Installed& state = installed();
    kelda::MutexLock lock(state.mutex);
    state.bridge = this;
    state.logger = logger_;
  }
  int rc = installCallback();
  if (rc != SQLITE_OK) {
    KELDA_LOG(logger_, LogLevel::fatal, "Could not assign SQLite log bridge (error code %1%)", rc);
    flushLogAndExit(kLogBridgeExitStatus);
  }
  KELDA_LOG(logger_, LogLevel::info, "SQLite log bridge installed successfully.");
}

SqliteLogBridge::~SqliteLogBridge() {
  Installed& state = installed();
  kelda::MutexLock lock(state.mutex);
  // A bridge made after this one stays in place.
  if (state.bridge == this) {
    state.bridge = nullptr;
    state.logger.reset();
  }
}

int SqliteLogBridge::installCallback() {
  Installed& state = installed();
  kelda::MutexLock lock(state.mutex);
  if (state.callbackInstalled) return SQLITE_OK;
  int rc = sqlite3_config(SQLITE_CONFIG_LOG, &SqliteLogBridge::sqlite_log_bridge_impl, nullptr);
  if (rc == SQLITE_OK) state.callbackInstalled = true;
  return rc;
}

void SqliteLogBridge::sqlite_log_bridge_impl(void* /*context*/, int code,
                                             const char* message) noexcept {
  const char* function = "sqlite::SqliteLogBridge::sqlite_log_bridge_impl";
  try {
    // The logger is copied out so that it is not used under the lock and
    // stays alive even when the bridge goes meanwhile.
    boost::shared_ptr<KeldaLogger> logger;
    {
      Installed& state = installed();
      kelda::MutexLock lock(state.mutex);
      logger = state.logger;
    }
    if (!logger) return;
    KELDA_LOG(logger, levelOf(code), "%1% (%2%) %3%", sqlite3_errstr(code), code,
              message != nullptr ? message : "NULL");
  } catch (const boost::exception& e) {
    std::string text = "Catch, no context.";
    try {
      text = boost::diagnostic_information(e);
    } catch (...) {
    }
    abortWithContext(__LINE__, __FILE__, function, text.c_str());
  } catch (const std::exception& e) {
    abortWithContext(__LINE__, __FILE__, function, e.what());
  } catch (...) {
    abortWithContext(__LINE__, __FILE__, function, "Catch, no context.");
  }
}

}  // namespace sqlite

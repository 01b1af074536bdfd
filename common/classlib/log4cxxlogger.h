#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/asyncappender.h>
#include <log4cxx/layout.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"
#include "common/classlib/singleton.h"

// The log4cxx side of the logging facade. Components log through KeldaLogger
// (logger.h); this header is for code that configures logging or needs the
// log4cxx objects themselves.

// The log4cxx level for `level`; the one mapping between the two scales.
// Throws std::range_error("LogLevel") for a value outside the enumeration.
// Any thread.
const log4cxx::LevelPtr& toLog4cxxLevel(LogLevel level);

// The root logger's appender in the built-in configuration: formats each
// record with the configured layout on the thread that logs it, then hands the
// finished line, as the message of a new record, to log4cxx's asynchronous
// appender, whose appenders write the message alone ("%m").
//
// Why not the asynchronous appender alone: log4cxx 1.0 keeps in a record only
// a reference to the logging thread's thread-local id and name. Formatted on
// the dispatcher thread after the logging thread has ended, a record reads
// storage that is gone, and the process can crash, at the latest when the
// buffer is written out at exit. Buffering, blocking on a full buffer and the
// summary of discarded records stay the asynchronous appender's.
//
// Thread-safety: records may be appended from any thread at once; threshold
// and filters of this appender are not consulted (none are set).
class CallerFormattingAppender : public log4cxx::AppenderSkeleton {
 public:
  CallerFormattingAppender(log4cxx::LayoutPtr layout,
                           std::shared_ptr<log4cxx::AsyncAppender> async);

  // Formats on the calling thread and queues the line; with a full buffer and
  // blocking on, waits for room (holding no lock of this appender).
  void doAppend(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool& pool) override;

  // Closes the asynchronous appender, which writes out its buffer first.
  void close() override;

  bool requiresLayout() const override { return false; }

  // The asynchronous appender behind this one.
  const std::shared_ptr<log4cxx::AsyncAppender>& asyncAppender() const { return async_; }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool& pool) override;

 private:
  const log4cxx::LayoutPtr layout_;
  const std::shared_ptr<log4cxx::AsyncAppender> async_;
  kelda::Mutex layoutMutex_;  // serialises layout_->format
};

// The process-wide logging configuration. It exists while any handle
// (SingletonWrapper<LogService>) exists; every logger holds one. Creating it
// configures log4cxx, destroying it closes the appenders (writing out every
// pending record) and shuts the log4cxx repository down.
//
// Where the configuration comes from:
//  - the file named by the environment variable KELDA_LOG4CXXCFG, or else
//    "log4cxx.xml" in the instance directory, when that path exists: read by
//    log4cxx's XML configurator and re-read when it changes (checked every 60 s,
//    on the thread "LogConfigWatch", until shutdown());
//  - otherwise the built-in configuration from the static configuration keys
//    under "/Logging": a rolling file appender behind an asynchronous appender
//    (whose dispatcher thread is named "LogAppender"), behind a
//    CallerFormattingAppender on the root logger.
//
// When configuration fails, the failure is reported on standard error and the
// root logger writes to standard error instead, so that the process can still
// log; a LogService made by a handle is then usable all the same.
//
// Thread-safety: handles may be made and dropped on any thread. configure,
// shutdown and reconfigure change process-wide log4cxx state; other threads may
// log meanwhile (their records may be dropped while no appender is attached).
class LogService : public Singleton<LogService> {
 public:
  // Runs configure(); a failure has been reported and logging goes to
  // standard error (see above), so construction itself does not fail.
  LogService();

  // Runs shutdown().
  ~LogService() override;

  // Configures log4cxx as described above.
  // Throws, after reporting on standard error and attaching the standard
  // error fallback: boost::bad_lexical_cast for a malformed integer or boolean
  // logging key; boost::filesystem::filesystem_error when the configuration
  // file's status cannot be read for another reason than its absence;
  // KeldaConfig::StatusEx when the static configuration cannot be loaded; a
  // log4cxx exception when log4cxx refuses a value (for example a negative
  // "/Logging/LogBufferSize").
  void configure();

  // Closes every appender of the root logger (the asynchronous appender first
  // writes out its buffer) and shuts the log4cxx repository down.
  void shutdown();

  // shutdown() followed by configure(); throws what configure() throws.
  void reconfigure();

  // How often an XML configuration file is checked for changes: 60 s unless
  // set (tests shorten it). Takes effect at once. Any thread.
  static void setConfigurationWatchInterval(std::chrono::milliseconds interval);
};

// KeldaLogger over a log4cxx logger. Thread-safe.
class Log4CxxLogger final : public KeldaLogger {
 public:
  // The logger named `name` ("root" in any case: the root logger), created in
  // the log4cxx repository when absent. Configures logging first when no
  // LogService exists. Throws std::logic_error when no SingletonMgr is active.
  explicit Log4CxxLogger(const std::string& name);

  Log4CxxLogger(const Log4CxxLogger&) = delete;
  Log4CxxLogger& operator=(const Log4CxxLogger&) = delete;

  using KeldaLogger::log;
  void log(LogLevel level, const std::string& message, const std::string& location,
           bool stackTrace) override;
  bool isEnabled(LogLevel level) const override;
  std::string name() const override;

  // The logger's effective level; a log4cxx level without a LogLevel
  // counterpart reads as trace.
  LogLevel getLevel() const;

  // Sets the logger's own level and logs "Log level for this logger set to
  // <level>" at debug level.
  void setLevel(LogLevel level);

  // The underlying log4cxx logger.
  const log4cxx::LoggerPtr& log4cxxLogger() const { return logger_; }

 private:
  // Constructed first: logging is configured before the logger is looked up
  // and stays configured while this logger exists.
  SingletonWrapper<LogService> service_;
  log4cxx::LoggerPtr logger_;
};

#include "common/classlib/log4cxxlogger.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <log4cxx/asyncappender.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/helpers/threadutility.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/rolling/rollingfileappender.h>
#include <log4cxx/spi/loggerrepository.h>
#include <log4cxx/spi/loggingevent.h>
#include <log4cxx/xml/domconfigurator.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>

#include "common/classlib/logconfigwatch.h"
#include "common/classlib/logsettings.h"
#include "common/classlib/mutex.h"
#include "platform/environment.h"
#include "platform/file_modes.h"
#include "platform/thread_name.h"

namespace {

// Indexed by LogLevel. Built on first use rather than during static
// initialisation, so that loggers used by other static initialisers see it.
const std::vector<log4cxx::LevelPtr>& levelTable() {
  static const std::vector<log4cxx::LevelPtr> table = {
      log4cxx::Level::getFatal(), log4cxx::Level::getError(), log4cxx::Level::getWarn(),
      log4cxx::Level::getInfo(),  log4cxx::Level::getDebug(), log4cxx::Level::getTrace()};
  return table;
}

// log4cxx starts an asynchronous appender's dispatcher thread at the first
// record, on whichever thread logs first, so naming the configuring thread
// while the appender is made would name nothing. The dispatcher is named
// "LogAppender" when log4cxx starts it instead; log4cxx's other threads keep
// their inherited names, and signals stay blocked in all of them as log4cxx
// does by default.
void nameDispatcherThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* utility = log4cxx::helpers::ThreadUtility::instance();
    utility->configureFuncs([utility] { utility->preThreadBlockSignals(); },
                            [](const log4cxx::LogString& name, std::thread::id,
                               std::thread::native_handle_type handle) {
                              if (name == "AsyncAppender")
                                platform::setThreadName(handle, "LogAppender");
                            },
                            [utility] { utility->postThreadUnblockSignals(); });
  });
}

// log4cxx 1.0.0 frees a part of an activated RollingFileAppender with the
// wrong size when the appender is destroyed (AddressSanitizer reports a
// new-delete type mismatch). The appenders made here are therefore kept,
// closed, until the process ends: one small object per configuration.
void keepForProcessLifetime(std::shared_ptr<log4cxx::rolling::RollingFileAppender> appender) {
  struct Kept {
    kelda::Mutex mutex;
    std::vector<std::shared_ptr<log4cxx::rolling::RollingFileAppender>> appenders GUARDED_BY(mutex);
  };
  static auto* kept = new Kept;
  kelda::MutexLock lock(kept->mutex);
  kept->appenders.push_back(std::move(appender));
}

// log4cxx makes the log file, and the folders above it, with the library's
// default modes less the umask: readable by every local user under the usual
// umask. Made here first, they are the owner's alone; the files of later
// roll-overs are covered by the program's own umask. A failure is left to
// log4cxx, which reports it when it opens the file.
void makePrivateLogFile(const std::string& fileName) {
  const std::filesystem::path path(fileName);
  std::error_code ignored;
  if (path.has_parent_path()) platform::createPrivateDirectories(path.parent_path(), ignored);
  platform::createPrivateFile(path, ignored);
}

void configureBuiltIn() {
  // Everything that can fail on bad settings is read before log4cxx is
  // touched, so a bad value leaves the root logger as it was.
  LoggingSettings settings = readLoggingSettings();

  auto layout = std::make_shared<log4cxx::PatternLayout>(settings.layout);
  auto file = std::make_shared<log4cxx::rolling::RollingFileAppender>();
  keepForProcessLifetime(file);
  // The records reach the file formatted already (CallerFormattingAppender).
  file->setLayout(std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%m")));
  makePrivateLogFile(settings.fileName);
  file->setFile(settings.fileName);
  file->setAppend(true);
  file->setMaximumFileSize(static_cast<size_t>(settings.fileSize));
  file->setMaxBackupIndex(settings.fileCount - 1);
  log4cxx::helpers::Pool pool;
  file->activateOptions(pool);

  nameDispatcherThreads();
  auto async = std::make_shared<log4cxx::AsyncAppender>();
  async->setBufferSize(settings.bufferSize);
  async->setBlocking(settings.blocksOnFullBuffer);
  async->addAppender(file);

  auto root = log4cxx::Logger::getRootLogger();
  root->setLevel(log4cxx::Level::toLevel(settings.level, log4cxx::Level::getDebug()));
  root->addAppender(std::make_shared<CallerFormattingAppender>(layout, async));
}

// Re-reads an XML configuration file when it changes, on its own thread.
// log4cxx's own watchdog (DOMConfigurator::configureAndWatch) is not used: at
// process exit log4cxx 1.0 stops it after its internal logger is destroyed,
// and the stopping watchdog logs through that logger (a use after free that
// can hang the exit); LogManager::shutdown also deletes it behind the
// configurator's back. Made after log4cxx's own statics, so destroyed (and
// its thread joined) before them.
LogConfigWatch& configurationWatch() {
  static LogConfigWatch watch(std::chrono::milliseconds(60000));
  return watch;
}

// Reports a configuration failure and makes sure records still go somewhere:
// when the root logger has no appender, it gets one on standard error.
void fallBackToStderr(const std::string& reason) noexcept {
  try {
    auto root = log4cxx::Logger::getRootLogger();
    bool fallBack = root->getAllAppenders().empty();
    std::cerr << "Logging configuration failed: " << reason
              << (fallBack ? "; logging to standard error" : "") << std::endl;
    if (!fallBack) return;
    auto layout = std::make_shared<log4cxx::PatternLayout>(kDefaultLogLayout);
    auto console = std::make_shared<log4cxx::ConsoleAppender>(
        layout, log4cxx::ConsoleAppender::getSystemErr());
    root->setLevel(log4cxx::Level::getInfo());
    root->addAppender(console);
  } catch (...) {
    // Nothing better is left to do.
  }
}

// Reads a log4cxx XML configuration file.
void configureFromXml(const std::string& path) {
  auto result = log4cxx::xml::DOMConfigurator::configure(path);
  if (result != log4cxx::spi::ConfigurationStatus::Configured) {
    fallBackToStderr("cannot read the configuration file " + path);
  }
}

}  // namespace

CallerFormattingAppender::CallerFormattingAppender(log4cxx::LayoutPtr layout,
                                                   std::shared_ptr<log4cxx::AsyncAppender> async)
    : layout_(std::move(layout)), async_(std::move(async)) {}

void CallerFormattingAppender::doAppend(const log4cxx::spi::LoggingEventPtr& event,
                                        log4cxx::helpers::Pool& pool) {
  log4cxx::LogString line;
  {
    // Layouts keep caches (the last formatted date) that are not thread-safe.
    kelda::MutexLock lock(layoutMutex_);
    layout_->format(line, event, pool);
  }
  // This record, too, refers to this thread's storage for its thread name,
  // but nothing downstream reads it: only the message is written.
  auto formatted = std::make_shared<log4cxx::spi::LoggingEvent>(
      event->getLoggerName(), event->getLevel(), line, event->getLocationInformation());
  // Outside the lock: with a full buffer and blocking on, this waits.
  async_->doAppend(formatted, pool);
}

void CallerFormattingAppender::append(const log4cxx::spi::LoggingEventPtr& event,
                                      log4cxx::helpers::Pool& pool) {
  doAppend(event, pool);
}

void CallerFormattingAppender::close() {
  async_->close();
}

const log4cxx::LevelPtr& toLog4cxxLevel(LogLevel level) {
  const auto& table = levelTable();
  auto index = static_cast<std::size_t>(static_cast<int>(level));
  if (index >= table.size()) throw std::range_error("LogLevel");
  return table[index];
}

LogService::LogService() {
  try {
    configure();
  } catch (...) {
    // configure() has reported the failure and left the root logger writing
    // to standard error: the process can log, so loggers stay usable.
  }
}

LogService::~LogService() {
  shutdown();
}

void LogService::configure() {
  try {
    std::string path;
    if (auto variable = platform::getEnvironment("KELDA_LOG4CXXCFG")) {
      path = *variable;
    } else {
      path = (loggingInstanceDir() / "log4cxx.xml").string();
    }
    // Throws for any failure other than "not there".
    auto status = boost::filesystem::status(path);
    if (status.type() != boost::filesystem::file_not_found) {
      // Not thrown when log4cxx cannot use the file: it is watched, and a
      // corrected file takes effect.
      configureFromXml(path);
      configurationWatch().watch(path, &configureFromXml);
      return;
    }
    configureBuiltIn();
  } catch (const std::exception& e) {
    fallBackToStderr(e.what());
    throw;
  } catch (...) {
    fallBackToStderr("unknown exception");
    throw;
  }
}

void LogService::shutdown() {
  // Also waits for a re-read under way, so none runs against a repository that
  // is shutting down.
  configurationWatch().stop();
  auto root = log4cxx::Logger::getRootLogger();
  for (const auto& appender : root->getAllAppenders()) appender->close();
  // The repository's own shutdown: LogManager::shutdown would also stop
  // log4cxx's watchdogs, which are not in use here.
  auto repository = log4cxx::LogManager::getLoggerRepository();
  repository->shutdown();
  // Shutting down marks the repository unconfigured, and the next lookup would
  // run log4cxx's default configurator on files in the working directory;
  // configuration is ours to do.
  repository->setConfigured(true);
}

void LogService::setConfigurationWatchInterval(std::chrono::milliseconds interval) {
  configurationWatch().setInterval(interval);
}

void LogService::reconfigure() {
  shutdown();
  configure();
}

Log4CxxLogger::Log4CxxLogger(const std::string& name)
    : logger_(boost::iequals(name, "root") ? log4cxx::Logger::getRootLogger()
                                           : log4cxx::Logger::getLogger(name)) {}

void Log4CxxLogger::log(LogLevel level, const std::string& message, const std::string& location,
                        bool stackTrace) {
  const auto& log4cxxLevel = toLog4cxxLevel(level);
  std::string text = location + message;
  if (stackTrace) text += " [stack trace follows]";
  logger_->log(log4cxxLevel, text);
  if (!stackTrace) return;
  // The first two frames are the capture and this function.
  auto frames = captureBacktrace();
  for (std::size_t i = 2; i < frames.size(); ++i) {
    logger_->log(log4cxxLevel, (boost::format("   %02d: ") % (i - 2)).str() + frames[i]);
  }
}

bool Log4CxxLogger::isEnabled(LogLevel level) const {
  return toLog4cxxLevel(level)->toInt() >= logger_->getEffectiveLevel()->toInt();
}

std::string Log4CxxLogger::name() const {
  return logger_->getName();
}

LogLevel Log4CxxLogger::getLevel() const {
  int level = logger_->getEffectiveLevel()->toInt();
  switch (level) {
    case log4cxx::Level::FATAL_INT:
      return LogLevel::fatal;
    case log4cxx::Level::ERROR_INT:
      return LogLevel::error;
    case log4cxx::Level::WARN_INT:
      return LogLevel::warn;
    case log4cxx::Level::INFO_INT:
      return LogLevel::info;
    case log4cxx::Level::DEBUG_INT:
      return LogLevel::debug;
    default:
      return LogLevel::trace;
  }
}

void Log4CxxLogger::setLevel(LogLevel level) {
  logger_->setLevel(toLog4cxxLevel(level));
  logger_->log(log4cxx::Level::getDebug(),
               "Log level for this logger set to " + logger_->getLevel()->toString());
}

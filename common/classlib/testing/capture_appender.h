#pragma once

#include <memory>
#include <string>
#include <vector>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include "common/classlib/mutex.h"

// Keeps every record appended to it, for tests that look at what was logged
// without going through files. Thread-safe.
class CaptureAppender : public log4cxx::AppenderSkeleton {
 public:
  struct Record {
    int level;            // log4cxx level value
    std::string logger;   // logger name
    std::string message;  // rendered message
  };

  void close() override {}
  bool requiresLayout() const override { return false; }

  std::vector<Record> records() const EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    return records_;
  }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override
      EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    records_.push_back(
        {event->getLevel()->toInt(), event->getLoggerName(), event->getRenderedMessage()});
  }

 private:
  mutable kelda::Mutex mutex_;
  std::vector<Record> records_ GUARDED_BY(mutex_);
};

// Attaches a CaptureAppender to a log4cxx logger for the guard's lifetime.
class CaptureGuard {
 public:
  explicit CaptureGuard(log4cxx::LoggerPtr logger)
      : logger_(std::move(logger)), appender_(std::make_shared<CaptureAppender>()) {
    logger_->addAppender(appender_);
  }
  ~CaptureGuard() { logger_->removeAppender(appender_); }
  CaptureGuard(const CaptureGuard&) = delete;
  CaptureGuard& operator=(const CaptureGuard&) = delete;

  std::vector<CaptureAppender::Record> records() const { return appender_->records(); }

  // How many records so far hold `text` in their message.
  int count(const std::string& text) const {
    int found = 0;
    for (const auto& record : records()) found += record.message.find(text) != std::string::npos;
    return found;
  }

 private:
  log4cxx::LoggerPtr logger_;
  std::shared_ptr<CaptureAppender> appender_;
};

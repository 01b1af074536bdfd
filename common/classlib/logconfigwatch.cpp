#include "common/classlib/logconfigwatch.h"

#include <system_error>

#include "platform/thread_name.h"

LogConfigWatch::LogConfigWatch(std::chrono::milliseconds interval) : interval_(interval) {}

LogConfigWatch::~LogConfigWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LogConfigWatch::watch(const std::string& path,
                           std::function<void(const std::string&)> onChange) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [this] { return !calling_; });
  path_ = path;
  onChange_ = std::move(onChange);
  seen_ = modificationTime(path);
  ++generation_;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake_.notify_all();
}

void LogConfigWatch::stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [this] { return !calling_; });
  path_.clear();
  onChange_ = nullptr;
  ++generation_;
  wake_.notify_all();
}

void LogConfigWatch::setInterval(std::chrono::milliseconds interval) {
  std::lock_guard<std::mutex> lock(mutex_);
  interval_ = interval;
  ++generation_;
  wake_.notify_all();
}

LogConfigWatch::FileTime LogConfigWatch::modificationTime(const std::string& path) {
  std::error_code ec;
  auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

void LogConfigWatch::run() {
  platform::setCurrentThreadName("LogConfigWatch");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ending_) {
    // A new watch() or stop() starts a fresh interval.
    std::uint64_t generation = generation_;
    wake_.wait_for(lock, interval_, [&] { return ending_ || generation_ != generation; });
    if (ending_) break;
    if (generation_ != generation || path_.empty()) continue;

    std::string path = path_;
    lock.unlock();
    FileTime now = modificationTime(path);
    lock.lock();
    if (generation_ != generation || !now || now == seen_) {
      if (generation_ == generation) seen_ = now;
      continue;
    }
    seen_ = now;
    auto onChange = onChange_;
    calling_ = true;
    lock.unlock();
    onChange(path);
    lock.lock();
    calling_ = false;
    wake_.notify_all();
  }
}

/*
 * A polling loop on one thread compares a file's modification time with the last one seen and
 * calls back when they differ. Callers change the shared state under the mutex and raise a
 * generation number, which the loop checks after waiting and after reading the time, to drop work
 * begun for an older request.
 */
#include "common/classlib/logconfigwatch.h"

#include <system_error>

#include "platform/thread_name.h"

LogConfigWatch::LogConfigWatch(std::chrono::milliseconds interval) : interval_(interval) {}

LogConfigWatch::~LogConfigWatch() {
  {
    kelda::MutexLock lock(mutex_);
    ending_ = true;
  }
  wake_.notifyAll();
  // Joined with the mutex released, since run() has to take it again to see ending_.
  if (thread_.joinable()) thread_.join();
}

void LogConfigWatch::watch(const std::string& path,
                           std::function<void(const std::string&)> onChange) {
  kelda::MutexLock lock(mutex_);
  while (calling_) wake_.wait(lock);
  path_ = path;
  onChange_ = std::move(onChange);
  seen_ = modificationTime(path);
  ++generation_;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake_.notifyAll();
}

void LogConfigWatch::stop() {
  kelda::MutexLock lock(mutex_);
  while (calling_) wake_.wait(lock);
  path_.clear();
  onChange_ = nullptr;
  ++generation_;
  wake_.notifyAll();
}

void LogConfigWatch::setInterval(std::chrono::milliseconds interval) {
  kelda::MutexLock lock(mutex_);
  interval_ = interval;
  ++generation_;
  wake_.notifyAll();
}

LogConfigWatch::FileTime LogConfigWatch::modificationTime(const std::string& path) {
  std::error_code ec;
  auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

void LogConfigWatch::run() {
  platform::setCurrentThreadName("LogConfigWatch");
  kelda::MutexLock lock(mutex_);
  while (!ending_) {
    // A new watch() or stop() starts a fresh interval.
    std::uint64_t generation = generation_;
    const auto deadline = std::chrono::steady_clock::now() + interval_;
    while (!ending_ && generation_ == generation) {
      // The deadline is fixed, so a stray wake-up does not lengthen the interval.
      if (!wake_.waitUntil(lock, deadline)) break;
    }
    if (ending_) break;
    if (generation_ != generation || path_.empty()) continue;

    std::string path = path_;
    FileTime now;
    {
      kelda::ScopedUnlock unlock(mutex_);
      now = modificationTime(path);
    }
    if (generation_ != generation || !now || now == seen_) {
      // For a file that cannot be read this stores "no time", so its return counts as a change
      // even with its former time.
      if (generation_ == generation) seen_ = now;
      continue;
    }
    seen_ = now;
    auto onChange = onChange_;
    // Set before the mutex is released, so that a watch() or stop() arriving during the call waits
    // for it.
    calling_ = true;
    {
      kelda::ScopedUnlock unlock(mutex_);
      onChange(path);
    }
    calling_ = false;
    wake_.notifyAll();
  }
}

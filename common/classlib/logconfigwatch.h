#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/classlib/mutex.h"

// Watches one file and calls a function when the file changes: it appears, or
// its modification time differs from the last one seen. Used by LogService to
// re-read an XML logging configuration; internal to the logging facade.
//
// The file is looked at every interval on the watch's own thread
// ("LogConfigWatch"), started by the first watch() and ended by the
// destructor. The function runs on that thread, without any lock of the
// watch held.
//
// Thread-safety: every member function may be called from any thread, but not
// from inside the function (watch() and stop() wait for it to return).
class LogConfigWatch {
 public:
  explicit LogConfigWatch(std::chrono::milliseconds interval);
  ~LogConfigWatch();
  LogConfigWatch(const LogConfigWatch&) = delete;
  LogConfigWatch& operator=(const LogConfigWatch&) = delete;

  // Watches `path` from now on, in place of any earlier file; its present
  // state counts as seen. `onChange` is called with the path.
  void watch(const std::string& path, std::function<void(const std::string&)> onChange)
      EXCLUDES(mutex_);

  // Stops watching; returns once a call of the function that is under way has
  // ended, so that none runs after it.
  void stop() EXCLUDES(mutex_);

  // Looks at the file every `interval`, starting a fresh interval now.
  void setInterval(std::chrono::milliseconds interval) EXCLUDES(mutex_);

 private:
  using FileTime = std::optional<std::filesystem::file_time_type>;

  static FileTime modificationTime(const std::string& path);
  void run() EXCLUDES(mutex_);

  kelda::Mutex mutex_;
  kelda::CondVar wake_;                  // signalled on changes of the fields below
  std::string path_ GUARDED_BY(mutex_);  // empty: not watching
  std::function<void(const std::string&)> onChange_ GUARDED_BY(mutex_);
  FileTime seen_ GUARDED_BY(mutex_);
  std::chrono::milliseconds interval_ GUARDED_BY(mutex_);
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;  // +1 per watch() and stop()
  bool calling_ GUARDED_BY(mutex_) = false;          // onChange_ is running
  bool ending_ GUARDED_BY(mutex_) = false;
  // Started by the first watch() (under mutex_), joined by the destructor
  // (without it).
  std::thread thread_;
};

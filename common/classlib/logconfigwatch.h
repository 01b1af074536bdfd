#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
  void watch(const std::string& path, std::function<void(const std::string&)> onChange);

  // Stops watching; returns once a call of the function that is under way has
  // ended, so that none runs after it.
  void stop();

  // Looks at the file every `interval`, starting a fresh interval now.
  void setInterval(std::chrono::milliseconds interval);

 private:
  using FileTime = std::optional<std::filesystem::file_time_type>;

  static FileTime modificationTime(const std::string& path);
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;                      // signalled on changes of the fields below
  std::string path_;                                  // guarded by mutex_; empty: not watching
  std::function<void(const std::string&)> onChange_;  // guarded by mutex_
  FileTime seen_;                                     // guarded by mutex_
  std::chrono::milliseconds interval_;                // guarded by mutex_
  std::uint64_t generation_ = 0;  // guarded by mutex_; +1 per watch() and stop()
  bool calling_ = false;          // guarded by mutex_; onChange_ is running
  bool ending_ = false;           // guarded by mutex_
  std::thread thread_;            // started by the first watch()
};

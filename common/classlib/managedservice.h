#pragma once

#include <atomic>
#include <string>

// The base of the process-wide named services with a start/stop life cycle
// (message service, group RPC, vault services); the arbiter starts and stops
// them through it.
//
// Every subclass keeps one discipline: created stopped; `start` on a started
// service returns 0 and repeats nothing; `started` becomes true only once the
// subclass's own start succeeded, so a failed start runs whole next time;
// `stop` on a stopped service does nothing; a stopped service may start again.
// The destructor does not stop the service: the owner calls `stop` first.
//
// `started` is atomic so that any thread may ask `isStarted`; a subclass
// serialises its own start and stop.
class ManagedService {
 public:
  // Throws std::invalid_argument (its text the empty name) for an empty name.
  explicit ManagedService(std::string name);
  virtual ~ManagedService() = default;

  ManagedService(const ManagedService&) = delete;
  ManagedService& operator=(const ManagedService&) = delete;

  // 0 on success, non-zero on failure.
  virtual int start() = 0;
  virtual int stop() = 0;

  const std::string& name() const { return name_; }
  bool isStarted() const { return started_.load(std::memory_order_acquire); }

 protected:
  void setStarted(bool started) { started_.store(started, std::memory_order_release); }

 private:
  const std::string name_;
  std::atomic<bool> started_{false};
};

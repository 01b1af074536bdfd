#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/logger.h"
#include "common/classlib/timerqueue.h"
#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

// The node's book of Paxos liveness, by peer node (the 16-byte host_address
// of an Address): when a message last came from each node, and when a
// liveness heartbeat was last sent to each. One per replicator, shared by its
// state machines. Every 300 seconds while started, entries older than five
// minutes are purged.
//
// Runs on the event loop given to create(): recordMessageFrom, isAlive,
// peersDueForHeartbeat, recordHeartbeatsSent and the purge belong to the
// loop's thread; start() and stop() may be called from any thread (they hand
// the timer to the loop without waiting). Time is the loop's clock
// (microseconds): a peer heard exactly the grace period ago is alive, one
// microsecond later it is not. Owned through boost::shared_ptr; a purge that
// fires after the monitor has gone does nothing.
class HeartbeatMonitor : public boost::enable_shared_from_this<HeartbeatMonitor>,
                         private boost::noncopyable {
 public:
  // A stopped monitor on `loop` (not owned; it must outlive the monitor).
  // Reads "/Raru/Paxos/HeartbeatIntervalInSeconds" (default 3) and
  // "/Raru/Paxos/LivenessGracePeriodInSeconds" (default 5) once. Throws
  // std::bad_cast when one holds a text that is not an integer.
  static boost::shared_ptr<HeartbeatMonitor> create(kelda::EventLoop& loop);

  // Stops the purge timer (with stop()'s log line).
  virtual ~HeartbeatMonitor();

  // Logs "HeartbeatMonitor::start(<0|1>)" (the flag before the call) and,
  // when stopped, starts the purge timer.
  virtual void start();
  // Logs "HeartbeatMonitor::stop(<0|1>)" and, when running, stops it.
  virtual void stop();

  // Now is when `host` was last heard from.
  void recordMessageFrom(const std::string& host);
  // True when `host` was heard from no longer than the grace period ago.
  bool isAlive(const std::string& host) const;
  // Clears `due`, then appends, in the configuration's order, the host of
  // every replica whose node was never sent a heartbeat or longer than the
  // heartbeat interval ago (the local node included when it is a member).
  void peersDueForHeartbeat(const Configuration& configuration, std::list<std::string>& due) const;
  // Now is when each listed host was last sent a heartbeat.
  void recordHeartbeatsSent(const std::list<std::string>& hosts);

  // The purge: forgets entries five minutes old or older and re-arms the
  // timer. Loop thread (the timer calls it; tests may too).
  virtual void tick();

  static constexpr std::uint64_t kPurgePeriodMicros = 300ull * 1000 * 1000;

 private:
  explicit HeartbeatMonitor(kelda::EventLoop& loop);

  std::uint64_t now() const { return loop_.clock().nowMicros(); }

  const boost::shared_ptr<KeldaLogger> logger_;
  std::atomic<bool> running_{false};
  kelda::EventLoop& loop_;
  const std::int64_t heartbeat_interval_micros_;
  const std::int64_t liveness_grace_period_micros_;
  std::shared_ptr<kelda::FunctionTimer> purge_timer_;
  std::map<std::string, std::uint64_t> last_heartbeat_sent_;  // loop thread
  std::map<std::string, std::uint64_t> last_heard_;           // loop thread
};

}  // namespace paxos
}  // namespace raru

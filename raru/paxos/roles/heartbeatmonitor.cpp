/*
 * Keeps two maps from host to time, one for messages heard and one for heartbeats sent, and
 * answers liveness and due-heartbeat questions by comparing their age with two intervals read at
 * construction. The record methods overwrite a host's time, the queries only read, and a timer
 * that re-arms itself drops old entries so that hosts no longer in use do not pile up. The atomic
 * running flag lets start() and stop() act only on a real change of state.
 */
#include "raru/paxos/roles/heartbeatmonitor.h"

#include "common/classlib/settings.h"

namespace raru {
namespace paxos {

namespace {

std::int64_t secondsToMicros(std::int64_t seconds) {
  return seconds * 1000 * 1000;
}

// Microseconds from `then` to `now` (readings of one monotonic clock).
std::int64_t elapsed(std::uint64_t now, std::uint64_t then) {
  // The cast makes the result signed, so it compares with the signed intervals; a `then` later
  // than `now` gives a negative value, not a huge one.
  return static_cast<std::int64_t>(now - then);
}

// Removes the entries of `book` whose time is at or before `age` ago.
void purge(std::map<std::string, std::uint64_t>& book, std::uint64_t now, std::uint64_t age) {
  for (auto entry = book.begin(); entry != book.end();) {
    if (now - entry->second >= age) {
      // erase() invalidates this iterator and returns the next one, so the loop advances either
      // here or in the else branch.
      entry = book.erase(entry);
    } else {
      ++entry;
    }
  }
}

}  // namespace

boost::shared_ptr<HeartbeatMonitor> HeartbeatMonitor::create(kelda::EventLoop& loop) {
  boost::shared_ptr<HeartbeatMonitor> monitor(new HeartbeatMonitor(loop));
  // The monitor owns the timer and the timer owns this function: a shared pointer here would form
  // a cycle and keep the monitor alive for good. The function is set after construction because a
  // weak pointer needs the owning shared pointer to exist.
  boost::weak_ptr<HeartbeatMonitor> weak = monitor;
  monitor->purge_timer_->setFunction([weak] {
    if (const auto alive = weak.lock()) alive->tick();
  });
  return monitor;
}

HeartbeatMonitor::HeartbeatMonitor(kelda::EventLoop& loop)
    : logger_(getLogger("raru.paxos.heartbeatmonitor")),
      loop_(loop),
      heartbeat_interval_micros_(
          secondsToMicros(settings::kHeartbeatIntervalInSeconds.getStrict())),
      liveness_grace_period_micros_(
          secondsToMicros(settings::kLivenessGracePeriodInSeconds.getStrict())),
      purge_timer_(kelda::FunctionTimer::create(
          kelda::FunctionTimer::Function(), boost::posix_time::microseconds(kPurgePeriodMicros))) {}

HeartbeatMonitor::~HeartbeatMonitor() {
  stop();
}

void HeartbeatMonitor::start() {
  KELDA_LOG(logger_, LogLevel::info, "HeartbeatMonitor::start(%1%)", running_.load() ? 1 : 0);
  // The exchange reads and sets the flag in one step, so of two concurrent calls just one starts
  // the timer.
  if (running_.exchange(true)) return;
  loop_.startTimer(purge_timer_, false);
}

void HeartbeatMonitor::stop() {
  KELDA_LOG(logger_, LogLevel::info, "HeartbeatMonitor::stop(%1%)", running_.load() ? 1 : 0);
  if (!running_.exchange(false)) return;
  loop_.stopTimer(purge_timer_, false);
}

void HeartbeatMonitor::recordMessageFrom(const std::string& host) {
  last_heard_[host] = now();
}

bool HeartbeatMonitor::isAlive(const std::string& host) const {
  const auto found = last_heard_.find(host);
  if (found == last_heard_.end()) return false;
  // Compare elapsed times: the clock may start at 0.
  return elapsed(now(), found->second) <= liveness_grace_period_micros_;
}

void HeartbeatMonitor::peersDueForHeartbeat(const Configuration& configuration,
                                            std::list<std::string>& due) const {
  due.clear();
  const std::uint64_t current = now();
  for (const WeightedReplica& replica : configuration.replicas) {
    const auto found = last_heartbeat_sent_.find(replica.address.host_address);
    // The comparison is strict: with an interval of 3 s, a heartbeat sent 3,000,000 microseconds
    // ago is not due, and one sent 3,000,001 ago is.
    if (found == last_heartbeat_sent_.end() ||
        elapsed(current, found->second) > heartbeat_interval_micros_) {
      due.push_back(replica.address.host_address);
    }
  }
}

void HeartbeatMonitor::recordHeartbeatsSent(const std::list<std::string>& hosts) {
  const std::uint64_t current = now();
  for (const std::string& host : hosts) last_heartbeat_sent_[host] = current;
}

void HeartbeatMonitor::tick() {
  const std::uint64_t current = now();
  // A forgotten host reads as never sent to, hence due, and as never heard from, hence not alive,
  // even if the grace period is longer than the purge period.
  purge(last_heartbeat_sent_, current, kPurgePeriodMicros);
  purge(last_heard_, current, kPurgePeriodMicros);
  loop_.startTimer(purge_timer_, false);
}

}  // namespace paxos
}  // namespace raru

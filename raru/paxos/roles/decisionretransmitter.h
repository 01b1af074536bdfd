#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/logger.h"
#include "common/classlib/timerqueue.h"
#include "raru/paxos/roles/defaulttimermgmt.h"
#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

class CrossReplicaSharedState;
class SendStrategy;

// The decisions one Leader's Commanders reached, sent again to the replicas
// of the configuration that still need them until a majority executed each
// one. The interval between re-sends grows after a send that failed and
// shrinks after one that succeeded, within the configured bounds.
//
// Made and owned by its Leader. Everything runs on the Leader's event-loop
// thread; no locks. The timer runs on that loop and reads its clock.
class DecisionRetransmitter : private boost::noncopyable, public DefaultTimerMgmt {
 public:
  struct Entry {
    PValue pvalue;
    // Loop-clock microseconds at which the entry is due for a re-send.
    std::uint64_t due_micros = 0;
  };

  // The most decisions one run re-sends to one replica, lowest slots first.
  static constexpr int kMaxResendsPerReplica = 32;

  // Setting keys.
  static const char* const kRetransmissionTimeoutKey;
  static const char* const kMaxRetransmissionTimeoutKey;
  static const char* const kBackoffStepKey;
  static const char* const kAccelerateStepKey;

  // `configuration` and `shared_state` are borrowed and outlive the
  // retransmitter; `send_strategy` (the configuration's) must not be empty.
  // Reads the four settings (a value of 0 or less gives its default with a
  // warning on `logger`) and finds or makes the process-wide counter of
  // re-sends. Throws what loading the static configuration throws.
  DecisionRetransmitter(const Configuration& configuration,
                        boost::shared_ptr<SendStrategy> send_strategy,
                        CrossReplicaSharedState& shared_state,
                        boost::shared_ptr<KeldaLogger> logger);
  // Keeps `pvalue` for re-sending, due one interval from now (an entry of
  // its slot stays as it is), and arms the timer unless it runs.
  void record(const PValue& pvalue);
  // The timer's action: re-sends each entry that is due to the replicas
  // that need it, drops those a majority and every connected replica
  // executed, and re-arms while entries remain. A replica whose send was
  // refused gets nothing more until the next run (its entries stay due), nor
  // does one that got kMaxResendsPerReplica in this run.
  void retransmit();
  // Cancels the timer and forgets every entry.
  void stop();
  // When the timer runs (entries are waiting): cancels it and forgets every
  // entry. A replica that follows another leader re-sends nothing.
  void stop_if_running();

  bool has(std::int64_t slot) const { return entries_.count(slot) != 0; }
  std::map<std::int64_t, Entry>& entries() { return entries_; }
  const std::map<std::int64_t, Entry>& entries() const { return entries_; }
  bool timer_running() const;

  boost::posix_time::time_duration timeout() const { return timeout_; }
  void set_timeout(const boost::posix_time::time_duration& timeout) { timeout_ = timeout; }
  boost::posix_time::time_duration base_timeout() const { return base_timeout_; }
  boost::posix_time::time_duration max_timeout() const { return max_timeout_; }
  boost::posix_time::time_duration backoff_step() const { return backoff_step_; }
  boost::posix_time::time_duration accelerate_step() const { return accelerate_step_; }
  // The interval after a re-broadcast that failed (longer, up to the
  // maximum) or succeeded (shorter, down to the base); not stored.
  boost::posix_time::time_duration next_timeout(bool failed) const;

 private:
  // Sends the decision of `slot` to each of `peers` not in `refused` and
  // below its share of the run in `resent`, adds those that refuse to
  // `refused`, and paces the timer by the outcome (a peer left out for a
  // refusal counts as a failed send).
  void resend(std::int64_t slot, const Proposal& proposal, const std::list<Address>& peers,
              std::set<Address>& refused, std::map<Address, int>& resent);

  boost::shared_ptr<KeldaLogger> logger_;
  const Configuration& configuration_;
  boost::shared_ptr<SendStrategy> send_strategy_;
  CrossReplicaSharedState& shared_state_;
  boost::intrusive_ptr<Counter> counter_;
  std::map<std::int64_t, Entry> entries_;
  // Made with the first decision.
  std::shared_ptr<kelda::FunctionTimer> timer_;
  // Lives exactly as long as the retransmitter; the timer's action checks it.
  std::shared_ptr<const void> lifetime_ = std::make_shared<int>(0);
  boost::posix_time::time_duration timeout_;
  boost::posix_time::time_duration base_timeout_;
  boost::posix_time::time_duration max_timeout_;
  boost::posix_time::time_duration backoff_step_;
  boost::posix_time::time_duration accelerate_step_;
};

}  // namespace paxos
}  // namespace raru

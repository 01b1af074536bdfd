#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/logger.h"
#include "common/classlib/timerqueue.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/roles/messagetype.h"
#include "raru/paxos/roles/quorumtracker.h"
#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

class CrossReplicaSharedState;
class SCUpcalls;
class SendStrategy;

// Phase 1 of Multi-Paxos for one ballot, on behalf of the local Leader:
// msg_p1a (ballot, highest slot the Leader knows) to every replica of the
// configuration, again at each retry: the first after one retry interval,
// each later one twice as long after the one before, up to max_retry_wait
// (a retry falls due only while no quorum promised). Each msg_p1a draws a
// msg_p1b with every value the acceptor holds: on a link slower than the
// retry interval, resent at a fixed pace they would queue without bound
// ahead of the answer that adopts the ballot. From the msg_p1b answers it
// raises the state machine's max_gc_out, gathers the accepted values of the
// answers that carry its ballot and counts those answers; on a weighted
// majority the Leader adopts the ballot. An answer with a higher ballot
// reports preemption; the Scout then keeps trying until the Leader stops it.
// A refusal (the answer without gc_out) never counts as a promise: it
// carries the acceptor's promise, which is this Scout's own ballot when the
// acceptor refused an older msg_p1a of this leader, but none of its values.
//
// Only answers of the configuration's replicas count for anything: a reply
// from elsewhere is ignored with a (rate-limited) warning, so no outsider can
// slip values into the adoption, raise the garbage-collection mark or push
// the Leader off its ballot.
//
// Owned by its Leader (through boost::shared_ptr), which it reports to
// through SCUpcalls as the last step of a handler: the Leader may drop the
// Scout inside the call.
//
// Runs on the event-loop thread of the consensus service ("RaruSvc"): the
// Leader's calls and the timer's action. No locks.
class Scout : private boost::noncopyable {
 public:
  // `leader`, `configuration` and `shared_state` (not owned) outlive the
  // Scout; `sender` (the configuration's, which prefixes its id) must not be
  // empty. Reads the retry interval ("/Raru/Paxos/P1ARetryTimeoutInSeconds",
  // 7 s; 0 s or less gives 7 s with a warning) and makes the timer; sends
  // nothing.
  Scout(SCUpcalls& leader, const Configuration& configuration, const BallotNumber& ballot,
        boost::shared_ptr<SendStrategy> sender, std::int64_t highest_known_slot,
        CrossReplicaSharedState* shared_state);
  // Cancels the timer, without logging.
  ~Scout();

  // Makes a Scout and starts it. What start() throws is passed on.
  static boost::shared_ptr<Scout> create(SCUpcalls& leader, const Configuration& configuration,
                                         const BallotNumber& ballot,
                                         boost::shared_ptr<SendStrategy> sender,
                                         std::int64_t highest_known_slot,
                                         CrossReplicaSharedState* shared_state);

  // Broadcasts the first msg_p1a and arms the retry timer for one retry
  // interval. On the loop.
  void start();
  // Cancels the retry timer; nothing more goes out. On the loop, or
  // anywhere once the loop is gone.
  void stop();
  // Broadcasts msg_p1a and arms the retry timer for the present wait.
  void broadcast_p1a();

  // A msg_p1b from `from`, `body` positioned after the configuration id. A
  // body whose ballot or values cannot be read is dropped with a
  // (rate-limited) warning; a missing gc_out reads as 0. Another type is
  // logged as unexpected.
  void handle_message(const Address& from, MessageType type,
                      net::messaging::ThriftDeserializer& body);
  // One answer (see the class comment). `promise` false: the refusing form
  // (no gc_out), which never counts toward the quorum, also when it names
  // this Scout's ballot.
  void handle_p1b(const Address& from, const BallotNumber& ballot_number,
                  const std::set<PValue>& pvals, std::int64_t gc_out, bool promise = true);

  const BallotNumber& ballot_number() const { return ballot_number_; }
  // Raises `ballot` to the highest ballot a preempting answer showed and
  // returns true; false, leaving it, when it is not below that.
  bool raise_to_highest_ballot_seen(BallotNumber& ballot) const;

  // For tests: what was gathered, the highest ballot seen, the interval,
  // what the next retry waits and the most it may wait.
  const std::set<PValue>& pvalues() const { return pvalues_; }
  const BallotNumber& highest_ballot_seen() const { return highest_ballot_seen_; }
  const boost::posix_time::time_duration& retry_timeout() const { return retry_timeout_; }
  const boost::posix_time::time_duration& retry_wait() const { return retry_wait_; }
  const boost::posix_time::time_duration& max_retry_wait() const { return max_retry_wait_; }

 private:
  // The timer's action: the wait doubles (up to the cap), msg_p1a goes out.
  void on_retry_timer();

  boost::shared_ptr<KeldaLogger> logger_;
  SCUpcalls& leader_;
  const Configuration& configuration_;
  QuorumTracker quorum_tracker_;
  std::set<PValue> pvalues_;
  // The highest gc_out among the promises of ballot_number_: those acceptors
  // reported every value they hold above it.
  std::int64_t promised_gc_out_ = 0;
  BallotNumber ballot_number_;
  BallotNumber highest_ballot_seen_;
  boost::shared_ptr<SendStrategy> sender_;
  std::int64_t highest_known_slot_;
  // Lives exactly as long as the role; the timer's action checks it.
  std::shared_ptr<const void> lifetime_ = std::make_shared<int>(0);
  std::shared_ptr<kelda::FunctionTimer> retry_timer_;
  CrossReplicaSharedState* shared_state_;
  boost::posix_time::time_duration retry_timeout_;
  boost::posix_time::time_duration retry_wait_;
  boost::posix_time::time_duration max_retry_wait_;
};

}  // namespace paxos
}  // namespace raru

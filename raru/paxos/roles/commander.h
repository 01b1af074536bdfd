#pragma once

#include <cstdint>
#include <memory>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/logger.h"
#include "common/classlib/timerqueue.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/roles/defaulttimermgmt.h"
#include "raru/paxos/roles/messagetype.h"
#include "raru/paxos/roles/quorumtracker.h"
#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

class SCUpcalls;
class SendStrategy;

// Phase 2 of Multi-Paxos for one PValue (ballot, slot, proposal), on behalf
// of the local Leader: msg_p2a to every replica of the configuration, again
// at each retry, until a weighted majority accepted it under the
// Commander's ballot. Then msg_decision goes to every replica and the Leader
// hears of the decision; an answer with a higher ballot reports preemption.
//
// What goes out again looks at what became of the last send. A retry falls
// due only when no majority answered within the interval, so each one waits
// twice as long as the one before, up to a cap: on a link slower than the
// retry interval, msg_p2a resent at a fixed pace would queue ahead of
// everything else on that link without bound, the answers to them
// included. An acceptor that refused the ballot (answered with a higher one)
// will refuse every msg_p2a of it: the Commander then sends nothing more
// until its Leader moves it to a newer ballot, and at each retry reports the
// refusal to the Leader again, as the refused resend would have. Acceptances
// of its ballot still count while it is refused.
//
// Only answers of the configuration's replicas count for anything: a reply
// from elsewhere is ignored with a (rate-limited) warning, so no outsider can
// push the Leader off its ballot.
//
// Owned by its Leader (through boost::shared_ptr), which it reports to
// through SCUpcalls as the last step of a handler: the Leader may drop the
// Commander inside the call.
//
// Runs on the event-loop thread of the consensus service ("RaruSvc"): the
// Leader's calls and the timer's action. No locks.
class Commander : private boost::noncopyable, public DefaultTimerMgmt {
 public:
  // What the Commander is doing. proposing: msg_p2a goes out at each retry.
  // refused: an acceptor answered with a higher ballot; nothing goes out,
  // each retry reports the refusal again. decided: a weighted majority
  // accepted; nothing goes out, the timer is off.
  enum class State { proposing, refused, decided };

  // `leader` and `configuration` (not owned) outlive the Commander; `sender`
  // (the configuration's, which prefixes its id) must not be empty. Reads the
  // retry interval ("/Raru/Paxos/P2ARetryTimeoutInSeconds", 7 s; 0 s or less
  // gives 7 s with a warning), the first retry's wait, and makes the timer;
  // sends nothing. `logger`
  // is the caller's handle on "paxos.commander" (a Leader makes a Commander
  // per slot and need not look the logger up each time); empty: looked up.
  Commander(SCUpcalls& leader, const Configuration& configuration, const PValue& pvalue,
            boost::shared_ptr<SendStrategy> sender,
            boost::shared_ptr<KeldaLogger> logger = boost::shared_ptr<KeldaLogger>());
  // Stops the Commander.
  virtual ~Commander();

  // Makes a Commander and starts it. What start() throws is passed on.
  static boost::shared_ptr<Commander> create(
      SCUpcalls& leader, const Configuration& configuration, const PValue& pvalue,
      boost::shared_ptr<SendStrategy> sender,
      boost::shared_ptr<KeldaLogger> logger = boost::shared_ptr<KeldaLogger>());
  // The process-wide Commander that does nothing: it stands for the further
  // slots of a NOOP covering several slots, which the first slot's Commander
  // drives. Made on first use; lives until the process ends.
  static const boost::shared_ptr<Commander>& null_commander();

  // Broadcasts the first msg_p2a and arms the retry timer for one retry
  // interval. On the loop.
  virtual void start();
  // A msg_p2b of the Commander's slot from `from`, `body` positioned after
  // the slot. A body whose ballot cannot be read is dropped with a
  // (rate-limited) warning; one that ends after the ballot is an acceptance.
  // Another type is logged as unexpected.
  virtual void handle_message(const Address& from, MessageType type,
                              net::messaging::ThriftDeserializer& body);
  // One answer: counts an acceptance under the Commander's ballot (also
  // while refused); an answer with a higher ballot makes it refused and is
  // reported to the Leader (preempted); ignores the rest, every answer of a
  // non-replica, and everything once decided.
  virtual void handle_p2b(const Address& from, const BallotNumber& ballot_number, bool accepted);
  // The id inside the PValue's proposal.
  virtual const ProposalId& proposal_id() const;

  // Cancels the retry timer; nothing more goes out. On the loop, or anywhere
  // once the loop is gone.
  void stop();
  // Moves the Commander to another `ballot`: the next msg_p2a carries it,
  // and the count starts afresh, so a majority never mixes acceptances of
  // two ballots. A refused Commander proposes again; the retry waits one
  // interval again, and the next one falls due within an interval. A
  // decided Commander stays decided under its ballot, a Commander given its
  // own ballot and the null Commander unchanged.
  void set_ballot(const BallotNumber& ballot);

  const PValue& pvalue() const { return pvalue_; }
  State state() const { return state_; }
  // Whether a weighted majority accepted the PValue.
  bool decided() const { return state_ == State::decided; }
  // The retry interval, which the first retry waits.
  const boost::posix_time::time_duration& retry_timeout() const { return retry_timeout_; }
  // What the next retry waits, and the most it may wait (max_retry_wait).
  const boost::posix_time::time_duration& retry_wait() const { return retry_wait_; }
  const boost::posix_time::time_duration& max_retry_wait() const { return max_retry_wait_; }

 protected:
  // The Commander that talks to nobody (see null_commander).
  Commander();

 private:
  // Broadcasts msg_p2a, arms the retry timer for retry_wait_ and tells the
  // Leader what went out (p2a_sent).
  void broadcast_p2a();
  // The timer's action: the wait doubles (up to the cap), then msg_p2a goes
  // out again, or, refused, the refusal is reported again.
  void on_retry_timer();
  // Arms the retry timer for retry_wait_ (it is not running).
  void arm_retry();

  boost::shared_ptr<KeldaLogger> logger_;
  SCUpcalls* leader_ = nullptr;
  const Configuration* configuration_ = nullptr;
  QuorumTracker quorum_tracker_;
  PValue pvalue_;
  boost::shared_ptr<SendStrategy> sender_;
  // Lives exactly as long as the role; the timer's action checks it.
  std::shared_ptr<const void> lifetime_ = std::make_shared<int>(0);
  std::shared_ptr<kelda::FunctionTimer> retry_timer_;
  boost::posix_time::time_duration retry_timeout_;
  boost::posix_time::time_duration retry_wait_;
  boost::posix_time::time_duration max_retry_wait_;
  // The highest ballot an acceptor refused this Commander's ballot with;
  // meaningful while refused.
  BallotNumber refused_by_;
  State state_ = State::proposing;
};

}  // namespace paxos
}  // namespace raru

#pragma once

#include <cstdint>
#include <memory>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/logger.h"
#include "common/classlib/timerqueue.h"
#include "raru/paxos/roles/defaulttimermgmt.h"
#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

class SendStrategy;

// Carries one proposal for one slot from a replica that does not lead to
// the replica that leads the current ballot: msg_propose to that leader at
// start, again 2 s later, and after that each time twice as long after the
// one before, up to the cap that the Scout and the Commander use
// (max_retry_wait), until stopped. It never learns whether the proposal was
// decided; the Leader that made it ends it by releasing it.
//
// Why the waits grow: a follower holds a Shepherd for each slot of its
// window that it forwarded, and a full window of them resending at a fixed
// pace sends more than a slow link carries. The backlog then grows for as
// long as the leader does not decide, and the msg_p1b and msg_p2b that
// would let it decide wait behind it. A Shepherd exists for one ballot
// only: the Leader releases its Shepherds when it learns a newer ballot and
// forwards its pending proposals again through new ones, which start at
// 2 s, so a new leader (or a leader that ran phase 1 again and may have
// lost what it held) hears of them at once.
//
// Runs on the event-loop thread of the consensus service ("RaruSvc"): the
// Leader's calls and the timer's action. No locks.
class Shepherd : public DefaultTimerMgmt {
 public:
  // When msg_propose goes out again the first time; later resends wait
  // longer, up to max_resend_wait().
  static constexpr std::int64_t kResendMicros = 2000000;

  // Keeps copies of the arguments and makes the resend timer; sends nothing.
  // `configuration_id` is only the logging context of the timer's action;
  // `sender` (the configuration's, which prefixes its id) must not be empty.
  // `logger` is the caller's handle on "paxos.shepherd" (the Leader makes one
  // Shepherd per forwarded slot); empty: looked up.
  Shepherd(std::int64_t slot, const Proposal& proposal, std::int64_t configuration_id,
           const Address& leader, boost::shared_ptr<SendStrategy> sender,
           boost::shared_ptr<KeldaLogger> logger = boost::shared_ptr<KeldaLogger>());
  // Stops the Shepherd.
  ~Shepherd();
  Shepherd(const Shepherd&) = delete;
  Shepherd& operator=(const Shepherd&) = delete;

  // Makes a Shepherd and starts it: the Leader's only way to create one.
  // What start() throws is passed on, and the new Shepherd released.
  static boost::shared_ptr<Shepherd> create(
      std::int64_t slot, const Proposal& proposal, std::int64_t configuration_id,
      const Address& leader, boost::shared_ptr<SendStrategy> sender,
      boost::shared_ptr<KeldaLogger> logger = boost::shared_ptr<KeldaLogger>());

  // Sends the first msg_propose and arms the resend timer. On the loop.
  void start();
  // Cancels the resend timer (nothing when it is not running); no message
  // goes out afterwards. On the loop, or anywhere once the loop is gone.
  void stop();

  // Sends msg_propose (slot, proposal) to the leader and arms the timer
  // for resend_wait() when it is not running. Send failures are left to the
  // timer.
  void send_propose();

  std::int64_t slot() const { return slot_; }
  const Proposal& proposal() const { return proposal_; }
  const Address& leader() const { return leader_; }
  // What the next resend waits, and the most a resend waits.
  const boost::posix_time::time_duration& resend_wait() const { return resend_wait_; }
  static boost::posix_time::time_duration max_resend_wait();

 private:
  // The timer's action: the wait doubles (up to the cap) and msg_propose
  // goes again, with the state machine id of the leader and the
  // configuration id as logging context.
  void on_resend_timer();

  boost::shared_ptr<KeldaLogger> logger_;
  std::int64_t slot_;
  Proposal proposal_;
  std::int64_t configuration_id_;
  Address leader_;
  boost::shared_ptr<SendStrategy> send_strategy_;
  // Lives exactly as long as the role; the timer's action checks it.
  std::shared_ptr<const void> lifetime_ = std::make_shared<int>(0);
  std::shared_ptr<kelda::FunctionTimer> resend_timer_;
  boost::posix_time::time_duration resend_wait_;
};

}  // namespace paxos
}  // namespace raru

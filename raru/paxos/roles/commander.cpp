#include "raru/paxos/roles/commander.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/ndc.h"
#include "common/thriftio/buffer.h"
#include "raru/paxos/roles/peerwarning.h"
#include "raru/paxos/roles/rolelog.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/scupcalls.h"
#include "raru/paxos/roles/sendstrategy.h"
#include "raru/paxos/roles/utility.h"

namespace raru {
namespace paxos {

namespace {

// Stands in the Leader's registry for the further slots of a NOOP run.
class NullCommander : public Commander {
 public:
  NullCommander() = default;
  void start() override {}
  void handle_message(const Address&, MessageType, net::messaging::ThriftDeserializer&) override {}
  void handle_p2b(const Address&, const BallotNumber&, bool) override {}
};

}  // namespace

Commander::Commander()
    : retry_timeout_(boost::posix_time::seconds(7)),
      retry_wait_(retry_timeout_),
      max_retry_wait_(retry_timeout_) {}

Commander::Commander(SCUpcalls& leader, const Configuration& configuration, const PValue& pvalue,
                     boost::shared_ptr<SendStrategy> sender, boost::shared_ptr<KeldaLogger> logger)
    : logger_(logger ? std::move(logger) : getLogger("paxos.commander")),
      leader_(&leader),
      configuration_(&configuration),
      quorum_tracker_(configuration),
      pvalue_(pvalue),
      sender_(std::move(sender)),
      // The action refers to the role without owning it; the destructor
      // cancels the timer, and the action does nothing once the role is gone.
      retry_timer_(kelda::FunctionTimer::create(
          DefaultTimerMgmt::role_action(lifetime_, this, &Commander::on_retry_timer))),
      retry_timeout_(p2a_retry_timeout(logger_)),
      retry_wait_(retry_timeout_),
      max_retry_wait_(paxos::max_retry_wait(retry_timeout_)) {
  retry_timer_->setDuration(retry_wait_);
}

Commander::~Commander() {
  stop();
}

boost::shared_ptr<Commander> Commander::create(SCUpcalls& leader,
                                               const Configuration& configuration,
                                               const PValue& pvalue,
                                               boost::shared_ptr<SendStrategy> sender,
                                               boost::shared_ptr<KeldaLogger> logger) {
  auto commander = boost::make_shared<Commander>(leader, configuration, pvalue, std::move(sender),
                                                 std::move(logger));
  commander->start();
  return commander;
}

const boost::shared_ptr<Commander>& Commander::null_commander() {
  // Never destroyed: the Leaders of every state machine share it, and it
  // holds neither logger nor timer.
  static auto* instance = new boost::shared_ptr<Commander>(boost::make_shared<NullCommander>());
  return *instance;
}

void Commander::start() {
  PAXOS_LOG(logger_, LogLevel::debug, "Starting Commander %1% for pvalue %2%",
            static_cast<const void*>(this), pvalue_);
  broadcast_p2a();
}

void Commander::stop() {
  cancel_timer(retry_timer_);
  if (!logger_) return;  // the null Commander logs nothing
  PAXOS_LOG(logger_, LogLevel::trace, "Stopping Commander %1% for pvalue %2%",
            static_cast<const void*>(this), pvalue_);
}

void Commander::broadcast_p2a() {
  PAXOS_LOG(logger_, LogLevel::debug, "Broadcasting p2a with pvalue %1% to %2%", pvalue_,
            *configuration_);
  const boost::intrusive_ptr<net::messaging::Buffer> body = serialize_pvalue(pvalue_);
  broadcast(sender_, *configuration_, msg_p2a, body);
  arm_retry();
  // The Leader holds what each slot was offered under its ballot: the one
  // place every msg_p2a passes, first or repeated, whatever made it.
  leader_->p2a_sent(pvalue_);
}

void Commander::arm_retry() {
  retry_timer_->setDuration(retry_wait_);
  start_timer(retry_timer_);
}

void Commander::on_retry_timer() {
  kelda::ndc::Scope context(stateMachineId(pvalue_.ballot_number.leader_address));
  // No majority within the wait: the acceptors are away or the link is
  // slower than the retry. A fixed pace would queue one more msg_p2a per
  // retry ahead of everything on a slow link, the answers to the first one
  // included, so the wait doubles up to the cap.
  retry_wait_ = std::min(retry_wait_ * 2, max_retry_wait_);
  if (state_ == State::refused) {
    // A resend would be refused again; the Leader hears of the refusal as
    // it would from that answer, so that it goes on seeking a newer ballot
    // (its poison-ballot timer) while this Commander stays silent.
    arm_retry();
    const BallotNumber higher = refused_by_;
    leader_->preempted(higher);  // last: the Leader may release this Commander
    return;
  }
  broadcast_p2a();
}

void Commander::handle_message(const Address& from, MessageType type,
                               net::messaging::ThriftDeserializer& body) {
  if (type != msg_p2b) {
    PAXOS_LOG(logger_, LogLevel::warn, "StateMachine received unexpected message type: %1%",
              static_cast<int>(type));
    return;
  }
  P2bVote vote;
  try {
    vote = read_p2b_vote(body);
  } catch (const std::exception& e) {
    if (detail::allowPeerWarning(detail::PeerWarning::commander, logger_))
      PAXOS_LOG(logger_, LogLevel::warn, "Error reading p2b_ballot_number: %1%", e.what());
    return;
  }
  handle_p2b(from, vote.p2b_ballot_number, vote.accepted);
}

void Commander::handle_p2b(const Address& from, const BallotNumber& ballot_number, bool accepted) {
  if (state_ == State::decided) return;  // the decision went out already
  if (!containsReplica(*configuration_, from)) {
    // Only the configuration's acceptors vote or preempt; anything else
    // would let an outsider stall the Leader with a made-up ballot.
    if (detail::allowPeerWarning(detail::PeerWarning::commander, logger_))
      PAXOS_LOG(logger_, LogLevel::warn,
                "Ignoring p2b from %1% on slot %2%: not a replica of configuration %3%", from,
                pvalue_.slot_number, configuration_->first_slot);
    return;
  }
  if (accepted && ballot_number == pvalue_.ballot_number) {
    PAXOS_LOG(logger_, LogLevel::debug, "p2b from %1% on slot %2%", from, pvalue_.slot_number);
    quorum_tracker_.add_response(from);
    if (!quorum_tracker_.has_quorum()) return;
    PAXOS_LOG(logger_, LogLevel::debug, "Achieved quorum on slot %1%", pvalue_.slot_number);
    state_ = State::decided;
    cancel_timer(retry_timer_);
    const boost::intrusive_ptr<net::messaging::Buffer> body =
        serialize_slot_proposal(pvalue_.slot_number, pvalue_.proposal);
    broadcast(sender_, *configuration_, msg_decision, body);
    // Last: the Leader may release this Commander inside the call.
    const PValue decided = pvalue_;
    leader_->decision(decided);
    return;
  }
  if (pvalue_.ballot_number < ballot_number) {
    PAXOS_LOG(logger_, LogLevel::debug,
              "p2b message with ballot number %1% does not contribute to quorum", ballot_number);
    // That acceptor refuses this ballot for good: msg_p2a of it stop until
    // the Leader holds a newer one. The timer stays, to report the refusal.
    if (state_ == State::proposing || refused_by_ < ballot_number) refused_by_ = ballot_number;
    state_ = State::refused;
    const BallotNumber higher = ballot_number;
    leader_->preempted(higher);
  }
}

const ProposalId& Commander::proposal_id() const {
  return pvalue_.proposal.id;
}

void Commander::set_ballot(const BallotNumber& ballot) {
  // The null Commander, shared by every Leader, stays as it is. Its own
  // ballot changes nothing: its acceptances still count, and its refusal
  // still holds.
  if (state_ == State::decided || configuration_ == nullptr || ballot == pvalue_.ballot_number)
    return;
  pvalue_.ballot_number = ballot;
  // Acceptances of the old ballot must not count towards the new one: two
  // halves of different ballots are no majority, and counting them could
  // decide two values for one slot.
  quorum_tracker_ = QuorumTracker(*configuration_);
  state_ = State::proposing;
  // A new ballot starts the back-off afresh. The msg_p2a under it waits for
  // the timer (the Leader may still be re-filing its slots), but no longer
  // than one retry interval.
  retry_wait_ = retry_timeout_;
  const std::uint64_t due_by =
      loopClock().nowMillis() + static_cast<std::uint64_t>(retry_wait_.total_milliseconds());
  if (retry_timer_->isRunning() && retry_timer_->deadline() <= due_by) return;
  cancel_timer(retry_timer_);
  arm_retry();
}

}  // namespace paxos
}  // namespace raru

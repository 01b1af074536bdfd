#include "raru/paxos/roles/scout.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/ndc.h"
#include "common/thriftio/buffer.h"
#include "raru/paxos/roles/crossreplicasharedstate.h"
#include "raru/paxos/roles/defaulttimermgmt.h"
#include "raru/paxos/roles/peerwarning.h"
#include "raru/paxos/roles/rolelog.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/scupcalls.h"
#include "raru/paxos/roles/sendstrategy.h"
#include "raru/paxos/roles/utility.h"

namespace raru {
namespace paxos {

Scout::Scout(SCUpcalls& leader, const Configuration& configuration, const BallotNumber& ballot,
             boost::shared_ptr<SendStrategy> sender, std::int64_t highest_known_slot,
             CrossReplicaSharedState* shared_state)
    : logger_(getLogger("paxos.scout")),
      leader_(leader),
      configuration_(configuration),
      quorum_tracker_(configuration),
      ballot_number_(ballot),
      highest_ballot_seen_(ballot),
      sender_(std::move(sender)),
      highest_known_slot_(highest_known_slot),
      // The action refers to the Scout without owning it: the destructor
      // cancels the timer before the Scout goes.
      retry_timer_(kelda::FunctionTimer::create(
          DefaultTimerMgmt::role_action(lifetime_, this, &Scout::on_retry_timer))),
      shared_state_(shared_state),
      retry_timeout_(p1a_retry_timeout(logger_)),
      retry_wait_(retry_timeout_),
      max_retry_wait_(paxos::max_retry_wait(retry_timeout_)) {
  retry_timer_->setDuration(retry_wait_);
}

Scout::~Scout() {
  DefaultTimerMgmt::cancel_timer(retry_timer_);
}

boost::shared_ptr<Scout> Scout::create(SCUpcalls& leader, const Configuration& configuration,
                                       const BallotNumber& ballot,
                                       boost::shared_ptr<SendStrategy> sender,
                                       std::int64_t highest_known_slot,
                                       CrossReplicaSharedState* shared_state) {
  auto scout = boost::make_shared<Scout>(leader, configuration, ballot, std::move(sender),
                                         highest_known_slot, shared_state);
  scout->start();
  return scout;
}

void Scout::start() {
  PAXOS_LOG(logger_, LogLevel::debug, "Starting Scout %1% for ballot number %2%",
            static_cast<const void*>(this), ballot_number_);
  broadcast_p1a();
}

void Scout::stop() {
  DefaultTimerMgmt::cancel_timer(retry_timer_);
  PAXOS_LOG(logger_, LogLevel::trace, "Stopping Scout %1% for ballot number %2%",
            static_cast<const void*>(this), ballot_number_);
}

void Scout::broadcast_p1a() {
  PAXOS_LOG(logger_, LogLevel::debug, "broadcasting p1a for ballot %1%", ballot_number_);
  const boost::intrusive_ptr<net::messaging::Buffer> body =
      serialize_p1a(ballot_number_, highest_known_slot_);
  broadcast(sender_, configuration_, msg_p1a, body);
  retry_timer_->setDuration(retry_wait_);
  DefaultTimerMgmt::start_timer(retry_timer_);
}

void Scout::on_retry_timer() {
  kelda::ndc::Scope context(stateMachineId(ballot_number_.leader_address));
  // No quorum within the wait: the acceptors are away, or the answers are
  // queued on a slow link, where one more msg_p1a only queues one more
  // msg_p1b with every value ahead of them.
  retry_wait_ = std::min(retry_wait_ * 2, max_retry_wait_);
  broadcast_p1a();
}

void Scout::handle_message(const Address& from, MessageType type,
                           net::messaging::ThriftDeserializer& body) {
  if (type != msg_p1b) {
    PAXOS_LOG(logger_, LogLevel::warn, "StateMachine received unexpected message type: %1%",
              static_cast<int>(type));
    return;
  }
  P1bBody reply;
  try {
    reply = read_p1b(body);
  } catch (const BodyReadError& e) {
    if (detail::allowPeerWarning(detail::PeerWarning::scout, logger_))
      PAXOS_LOG(logger_, LogLevel::warn, "Error reading %1%: %2%", e.field(), e.what());
    return;
  }
  handle_p1b(from, reply.ballot_number, reply.pvals, reply.gc_out, reply.promise);
}

void Scout::handle_p1b(const Address& from, const BallotNumber& ballot_number,
                       const std::set<PValue>& pvals, std::int64_t gc_out, bool promise) {
  if (!containsReplica(configuration_, from)) {
    if (detail::allowPeerWarning(detail::PeerWarning::scout, logger_))
      PAXOS_LOG(logger_, LogLevel::warn,
                "Ignoring p1b from %1% for ballot %2%: not a replica of configuration %3%", from,
                ballot_number_, configuration_.first_slot);
    return;
  }
  PAXOS_LOG(logger_, LogLevel::debug,
            "scout for ballot number %1% received p1b from %2% with ballot number %3% and "
            "gc_out %4%",
            ballot_number_, from, ballot_number, gc_out);
  const std::int64_t max_gc_out = shared_state_->raise_max_gc_out(gc_out);
  if (ballot_number == ballot_number_ && !promise) {
    // The acceptor refused an earlier msg_p1a of this leader after it had
    // promised this ballot: the refusal carries none of its values, and
    // counting it would let the adoption miss what that acceptor accepted.
    // Its promise, with the values, comes in a reply of its own.
    PAXOS_LOG(logger_, LogLevel::debug,
              "scout for ballot number %1% ignores a refusal from %2% naming that ballot",
              ballot_number_, from);
    return;
  }
  if (ballot_number == ballot_number_) {
    pvalues_.insert(pvals.begin(), pvals.end());
    promised_gc_out_ = std::max(promised_gc_out_, gc_out);
    if (!quorum_tracker_.add_response(from) || !quorum_tracker_.has_quorum()) return;
    PAXOS_LOG(logger_, LogLevel::debug, "Quorum achieved on ballot %1%", ballot_number_);
    DefaultTimerMgmt::cancel_timer(retry_timer_);
    // Last: the Leader stops and releases the Scout inside the call, so it
    // gets copies that do not live in the Scout.
    const BallotNumber ballot = ballot_number_;
    const std::set<PValue> accepted = pvalues_;
    leader_.adopted(ballot, accepted, max_gc_out, promised_gc_out_);
    return;
  }
  if (ballot_number_ < ballot_number) {
    PAXOS_LOG(logger_, LogLevel::debug,
              "scout for ballot number %1% preempted by ballot number %2% sent by %3%",
              ballot_number_, ballot_number, from);
    // The Leader may release the Scout inside the call: note the ballot
    // first, then report with a copy.
    if (highest_ballot_seen_ < ballot_number) highest_ballot_seen_ = ballot_number;
    const BallotNumber higher = ballot_number;
    leader_.preempted(higher);
  }
}

bool Scout::raise_to_highest_ballot_seen(BallotNumber& ballot) const {
  if (!(ballot < highest_ballot_seen_)) return false;
  ballot = highest_ballot_seen_;
  return true;
}

}  // namespace paxos
}  // namespace raru

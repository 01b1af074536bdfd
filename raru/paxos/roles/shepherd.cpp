#include "raru/paxos/roles/shepherd.h"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/make_shared.hpp>

#include "common/classlib/ndc.h"
#include "raru/paxos/roles/rolelog.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/sendstrategy.h"
#include "raru/paxos/roles/utility.h"

namespace raru {
namespace paxos {

Shepherd::Shepherd(std::int64_t slot, const Proposal& proposal, std::int64_t configuration_id,
                   const Address& leader, boost::shared_ptr<SendStrategy> sender,
                   boost::shared_ptr<KeldaLogger> logger)
    : logger_(logger ? std::move(logger) : getLogger("paxos.shepherd")),
      slot_(slot),
      proposal_(proposal),
      configuration_id_(configuration_id),
      leader_(leader),
      send_strategy_(std::move(sender)),
      // The action refers to the Shepherd without owning it: the destructor
      // cancels the timer before the Shepherd goes.
      resend_timer_(kelda::FunctionTimer::create(
          DefaultTimerMgmt::role_action(lifetime_, this, &Shepherd::on_resend_timer),
          boost::posix_time::microseconds(kResendMicros))),
      resend_wait_(boost::posix_time::microseconds(kResendMicros)) {}

Shepherd::~Shepherd() {
  stop();
}

boost::shared_ptr<Shepherd> Shepherd::create(std::int64_t slot, const Proposal& proposal,
                                             std::int64_t configuration_id, const Address& leader,
                                             boost::shared_ptr<SendStrategy> sender,
                                             boost::shared_ptr<KeldaLogger> logger) {
  auto shepherd = boost::make_shared<Shepherd>(slot, proposal, configuration_id, leader,
                                               std::move(sender), std::move(logger));
  shepherd->start();
  return shepherd;
}

void Shepherd::start() {
  PAXOS_LOG(logger_, LogLevel::debug, "Starting Shepherd %1% for slot %2%, proposal %3%",
            static_cast<const void*>(this), slot_, proposal_);
  send_propose();
}

void Shepherd::stop() {
  cancel_timer(resend_timer_);
  PAXOS_LOG(logger_, LogLevel::trace, "Stopping Shepherd %1% for slot %2%, proposal %3%",
            static_cast<const void*>(this), slot_, proposal_);
}

void Shepherd::send_propose() {
  PAXOS_LOG(logger_, LogLevel::debug, "Sending propose message %1% for slot %2% to %3%", proposal_,
            slot_, leader_);
  send_strategy_->send(leader_, msg_propose, serialize_slot_proposal(slot_, proposal_));
  if (resend_timer_->isRunning()) return;
  resend_timer_->setDuration(resend_wait_);
  start_timer(resend_timer_);
}

boost::posix_time::time_duration Shepherd::max_resend_wait() {
  return max_retry_wait(boost::posix_time::microseconds(kResendMicros));
}

void Shepherd::on_resend_timer() {
  kelda::ndc::Scope stateMachine(stateMachineId(leader_));
  kelda::ndc::Scope configuration(std::to_string(configuration_id_));
  // Not released yet: the proposal or its decision was lost, or the leader
  // is slow to decide, as behind a link slower than the resends. Only a
  // loss needs the resend, and a slow leader is only made slower by it.
  resend_wait_ = std::min(resend_wait_ * 2, max_resend_wait());
  send_propose();
}

}  // namespace paxos
}  // namespace raru

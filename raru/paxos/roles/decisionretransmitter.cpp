#include "raru/paxos/roles/decisionretransmitter.h"

#include <list>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "raru/paxos/roles/crossreplicasharedstate.h"
#include "raru/paxos/roles/rolelog.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/sendstrategy.h"
#include "raru/paxos/roles/utility.h"

namespace raru {
namespace paxos {

const char* const DecisionRetransmitter::kRetransmissionTimeoutKey =
    settings::kDecisionRetransmissionTimeoutInSeconds.key;
const char* const DecisionRetransmitter::kMaxRetransmissionTimeoutKey =
    settings::kDecisionRetransmissionMaxTimeoutInSeconds.key;
const char* const DecisionRetransmitter::kBackoffStepKey =
    settings::kDecisionRetransmissionBackoffIncrementInMilliseconds.key;
const char* const DecisionRetransmitter::kAccelerateStepKey =
    settings::kDecisionRetransmissionAccelerateIncrementInMilliseconds.key;

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

// A setting that paces a timer: 0 or less would re-arm at once and spin the
// loop or flood the configuration, so it gives its default with a warning.
time_duration positive_or_default(const char* key, const time_duration& value,
                                  const time_duration& defaultValue,
                                  const boost::shared_ptr<KeldaLogger>& logger) {
  if (value > time_duration(0, 0, 0)) return value;
  PAXOS_LOG(logger, LogLevel::warn, "Ignoring %1% of %2% ms: it must be positive; using %3% ms",
            key, value.total_milliseconds(), defaultValue.total_milliseconds());
  return defaultValue;
}

time_duration positive_seconds(const settings::Setting<std::int32_t>& setting,
                               const boost::shared_ptr<KeldaLogger>& logger) {
  return positive_or_default(setting.key, read_seconds_setting(setting),
                             seconds(setting.defaultValue), logger);
}

time_duration positive_milliseconds(const settings::Setting<std::int32_t>& setting,
                                    const boost::shared_ptr<KeldaLogger>& logger) {
  return positive_or_default(setting.key, read_milliseconds_setting(setting),
                             milliseconds(setting.defaultValue), logger);
}

// "<count>|<length>:<address>|..." as the retransmission log line has it.
std::string print_peers(const std::list<Address>& peers) {
  std::ostringstream out;
  out << peers.size() << '|';
  for (const Address& peer : peers) {
    std::ostringstream one;
    one << peer;
    out << one.str().size() << ':' << one.str() << '|';
  }
  return out.str();
}

}  // namespace

DecisionRetransmitter::DecisionRetransmitter(const Configuration& configuration,
                                             boost::shared_ptr<SendStrategy> send_strategy,
                                             CrossReplicaSharedState& shared_state,
                                             boost::shared_ptr<KeldaLogger> logger)
    : logger_(std::move(logger)),
      configuration_(configuration),
      send_strategy_(std::move(send_strategy)),
      shared_state_(shared_state),
      counter_(findOrMakeCounter("paxos-msg-decision-retrans-count")) {
  base_timeout_ = positive_seconds(settings::kDecisionRetransmissionTimeoutInSeconds, logger_);
  timeout_ = base_timeout_;
  max_timeout_ = positive_seconds(settings::kDecisionRetransmissionMaxTimeoutInSeconds, logger_);
  backoff_step_ = positive_milliseconds(
      settings::kDecisionRetransmissionBackoffIncrementInMilliseconds, logger_);
  accelerate_step_ = positive_milliseconds(
      settings::kDecisionRetransmissionAccelerateIncrementInMilliseconds, logger_);
}

void DecisionRetransmitter::record(const PValue& pvalue) {
  const std::uint64_t due =
      loopClock().nowMicros() + static_cast<std::uint64_t>(timeout_.total_microseconds());
  entries_.emplace(pvalue.slot_number, Entry{pvalue, due});
  if (timer_ && timer_->isRunning()) {
    PAXOS_LOG(logger_, LogLevel::debug, "msg_decision timer already running");
    return;
  }
  if (!timer_) {
    PAXOS_LOG(logger_, LogLevel::debug, "Creating msg_decision re-transmission timer");
    timer_ = kelda::FunctionTimer::create(
        role_action(lifetime_, this, &DecisionRetransmitter::retransmit));
    timer_->setDuration(timeout_);
  }
  PAXOS_LOG(logger_, LogLevel::debug, "Starting msg_decision re-transmission timer");
  start_timer(timer_);
}

void DecisionRetransmitter::retransmit() {
  if (entries_.empty()) {
    PAXOS_LOG(logger_, LogLevel::debug, "Decision map is empty, returning");
    return;
  }
  const std::uint64_t now = loopClock().nowMicros();
  const std::int64_t majority = shared_state_.majority_last_executed(configuration_);
  // The destinations that refused a send in this burst get nothing more in
  // it: their session's queue is full (or they are gone), every further
  // decision would be refused too, and a queue the burst keeps full refuses
  // the msg_p2a and heartbeats to that replica as well, which then stalls
  // slots and starts campaigns. The decisions they missed stay due and go at
  // the next tick, lowest slot first, as the replica executes in order.
  //
  // Nor does a replica get more than its share of a run: what the leader
  // knows of the replicas' progress comes with their slot status, far less
  // often than the runs, and with their msg_performed only for the commands
  // this node issued, so a run under load may find thousands of decisions
  // the replicas already executed. Sent all at once they fill the session's
  // queue and crowd out the votes of every vault of the node. A replica that
  // did miss decisions executes in slot order and needs the lowest first;
  // the rest follow at the next runs.
  std::set<Address> refused;
  std::map<Address, int> resent;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const std::int64_t slot = it->first;
    if (it->second.due_micros > now) {
      PAXOS_LOG(logger_, LogLevel::debug,
                "Skipping msg_decision retransmission for slot %1%, not time yet", slot);
      ++it;
      continue;
    }
    std::list<Address> peers;
    shared_state_.need_to_know(slot, configuration_, peers);
    if (!peers.empty()) {
      resend(slot, it->second.pvalue.proposal, peers, refused, resent);
      ++it;
    } else if (slot > majority) {
      PAXOS_LOG(logger_, LogLevel::debug,
                "msg_decision slot %1% not yet been executed by a majority, but no connected "
                "need-to-know nodes remain",
                slot);
      ++it;
    } else {
      PAXOS_LOG(logger_, LogLevel::debug,
                "msg_decision slot %1% already executed by all connected nodes and by a majority",
                slot);
      it = entries_.erase(it);
    }
  }
  if (!entries_.empty() && !timer_->isRunning()) {
    PAXOS_LOG(logger_, LogLevel::debug, "Re-starting msg_decision re-transmission timer");
    start_timer(timer_);
  }
}

void DecisionRetransmitter::resend(std::int64_t slot, const Proposal& proposal,
                                   const std::list<Address>& peers, std::set<Address>& refused,
                                   std::map<Address, int>& resent) {
  std::list<Address> to;
  bool failed = false;
  for (const Address& peer : peers) {
    if (refused.count(peer) != 0) {
      failed = true;
    } else if (resent[peer] < kMaxResendsPerReplica) {
      to.push_back(peer);
    }
  }
  if (!to.empty()) {
    PAXOS_LOG(logger_, LogLevel::debug, "Re-broadcasting msg_decision for slot %1% to %2%", slot,
              print_peers(to));
    counter_->increment();
    const BodyBuffer body = serialize_slot_proposal(slot, proposal);
    for (const Address& peer : to) {
      ++resent[peer];
      if (!send_strategy_->send(peer, msg_decision, body)) continue;
      refused.insert(peer);
      failed = true;
    }
  }
  set_timeout(next_timeout(failed));
}

void DecisionRetransmitter::stop() {
  cancel_timer(timer_);
  entries_.clear();
}

void DecisionRetransmitter::stop_if_running() {
  if (!timer_running()) return;
  cancel_timer(timer_);
  PAXOS_LOG(logger_, LogLevel::trace, "Stopped msg_decision re-transmission timer");
  entries_.clear();
}

bool DecisionRetransmitter::timer_running() const {
  return timer_ && timer_->isRunning();
}

time_duration DecisionRetransmitter::next_timeout(bool failed) const {
  const time_duration t = timeout_;
  if (failed) {
    if (t <= max_timeout_ - backoff_step_) return t + backoff_step_;
    return max_timeout_;
  }
  if (t >= base_timeout_ + accelerate_step_) return t - accelerate_step_;
  return base_timeout_;
}

}  // namespace paxos
}  // namespace raru

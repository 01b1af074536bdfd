/*
 * Runs one quorum read from broadcast to callback. An answer passes from handle_message() through
 * handle_response() to count_response(), which keeps the value of the highest slot and adds the
 * sender to the quorum. Either the completing answer or the time-out calls complete(), and
 * completed_ makes whichever comes second do nothing. The callback may destroy the spy, so the
 * timer is cancelled before it and no member is touched after it.
 */
#include "raru/paxos/roles/spy.h"

#include <exception>
#include <utility>

#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/logratelimiter.h"
#include "raru/paxos/roles/errorcode.h"
#include "raru/paxos/roles/rolelog.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/sendstrategy.h"

namespace raru {
namespace paxos {

namespace {

// The warnings about what peers answer: at most 20 a minute, so that a peer
// cannot flood the log. Process-wide (a spy lives for one read) and never
// destroyed (no logger inside).
bool allowPeerWarning(const boost::shared_ptr<KeldaLogger>& logger) {
  // Both kinds of peer warning, unreadable bodies and answers from outsiders, draw on this one
  // allowance. The window is given in microseconds, as is the time taken from the clock.
  static auto* limiter = new net::messaging::LogRateLimiter(20, 60ull * 1000 * 1000);
  kelda::EventLoop* loop = kelda::EventLoop::current();
  const std::uint64_t now =
      loop != nullptr ? loop->clock().nowMicros() : kelda::Clock::monotonic().nowMicros();
  return limiter->allowLine(logger, LogLevel::warn, now, "msg_read_response from peers");
}

}  // namespace

// The initialisers depend on the order in which the members are declared: responses_ is built from
// the spy's own configuration_, and the timer's action takes lifetime_, so both must be declared
// before their users.
Spy::Spy(const Address& local, const std::string& request, const Configuration& configuration,
         boost::shared_ptr<SendStrategy> sender, Callback callback,
         boost::posix_time::time_duration timeout)
    : logger_(getLogger("paxos.spy")),
      local_address_(local),
      request_(request),
      configuration_(configuration),
      sender_(std::move(sender)),
      callback_(std::move(callback)),
      responses_(configuration_),
      // The action refers to the spy without owning it; stop() cancels the
      // timer, and the action does nothing once the spy is gone.
      timeout_timer_(kelda::FunctionTimer::create(
          DefaultTimerMgmt::role_action(lifetime_, this, &Spy::on_timeout), timeout)) {}

Spy::~Spy() {
  stop();
}

boost::shared_ptr<Spy> Spy::create(const Address& local, const std::string& request,
                                   const Configuration& configuration,
                                   boost::shared_ptr<SendStrategy> sender, Callback callback,
                                   boost::posix_time::time_duration timeout) {
  // Starting is a separate step after construction. If the broadcast throws, the shared pointer
  // destroys the spy and the caller receives none.
  auto spy = boost::make_shared<Spy>(local, request, configuration, std::move(sender),
                                     std::move(callback), timeout);
  spy->start();
  return spy;
}

void Spy::start() {
  PAXOS_LOG(logger_, LogLevel::trace, "Starting Spy %1%", static_cast<const void*>(this));
  const boost::intrusive_ptr<net::messaging::Buffer> body = serialize_string(request_);
  // A failed send is not retried: the time-out covers it.
  broadcast(sender_, configuration_, msg_read, body);
  start_timer(timeout_timer_);
}

void Spy::stop() {
  cancel_timer(timeout_timer_);
  PAXOS_LOG(logger_, LogLevel::trace, "Stopping Spy %1%", static_cast<const void*>(this));
}

void Spy::handle_message(const Address& from, MessageType type,
                         net::messaging::ThriftDeserializer& reader) {
  // The type is checked before anything is read, since the body is decoded as a read response.
  if (type != msg_read_response) {
    PAXOS_LOG(logger_, LogLevel::warn, "StateMachine received unexpected message type: %1%",
              static_cast<int>(type));
    return;
  }
  handle_response(from, reader);
}

void Spy::handle_response(const Address& from, net::messaging::ThriftDeserializer& reader) {
  PAXOS_LOG(logger_, LogLevel::trace, "Spy received response from %1%", from);
  ReadResponseBody body;
  try {
    body = read_read_response(reader);
  } catch (const BodyReadError& e) {
    // The sender is not counted as having answered, so a later readable answer from the same
    // replica still counts.
    if (allowPeerWarning(logger_))
      PAXOS_LOG(logger_, LogLevel::warn, "Error reading %1%: %2%", e.field(), e.what());
    return;
  }
  count_response(from, body.slot, body.value);
}

void Spy::count_response(const Address& from, std::int64_t slot, const std::string& value) {
  if (completed_ || (responses_.has_quorum() && responses_.has_responded(local_address_))) return;
  if (!containsReplica(configuration_, from)) {
    // An outsider's slot must not decide what a read returns.
    if (allowPeerWarning(logger_))
      PAXOS_LOG(logger_, LogLevel::warn,
                "Ignoring read response from %1% at slot %2%: not a replica of configuration %3%",
                from, slot, configuration_.first_slot);
    return;
  }
  // The comparison is strict, so of two answers at the same slot the first stays. best_slot_
  // starts at -1, which lets an answer at slot 0 win. This runs before the quorum check so that
  // the completing answer can itself supply the value: slots 7, 9 and then 8 give the value of
  // slot 9.
  if (slot > best_slot_) {
    best_slot_ = slot;
    best_value_ = value;
  }
  responses_.add_response(from);
  // Remote replicas may form a quorum by themselves, but the read then goes on waiting for the
  // local answer.
  if (!(responses_.has_quorum() && responses_.has_responded(local_address_))) return;
  PAXOS_LOG(logger_, LogLevel::debug, "Spy achieved quorum");
  cancel_timer(timeout_timer_);
  complete(makeErrorCode(err_success), best_value_);
}

void Spy::on_timeout() {
  if (completed_) return;
  // The local answer is among those compared, so the best value is at least as recent as the local
  // state even without a quorum.
  if (responses_.has_responded(local_address_)) {
    PAXOS_LOG(logger_, LogLevel::debug,
              "Spy timed out before quorum but local RSM has responded so read-your-own-writes is "
              "preserved");
    complete(makeErrorCode(err_success), best_value_);
    return;
  }
  PAXOS_LOG(logger_, LogLevel::debug,
            "Spy timed out before quorum and local RSM has not responded. Invoking callback with "
            "err_timed_out");
  complete(makeErrorCode(err_timed_out), std::string());
}

void Spy::complete(const boost::system::error_code& error, const std::string& value) {
  // Set before the callback runs, so an answer or a time-out arriving from within it returns at
  // once.
  completed_ = true;
  // Copies: the callback may release the spy, and touches nothing of it.
  const Callback callback = callback_;
  const std::string result = value;
  callback(error, result);
}

}  // namespace paxos
}  // namespace raru

/*
 * Carries a session's outgoing messages onto one of three send paths and shields the receiving
 * thread from its callback. The constructor settles what later sends depend on: the flags, the
 * default priority and, without a datagram sender, one queue bundle per priority. A send passes
 * the size check, takes the path its flags select and is counted if that path reports no error. On
 * the receive side a wrapper counts accepted messages and turns exceptions into dropped messages.
 * The join has to mark the session as joined, or destruction leaves the table slot as it is.
 */
#include "net/messaging/sessionimpl.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/make_shared.hpp>

#include "common/classlib/logratelimiter.h"
#include "common/timer/monotonic.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/peer.h"
#include "net/messaging/peertable.h"
#include "net/messaging/sessiontable.h"

namespace net::messaging {
namespace {

// A second session object of an id whose first one still lives (a join about
// to be refused as a duplicate) shares the first one's counters rather than
// failing on the registered name.
boost::intrusive_ptr<Counter> sessionCounter(std::uint32_t sessionId, const char* suffix) {
  return findOrMakeCounter("session-" + std::to_string(sessionId) + suffix);
}

// Callbacks that keep throwing must not flood the log.
LogRateLimiter& callbackFaultLimiter() {
  // One limiter serves every session in the process, so the 20 lines per minute (60,000,000
  // microseconds) are a shared budget: a session whose callback keeps throwing can use up the
  // lines of another.
  static LogRateLimiter limiter(20, 60ull * 1000 * 1000);
  return limiter;
}

}  // namespace

SessionImpl::SessionImpl(std::uint32_t sessionId, const RRBundleGrid& rrBundles,
                         boost::intrusive_ptr<Semaphore> semaphore,
                         boost::shared_ptr<PeerTable> peerTable,
                         const boost::shared_ptr<SessionTable>& sessionTable,
                         boost::shared_ptr<DatagramFastPathSender> fastPathSender,
                         const SessionOptions& options)
    : Session(options.maxMessageSize.value_or(kDefaultMaxMessageSize)),
      logger_(getLogger("net.messaging.SessionImpl")),
      sessionId_(sessionId),
      flags_(options.flags.value_or(0)),
      rrBundles_(rrBundles),
      semaphore_(std::move(semaphore)),
      peerTable_(std::move(peerTable)),
      sessionTable_(sessionTable),
      fastPathSender_(std::move(fastPathSender)) {
  sentMessages_ = sessionCounter(sessionId_, "-sent-messages");
  sentBytes_ = sessionCounter(sessionId_, "-sent-bytes");
  receivedMessages_ = sessionCounter(sessionId_, "-received-messages");
  receivedBytes_ = sessionCounter(sessionId_, "-received-bytes");
  // A datagram sender ends construction here: no queue bundle is made and the default priority
  // stays 2, whatever the priority flags say.
  if (fastPathSender_) return;
  // High wins when both priority flags are set; with neither, the default stays 2.
  if ((flags_ & kFlagPriorityHigh) != 0) {
    defaultPriority_ = 3;
  } else if ((flags_ & kFlagPriorityLow) != 0) {
    defaultPriority_ = 1;
  }
  // Chosen once for the session's life, so its queued messages all go through scheduler bundles of
  // the same mode.
  const int mode = (flags_ & kFlagEncryptionDisabled) != 0 ? 0 : 1;
  // Priorities index the array directly, so slots 1 to 3 are filled and slot 0 stays null.
  for (int priority = 1; priority <= 3; ++priority) {
    const auto& parent = rrBundles_[mode][priority];
    // The three bundles share the session's one semaphore; they differ in their parent bundle and
    // priority.
    queueBundles_[priority] = boost::make_shared<QueueBundle>(
        parent, parent->bindAddProducer(), static_cast<int>(sessionId_),
        (flags_ & kFlagAllowUnverified) != 0, semaphore_, priority);
  }
}

SessionImpl::~SessionImpl() {
  if (!joined_) return;
  // The locked pointer also keeps the table alive until remove returns.
  if (auto table = sessionTable_.lock()) table->remove(sessionId_);
}

bool SessionImpl::send(const boost::intrusive_ptr<BufferVector>& message, const Guid& destination,
                       std::uint32_t mflags, const SendOptions& options,
                       boost::system::error_code& error) {
  const std::uint64_t size = message->totalSize();
  // A message of exactly the limit passes: with the default limit, 1048576 bytes are let through
  // and 1048577 are refused.
  if (size > maxMessageSize()) {
    KELDA_LOG(logger_, LogLevel::error,
              "Returning msg_too_large from SessionImpl::send, msgSize %1% > maxSize %2%.", size,
              maxMessageSize());
    error = makeErrorCode(msg_too_large);
    return false;
  }
  // The order of the tests matters. The any-path flag prefers the datagram sender and turns to the
  // Peer's path when there is none. A session with just the UDP flag and no sender matches neither
  // test and is queued normally.
  if ((flags_ & (kFlagAnyFastPath | kFlagUdpFastPath)) != 0 && fastPathSender_) {
    fastPathSender_->send(error, message, destination, mflags, sessionId_);
  } else if ((flags_ & (kFlagAnyFastPath | kFlagTcpFastPath)) != 0) {
    // Holding the shared pointer keeps the Peer alive through the send, even if the table drops it
    // meanwhile.
    const boost::shared_ptr<Peer> peer = peerTable_->find(destination);
    error = peer ? peer->sendViaFastPath(message, mflags, sessionId_) : makeErrorCode(unknown_peer);
  } else {
    int priority = defaultPriority_;
    // An explicit 0 means the same as no priority: in a high-priority session 0 gives 3, while 1
    // gives 1.
    if (options.priority && *options.priority != 0) priority = *options.priority;
    // Negative priorities index below the table just as those above 3 index
    // past it.
    if (priority < 1 || priority > 3) KELDA_ABORT("Priority out of range");
    error = queueBundles_[priority]->enqueue(destination, mflags, message, options);
  }
  // The counters record what the chosen path accepted, not what arrived: a queued message counts
  // as soon as it is enqueued.
  if (error) return false;
  sentMessages_->increment();
  sentBytes_->add(size);
  return true;
}

boost::posix_time::time_duration SessionImpl::estimate(const Guid& destination) {
  const boost::shared_ptr<Peer> peer = peerTable_->find(destination);
  if (!peer) return boost::posix_time::time_duration(boost::posix_time::not_a_date_time);
  return peer->estimate();
}

void SessionImpl::getOptions(SessionOptions& options) {
  // Reports the values in effect, not those passed in: a session made with empty options answers
  // flags 0 and a maximum of 1048576.
  options.flags = flags_;
  options.maxMessageSize = maxMessageSize();
}

StatsRecordingCallback::StatsRecordingCallback(boost::shared_ptr<SessionCallback> callback,
                                               std::uint32_t sessionId,
                                               boost::intrusive_ptr<Counter> receivedMessages,
                                               boost::intrusive_ptr<Counter> receivedBytes)
    : logger_(getLogger("net.messaging.SessionImpl")),
      callback_(std::move(callback)),
      sessionId_(sessionId),
      receivedMessages_(std::move(receivedMessages)),
      receivedBytes_(std::move(receivedBytes)) {}

bool StatsRecordingCallback::allocate(std::uint32_t mflags, std::uint64_t size,
                                      boost::intrusive_ptr<BufferVector>& message) {
  bool accepted = false;
  try {
    accepted = callback_->allocate(mflags, size, message);
  } catch (const std::exception& e) {
    reportThrow(e.what(), "allocate");
    return false;
  } catch (...) {
    reportThrow("unknown exception", "allocate");
    return false;
  }
  if (accepted) {
    // Counts the announced size, so a message whose body later fails to arrive remains in the
    // totals.
    receivedMessages_->increment();
    receivedBytes_->add(size);
  }
  return accepted;
}

void StatsRecordingCallback::handle(const boost::intrusive_ptr<BufferVector>& message,
                                    const Guid& sender, std::uint32_t mflags) {
  try {
    // A message dropped by a throw here stays in the receive counters, because allocate has
    // already counted it.
    callback_->handle(message, sender, mflags);
  } catch (const std::exception& e) {
    reportThrow(e.what(), "handle");
  } catch (...) {
    reportThrow("unknown exception", "handle");
  }
}

std::string StatsRecordingCallback::name() const {
  return callback_->name();
}

void StatsRecordingCallback::reportThrow(const char* what, const char* where) {
  std::uint64_t suppressed = 0;
  // Passed by reference, suppressed brings back the number of withheld lines that the log line
  // below prints. When the limiter refuses, the message is dropped without a line.
  if (!callbackFaultLimiter().allow(kelda::monotonicMicros(), suppressed)) return;
  KELDA_LOG(logger_, LogLevel::error,
            "Session %1% callback %2% threw in %3%, message dropped: %4% (%5% such lines left out)",
            sessionId_, callback_->name(), where, what, suppressed);
}

}  // namespace net::messaging

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "net/messaging/queuebundle.h"
#include "net/messaging/schedulerbundles.h"
#include "net/messaging/semaphore.h"
#include "net/messaging/session.h"
#include "net/messaging/sessioncallback.h"

namespace net::messaging {

class PeerTable;
class SessionTable;

// Sends of a datagram FastPath transport. No component of this system
// supplies one; the session only knows how to call it.
class DatagramFastPathSender {
 public:
  virtual ~DatagramFastPathSender() = default;
  virtual void send(boost::system::error_code& error,
                    const boost::intrusive_ptr<BufferVector>& message, const Guid& destination,
                    std::uint32_t mflags, std::uint32_t sessionId) = 0;
};

// The service's scheduler bundles, by channel mode (0 clear, 1 secure) and
// priority 1..3 (index 0 unused).
using RRBundleGrid = std::array<std::array<boost::shared_ptr<RRSchedulerBundle>, 4>, 2>;

// The session the core message service makes for every joined id: the only
// session that puts messages on the wire. A send checks the size, picks the
// send path from the session flags and, normally, queues the message for the
// destination at the chosen priority; the destination Peer's feeder takes it
// from there. Owns the session's four traffic counters, named
// "session-<id>-sent-messages", "-sent-bytes", "-received-messages" and
// "-received-bytes".
//
// Thread-safety: send() and estimate() from any thread, concurrently; the
// destructor from any thread (it leaves the session table).
class SessionImpl : public Session {
 public:
  static constexpr std::uint64_t kDefaultMaxMessageSize = 1048576;

  // `semaphore` empty for a TCP FastPath session; `sessionTable` is kept
  // weakly; `fastPathSender` may be empty. Throws std::bad_alloc and what
  // counter registration throws.
  SessionImpl(std::uint32_t sessionId, const RRBundleGrid& rrBundles,
              boost::intrusive_ptr<Semaphore> semaphore, boost::shared_ptr<PeerTable> peerTable,
              const boost::shared_ptr<SessionTable>& sessionTable,
              boost::shared_ptr<DatagramFastPathSender> fastPathSender,
              const SessionOptions& options);
  // Leaves the session table, when it still exists.
  ~SessionImpl() override;

  using Session::send;
  // Errors (messaging category): msg_too_large above maxMessageSize();
  // unknown_peer on the FastPath path for a node without a Peer; the queue's
  // errors (no_channel, unverified_peer, queue_full, unknown_peer). A send
  // priority outside 0..3 ends the process ("Priority out of range").
  bool send(const boost::intrusive_ptr<BufferVector>& message, const Guid& destination,
            std::uint32_t mflags, const SendOptions& options,
            boost::system::error_code& error) override;
  // The destination Peer's estimate; not-a-date-time without a Peer.
  boost::posix_time::time_duration estimate(const Guid& destination) override;
  void getOptions(SessionOptions& options) override;

  // The join calls it once the session table took the session's callback;
  // only then does the destructor empty the slot. A session refused as a
  // duplicate leaves the earlier join's slot alone.
  void markJoined() { joined_ = true; }

  const boost::intrusive_ptr<Counter>& receivedMessagesCounter() const { return receivedMessages_; }
  const boost::intrusive_ptr<Counter>& receivedBytesCounter() const { return receivedBytes_; }

 private:
  const boost::shared_ptr<KeldaLogger> logger_;
  const std::uint32_t sessionId_;
  const std::uint32_t flags_;
  const RRBundleGrid rrBundles_;
  const boost::intrusive_ptr<Semaphore> semaphore_;
  const boost::shared_ptr<PeerTable> peerTable_;
  const boost::weak_ptr<SessionTable> sessionTable_;
  const boost::shared_ptr<DatagramFastPathSender> fastPathSender_;
  std::atomic<bool> joined_{false};
  int defaultPriority_ = 2;
  std::array<boost::shared_ptr<QueueBundle>, 4> queueBundles_;
  boost::intrusive_ptr<Counter> sentMessages_;
  boost::intrusive_ptr<Counter> sentBytes_;
  boost::intrusive_ptr<Counter> receivedMessages_;
  boost::intrusive_ptr<Counter> receivedBytes_;
};

// Wraps a joined session's callback so that received messages are counted on
// the session's receive counters (when allocated, before the body is read).
// A wrapped callback that throws does not take the I/O thread down: the
// message is dropped with a rate-limited error line naming the session.
//
// Runs on the I/O thread that reads the frame.
class StatsRecordingCallback : public SessionCallback {
 public:
  StatsRecordingCallback(boost::shared_ptr<SessionCallback> callback, std::uint32_t sessionId,
                         boost::intrusive_ptr<Counter> receivedMessages,
                         boost::intrusive_ptr<Counter> receivedBytes);

  // The wrapped allocate; counts the message when it returns true. False
  // (nothing counted) when it throws.
  bool allocate(std::uint32_t mflags, std::uint64_t size,
                boost::intrusive_ptr<BufferVector>& message) override;
  // The wrapped handle; an exception from it is logged and swallowed.
  void handle(const boost::intrusive_ptr<BufferVector>& message, const Guid& sender,
              std::uint32_t mflags) override;
  std::string name() const override;

 private:
  void reportThrow(const char* what, const char* where);

  const boost::shared_ptr<KeldaLogger> logger_;
  const boost::shared_ptr<SessionCallback> callback_;
  const std::uint32_t sessionId_;
  const boost::intrusive_ptr<Counter> receivedMessages_;
  const boost::intrusive_ptr<Counter> receivedBytes_;
};

}  // namespace net::messaging

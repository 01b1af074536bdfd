#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"
#include "common/classlib/settings.h"
#include "common/thriftio/buffervector.h"
#include "net/messaging/channel.h"
#include "net/messaging/internalqueue.h"
#include "net/messaging/queuenode.h"
#include "net/messaging/sessioncallback.h"
#include "net/messaging/stream.h"
#include "net/messaging/transportheader.h"

namespace net {
namespace messaging {

class ChannelFeeder;
class IChannelListener;
class PeerStatistics;
class SessionTable;

// The framed ("keldapv0") channel: one connected byte stream (clear or TLS) to
// one peer node at one priority and mode, carrying 14-byte-header frames both
// ways. Received session frames go to the session the session table names;
// received ping and pong frames go to the owner (IChannelListener); poison
// frames end the channel in an orderly exchange. Sending takes frames in one
// order, a poison frame first, then a control frame, then a session message
// from the feeder; what is already queued when a write starts goes out in that
// same order in one write (at most kMaxBatchFrames frames, and no frame taken
// once kMaxBatchBodyBytes of bodies are in), so that a burst costs the I/O
// thread a few system calls rather than a write per frame. A poison frame is
// the last of its write, and once a poison is under way every frame goes
// alone.
//
// Runs on the message service's I/O thread: every read and write completion
// and every send step runs there. One read and at most one write are in
// flight at any time; each holds a shared reference to the channel, so the
// channel lives until they have completed, whatever its owner does.
//
// A poison frame from the other side that this side did not start is
// answered once and reported to the owner
// (IChannelListener::onChannelPoisonedAsync): the channel can carry nothing
// more, and the owner ends its use of it.
//
// Everything that arrives is checked before it sizes a read or an allocation:
// a header that does not decode, a session body above the maximum receive
// size, or a session whose allocate() supplies buffers that do not add up to
// the body ends the channel (logged, rate-limited, the owner told once).
//
// Configuration (static configuration):
//   "/Net/Messaging/MaxReceiveMessageSize" — largest session message body
//     accepted, in bytes (default kDefaultMaxReceiveMessageSize); read when a
//     channel is made.
//   "/Net/SessionCallback/Allocate/TimeBudgetUs",
//   "/Net/SessionCallback/Handle/TimeBudgetUs" — microseconds (default 10000)
//     a session's allocate()/handle() may take before a warning; read once
//     per process; a value that is not a number is logged and the default
//     used.
//
// Feeder lifetime: the feeder given to start() must outlive the channel's use
// of it, which ends when the channel is shut down (by shutdown(), poison() or
// its own end). The owner shuts the channel down before it lets the feeder
// go; the channel tells the feeder when its use begins and ends
// (ChannelFeeder::acquireChannelUse / releaseChannelUse), and a feeder
// destroyed while the channel still uses it ends the process. After the
// shutdown no send step touches the feeder, even one already posted.
//
// Locks: `channelLock_` guards the state changes, the receive cycle, the
// feeder pointer, the frame being written and the preferred status;
// `sendLock_` guards the send-in-progress flag and, with `channelLock_`, the
// choice of the next frame. One order only: `sendLock_` before
// `channelLock_` (the send step holds both); wakeSender() is never called
// with either held. Neither is held while the owner or a session's handle()
// is called, nor while the stream is closed; a session's allocate() runs
// under `channelLock_` and must not call back into this channel.
//
// Time (send and callback durations, the rate of peer-fault log lines) comes
// from the clock given at construction.
class KeldapV0Channel : public Channel, public boost::enable_shared_from_this<KeldapV0Channel> {
 public:
  using TransportHeaderBuffer = net::messaging::TransportHeaderBuffer;

  // Completion of one write: holds the channel until the write has finished.
  class SendCompletionHandler {
   public:
    explicit SendCompletionHandler(boost::shared_ptr<KeldapV0Channel> channel)
        : channel_(std::move(channel)) {}
    void operator()(const boost::system::error_code& ec, std::size_t bytesTransferred) const;

   private:
    boost::shared_ptr<KeldapV0Channel> channel_;
  };

  // Default of "/Net/Messaging/MaxReceiveMessageSize": the message service's
  // own limit (1 MiB plus the largest protocol-stack header) with headroom.
  static constexpr auto kDefaultMaxReceiveMessageSize =
      static_cast<std::uint32_t>(settings::kMaxReceiveMessageSize.defaultValue);
  // Default of both time-budget keys, microseconds.
  static constexpr std::int32_t kDefaultTimeBudgetMicros =
      settings::kAllocateTimeBudgetUs.defaultValue;
  static_assert(settings::kHandleTimeBudgetUs.defaultValue == kDefaultTimeBudgetMicros);
  // Bodies nobody takes are read and dropped in pieces of at most this size.
  static constexpr std::size_t kDiscardChunk = 32768;
  // Bounds of one write: frames, and body bytes after which no further frame
  // joins it (the frame that crosses the bound is the last; a frame above it
  // goes alone).
  static constexpr std::size_t kMaxBatchFrames = 64;
  static constexpr std::uint64_t kMaxBatchBodyBytes = 65536;
  // Control frames (pings and pongs) waiting to be written: a peer pings
  // every half second at the most, so more than a burst wait only while the
  // writes stand still (the peer reads nothing), and then the next is
  // refused. The control and poison frames have nodes of their own
  // (InternalQueue): they never take from the process-wide pool that session
  // messages share.
  static constexpr std::uint32_t kMaxQueuedControlFrames = 32;
  // This side's poison and its answer to the other side's.
  static constexpr std::uint32_t kPoisonFrames = 2;

  // The channel over `stream` (connected, not yet handshaken) to node `peer`.
  // `io` (the message service's I/O service) and `pool` (the pool of the
  // session messages the feeder hands it) are not owned and must outlive the
  // channel, and so must `clock` (tests pass a kelda::ManualClock). Must be
  // owned by a boost::shared_ptr at once.
  // Nothing is read or written before start(). Throws what reading the
  // static configuration throws, and std::bad_alloc.
  KeldapV0Channel(boost::asio::io_context& io, QueueNodePool& pool, const Guid& peer,
                  boost::shared_ptr<Stream> stream, ChannelPriority priority, ChannelMode mode,
                  const kelda::Clock& clock = kelda::Clock::monotonic());
  // Releases the members (and the feeder, if still used); does not close the
  // stream.
  ~KeldapV0Channel() override;

  KeldapV0Channel(const KeldapV0Channel&) = delete;
  KeldapV0Channel& operator=(const KeldapV0Channel&) = delete;

  Guid identity() const override { return peer_; }
  // Starts the stream's handshake; `handler` gets its outcome on the I/O thread.
  void postHandler(const Handler& handler) override;
  // Only while created: keeps the four references, starts reading frames and
  // sends whatever was queued or woken before. Otherwise nothing. `feeder`
  // (may be null) is used until the channel is shut down; see above. Any
  // thread.
  void start(const boost::shared_ptr<PeerStatistics>& statistics,
             const boost::shared_ptr<SessionTable>& sessions, ChannelFeeder* feeder,
             const boost::weak_ptr<IChannelListener>& listener) override
      EXCLUDES(sendLock_, channelLock_);
  // Ends the channel (the stream is closed); the owner is not told. Any thread.
  void shutdown() override EXCLUDES(channelLock_);
  // Begins the poison exchange. True when the channel ended at once (it was
  // not running, or the poison frame could not be queued; the owner is not
  // told); false while the exchange runs, whose end is reported through
  // IChannelListener::onChannelBrokenAsync. A second call while the exchange
  // runs queues nothing more and returns false. Any thread.
  bool poison() override EXCLUDES(sendLock_, channelLock_);
  bool isUsable() const override;
  bool isPoisoned() const override { return poisonBits_.load() != 0; }
  bool ready() const override { return true; }
  // Posts a send step to the I/O service unless one is posted or a write is in
  // flight. Any thread; never writes on the caller's thread.
  void wakeSender() override EXCLUDES(sendLock_, channelLock_);
  // Queues a control frame (kind 1) ahead of session traffic and wakes the
  // sender. False, and nothing kept, when the channel is shut down or
  // poisoned (by either side: it never sends a control frame again), the
  // body does not fit a frame, or kMaxQueuedControlFrames are waiting. Any
  // thread.
  bool sendControlMessage(int sessionId, int mflags,
                          boost::intrusive_ptr<BufferVector>& message) override
      EXCLUDES(sendLock_, channelLock_);
  void setVerified() override { flags_.fetch_or(kVerifiedFlag); }
  ChannelPriority priority() const override { return priority_; }
  ChannelMode mode() const override { return mode_; }
  std::uint32_t lastError() const override { return lastError_.load(); }
  std::uint32_t preferredStatus() const override EXCLUDES(channelLock_);
  void setPreferredStatus(std::uint32_t status) override EXCLUDES(channelLock_);

  // The largest session body this channel accepts.
  std::uint32_t maxReceiveMessageSize() const { return maxReceiveMessageSize_; }

  // Aborts with context when the channel's state is inconsistent: the state,
  // the poison bits, the feeder use and the send-in-progress flag. Meant for
  // the points where a test has let every step run (nothing posted or in
  // flight on another thread). For tests; a no-op in NDEBUG builds
  // (net/messaging/invariants.h).
  void checkInvariants() const EXCLUDES(sendLock_, channelLock_);

  // Lines about bad input from peers are rate-limited process-wide; tests put
  // the limiter back to its state at program start, so that their log
  // assertions do not depend on the tests that ran before. Not for production
  // code.
  static void resetPeerFaultLogLimitForTesting();

 private:
  class OwnerNotice;
  // What the caller of handleReceivedPoison() does next: read on; read on,
  // wake the sender for the answer queued and tell the owner that the other
  // side poisoned the channel; or nothing (the channel ended).
  enum class PoisonStep { goOn, answered, ended };

  enum State : std::int32_t { kCreated = 0, kRunning = 1, kShutDown = 2 };
  static constexpr std::uint32_t kVerifiedFlag = 0x10;
  static constexpr std::uint32_t kPoisonSent = 1;
  static constexpr std::uint32_t kPoisonReceived = 2;
  static constexpr std::uint32_t kPoisonDrained = 4;
  static constexpr std::uint32_t kPoisonComplete = 7;

  // Receive cycle: I/O thread, except the first readHeader() (inside
  // start()).
  void readHeader() REQUIRES(channelLock_);
  void readHeaderComplete(const boost::system::error_code& ec, std::size_t bytesRead)
      EXCLUDES(channelLock_);
  void readBody(OwnerNotice& notice) REQUIRES(channelLock_);
  // Reads the next piece of a body nobody takes.
  void discardBodyLocked(std::uint32_t remaining) REQUIRES(channelLock_);
  void discardBody(std::uint32_t remaining, const boost::system::error_code& ec)
      EXCLUDES(channelLock_);
  void handleSessionMsgBody(const boost::shared_ptr<SessionCallback>& callback,
                            const boost::system::error_code& ec, std::size_t bytesRead)
      EXCLUDES(channelLock_);
  void handleControlMessageBody(const boost::intrusive_ptr<Buffer>& body,
                                const boost::system::error_code& ec, std::size_t bytesRead)
      EXCLUDES(sendLock_, channelLock_);
  // REQUIRES: state running.
  PoisonStep handleReceivedPoison(OwnerNotice& notice) REQUIRES(channelLock_);
  // Ends a channel after a read or a write failed.
  void failWithError(OwnerNotice& notice, const boost::system::error_code& ec, LogLevel level)
      REQUIRES(channelLock_);
  // Whether a line about bad input from the peer may be logged now: such
  // lines are rate-limited process-wide, and the first line allowed after a
  // pause says how many were left out.
  bool mayLogPeerFault();

  // The one way the channel ends. Does nothing when already shut down;
  // otherwise logs, marks the channel shut down, stops using the feeder and
  // has `notice` close the stream and (with `notify`) tell the owner once the
  // caller's locks are released. `quiet` skips the log line (rate limiting).
  void shutdownWithReason(OwnerNotice& notice, const std::string& reason, LogLevel level,
                          bool notify, bool quiet = false) REQUIRES(channelLock_);

  // Send side; I/O thread only.
  void startNextSend() EXCLUDES(sendLock_, channelLock_);
  // Adds the frame of `node` (its header, then its body's buffers) to the
  // write being gathered as its `index`-th frame, logs and counts it. False
  // (nothing added) when the message cannot be framed; the caller then drops
  // it. Throws std::bad_alloc.
  bool appendFrame(QueueNode* node, std::uint16_t kind, std::size_t index) REQUIRES(channelLock_);
  // The next frame to send, in the order poison, control, feeder; with
  // `poisonOnly` (a poison is under way) only a poison frame.
  QueueNode* takeNextFrame(bool poisonOnly, std::uint16_t& kind) REQUIRES(channelLock_);
  // Gives `node`, taken as a frame of `kind`, back where it came from: the
  // poison or control queue's own nodes, or the session messages' pool.
  void releaseNode(QueueNode* node, std::uint16_t kind);
  void handleSendComplete(const boost::system::error_code& ec) EXCLUDES(sendLock_, channelLock_);
  // Queues a poison frame. Any lock.
  boost::system::error_code queuePoisonFrame();

  // Counts `amount` on counter `index` of the statistics, if there are any.
  void count(unsigned index, std::uint64_t amount);

  const boost::shared_ptr<KeldaLogger> logger_;
  mutable kelda::Mutex sendLock_ ACQUIRED_BEFORE(channelLock_);
  mutable kelda::Mutex channelLock_;
  boost::asio::io_context& io_;
  QueueNodePool& pool_;
  const boost::shared_ptr<Stream> stream_;
  const ChannelPriority priority_;
  const ChannelMode mode_;
  const std::uint32_t maxReceiveMessageSize_;
  const kelda::Clock& clock_;
  // Written under channelLock_, read anywhere.
  std::atomic<std::uint32_t> lastError_{0};
  // Changed only by atomic OR.
  std::atomic<std::uint32_t> flags_{0};
  // Written under channelLock_, read without it by isUsable() and the sender.
  std::atomic<std::int32_t> state_{kCreated};
  // Changed only by atomic OR.
  std::atomic<std::uint32_t> poisonBits_{0};
  InternalQueue poisonQueue_{kPoisonFrames};
  InternalQueue controlQueue_{kMaxQueuedControlFrames};
  // From start() until the shutdown; see "Feeder lifetime" above.
  ChannelFeeder* feeder_ GUARDED_BY(channelLock_) = nullptr;

  // Send state.
  bool sendInProgress_ GUARDED_BY(sendLock_) = false;
  std::uint32_t lastSentSessionId_ GUARDED_BY(channelLock_) = 0;
  // One header buffer per frame of the write in flight, made as batches
  // first need them and reused by every later write (one write at a time).
  std::vector<boost::intrusive_ptr<TransportHeaderBuffer>> headerBuffers_ GUARDED_BY(channelLock_);
  boost::intrusive_ptr<BufferVector> sendBuffers_ GUARDED_BY(channelLock_);
  std::uint64_t sendStartMicros_ GUARDED_BY(channelLock_) = 0;

  const Guid peer_;
  boost::weak_ptr<IChannelListener> listener_ GUARDED_BY(channelLock_);
  boost::shared_ptr<SessionTable> sessions_ GUARDED_BY(channelLock_);
  boost::shared_ptr<PeerStatistics> statistics_;  // set by start(); fixed afterwards
  // The frame being received and its session message; touched only by the
  // read in flight and its handler.
  TransportHeader receiveHeader_;
  boost::intrusive_ptr<BufferVector> receiveMessage_;
  // Where bodies nobody takes are read and dropped; the channel's own, made on
  // first use (several I/O threads may discard at once).
  std::unique_ptr<std::uint8_t[]> discardScratch_ GUARDED_BY(channelLock_);
  std::uint32_t preferredStatus_ GUARDED_BY(channelLock_) = 0;
};

}  // namespace messaging
}  // namespace net

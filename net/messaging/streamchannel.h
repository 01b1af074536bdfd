#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"
#include "common/thriftio/buffervector.h"
#include "net/messaging/channel.h"
#include "net/messaging/syscallwrapper.h"

namespace net::messaging {

// The channel of a peer's FastPath slot (priority 5, clear mode), built by the
// channel factory for a connection that asks for priority 5 and held by the
// feeder's FastPath slot. It works on the TCP socket directly, which it puts
// into blocking mode for a receive thread of its own.
//
// The FastPath data path is not part of this system: the receive thread ends
// as soon as it starts, send() refuses every message with messaging error 15
// "service disabled" (so that a session never takes a message for sent that
// went nowhere), and no control message is ever written. What the channel
// keeps in full is its life cycle (preparation, start, shutdown with the join
// of its thread, poison bookkeeping) and its answers to the Channel queries,
// so that the feeder and the peer treat it like any other channel.
//
// Poison: the poison control message is never written, so a poison completes
// as soon as no send handed over by the feeder (noteQueuedSend() ... send())
// is still running. poison() answers true when that is so at once; otherwise
// it answers false and the last of those sends tells the owner through
// IChannelListener::onChannelBrokenAsync, posted to the socket's I/O service.
//
// Must be owned by a boost::shared_ptr. A started channel must be shut down
// before it is destroyed (the process ends otherwise).
//
// Thread-safety: any thread. `stateMutex_` serialises start(), shutdown(),
// poison() up to its control send, noteQueuedSend(), the end of send() and
// the preferred status; it is never held while the receive thread is joined
// or the owner is called. The poison and flags words change only by atomic
// OR. Lock order: the feeder's FastPath lock, then `stateMutex_`.
class StreamChannel : public Channel, public boost::enable_shared_from_this<StreamChannel> {
 public:
  // `socket` is the connected TCP socket of the peer `peer`. `syscalls` is the
  // factory's wrapper, which this channel does not use.
  StreamChannel(const Guid& peer, boost::shared_ptr<boost::asio::ip::tcp::socket> socket,
                SyscallWrapper& syscalls);
  // Ends the process through the abort path when the channel was started and
  // not shut down.
  ~StreamChannel() override;

  Guid identity() const override { return peer_; }

  // Puts the socket into blocking mode, then posts `handler` with success to
  // the socket's I/O service. Throws boost::system::system_error
  // ("non_blocking" or "native_non_blocking" in its text) when the mode
  // cannot be changed, a closed socket included; the handler is then not
  // posted.
  void postHandler(const Handler& handler) override;

  // The first call moves the channel from created to started, keeps the
  // references (none of them is used) and starts the receive thread; later
  // calls and calls after shutdown() do nothing. `feeder` is ignored.
  void start(const boost::shared_ptr<PeerStatistics>& statistics,
             const boost::shared_ptr<SessionTable>& sessions, ChannelFeeder* feeder,
             const boost::weak_ptr<IChannelListener>& listener) override;

  // Sets the last error to 15 and the state to shut down; the first call joins
  // the receive thread (outside the state lock). The socket stays open until
  // its last holder lets go.
  void shutdown() override EXCLUDES(stateMutex_);

  // Marks the channel poisoned. True when nothing is left to wait for (already
  // poisoned, not running, or no send in flight); false while sends handed
  // over before the poison are still running: the last of them tells the
  // owner (see above).
  bool poison() override EXCLUDES(stateMutex_);

  bool isUsable() const override;
  bool isPoisoned() const override { return poisonState_.load() != 0; }
  bool ready() const override { return true; }
  void wakeSender() override {}
  // Sends nothing: false.
  bool sendControlMessage(int sessionId, int mflags,
                          boost::intrusive_ptr<BufferVector>& message) override;
  void setVerified() override;
  ChannelPriority priority() const override { return kPriorityFastPath; }
  ChannelMode mode() const override { return kModeClear; }
  std::uint32_t lastError() const override { return lastError_.load(); }
  std::uint32_t preferredStatus() const override EXCLUDES(stateMutex_);
  // Logs "[<peer>] Setting Preferred address status" at info for status 2.
  void setPreferredStatus(std::uint32_t status) override EXCLUDES(stateMutex_);

  // Counts one message handed to send(). The feeder calls it under its
  // FastPath lock before it lets go of the lock and calls send(); every
  // noteQueuedSend() is followed by exactly one send().
  void noteQueuedSend() EXCLUDES(stateMutex_);

  // Refuses `message` (nothing is written): messaging error 15 "service
  // disabled". `value` and `sessionId` are those of the session's send.
  // Ends one send counted by noteQueuedSend(); the last one to end after a
  // delayed poison tells the owner. Timed at the profiling point
  // "StreamChannel::send". Any thread.
  boost::system::error_code send(const boost::intrusive_ptr<BufferVector>& message,
                                 std::uint32_t value, std::uint32_t sessionId)
      EXCLUDES(stateMutex_);

  // Aborts with context when the channel's bookkeeping is broken (a delayed
  // poison without a send in flight or without the poison bit, clean-up
  // without shutdown). For tests; a no-op in NDEBUG builds
  // (net/messaging/invariants.h). Any thread.
  void checkInvariants() const EXCLUDES(stateMutex_);

  // The channel's status word, 0: nothing in this system changes it.
  std::uint32_t status() const { return 0; }

 protected:
  // The body of the receive thread. The FastPath receive path is not part of
  // this system: it returns at once. Tests override it to stand for a
  // receive thread that takes the channel's lock.
  virtual void receiveLoop() {}

 private:
  enum State : std::int32_t { kCreated = 0, kStarted = 1, kShutDown = 2 };
  // Bits of the poison word: 1 poison sent, 2 received, 4 drained; this
  // channel only ever sends.
  static constexpr std::uint32_t kPoisonSent = 1;
  static constexpr std::uint32_t kFlagVerified = 0x10;

  // Would write the poison control message; nothing to write here, so it
  // reports success.
  bool sendPoisonControl();
  // Joins `thread`, taken out of the channel under the lock.
  void cleanup(std::thread& thread) EXCLUDES(stateMutex_);
  // Tells the owner, on the socket's I/O service, that the delayed poison is
  // complete.
  void reportPoisonComplete(const boost::weak_ptr<IChannelListener>& listener)
      EXCLUDES(stateMutex_);

  const boost::shared_ptr<KeldaLogger> logger_;
  const Guid peer_;
  const boost::shared_ptr<boost::asio::ip::tcp::socket> socket_;

  mutable kelda::Mutex stateMutex_;
  std::thread receiveThread_ GUARDED_BY(stateMutex_);
  // Written under stateMutex_, read without it.
  std::atomic<std::uint32_t> lastError_{0};
  std::atomic<std::int32_t> state_{kCreated};
  // Changed only by atomic OR.
  std::atomic<std::uint32_t> flags_{0};
  std::atomic<std::uint32_t> poisonState_{0};
  boost::weak_ptr<IChannelListener> listener_ GUARDED_BY(stateMutex_);
  boost::shared_ptr<SessionTable> sessions_ GUARDED_BY(stateMutex_);
  boost::shared_ptr<PeerStatistics> statistics_ GUARDED_BY(stateMutex_);
  // Sends handed over by the feeder and not yet ended.
  std::uint32_t queuedSends_ GUARDED_BY(stateMutex_) = 0;
  // A poison waits for the sends in flight to end.
  bool poisonDelayed_ GUARDED_BY(stateMutex_) = false;
  std::uint32_t preferredStatus_ GUARDED_BY(stateMutex_) = 0;
  bool cleanedUp_ GUARDED_BY(stateMutex_) = false;
};

}  // namespace net::messaging

#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "net/messaging/buffervector.h"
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
// Must be owned by a boost::shared_ptr. A started channel must be shut down
// before it is destroyed (the process ends otherwise).
//
// Thread-safety: any thread. `stateMutex_` serialises start(), shutdown()
// (including the join of the receive thread), poison() up to its control
// send, noteQueuedSend() and the preferred status; the poison and flags words
// change only by atomic OR. Lock order: the feeder's FastPath lock, then
// `stateMutex_`. send() takes no lock.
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
  // the receive thread. The socket stays open until its last holder lets go.
  void shutdown() override;

  // Marks the channel poisoned. True when nothing is left to wait for (already
  // poisoned, or not running); false for a running channel.
  bool poison() override;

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
  std::uint32_t preferredStatus() const override;
  // Logs "[<peer>] Setting Preferred address status" at info for status 2.
  void setPreferredStatus(std::uint32_t status) override;

  // Counts one message handed to send(). The feeder calls it under its
  // FastPath lock before it lets go of the lock and calls send().
  void noteQueuedSend();

  // Refuses `message` (nothing is written): messaging error 15 "service
  // disabled". `value` and `sessionId` are those of the session's send.
  // Timed at the profiling point "StreamChannel::send". Any thread; no lock.
  boost::system::error_code send(const boost::intrusive_ptr<BufferVector>& message,
                                 std::uint32_t value, std::uint32_t sessionId);

  // The channel's status word, 0: nothing in this system changes it.
  std::uint32_t status() const { return 0; }

 private:
  enum State : std::int32_t { kCreated = 0, kStarted = 1, kShutDown = 2 };
  // Bits of the poison word: 1 poison sent, 2 received, 4 drained; this
  // channel only ever sends.
  static constexpr std::uint32_t kPoisonSent = 1;
  static constexpr std::uint32_t kFlagVerified = 0x10;

  // Would write the poison control message; nothing to write here, so it
  // reports success.
  bool sendPoisonControl();
  // Joins the receive thread. REQUIRES: stateMutex_ held.
  void cleanup();
  static void receiveThreadMain();

  const boost::shared_ptr<KeldaLogger> logger_;
  const Guid peer_;
  const boost::shared_ptr<boost::asio::ip::tcp::socket> socket_;

  mutable boost::mutex stateMutex_;
  std::thread receiveThread_;  // guarded by stateMutex_
  // Written under stateMutex_, read without it.
  std::atomic<std::uint32_t> lastError_{0};
  std::atomic<std::int32_t> state_{kCreated};
  // Changed only by atomic OR.
  std::atomic<std::uint32_t> flags_{0};
  std::atomic<std::uint32_t> poisonState_{0};
  boost::weak_ptr<IChannelListener> listener_;    // guarded by stateMutex_
  boost::shared_ptr<SessionTable> sessions_;      // guarded by stateMutex_
  boost::shared_ptr<PeerStatistics> statistics_;  // guarded by stateMutex_
  std::uint32_t queuedSends_ = 0;                 // guarded by stateMutex_
  std::uint32_t preferredStatus_ = 0;             // guarded by stateMutex_
  bool cleanedUp_ = false;                        // guarded by stateMutex_
};

}  // namespace net::messaging

#pragma once

#include <atomic>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"
#include "net/messaging/channel.h"
#include "net/messaging/queuenode.h"

namespace net {
namespace messaging {

// The placeholder channel of a (priority, mode) slot of a peer's feeder that
// holds no connection: it discards whatever is queued for its slot, returning
// each node to the pool (which releases the message and gives the session's
// semaphore its count back), and counts each in the process-wide
// "net-messaging-discarded-messages". Never ready, never usable.
//
// Must be owned by a boost::shared_ptr before its first wakeSender(). A drain
// pass frees at most five nodes; the rest of a backlog is discarded by
// continuations posted to the I/O service, five at a time.
//
// Thread-safety: wakeSender() on any thread (the first pass runs on the
// caller's); continuations run on the I/O service's thread. `mutex_` is held
// for a whole drain pass; lock order: this channel's lock, then the feeder's
// locks.
class NullChannel : public Channel, public boost::enable_shared_from_this<NullChannel> {
 public:
  // `io` and `pool` are not owned and must outlive the channel.
  NullChannel(boost::asio::io_context& io, QueueNodePool& pool, const Guid& peer,
              ChannelPriority priority, ChannelMode mode);
  ~NullChannel() override;

  Guid identity() const override { return peer_; }
  // Posts `handler` with success.
  void postHandler(const Handler& handler) override;
  // Keeps the feeder only. REQUIRES: called before the channel is registered.
  void start(const boost::shared_ptr<PeerStatistics>& statistics,
             const boost::shared_ptr<SessionTable>& sessions, ChannelFeeder* feeder,
             const boost::weak_ptr<IChannelListener>& listener) override EXCLUDES(mutex_);
  void shutdown() override EXCLUDES(mutex_);
  // Shuts the channel down; always true.
  bool poison() override EXCLUDES(mutex_);
  bool isUsable() const override { return false; }
  bool isPoisoned() const override { return state_.load() == kShutDown; }
  bool ready() const override { return false; }
  // Starts a drain pass when idle.
  void wakeSender() override EXCLUDES(mutex_);
  // Refuses: false, the message is not kept.
  bool sendControlMessage(int sessionId, int mflags,
                          boost::intrusive_ptr<BufferVector>& message) override;
  void setVerified() override {}
  ChannelPriority priority() const override { return priority_; }
  ChannelMode mode() const override { return mode_; }
  std::uint32_t lastError() const override { return 0; }
  std::uint32_t preferredStatus() const override EXCLUDES(mutex_);
  void setPreferredStatus(std::uint32_t status) override EXCLUDES(mutex_);

 private:
  enum State : std::uint32_t { kIdle = 0, kDraining = 1, kShutDown = 2 };
  static constexpr int kNodesPerPass = 5;

  // REQUIRES: state draining.
  void drainPass() REQUIRES(mutex_);
  void continueDrain() EXCLUDES(mutex_);
  void shutdownWith(const char* reason) EXCLUDES(mutex_);

  const boost::shared_ptr<KeldaLogger> logger_;
  boost::asio::io_context& io_;
  QueueNodePool& pool_;
  const Guid peer_;
  const ChannelPriority priority_;
  const ChannelMode mode_;
  const boost::intrusive_ptr<Counter> discarded_;
  mutable kelda::Mutex mutex_;
  // Set by start() before the channel is registered, cleared at shutdown.
  ChannelFeeder* feeder_ GUARDED_BY(mutex_) = nullptr;
  // Changed under mutex_; read without it by isPoisoned().
  std::atomic<std::uint32_t> state_{kIdle};
  std::uint32_t preferredStatus_ GUARDED_BY(mutex_) = 0;
};

}  // namespace messaging
}  // namespace net

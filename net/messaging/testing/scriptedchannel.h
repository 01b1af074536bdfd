/*
 * Records what its owner does to a channel and replays the answers a test has chosen, with no
 * socket or I/O thread behind it. Calls such as start, shutdown and poison only bump counters, and
 * the state queries are worked out from those counters and the public flags. Counters and flags
 * are atomics, so a test may read or set them while other threads use the channel; the listener,
 * the feeder and the recorded control messages sit behind one mutex.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/weak_ptr.hpp>

#include "common/classlib/mutex.h"
#include "net/messaging/channel.h"
#include "net/messaging/channellistener.h"
#include "net/messaging/transportheader.h"

namespace net::messaging::testing {

// A channel whose behaviour the test sets and whose use it inspects: what a
// Peer does with it (start, poison, shut down, control messages, preferred
// status). Usable from start until poisoned or shut down.
class ScriptedChannel : public Channel, public boost::enable_shared_from_this<ScriptedChannel> {
 public:
  // One recorded sendControlMessage call. The ping holds decoded content only when the message was
  // a single buffer of exactly PingMessage::kWireSize bytes; otherwise it stays
  // default-constructed.
  struct Control {
    int sessionId;
    int mflags;
    PingMessage ping;
  };

  ScriptedChannel(ChannelPriority priority, ChannelMode mode) : priority_(priority), mode_(mode) {}

  Guid identity() const override { return Guid(); }
  // Runs the handler inside the call, on the caller's thread, so the caller must not hold a
  // non-recursive lock that the handler takes.
  void postHandler(const Handler& handler) override { handler(boost::system::error_code()); }
  void start(const boost::shared_ptr<PeerStatistics>&, const boost::shared_ptr<SessionTable>&,
             ChannelFeeder* feeder, const boost::weak_ptr<IChannelListener>& listener) override {
    kelda::MutexLock lock(mutex_);
    listener_ = listener;
    feeder_ = feeder;
    ++starts;
  }
  void shutdown() override { ++shutdowns; }
  // poisonShutsAtOnce true: the channel ends at once (poison returns true);
  // false: the poison exchange is under way.
  bool poison() override {
    // Counted before the answer is chosen, so isPoisoned() is true and isUsable() false afterwards
    // whichever value is returned.
    ++poisons;
    return poisonShutsAtOnce.load();
  }
  bool isUsable() const override { return usable && poisons == 0 && shutdowns == 0; }
  bool isPoisoned() const override { return poisons > 0; }
  bool ready() const override { return true; }
  void wakeSender() override {}
  bool sendControlMessage(int sessionId, int mflags,
                          boost::intrusive_ptr<BufferVector>& message) override {
    kelda::MutexLock lock(mutex_);
    PingMessage ping;
    // Checking the count and then the size ensures that readFrom gets a full kWireSize bytes to
    // decode.
    if (message && message->bufferCount() == 1 &&
        (*message->begin())->size() == PingMessage::kWireSize) {
      ping = PingMessage::readFrom((*message->begin())->data());
    }
    // Recorded even when acceptControl is false, so a test can also inspect the messages the
    // channel refused.
    controls_.push_back({sessionId, mflags, ping});
    return acceptControl.load();
  }
  void setVerified() override { ++verifications; }
  ChannelPriority priority() const override { return priority_; }
  ChannelMode mode() const override { return mode_; }
  std::uint32_t lastError() const override { return lastErrorValue; }
  std::uint32_t preferredStatus() const override { return preferred; }
  void setPreferredStatus(std::uint32_t status) override { preferred = status; }

  std::vector<Control> controls() const {
    kelda::MutexLock lock(mutex_);
    return controls_;
  }
  // The feeder the channel was started with.
  ChannelFeeder* feeder() const {
    kelda::MutexLock lock(mutex_);
    return feeder_;
  }
  // Null before start, and again once the listener has been destroyed, because only a weak
  // reference is kept.
  boost::shared_ptr<IChannelListener> listener() const {
    kelda::MutexLock lock(mutex_);
    return listener_.lock();
  }

  std::atomic<int> starts{0};
  std::atomic<int> shutdowns{0};
  std::atomic<int> poisons{0};
  std::atomic<int> verifications{0};
  std::atomic<bool> usable{true};
  std::atomic<bool> poisonShutsAtOnce{false};
  std::atomic<bool> acceptControl{true};
  std::atomic<std::uint32_t> lastErrorValue{0};
  std::atomic<std::uint32_t> preferred{0};

 private:
  const ChannelPriority priority_;
  const ChannelMode mode_;
  mutable kelda::Mutex mutex_;
  boost::weak_ptr<IChannelListener> listener_ GUARDED_BY(mutex_);
  ChannelFeeder* feeder_ GUARDED_BY(mutex_) = nullptr;
  std::vector<Control> controls_ GUARDED_BY(mutex_);
};

}  // namespace net::messaging::testing

/*
 * Replaces a real channel in tests: calls that matter bump atomic counters the test can read at
 * any moment, and the remaining operations do nothing or return fixed values. Priority and mode
 * are handed back as given to the constructor. No call moves data or starts I/O.
 */
#pragma once

#include <atomic>

#include <boost/enable_shared_from_this.hpp>

#include "net/messaging/channel.h"

namespace net {
namespace messaging {
namespace testing {

// A channel that only records what is done to it.
class FakeChannel : public Channel, public boost::enable_shared_from_this<FakeChannel> {
 public:
  FakeChannel(ChannelPriority priority, ChannelMode mode) : priority_(priority), mode_(mode) {}

  Guid identity() const override { return Guid(); }
  void postHandler(const Handler&) override {}
  void start(const boost::shared_ptr<PeerStatistics>&, const boost::shared_ptr<SessionTable>&,
             ChannelFeeder*, const boost::weak_ptr<IChannelListener>&) override {}
  void shutdown() override { ++shutdowns; }
  // Returns true on repeated calls too; isPoisoned() is derived from this count, so it stays true
  // from the first call on.
  bool poison() override {
    ++poisons;
    return true;
  }
  bool isUsable() const override { return usable; }
  bool isPoisoned() const override { return poisons > 0; }
  bool ready() const override { return true; }
  void wakeSender() override { ++wakes; }
  bool sendControlMessage(int, int, boost::intrusive_ptr<BufferVector>&) override { return false; }
  void setVerified() override { ++verifications; }
  ChannelPriority priority() const override { return priority_; }
  ChannelMode mode() const override { return mode_; }
  std::uint32_t lastError() const override { return 0; }
  std::uint32_t preferredStatus() const override { return 0; }
  void setPreferredStatus(std::uint32_t) override {}

  std::atomic<int> wakes{0};
  std::atomic<int> verifications{0};
  std::atomic<int> shutdowns{0};
  std::atomic<int> poisons{0};
  // Changed by the test alone: shutdown() and poison() leave it as it is.
  std::atomic<bool> usable{true};

 private:
  const ChannelPriority priority_;
  const ChannelMode mode_;
};

}  // namespace testing
}  // namespace messaging
}  // namespace net

#pragma once

#include <cstdint>
#include <optional>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/guid.h"
#include "common/thriftio/buffer.h"
#include "common/thriftio/buffervector.h"
#include "net/messaging/sendoptions.h"

namespace net {
namespace messaging {

// The SessionFlags bits a join may set in SessionOptions::flags.
// The session's queues take messages for peers not (yet) verified.
constexpr std::uint32_t kFlagAllowUnverified = 0x01;
// Default send priority 3 (high) or 1 (low) instead of 2.
constexpr std::uint32_t kFlagPriorityHigh = 0x02;
constexpr std::uint32_t kFlagPriorityLow = 0x04;
// The session's messages go over the clear channels, not the TLS ones.
constexpr std::uint32_t kFlagEncryptionDisabled = 0x20;
// FastPath transport: over UDP, over the TCP FastPath channel, or either.
constexpr std::uint32_t kFlagUdpFastPath = 0x40;
constexpr std::uint32_t kFlagTcpFastPath = 0x80;
constexpr std::uint32_t kFlagAnyFastPath = 0x100;

// The options of a joined session; each member is optional.
struct SessionOptions {
  // SessionFlags bits; absent means 0.
  std::optional<std::uint32_t> flags;
  // Messages the session may have queued at once; absent means the configured
  // default.
  std::optional<std::uint32_t> queueDepth;
  // Largest message in bytes; absent means the session's own default.
  std::optional<std::uint64_t> maxMessageSize;
};

// A joined session: what a component sends its messages through. The base
// class refuses every send; the message service's sessions override the full
// send(), estimate(), getOptions() and the destructor. Implementations say
// which threads may call them; the convenience forms add nothing to that.
// An implementation that overrides the full send() adds `using Session::send;`
// so that the convenience forms stay visible.
class Session {
 public:
  explicit Session(std::uint64_t maxMessageSize) : maxMessageSize_(maxMessageSize) {}
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Hands `message` to the transport for node `destination`, with message
  // flags `mflags` (carried unchanged to the receiver). Returns true when the
  // message was accepted for sending; otherwise false with the reason in
  // `error` (messaging category). The base sets unknown_peer and returns false.
  virtual bool send(const boost::intrusive_ptr<BufferVector>& message, const Guid& destination,
                    std::uint32_t mflags, const SendOptions& options,
                    boost::system::error_code& error);

  // The full send() with default options.
  bool send(const boost::intrusive_ptr<BufferVector>& message, const Guid& destination,
            std::uint32_t mflags, boost::system::error_code& error);
  // The full send() with a new message made of `buffer` alone.
  bool send(const boost::intrusive_ptr<Buffer>& buffer, const Guid& destination,
            std::uint32_t mflags, const SendOptions& options, boost::system::error_code& error);
  bool send(const boost::intrusive_ptr<Buffer>& buffer, const Guid& destination,
            std::uint32_t mflags, boost::system::error_code& error);

  // The expected delivery time to `destination`; positive infinity when there
  // is no estimate (the base's answer).
  virtual boost::posix_time::time_duration estimate(const Guid& destination);

  std::uint64_t maxMessageSize() const { return maxMessageSize_; }

  // Fills in the session's options; the base leaves `options` unchanged.
  virtual void getOptions(SessionOptions& options);

 private:
  const std::uint64_t maxMessageSize_;
};

}  // namespace messaging
}  // namespace net

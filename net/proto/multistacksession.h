#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/classlib/singleton.h"
#include "net/messaging/session.h"
#include "upgrade/featurelevel.h"

namespace net::messaging {

// The session a join with the forwarding (0x08) or broadcast (0x10) flag
// returns: the core's plain session of the number and one layered session per
// protocol stack. A send picks the broadcast source stack for a broadcast of
// a broadcast session, the forwarding stack for any other send of a
// forwarding session, else the plain session, and tells the stack its
// composite id through the options.
//
// Thread-safety: send() and the accessors from any thread at once; stacks
// are added during the join, before the session is handed out.
class MultiStackSession : public Session {
 public:
  static constexpr std::uint64_t kMaxMessageSize = 1048576;
  static constexpr std::uint32_t kFailureDomainBroadcastLevel = 533;

  MultiStackSession(std::uint32_t sessionId, std::uint32_t flags,
                    boost::shared_ptr<Session> defaultSession);
  ~MultiStackSession() override;

  using Session::send;
  // restricted_option when the caller set a composite id; else the target's
  // result.
  bool send(const boost::intrusive_ptr<BufferVector>& message, const Guid& destination,
            std::uint32_t mflags, const SendOptions& options,
            boost::system::error_code& error) override;
  boost::posix_time::time_duration estimate(const Guid& destination) override;
  void getOptions(SessionOptions& options) override;

  std::uint32_t sessionId() const { return sessionId_; }
  std::uint32_t sessionFlags() const { return flags_; }
  // Files a stack under `compositeId`, replacing one of the same id.
  void addStack(std::uint16_t compositeId, boost::shared_ptr<Session> session);
  // The stack of `compositeId`; empty when none.
  boost::shared_ptr<Session> findStack(std::uint16_t compositeId) const;
  // Whether the cluster's level allows failure-domain broadcast (533 up).
  bool isFailureDomainBroadcastSupported() const;

 private:
  const std::uint32_t sessionId_;
  const std::uint32_t flags_;
  std::vector<std::pair<std::uint16_t, boost::shared_ptr<Session>>> stacks_;
  boost::shared_ptr<Session> defaultSession_;
  const SingletonWrapper<FeatureLevel const> featureLevel_;
};

}  // namespace net::messaging

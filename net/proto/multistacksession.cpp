/*
 * Routes each send of a joined session to one of several underlying sessions. Stacks are filed in
 * a vector kept sorted by composite id; send() derives a key from the flags and the broadcast
 * option and looks it up with findStack(). The default session takes the message when no key
 * applies or no stack is filed under it, and it answers every estimate.
 */
#include "net/proto/multistacksession.h"

#include <algorithm>

#include "net/messaging/messagingerror.h"

namespace net::messaging {

MultiStackSession::MultiStackSession(std::uint32_t sessionId, std::uint32_t flags,
                                     boost::shared_ptr<Session> defaultSession)
    : Session(kMaxMessageSize),
      sessionId_(sessionId),
      flags_(flags),
      defaultSession_(std::move(defaultSession)) {}

MultiStackSession::~MultiStackSession() {
  // The stacks first: each shuts down before its core session leaves.
  stacks_.clear();
  defaultSession_.reset();
}

bool MultiStackSession::send(const boost::intrusive_ptr<BufferVector>& message,
                             const Guid& destination, std::uint32_t mflags,
                             const SendOptions& options, boost::system::error_code& error) {
  if (options.compositeSessionId) {
    error = makeErrorCode(restricted_option);
    return false;
  }
  SendOptions copy(options);
  std::optional<std::uint16_t> key;
  std::uint32_t id = 0;
  if (options.broadcast != 0 && (flags_ & 0x10) != 0) {
    if (!isFailureDomainBroadcastSupported()) copy.treeType = NodeDistributionTree;
    // The key finds the stack, while the id is what the stack is told. They differ for broadcast:
    // session 5 looks up 0x4005 but passes on 0x2005.
    key = static_cast<std::uint16_t>(0x4000 | sessionId_);
    id = 0x2000 | sessionId_;
  } else if ((flags_ & 0x08) != 0) {
    key = static_cast<std::uint16_t>(0x8000 | sessionId_);
    id = *key;
  }
  Session* target = defaultSession_.get();
  if (key) {
    // findStack() returns a shared pointer, which keeps the stack alive for the whole send.
    if (const auto stack = findStack(*key)) {
      copy.compositeSessionId = id;
      return stack->send(message, destination, mflags, copy, error);
    }
  }
  return target->send(message, destination, mflags, copy, error);
}

boost::posix_time::time_duration MultiStackSession::estimate(const Guid& destination) {
  return defaultSession_->estimate(destination);
}

void MultiStackSession::getOptions(SessionOptions& options) {
  // Sets these two fields only; the others keep what the caller had in them.
  options.flags = flags_;
  options.maxMessageSize = kMaxMessageSize;
}

void MultiStackSession::addStack(std::uint16_t compositeId, boost::shared_ptr<Session> session) {
  // Finds the first entry not below the id. Inserting there keeps the order that the binary search
  // in findStack() relies on.
  auto at = std::lower_bound(stacks_.begin(), stacks_.end(), compositeId,
                             [](const auto& entry, std::uint16_t id) { return entry.first < id; });
  if (at != stacks_.end() && at->first == compositeId) {
    at->second = std::move(session);
  } else {
    stacks_.emplace(at, compositeId, std::move(session));
  }
}

boost::shared_ptr<Session> MultiStackSession::findStack(std::uint16_t compositeId) const {
  auto at = std::lower_bound(stacks_.begin(), stacks_.end(), compositeId,
                             [](const auto& entry, std::uint16_t id) { return entry.first < id; });
  if (at != stacks_.end() && at->first == compositeId) return at->second;
  return {};
}

bool MultiStackSession::isFailureDomainBroadcastSupported() const {
  return featureLevel_->current() >= kFailureDomainBroadcastLevel;
}

}  // namespace net::messaging

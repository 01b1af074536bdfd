#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/guid.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/session.h"
#include "net/messaging/sessioncallback.h"
#include "raru/paxos/host/sessionprovider.h"

namespace raru {
namespace paxos {
namespace testing {

// A session that records what is sent on it and answers each send with the
// next scripted error (success once the script is used up). While `full`, it
// refuses every send with queue_full and records nothing. Test thread only.
class FakeSession : public net::messaging::Session {
 public:
  struct Sent {
    boost::intrusive_ptr<net::messaging::BufferVector> message;
    Guid destination;
    std::uint32_t mflags;
  };

  FakeSession() : Session(1024 * 1024) {}

  using Session::send;
  bool send(const boost::intrusive_ptr<net::messaging::BufferVector>& message,
            const Guid& destination, std::uint32_t mflags, const net::messaging::SendOptions&,
            boost::system::error_code& error) override {
    if (full) {
      error = net::messaging::makeErrorCode(net::messaging::queue_full);
      return false;
    }
    sent.push_back({message, destination, mflags});
    error = {};
    if (next < script.size()) error = script[next++];
    return !error;
  }

  std::vector<Sent> sent;
  std::vector<boost::system::error_code> script;
  std::size_t next = 0;
  bool full = false;
};

// Joins every session as a FakeSession and keeps the callback and options.
class FakeSessionProvider : public SessionProvider {
 public:
  boost::shared_ptr<net::messaging::Session> joinSession(
      std::uint32_t sessionId, const boost::shared_ptr<net::messaging::SessionCallback>& callback,
      const net::messaging::SessionOptions& options) override {
    joinedId = sessionId;
    joinedCallback = callback;
    joinedOptions = options;
    return session;
  }
  bool isPeerConnected(const Guid& node) override { return connected.count(node) > 0; }

  boost::shared_ptr<FakeSession> session = boost::make_shared<FakeSession>();
  std::uint32_t joinedId = 0;
  boost::shared_ptr<net::messaging::SessionCallback> joinedCallback;
  net::messaging::SessionOptions joinedOptions;
  std::set<Guid> connected;
};

// Hands `callback` the message a fuzz input stands for, as a channel would:
// the input's first 4 bytes are the message flags (big-endian), the rest the
// body, read into the one buffer the callback's allocate() gives. Returns the
// flags; none (and nothing is handed over) when the input is shorter than 4
// bytes or allocate() refuses the message.
inline std::optional<std::uint32_t> deliverFuzzInput(net::messaging::SessionCallback& callback,
                                                     const std::uint8_t* data, std::size_t size,
                                                     const Guid& sender) {
  if (size < 4) return std::nullopt;
  const std::uint32_t flags = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                              (std::uint32_t{data[2]} << 8) | data[3];
  boost::intrusive_ptr<net::messaging::BufferVector> message(new net::messaging::BufferVector);
  if (!callback.allocate(flags, size - 4, message)) return std::nullopt;
  if (size > 4) std::copy(data + 4, data + size, (*message->begin())->data());
  callback.handle(message, sender, flags);
  return flags;
}

}  // namespace testing
}  // namespace paxos
}  // namespace raru

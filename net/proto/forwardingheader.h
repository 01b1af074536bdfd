#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <boost/intrusive_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/thriftio/buffer.h"

namespace net::proto {

// The 40-byte header in front of a message that travels through intermediate
// nodes:
//
//   0  u16 version (0)            2  u8 ttl        3  u8 priority
//   4  u16 destinationSessionId (big-endian on the wire)
//   6  u16 reserved (0)           8  16 bytes source   24  16 bytes destination
//
// A buffer of its own at the front of the message. While the forwarding
// layer builds or inspects it, destinationSessionId is in host order; on the
// wire it is in network order. Written before it is shared, read-only after.
class ForwardingHeaderBuffer : public net::messaging::Buffer {
 public:
  static constexpr std::size_t kSize = 40;

  // A header in host order.
  ForwardingHeaderBuffer(std::uint8_t ttl, std::uint8_t priority,
                         std::uint16_t destinationSessionId, const Guid& source,
                         const Guid& destination);
  // The receive form: ttl 0, priority 2, the rest zero, until the transport
  // reads a header into it.
  ForwardingHeaderBuffer();

  std::uint64_t size() const override { return kSize; }
  std::uint8_t* data() override { return bytes_.data(); }

  void toNetworkOrder();
  void toHostOrder();

  std::uint8_t ttl() const { return bytes_[2]; }
  void setTtl(std::uint8_t ttl) { bytes_[2] = ttl; }
  std::uint8_t priority() const { return bytes_[3]; }
  // In whatever order the buffer is in at the moment.
  std::uint16_t destinationSessionId() const;
  Guid source() const { return Guid::fromBytes(bytes_.data() + 8); }
  Guid destination() const { return Guid::fromBytes(bytes_.data() + 24); }

  // A new header holding a copy of the first kSize bytes of `bytes` (wire
  // form, so still in network order), or null when `length` is below kSize.
  // Throws std::bad_alloc.
  static boost::intrusive_ptr<ForwardingHeaderBuffer> decode(const std::uint8_t* bytes,
                                                             std::size_t length);

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace net::proto

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/thriftio/buffer.h"

namespace net::proto {

// Kinds of broadcast message (the header's tag byte).
enum SourceTreeBroadcastTag : std::uint8_t {
  NODE_TREE = 1,
  FAILURE_DOMAIN_TREE = 2,
  FAILURE_DOMAIN_LOCAL = 3,
};

// The 1098-byte header of a source-tree broadcast, which carries the whole
// distribution tree; multi-byte fields little-endian:
//
//   0 reserved   1 tag   2 ttl   3 priority   4 u16 compositeSessionId
//   6 numMembers   7..9 reserved   10 64 member slots of 16 bytes
//   1034 63 parent entries (entry i: parent index of member i + 1)
//   1097 reserved
//
// Read-only lookups over the raw image; they never fail.
struct SourceTreeBroadcastHeaderV0 {
  static constexpr std::size_t kSize = 1098;
  static constexpr std::size_t kMaxMembers = 64;
  static constexpr std::size_t kMembersOffset = 10;
  static constexpr std::size_t kParentsOffset = 1034;

  // The lowest member index below numMembers whose bytes equal `node`'s.
  static std::optional<std::uint8_t> findMember(const std::uint8_t* header, const Guid& node);
  // The lowest position below numMembers - 1 whose parent entry is `index`;
  // the child is member position + 1.
  static std::optional<std::uint8_t> findChild(const std::uint8_t* header, std::uint8_t index);
  static Guid member(const std::uint8_t* header, std::size_t index);
};

// The header as a buffer of its own at the front of a message. Written
// before it is shared, read-only after.
class SourceTreeBroadcastHeaderBuffer : public net::messaging::Buffer {
 public:
  // Builds the header of a tree. Ends the process (a provider's broken tree)
  // for no member, a parent count other than members - 1, or more than 64
  // members.
  SourceTreeBroadcastHeaderBuffer(std::uint8_t tag, std::uint8_t ttl, std::uint8_t priority,
                                  std::uint16_t compositeSessionId,
                                  const std::vector<Guid>& members,
                                  const std::vector<std::uint8_t>& parents);
  // A copy of the kSize bytes at `bytes`.
  explicit SourceTreeBroadcastHeaderBuffer(const std::uint8_t* bytes);
  // Every byte 0 but priority, 2: the receive form.
  SourceTreeBroadcastHeaderBuffer();

  std::uint64_t size() const override { return SourceTreeBroadcastHeaderV0::kSize; }
  std::uint8_t* data() override { return bytes_.data(); }

  std::uint8_t tag() const { return bytes_[1]; }
  void setTag(std::uint8_t tag) { bytes_[1] = tag; }
  std::uint8_t ttl() const { return bytes_[2]; }
  void setTtl(std::uint8_t ttl) { bytes_[2] = ttl; }
  std::uint8_t priority() const { return bytes_[3]; }
  std::uint16_t compositeSessionId() const;
  std::uint8_t numMembers() const { return bytes_[6]; }
  Guid member(std::size_t index) const {
    return SourceTreeBroadcastHeaderV0::member(bytes_.data(), index);
  }
  std::uint8_t parent(std::size_t position) const {
    return bytes_[SourceTreeBroadcastHeaderV0::kParentsOffset + position];
  }
  std::optional<std::uint8_t> findMember(const Guid& node) const {
    return SourceTreeBroadcastHeaderV0::findMember(bytes_.data(), node);
  }
  std::optional<std::uint8_t> findChild(std::uint8_t index) const {
    return SourceTreeBroadcastHeaderV0::findChild(bytes_.data(), index);
  }

  // Whether the tree is usable for relaying: members distinct, the parent
  // entries of members 1..numMembers-1 below numMembers, and the parent
  // chain of member `index` reaches member 0 within numMembers steps.
  bool hasSoundShape(std::uint8_t index) const;

  // A new header holding a copy of the first kSize bytes of `bytes`, or null
  // when `length` is below kSize. Throws std::bad_alloc.
  static boost::intrusive_ptr<SourceTreeBroadcastHeaderBuffer> decode(const std::uint8_t* bytes,
                                                                      std::size_t length);

 private:
  std::array<std::uint8_t, SourceTreeBroadcastHeaderV0::kSize> bytes_{};
};

}  // namespace net::proto

/*
 * Builds, copies and reads the fixed 1098-byte image that carries a whole distribution tree with a
 * broadcast. A sender fills it from a member list and a parent list, and a broken pair of lists
 * ends the process. A receiver takes raw bytes instead, and nothing about them is checked while
 * they are copied. The lookups therefore bound their own scans, and a relaying node has to pass
 * its index through hasSoundShape before it follows parent links.
 */
#include "net/proto/sourcetreebroadcastheader.h"

#include <cstring>
#include <set>

#include <boost/endian/conversion.hpp>

#include "common/classlib/logger.h"

namespace net::proto {
namespace {

constexpr const char* kConstructor =
    "net::proto::SourceTreeBroadcastHeaderV0::SourceTreeBroadcastHeaderV0";

}  // namespace

std::optional<std::uint8_t> SourceTreeBroadcastHeaderV0::findMember(const std::uint8_t* header,
                                                                    const Guid& node) {
  const std::size_t count = header[6];
  // Byte 6 of a received header can be as high as 255, so the scan is also capped at the 64 slots.
  for (std::size_t i = 0; i < count && i < kMaxMembers; ++i) {
    if (std::memcmp(header + kMembersOffset + 16 * i, node.bytes().data(), 16) == 0) {
      return static_cast<std::uint8_t>(i);
    }
  }
  return std::nullopt;
}

std::optional<std::uint8_t> SourceTreeBroadcastHeaderV0::findChild(const std::uint8_t* header,
                                                                   std::uint8_t index) {
  const std::size_t count = header[6];
  // Comparing p + 1 with count avoids the wrap of count - 1 at 0. With four members and parents
  // {0, 0, 2}, index 2 matches at p = 2, so the child is member 3.
  for (std::size_t p = 0; p + 1 < count && p < kMaxMembers - 1; ++p) {
    if (header[kParentsOffset + p] == index) return static_cast<std::uint8_t>(p);
  }
  return std::nullopt;
}

Guid SourceTreeBroadcastHeaderV0::member(const std::uint8_t* header, std::size_t index) {
  return Guid::fromBytes(header + kMembersOffset + 16 * index);
}

SourceTreeBroadcastHeaderBuffer::SourceTreeBroadcastHeaderBuffer(
    std::uint8_t tag, std::uint8_t ttl, std::uint8_t priority, std::uint16_t compositeSessionId,
    const std::vector<Guid>& members, const std::vector<std::uint8_t>& parents) {
  bytes_[1] = tag;
  bytes_[2] = ttl;
  bytes_[3] = priority;
  const std::uint16_t id = boost::endian::native_to_little(compositeSessionId);
  std::memcpy(&bytes_[4], &id, sizeof id);
  bytes_[6] = static_cast<std::uint8_t>(members.size());
  // These checks must stay ahead of the copy loops, since a 65th member would land in the parent
  // table. The empty case goes first because size() - 1 wraps for an empty list.
  if (members.empty()) {
    abortWithContext(__LINE__, __FILE__, kConstructor, "memberVector length must be > 0");
  }
  if (parents.size() != members.size() - 1) {
    abortWithContext(__LINE__, __FILE__, kConstructor,
                     "parent vector length must be one less than member vector length");
  }
  if (members.size() > SourceTreeBroadcastHeaderV0::kMaxMembers) {
    abortWithContext(__LINE__, __FILE__, kConstructor,
                     "member vector larger than fixed header allows");
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::memcpy(&bytes_[SourceTreeBroadcastHeaderV0::kMembersOffset + 16 * i],
                members[i].bytes().data(), 16);
  }
  for (std::size_t p = 0; p < parents.size(); ++p) {
    bytes_[SourceTreeBroadcastHeaderV0::kParentsOffset + p] = parents[p];
  }
}

SourceTreeBroadcastHeaderBuffer::SourceTreeBroadcastHeaderBuffer(const std::uint8_t* bytes) {
  std::memcpy(bytes_.data(), bytes, bytes_.size());
}

SourceTreeBroadcastHeaderBuffer::SourceTreeBroadcastHeaderBuffer() {
  bytes_[3] = 2;
}

std::uint16_t SourceTreeBroadcastHeaderBuffer::compositeSessionId() const {
  std::uint16_t id;
  std::memcpy(&id, &bytes_[4], sizeof id);
  return boost::endian::little_to_native(id);
}

bool SourceTreeBroadcastHeaderBuffer::hasSoundShape(std::uint8_t index) const {
  const std::size_t count = numMembers();
  if (count == 0 || count > SourceTreeBroadcastHeaderV0::kMaxMembers || index >= count) {
    return false;
  }
  std::set<Guid> seen;
  for (std::size_t i = 0; i < count; ++i) {
    if (!seen.insert(member(i)).second) return false;
  }
  // Must pass before the climb below, which uses each parent entry as the next index.
  for (std::size_t p = 0; p + 1 < count; ++p) {
    if (parent(p) >= count) return false;
  }
  // A member listed under its own descendant would have every round of
  // relays double the copies until the TTL ends.
  std::size_t at = index;
  // A sound chain needs at most count - 1 steps. With four members, parents {0, 3, 2} and index 2,
  // the climb goes 3, 2, 3, 2 and is rejected at steps = 4.
  for (std::size_t steps = 0; at != 0; ++steps) {
    if (steps >= count) return false;
    at = parent(at - 1);
  }
  return true;
}

boost::intrusive_ptr<SourceTreeBroadcastHeaderBuffer> SourceTreeBroadcastHeaderBuffer::decode(
    const std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length < SourceTreeBroadcastHeaderV0::kSize) return nullptr;
  return new SourceTreeBroadcastHeaderBuffer(bytes);
}

}  // namespace net::proto

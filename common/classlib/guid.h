#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

// Node identifiers: 128-bit universally unique identifiers.
//
// A Guid holds the 16 bytes of a UUID in the order of its text form
// (8-4-4-4-12 hexadecimal digits, e.g. 00000000-0000-0000-0000-000000000000).
// Equality compares the bytes; ordering compares them as unsigned values from
// the first, which is the order of the text form. A value type, safe to copy
// and to use from any thread.
class Guid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil identifier.
  constexpr Guid() : bytes_{} {}
  constexpr explicit Guid(const Bytes& bytes) : bytes_(bytes) {}

  // The identifier whose 16 bytes start at `data`.
  static Guid fromBytes(const void* data);

  // A Guid with every byte equal to `byte`.
  static constexpr Guid filled(std::uint8_t byte) {
    Bytes bytes{};
    for (auto& b : bytes) b = byte;
    return Guid(bytes);
  }

  // Parses 32 hexadecimal digits (either case), optionally with "-" after the
  // 4th, 6th, 8th and 10th byte (all four or none), optionally enclosed in
  // "{" and "}" (both or neither), with nothing after. Throws
  // std::invalid_argument "invalid uuid string" for anything else.
  static Guid fromString(std::string_view text);

  // A new random identifier (RFC 4122 version 4). Any thread.
  static Guid generate();

  // The 36-character lower-case text form.
  std::string toString() const;

  bool isNil() const;

  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const Guid& a, const Guid& b) { return a.bytes_ == b.bytes_; }
  friend bool operator!=(const Guid& a, const Guid& b) { return a.bytes_ != b.bytes_; }
  friend bool operator<(const Guid& a, const Guid& b) { return a.bytes_ < b.bytes_; }
  friend bool operator>(const Guid& a, const Guid& b) { return b < a; }
  friend bool operator<=(const Guid& a, const Guid& b) { return !(b < a); }
  friend bool operator>=(const Guid& a, const Guid& b) { return !(a < b); }

 private:
  Bytes bytes_;
};

// The "no node" identifier, all bytes 0x00.
inline constexpr Guid nilGuid{};
// All bytes 0xFF.
inline constexpr Guid allOnesGuid = Guid::filled(0xFF);
// All bytes 0xFD.
inline constexpr Guid allFdGuid = Guid::filled(0xFD);

// Writes the lower-case text form.
std::ostream& operator<<(std::ostream& out, const Guid& guid);

// Reads exactly 8-4-4-4-12 hexadecimal digits with dashes (either case),
// after skipping leading white space. On malformed text the stream's failbit
// is set and `guid` keeps its value.
std::istream& operator>>(std::istream& in, Guid& guid);

// Boost.Uuid's hash of the same 16 bytes, for unordered containers.
std::size_t hash_value(const Guid& guid);

namespace std {
template <>
struct hash<Guid> {
  std::size_t operator()(const Guid& guid) const { return hash_value(guid); }
};
}  // namespace std

// The file of an instance directory that holds the node's identifier.
inline constexpr const char* kNodeIdFileName = "myguid";

// This node's identifier. The first successful call reads it from the file
// kNodeIdFileName of the instance directory of the global instance id; later calls
// return the same value. The file holds the text form, optionally followed by
// one more byte such as a line end.
//
// Throws std::filesystem::filesystem_error when the file is missing or cannot
// be read, std::runtime_error "\"<path>\" is corrupt" when its size or text is
// wrong, and whatever finding the instance directory throws (for instance
// while the global instance id is unset). After a failure the next call tries
// again. Any thread.
Guid getNodeId();

// Fixes this node's identifier unless it has been loaded already; getNodeId()
// then returns it without reading the file. Any thread.
void setNodeId(const Guid& id);

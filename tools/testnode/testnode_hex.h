#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "common/thriftio/buffervector.h"

// The hexadecimal forms in which testnode's commands take and print message
// bodies. Test code; any thread.
namespace testnode {

// Lower-case hex of every byte of `message`, buffer after buffer.
inline std::string toHex(const net::messaging::BufferVector& message) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const auto& buffer : message) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer->data());
    for (std::uint64_t i = 0; i < buffer->size(); ++i) {
      hex.push_back(kDigits[bytes[i] >> 4]);
      hex.push_back(kDigits[bytes[i] & 0x0F]);
    }
  }
  return hex;
}

// Lower-case hex of every byte of `bytes`, as the commands take values.
inline std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0x0F]);
  }
  return hex;
}

// A one-buffer message of the bytes `hex` spells (either case). Throws
// std::invalid_argument for an odd length or a character that is no digit.
inline boost::intrusive_ptr<net::messaging::BufferVector> fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  boost::intrusive_ptr<net::messaging::Buffer> buffer(
      new net::messaging::HeapBuffer(hex.size() / 2));
  auto* bytes = static_cast<std::uint8_t*>(buffer->data());
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    bytes[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
  }
  boost::intrusive_ptr<net::messaging::BufferVector> message(new net::messaging::BufferVector);
  message->append(buffer);
  return message;
}

}  // namespace testnode

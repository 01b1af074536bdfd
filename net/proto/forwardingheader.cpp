/*
 * Keeps the forwarding fields in one fixed 40-byte array and copies them in and out at set
 * offsets. The session id is the one field whose byte order changes, so a built header goes
 * through toNetworkOrder before it is sent, and a decoded one through toHostOrder before its id is
 * used.
 */
#include "net/proto/forwardingheader.h"

#include <cstring>

#include <boost/endian/conversion.hpp>

namespace net::proto {

ForwardingHeaderBuffer::ForwardingHeaderBuffer(std::uint8_t ttl, std::uint8_t priority,
                                               std::uint16_t destinationSessionId,
                                               const Guid& source, const Guid& destination) {
  bytes_[2] = ttl;
  bytes_[3] = priority;
  std::memcpy(&bytes_[4], &destinationSessionId, sizeof destinationSessionId);
  std::memcpy(&bytes_[8], source.bytes().data(), 16);
  std::memcpy(&bytes_[24], destination.bytes().data(), 16);
}

ForwardingHeaderBuffer::ForwardingHeaderBuffer() {
  bytes_[3] = 2;
}

std::uint16_t ForwardingHeaderBuffer::destinationSessionId() const {
  std::uint16_t id;
  std::memcpy(&id, &bytes_[4], sizeof id);
  return id;
}

void ForwardingHeaderBuffer::toNetworkOrder() {
  // Swaps on a little-endian host and changes nothing on a big-endian one. The buffer doesn't
  // record its order, so a second call on a little-endian host would undo the first.
  std::uint16_t id = destinationSessionId();
  boost::endian::native_to_big_inplace(id);
  std::memcpy(&bytes_[4], &id, sizeof id);
}

void ForwardingHeaderBuffer::toHostOrder() {
  std::uint16_t id = destinationSessionId();
  boost::endian::big_to_native_inplace(id);
  std::memcpy(&bytes_[4], &id, sizeof id);
}

boost::intrusive_ptr<ForwardingHeaderBuffer> ForwardingHeaderBuffer::decode(
    const std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length < kSize) return nullptr;
  boost::intrusive_ptr<ForwardingHeaderBuffer> header(new ForwardingHeaderBuffer);
  std::memcpy(header->bytes_.data(), bytes, kSize);
  return header;
}

}  // namespace net::proto

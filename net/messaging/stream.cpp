/*
 * Turns a message into the buffer lists Boost.Asio reads into or writes from, and refuses empty
 * handlers.
 */
#include "net/messaging/stream.h"

#include <stdexcept>

namespace net::messaging::detail {

// The entries point into the message's own memory, so the message must outlive them.
std::vector<boost::asio::mutable_buffer> mutableBuffers(const BufferVector& message) {
  std::vector<boost::asio::mutable_buffer> buffers;
  buffers.reserve(message.bufferCount());
  for (const auto& buffer : message) {
    // Sizes 4, 0 and 9 give two entries; a message of empty buffers gives none.
    if (buffer->size() == 0) continue;
    buffers.emplace_back(buffer->data(), static_cast<std::size_t>(buffer->size()));
  }
  return buffers;
}

std::vector<boost::asio::const_buffer> constBuffers(const BufferVector& message) {
  std::vector<boost::asio::const_buffer> buffers;
  buffers.reserve(message.bufferCount());
  for (const auto& buffer : message) {
    if (buffer->size() == 0) continue;
    buffers.emplace_back(buffer->data(), static_cast<std::size_t>(buffer->size()));
  }
  return buffers;
}

void requireHandler(bool present) {
  if (!present) throw std::invalid_argument("empty stream handler");
}

}  // namespace net::messaging::detail

/*
 * Keeps a message as an ordered run of counted buffer references and sums its size afresh on each
 * request. The two free functions are the hooks boost::intrusive_ptr calls, so a list lives as
 * long as its holders.
 */
#include "common/thriftio/buffervector.h"

#include <utility>

namespace net {
namespace messaging {

BufferVector::BufferVector(const BufferVector& other) : buffers_(other.buffers_) {}

BufferVector::~BufferVector() {
  // Last to first, so a header buffer outlives the body it was put before.
  while (!buffers_.empty()) buffers_.pop_back();
}

void BufferVector::append(const boost::intrusive_ptr<Buffer>& buffer) {
  buffers_.push_back(buffer);
}

void BufferVector::prepend(const boost::intrusive_ptr<Buffer>& buffer) {
  buffers_.insert(buffers_.begin(), buffer);
}

boost::intrusive_ptr<Buffer> BufferVector::popFront() {
  if (buffers_.empty()) return nullptr;
  // Moved out before the erase, so the reference passes to the caller without a count change.
  boost::intrusive_ptr<Buffer> first = std::move(buffers_.front());
  buffers_.erase(buffers_.begin());
  return first;
}

void BufferVector::popBack() {
  if (!buffers_.empty()) buffers_.pop_back();
}

std::uint64_t BufferVector::totalSize() const {
  std::uint64_t total = 0;
  for (const auto& buffer : buffers_) total += buffer->size();
  return total;
}

boost::intrusive_ptr<BufferVector> BufferVector::clone() const {
  boost::intrusive_ptr<BufferVector> copy(new BufferVector);
  for (const auto& buffer : buffers_) copy->append(buffer->clone());
  return copy;
}

void intrusive_ptr_add_ref(BufferVector* list) noexcept {
  list->references_.fetch_add(1, std::memory_order_relaxed);
}

void intrusive_ptr_release(BufferVector* list) noexcept {
  // Acquire-release lets the deleting thread see what other holders wrote before they let go;
  // taking a reference needs no such ordering.
  if (list->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete list;
}

}  // namespace messaging
}  // namespace net

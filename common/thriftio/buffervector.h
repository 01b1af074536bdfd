#pragma once

#include <atomic>
#include <cstdint>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive_ptr.hpp>

#include "common/thriftio/buffer.h"

namespace net {
namespace messaging {

// One message: an ordered list of Buffer references whose bytes, concatenated
// in list order, are the message body. Headers go in front (prepend), bodies
// at the back (append); nothing but clone() copies bytes.
//
// Always made on the heap and held through boost::intrusive_ptr; the count is
// atomic and 0 at construction, and the last release destroys the list (its
// buffer references are released from the last to the first).
//
// Thread-safety: only the reference count is. The list itself is filled by one
// thread before it is handed to a send; from then on the send path reads it,
// and only the protocol layer that owns the send at that moment changes its
// front (prepend/popFront).
class BufferVector {
 public:
  // A message is a header or two before a body or two: room for that many
  // without an allocation of its own (a list is made for every message sent
  // and received). Front operations move the few references behind.
  using Buffers = boost::container::small_vector<boost::intrusive_ptr<Buffer>, 4>;
  using const_iterator = Buffers::const_iterator;

  // An empty list (a message of size 0).
  BufferVector() = default;
  // A list holding the same buffer references, in the same order; the count
  // of the new list is 0.
  BufferVector(const BufferVector& other);
  BufferVector& operator=(const BufferVector&) = delete;
  ~BufferVector();

  // Adds `buffer` at the back / at the front. Throws std::bad_alloc.
  void append(const boost::intrusive_ptr<Buffer>& buffer);
  void prepend(const boost::intrusive_ptr<Buffer>& buffer);

  // Removes the first buffer and returns it (null for an empty list).
  boost::intrusive_ptr<Buffer> popFront();
  // Releases and removes the last buffer; nothing for an empty list.
  void popBack();

  const_iterator begin() const { return buffers_.begin(); }
  const_iterator end() const { return buffers_.end(); }
  std::size_t bufferCount() const { return buffers_.size(); }
  bool empty() const { return buffers_.empty(); }

  // The sum of the sizes of all buffers (0 for an empty list).
  std::uint64_t totalSize() const;

  // A new list holding, in the same order, a copy of every buffer. Throws
  // std::bad_alloc; the source is unchanged in any case.
  boost::intrusive_ptr<BufferVector> clone() const;

 private:
  friend void intrusive_ptr_add_ref(BufferVector* list) noexcept;
  friend void intrusive_ptr_release(BufferVector* list) noexcept;

  std::atomic<std::int32_t> references_{0};
  Buffers buffers_;
};

// Reference counting of messages; any thread.
void intrusive_ptr_add_ref(BufferVector* list) noexcept;
void intrusive_ptr_release(BufferVector* list) noexcept;

}  // namespace messaging
}  // namespace net

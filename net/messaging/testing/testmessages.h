#pragma once

#include <cstdint>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "common/classlib/counter.h"
#include "common/thriftio/buffer.h"
#include "common/thriftio/buffervector.h"

namespace net {
namespace messaging {
namespace testing {

// A message of one heap buffer of `size` bytes.
inline boost::intrusive_ptr<BufferVector> messageOf(std::uint64_t size) {
  boost::intrusive_ptr<BufferVector> message(new BufferVector);
  message->append(new HeapBuffer(size));
  return message;
}

// The value of the registered counter `name`, 0 when there is none.
inline std::uint64_t counterValue(const std::string& name) {
  auto counter = Counter::find(name);
  return counter ? counter->get() : 0;
}

}  // namespace testing
}  // namespace messaging
}  // namespace net

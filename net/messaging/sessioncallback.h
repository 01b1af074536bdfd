#pragma once

#include <cstdint>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/thriftio/buffervector.h"

namespace net {
namespace messaging {

// The receive side of a joined session. A channel asks it for the buffers of
// each received message (allocate), reads the body into them, then hands it
// the complete message (handle).
//
// Both calls run on the thread that delivers the message (for messages read
// by a channel, the message service's I/O thread) and must return quickly.
class SessionCallback {
 public:
  virtual ~SessionCallback() = default;

  // Appends to `message` buffers whose sizes add up to `size`, the body length
  // of a received frame with message flags `mflags`. Returns false to refuse
  // the message. The default appends one new HeapBuffer of `size` bytes and
  // returns true (it throws std::bad_alloc when that cannot be allocated).
  virtual bool allocate(std::uint32_t mflags, std::uint64_t size,
                        boost::intrusive_ptr<BufferVector>& message);

  // Takes a complete message from node `sender` with message flags `mflags`.
  virtual void handle(const boost::intrusive_ptr<BufferVector>& message, const Guid& sender,
                      std::uint32_t mflags) = 0;

  // The callback's name, for logs and timing reports (for instance "Relay").
  virtual std::string name() const = 0;
};

}  // namespace messaging
}  // namespace net

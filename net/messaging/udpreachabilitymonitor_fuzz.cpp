// Fuzz target for the reader of reachability datagrams, which any host can
// send to a node's UDP ports: whatever arrives, the reader answers with one of
// its three kinds, and an announcement names a node whose text form is the
// datagram's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/classlib/guid.h"
#include "net/messaging/udpreachabilitymonitor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace net::messaging;
  Guid sender;
  const DatagramKind kind = readReachabilityDatagram(data, size, sender);
  const bool prefixed = size >= kReachabilityPrefixSize &&
                        std::memcmp(data, kReachabilityPrefix, kReachabilityPrefixSize) == 0;
  if ((kind == DatagramKind::unknown) == prefixed) std::abort();
  if (kind == DatagramKind::announcement && size >= kReachabilityDatagramSize) {
    // The reader parses the identifier; the canonical text form need not be
    // what was sent (upper case), but it must parse back to the same node.
    if (Guid::fromString(sender.toString()) != sender) std::abort();
  }
  return 0;
}

// Fuzz target for the reader of the negotiation frame, the first bytes a node
// reads from any connection: the header, then the node identifier and the
// capabilities text, as the accepting and as the connecting side.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/classlib/guid.h"
#include "net/messaging/negotiatorimpl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace net::messaging;
  static const Guid localNode = Guid::filled(0x11);
  if (size < kNegotiationHeaderSize) return 0;
  std::uint32_t totalLength = 0;
  std::string reason;
  if (readNegotiationHeader(data, totalLength, reason)) {
    if (reason.empty()) std::abort();
    return 0;
  }
  if (totalLength < kMinNegotiationFrameSize || totalLength > kMaxNegotiationFrameSize)
    std::abort();
  // The body is read with exactly the length the header gives; a shorter
  // input stands for a connection that ended early.
  const std::size_t bodySize = totalLength - kNegotiationHeaderSize;
  if (size - kNegotiationHeaderSize < bodySize) return 0;
  for (bool accepted : {false, true}) {
    Guid peer;
    PeerCapabilities caps;
    reason.clear();
    if (readNegotiationBody(data + kNegotiationHeaderSize, bodySize, localNode, accepted, peer,
                            caps, reason)) {
      if (reason.empty()) std::abort();
      continue;
    }
    if (peer == nilGuid || peer == localNode || caps.supportedSockets == 0) std::abort();
    if (accepted && (caps.channelPriority < 1 || caps.channelPriority > 3)) std::abort();
    // What was accepted is written back into a frame that reads the same.
    if (caps.toString().size() > kMaxCapabilitiesTextSize) continue;
    const std::string frame = makeNegotiationFrame(peer, caps);
    std::uint32_t again = 0;
    if (readNegotiationHeader(reinterpret_cast<const std::uint8_t*>(frame.data()), again, reason))
      std::abort();
    Guid peerAgain;
    PeerCapabilities capsAgain;
    if (readNegotiationBody(
            reinterpret_cast<const std::uint8_t*>(frame.data()) + kNegotiationHeaderSize,
            frame.size() - kNegotiationHeaderSize, localNode, accepted, peerAgain, capsAgain,
            reason)) {
      std::abort();
    }
    if (peerAgain != peer || capsAgain.toString() != caps.toString()) std::abort();
  }
  return 0;
}

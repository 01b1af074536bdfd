// Fuzz target for the decoding of received frame headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/messaging/transportheader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace net::messaging;
  if (size < TransportHeader::kWireSize) return 0;
  TransportHeader header;
  std::memcpy(header.bytes(), data, TransportHeader::kWireSize);
  boost::system::error_code ec;
  header.decode(ec);
  if (ec) return 0;
  // What a receiver relies on once decode has accepted a header.
  if (header.totalLength < TransportHeader::kWireSize) std::abort();
  switch (header.frameClass()) {
    case FrameClass::session:
      break;
    case FrameClass::poison:
      if (header.bodyLength() != 0) std::abort();
      break;
    case FrameClass::peerControl:
    case FrameClass::otherControl:
      if (header.bodyLength() > kMaxControlBodySize) std::abort();
      break;
  }
  checkNegotiationHeader(header);
  // Encoding the decoded header gives back the received bytes.
  TransportHeader again = header;
  again.encode();
  if (std::memcmp(again.bytes(), data, TransportHeader::kWireSize) != 0) std::abort();
  return 0;
}

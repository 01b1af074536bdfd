// Fuzz target for the capabilities text and the endpoint text, both of which
// arrive from the network.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "net/messaging/peercapabilities.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace net::messaging;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The endpoint reader refuses only with std::invalid_argument.
  try {
    const auto endpoint = parseEndpoint(text);
    if (parseEndpoint(endpointToString(endpoint)) != endpoint) std::abort();
  } catch (const std::invalid_argument&) {
  }

  PeerCapabilities caps;
  std::string error;
  if (!caps.parse(text, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  // Whatever was accepted is written back as a text that reads the same.
  // (The written text adds the lines that were left out; near the size
  // limit that can take it beyond what a reader accepts.)
  if (caps.toString().size() > kMaxCapabilitiesTextSize) return 0;
  PeerCapabilities again;
  if (!again.parse(caps.toString(), error)) std::abort();
  if (again.toString() != caps.toString()) std::abort();
  caps.toDebugString();
  return 0;
}

/*
 * Converts what a node says about itself between a record and line-based text, in both directions,
 * and turns TCP endpoints into text and back. Reading runs from parse, which resets the record and
 * walks the text line by line, through parseEndpoint or parseNumber for the values, into the
 * public fields. The endpoint and number helpers signal a refusal by exception or by false, and
 * parse turns either into its error text and a false return. Writing goes through toString for the
 * peer and toDebugString for logs, both using endpointToString, whose output parseEndpoint can
 * read back.
 */
#include "net/messaging/peercapabilities.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/format.hpp>

#include "common/classlib/text.h"

namespace net::messaging {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using boost::asio::ip::tcp;
using kelda::startsWith;

bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// The C locale's white space, as strtol skips it.
bool isCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Digits with an optional sign, at most 65535; '-' negates modulo 65536.
bool parsePort(const std::string& text, unsigned short& port) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // An empty text or a lone sign has no digits and is refused here; otherwise the loop would be
  // skipped and the port would come out as 0.
  if (i == text.size()) return false;
  unsigned long value = 0;
  for (; i < text.size(); ++i) {
    if (!isAsciiDigit(text[i])) return false;
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    // Checking after every digit keeps value small, so a very long digit string cannot wrap around
    // to a valid port. Leading zeros still pass, as "00080" gives 80.
    if (value > 65535) return false;
  }
  // "-1" gives 65535 and "-65535" gives 1. The outer modulo is for "-0", where 65536 - 0 would
  // otherwise not fit the port.
  port = static_cast<unsigned short>(negative ? (65536 - value) % 65536 : value);
  return true;
}

// An IPv6 literal with an optional numeric "%<scope id>", else an IPv4 dotted
// literal. The scope is read here rather than by the resolver library, which
// would look interface names up and read anything else as 0.
bool parseAddress(const std::string& text, address& result) {
  // The address functions below stop at a NUL; refuse anything but printable
  // ASCII so that no trailing garbage is silently ignored.
  for (char c : text) {
    // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below the
    // blank, as positive ones above the tilde.
    if (c <= ' ' || c > '~') return false;
  }
  boost::system::error_code ec;
  std::string literal = text;
  unsigned long scope = 0;
  std::size_t percent = text.find('%');
  if (percent != std::string::npos) {
    std::string scopeText = text.substr(percent + 1);
    // The largest scope, 4294967295, has ten digits. Limiting the length first keeps the sum below
    // within 9999999999, which fits unsigned long long, so the range check afterwards sees the
    // true value.
    if (scopeText.empty() || scopeText.size() > 10) return false;
    unsigned long long value = 0;
    for (char c : scopeText) {
      if (!isAsciiDigit(c)) return false;
      value = value * 10 + static_cast<unsigned long long>(c - '0');
    }
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
    scope = static_cast<unsigned long>(value);
    literal = text.substr(0, percent);
  }
  address_v6 v6 = boost::asio::ip::make_address_v6(literal, ec);
  if (!ec) {
    v6.scope_id(scope);
    result = v6;
    return true;
  }
  if (percent != std::string::npos) return false;
  address_v4 v4 = boost::asio::ip::make_address_v4(literal, ec);
  if (ec) return false;
  result = v4;
  return true;
}

// strtol's reading of a decimal number (leading blanks, optional sign, digits
// up to the first other character, 0 without digits), refusing values outside
// [minimum, maximum] instead of cutting them to 32 bits.
bool parseNumber(std::string_view text, long long minimum, long long maximum, long long& result) {
  std::size_t i = 0;
  while (i < text.size() && isCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Anything beyond this already fails every field's range.
  constexpr long long kCap = 1LL << 40;
  long long value = 0;
  for (; i < text.size() && isAsciiDigit(text[i]); ++i) {
    // The cap is applied at every digit, so the largest intermediate value is about ten times 2^40
    // and cannot overflow. Once reached, the cap holds for any further digits, and the range check
    // below refuses the number.
    value = std::min(kCap, value * 10 + (text[i] - '0'));
  }
  if (negative) value = -value;
  // On refusal the caller's result stays untouched. "-0" passes a minimum of 0, "-1" does not.
  if (value < minimum || value > maximum) return false;
  result = value;
  return true;
}

// `text` with every byte outside printable ASCII written as "\xNN", so that
// texts from the network neither cut an exception message short (NUL) nor
// forge log lines (CR, LF).
std::string printable(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  for (char c : text) {
    if (c >= ' ' && c <= '~') {
      shown += c;
    } else {
      // Going through unsigned char keeps both table indexes within 0 to 15; a negative char would
      // shift to a negative index. A line feed, 0x0A, becomes "\x0a".
      const auto byte = static_cast<unsigned char>(c);
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xF];
    }
  }
  return shown;
}

std::string excerpt(std::string_view line) {
  constexpr std::size_t kShown = 64;
  // The cut comes before the escaping, so it counts input bytes: 64 of them can grow to 256
  // characters, as an escaped byte takes four.
  std::string shown = printable(line.substr(0, kShown));
  return line.size() > kShown ? shown + "..." : shown;
}

}  // namespace

// A new record has channelPriority 0, while reset sets 1. A record parsed from a text without
// "cp:" therefore ends with 1, not with the value given here.
PeerCapabilities::PeerCapabilities()
    : protocols{kKeldapV0Protocol},
      supportedSockets(1),
      channelPriority(0),
      secureMode(0),
      sessionNegotiation(0),
      secureModeSupported(false),
      fastPathSupported(false) {}

void PeerCapabilities::reset() {
  preferredEndpoints.clear();
  nonPreferredEndpoints.clear();
  protocols.clear();
  protocols.push_back(kKeldapV0Protocol);
  supportedSockets = 1;
  channelPriority = 1;
  secureMode = 0;
  sessionNegotiation = 0;
  secureModeSupported = false;
  fastPathSupported = false;
}

// Endpoints come out in set order, not in the order they were added, so equal records give equal
// text. A secureMode set without secureModeSupported is not written and is lost to the reader.
std::string PeerCapabilities::toString() const {
  std::string text;
  for (const auto& endpoint : preferredEndpoints) {
    text += "pep:" + endpointToString(endpoint) + "\n";
  }
  for (const auto& endpoint : nonPreferredEndpoints) {
    text += "ep:" + endpointToString(endpoint) + "\n";
  }
  for (const auto& protocol : protocols) text += "p:" + protocol + "\n";
  text += "ns:" + std::to_string(supportedSockets) + "\n";
  text += "cp:" + std::to_string(channelPriority) + "\n";
  text += "sn:" + std::to_string(sessionNegotiation) + "\n";
  if (secureModeSupported) text += "sec:" + std::to_string(secureMode) + "\n";
  if (fastPathSupported) text += "fp:\n";
  return text;
}

bool PeerCapabilities::parse(const std::string& text) {
  std::string ignored;
  return parse(text, ignored);
}

bool PeerCapabilities::parse(const std::string& text, std::string& error) {
  try {
    // The reset comes before the size check, so even a text refused for its length leaves the
    // record at its defaults and not with the values of an earlier parse.
    reset();
    if (text.size() > kMaxCapabilitiesTextSize) {
      error = "capabilities text of " + std::to_string(text.size()) +
              " bytes exceeds the limit of " + std::to_string(kMaxCapabilitiesTextSize);
      return false;
    }
    bool sessionNegotiationSeen = false;

    auto addEndpoint = [&error](EndpointSet& endpoints, std::string_view line,
                                std::string_view value) {
      tcp::endpoint endpoint;
      try {
        endpoint = parseEndpoint(std::string(value));
      } catch (const std::invalid_argument& e) {
        error = "bad endpoint in line \"" + excerpt(line) + "\": " + e.what();
        return false;
      }
      // The set is searched only when full: a repeat of a listed endpoint is still accepted then,
      // and only a 257th different one is refused.
      if (endpoints.size() >= kMaxCapabilityEndpoints && endpoints.count(endpoint) == 0) {
        error = "more than " + std::to_string(kMaxCapabilityEndpoints) + " endpoints";
        return false;
      }
      endpoints.insert(endpoint);
      return true;
    };
    auto readNumber = [&error](std::string_view line, std::string_view value, long long minimum,
                               long long maximum, long long& result) {
      if (parseNumber(value, minimum, maximum, result)) return true;
      error = "number out of range in line \"" + excerpt(line) + "\"";
      return false;
    };

    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // The last line may lack its LF. In "ns:3\ncp:2" the second search finds nothing, end
      // becomes 9, start becomes 10 and the loop ends after reading "cp:2".
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      start = end + 1;
      if (line.empty()) continue;

      constexpr long long kU32Max = std::numeric_limits<std::uint32_t>::max();
      constexpr long long kI32Min = std::numeric_limits<std::int32_t>::min();
      constexpr long long kI32Max = std::numeric_limits<std::int32_t>::max();
      long long number = 0;
      // No prefix is the beginning of another, so the order of these tests does not affect which
      // branch a line takes.
      if (startsWith(line, "pep:")) {
        if (!addEndpoint(preferredEndpoints, line, line.substr(4))) return false;
      } else if (startsWith(line, "ep:")) {
        if (!addEndpoint(nonPreferredEndpoints, line, line.substr(3))) return false;
      } else if (startsWith(line, "p:")) {
        std::string_view protocol = line.substr(2);
        if (protocol.size() > kMaxCapabilityProtocolSize) {
          error = "protocol name longer than " + std::to_string(kMaxCapabilityProtocolSize) +
                  " bytes in line \"" + excerpt(line) + "\"";
          return false;
        }
        if (std::find(protocols.begin(), protocols.end(), protocol) == protocols.end()) {
          if (protocols.size() >= kMaxCapabilityProtocols) {
            error = "more than " + std::to_string(kMaxCapabilityProtocols) + " protocols";
            return false;
          }
          protocols.emplace_back(protocol);
        }
      } else if (startsWith(line, "ns:")) {
        if (!readNumber(line, line.substr(3), 0, kU32Max, number)) return false;
        // readNumber has already held the value to the field's range, so the cast loses nothing.
        // When a number line is repeated, the last one wins.
        supportedSockets = static_cast<std::uint32_t>(number);
      } else if (startsWith(line, "cp:")) {
        if (!readNumber(line, line.substr(3), kI32Min, kI32Max, number)) return false;
        channelPriority = static_cast<std::int32_t>(number);
      } else if (startsWith(line, "sn:")) {
        if (!readNumber(line, line.substr(3), 0, kU32Max, number)) return false;
        sessionNegotiation = static_cast<std::uint32_t>(number);
        sessionNegotiationSeen = true;
      } else if (startsWith(line, "sec:")) {
        if (!readNumber(line, line.substr(4), kI32Min, kI32Max, number)) return false;
        secureMode = static_cast<std::int32_t>(number);
        secureModeSupported = true;
      } else if (startsWith(line, "fp:")) {
        fastPathSupported = true;
      }
      // Any other line comes from a newer writer and is skipped.
    }
    // The flag tells a missing "sn:" line from an explicit "sn:0", which keeps its 0. After a
    // failed parse this default is not applied.
    if (!sessionNegotiationSeen) sessionNegotiation = 1;
    return true;
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (const std::exception& e) {
    error = e.what();
  }
  return false;
}

// Shows whether secure mode is supported but neither the secureMode value nor channelPriority. The
// seven arguments must match the placeholders in number and order, since boost::format throws on a
// wrong count.
std::string PeerCapabilities::toDebugString() const {
  std::string protocolList;
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i != 0) protocolList += ",";
    protocolList += protocols[i];
  }
  return (boost::format("{ preferredEndpoints={ %1% }, nonPreferredEndpoints={ %2% }, "
                        "protocols={ %3% }, supportedSockets { %4% }, sessionNegotiation={ %5% "
                        "}, secureModeSupported={ %6% },fastPathSupported={ %7% } }") %
          endpointsToString(preferredEndpoints) % endpointsToString(nonPreferredEndpoints) %
          protocolList % supportedSockets % sessionNegotiation % (secureModeSupported ? 1 : 0) %
          (fastPathSupported ? 1 : 0))
      .str();
}

std::string PeerInfo::toString() const {
  return "{ peerIdentity=" + peerIdentity.toString() + "; peerCaps=" + peerCaps.toDebugString() +
         "; }";
}

NegotiationResult::NegotiationResult()
    : remoteEndpoint(address_v4::any(), 0),
      localEndpoint(address_v4::any(), 0),
      accepted(false),
      priority(1),
      negotiatedSockets(1) {}

std::string endpointToString(const tcp::endpoint& endpoint) {
  std::string addressText;
  const address addr = endpoint.address();
  if (addr.is_v6()) {
    // Written without the resolver library, which would put an interface
    // name in place of a link-local address's scope id.
    address_v6 unscoped = addr.to_v6();
    // The scope has to be read before it is cleared on the copy. fe80::1 with scope 3 and port
    // 7700 becomes "[fe80::1%3]:7700".
    unsigned long scope = unscoped.scope_id();
    unscoped.scope_id(0);
    addressText = unscoped.to_string();
    if (scope != 0) addressText += "%" + std::to_string(scope);
  } else {
    addressText = addr.to_string();
  }
  const std::string port = std::to_string(endpoint.port());
  if (addressText.find(':') != std::string::npos) return "[" + addressText + "]:" + port;
  return addressText + ":" + port;
}

std::string endpointsToString(const EndpointSet& endpoints) {
  std::string text = "{";
  bool first = true;
  for (const auto& endpoint : endpoints) {
    if (!first) text += ", ";
    first = false;
    text += endpointToString(endpoint);
  }
  return text + "}";
}

tcp::endpoint parseEndpoint(const std::string& text) {
  std::string addressText;
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos)
      throw std::invalid_argument(printable(text) + " has a [ but no ]");
    // In "[::1]:80" the bracket closes at index 4, so the address is "::1" and the port starts at
    // index 6. The size test below matters because substr past the end throws std::out_of_range,
    // which addEndpoint does not catch. IPv4 in brackets is accepted too.
    addressText = text.substr(1, close - 1);
    // The character after ']' is the separator and is not examined; with
    // nothing after the ']' the port text is empty and refused below.
    if (close + 2 <= text.size()) portText = text.substr(close + 2);
  } else {
    // Splitting at the first colon leaves none in the address, so IPv6 needs brackets: "::1:80"
    // gives an empty address and the port text ":1:80", which is refused.
    std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
      throw std::invalid_argument(printable(text) + " does not contain a colon (:)");
    }
    addressText = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  unsigned short port = 0;
  // The port is checked before the address, so a text with both parts wrong reports the port.
  if (!parsePort(portText, port))
    throw std::invalid_argument("invalid port number=" + printable(portText));
  address addr;
  if (!parseAddress(addressText, addr)) {
    throw std::invalid_argument(printable(text) + " address part is invalid");
  }
  return tcp::endpoint(addr, port);
}

}  // namespace net::messaging

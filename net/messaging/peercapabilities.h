#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/guid.h"

// What a node says about itself when a connection opens, as a record and as
// the capabilities text that travels inside the negotiation frame:
//
//   pep:10.0.0.5:7700
//   p:keldapv0://
//   ns:3
//   cp:2
//   sn:2
//   sec:1
//
// One token per line, every line ended by LF. Both sides of every connection
// write and read this exact text, so the writer is byte for byte fixed and the
// reader accepts what older writers produced (unknown lines are skipped).
//
// The text arrives from the network: the reader bounds its size, the number of
// endpoints and protocols and the length of each protocol name, and refuses
// numbers that do not fit their field, with a text saying what was wrong.
//
// All types here are plain values without locking; use one object from one
// thread at a time.
namespace net::messaging {

class Channel;

// The longest capabilities text a negotiation frame can carry: its total
// length is at most 65536, of which 14 are the frame header and 16 the node
// identifier.
inline constexpr std::size_t kMaxCapabilitiesTextSize = 65536 - 30;
// Bounds on what one capabilities text may list.
inline constexpr std::size_t kMaxCapabilityEndpoints = 256;  // per endpoint set
inline constexpr std::size_t kMaxCapabilityProtocols = 32;
inline constexpr std::size_t kMaxCapabilityProtocolSize = 256;

// The protocol every node speaks, always first in a protocol list.
inline constexpr const char* kKeldapV0Protocol = "keldapv0://";

// TCP endpoints ordered IPv4 before IPv6; IPv4 by numeric address, IPv6 by its
// 16 bytes (unsigned, first byte most significant) then scope id; equal
// addresses by port. This is the order of Boost.Asio's endpoint comparison.
using EndpointSet = std::set<boost::asio::ip::tcp::endpoint>;

class PeerCapabilities {
 public:
  // Empty endpoint sets, protocols {"keldapv0://"}, supportedSockets 1,
  // channelPriority 0, secureMode 0, sessionNegotiation 0, both flags false.
  PeerCapabilities();

  // The capabilities text (see above). Lines, in order: "pep:" per preferred
  // endpoint, "ep:" per other endpoint, "p:" per protocol, "ns:", "cp:",
  // "sn:", then "sec:" only when secureModeSupported and "fp:" only when
  // fastPathSupported. Throws only std::bad_alloc.
  std::string toString() const;

  // Empties both endpoint sets, sets protocols to {"keldapv0://"},
  // supportedSockets 1, channelPriority 1, secureMode 0, sessionNegotiation 0
  // and both flags false.
  void reset();

  // Resets the record and reads a capabilities text into it. Lines are split
  // at LF; empty lines and lines without a known prefix ("pep:", "ep:", "p:",
  // "ns:", "cp:", "sn:", "sec:", "fp:", case-sensitive) are skipped; nothing is
  // trimmed. Numbers are read like strtol (leading blanks, optional sign,
  // digits up to the first other character, none gives 0). "sec:" also sets
  // secureModeSupported, "fp:" sets fastPathSupported, a text without "sn:"
  // gets sessionNegotiation 1, and "keldapv0://" is always the first protocol.
  // Returns false, with the reason in `error` when given, for an endpoint that
  // parseEndpoint refuses, a number that does not fit its field, or a text
  // beyond the bounds above; the record then holds what was read before.
  // Never throws.
  bool parse(const std::string& text);
  bool parse(const std::string& text, std::string& error);

  // The log form: "{ preferredEndpoints={ {a, b} }, nonPreferredEndpoints={
  // {} }, protocols={ p1,p2 }, supportedSockets { n }, sessionNegotiation={ n
  // }, secureModeSupported={ 0|1 },fastPathSupported={ 0|1 } }".
  std::string toDebugString() const;

  EndpointSet preferredEndpoints;      // "pep:"
  EndpointSet nonPreferredEndpoints;   // "ep:"
  std::vector<std::string> protocols;  // "p:", in insertion order, no duplicates
  std::uint32_t supportedSockets;      // "ns:"
  std::int32_t channelPriority;        // "cp:", the connecting side's request
  std::int32_t secureMode;             // "sec:", 1 secure, 0 clear
  std::uint32_t sessionNegotiation;    // "sn:"
  bool secureModeSupported;            // a "sec:" line is present
  bool fastPathSupported;              // an "fp:" line is present
};

// The node on the other side of a negotiation and what it said.
struct PeerInfo {
  Guid peerIdentity;
  PeerCapabilities peerCaps;

  // "{ peerIdentity=<guid>; peerCaps=<peerCaps.toDebugString()>; }".
  std::string toString() const;
};

// What a finished negotiation hands to whoever started it. Copyable.
struct NegotiationResult : PeerInfo {
  // Nil identity, default capabilities, no channel, both endpoints 0.0.0.0
  // port 0, accepted false, priority 1, negotiatedSockets 1.
  NegotiationResult();

  // The channel the negotiation produced; empty unless it succeeded.
  boost::shared_ptr<Channel> channel;
  boost::asio::ip::tcp::endpoint remoteEndpoint;
  boost::asio::ip::tcp::endpoint localEndpoint;
  // True on the side that accepted the connection.
  bool accepted;
  std::uint32_t priority;
  // The smaller of both sides' supportedSockets.
  std::uint32_t negotiatedSockets;
};

// "<address>:<port>" for an address text without ':' (IPv4), else
// "[<address>]:<port>". The address is in its standard text form; an IPv6
// address with a non-zero scope id is followed by "%" and the scope id in
// decimal. Throws only std::bad_alloc.
std::string endpointToString(const boost::asio::ip::tcp::endpoint& endpoint);

// "{", the endpoint texts separated by ", ", "}" ("{}" when empty).
std::string endpointsToString(const EndpointSet& endpoints);

// Reads "<IPv4>:<port>", "[<IPv6>]:<port>" or "[<IPv6>%<scope>]:<port>". The
// port is decimal with an optional sign, at most 65535; a '-' negates it
// modulo 65536. Names are not resolved. Throws std::invalid_argument:
//   "<text> has a [ but no ]", "<text> does not contain a colon (:)",
//   "invalid port number=<port text>", "<text> address part is invalid".
// The character after ']' is skipped without being examined. In the messages
// every byte of the input outside printable ASCII is shown as "\xNN".
boost::asio::ip::tcp::endpoint parseEndpoint(const std::string& text);

}  // namespace net::messaging

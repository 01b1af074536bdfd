/*
 * These tests pin the text form of a peer's capabilities and of single endpoints in both
 * directions. Fields are set and compared with the exact text written, texts are parsed and
 * compared field by field, and a round trip joins the two. Writing is strict about line order,
 * while reading tolerates unknown keys, missing lines and trailing characters after numbers, but
 * refuses bad endpoints, numbers out of range and excess sizes. Endpoint errors are checked as
 * exceptions, capability errors as a false result with a message.
 */
#include "net/messaging/peercapabilities.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace net::messaging {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// Builds an expected endpoint through Boost's own address parser, so expectations don't depend on
// parseEndpoint. A mistyped address throws and fails the test.
tcp::endpoint ep(const char* address, unsigned short port) {
  return tcp::endpoint(make_address(address), port);
}

// Construction and reset() don't agree on every field: channelPriority is 0 in a new object but 1
// after reset(). Code that relies on either value must know which of the two ran last.
TEST(PeerCapabilitiesTest, DefaultsAndReset) {
  PeerCapabilities caps;
  EXPECT_TRUE(caps.preferredEndpoints.empty());
  EXPECT_EQ(caps.protocols, std::vector<std::string>{"keldapv0://"});
  EXPECT_EQ(caps.supportedSockets, 1u);
  EXPECT_EQ(caps.channelPriority, 0);
  EXPECT_EQ(caps.sessionNegotiation, 0u);

  // Each field touched here is moved off its default first, so that the checks after reset() can't
  // pass on untouched values.
  caps.preferredEndpoints.insert(ep("10.0.0.1", 1));
  caps.protocols.push_back("x");
  caps.secureModeSupported = caps.fastPathSupported = true;
  caps.secureMode = 1;
  caps.reset();
  EXPECT_TRUE(caps.preferredEndpoints.empty());
  EXPECT_EQ(caps.protocols, std::vector<std::string>{"keldapv0://"});
  EXPECT_EQ(caps.channelPriority, 1);
  EXPECT_EQ(caps.secureMode, 0);
  EXPECT_FALSE(caps.secureModeSupported);
  EXPECT_FALSE(caps.fastPathSupported);
}

// The text is compared whole because the order of the lines, the newline after the last one and
// the absence of optional lines all count.
TEST(PeerCapabilitiesTest, WritesTheExactText) {
  PeerCapabilities caps;
  caps.preferredEndpoints.insert(ep("10.0.0.5", 7700));
  caps.supportedSockets = 3;
  caps.channelPriority = 2;
  caps.sessionNegotiation = 2;
  caps.secureModeSupported = true;
  caps.secureMode = 1;
  EXPECT_EQ(caps.toString(), "pep:10.0.0.5:7700\np:keldapv0://\nns:3\ncp:2\nsn:2\nsec:1\n");

  caps.secureModeSupported = false;  // the request is then not written at all
  caps.fastPathSupported = true;
  caps.nonPreferredEndpoints.insert(ep("::1", 80));
  caps.channelPriority = -4;
  // secureMode is still 1 here, yet no sec line appears because secureModeSupported is off. The fp
  // line carries no value; its presence alone is the flag.
  EXPECT_EQ(caps.toString(),
            "pep:10.0.0.5:7700\nep:[::1]:80\np:keldapv0://\nns:3\ncp:-4\nsn:2\nfp:\n");
}

TEST(PeerCapabilitiesTest, EndpointsAreOrderedV4ThenV6ThenPort) {
  PeerCapabilities caps;
  for (const auto& e : {ep("::1", 1), ep("10.0.0.2", 5), ep("9.255.255.255", 9), ep("10.0.0.2", 4),
                        ep("fe80::1", 1), ep("::2", 1)}) {
    caps.preferredEndpoints.insert(e);
  }
  EXPECT_EQ(endpointsToString(caps.preferredEndpoints),
            "{9.255.255.255:9, 10.0.0.2:4, 10.0.0.2:5, [::1]:1, [::2]:1, [fe80::1]:1}");
  EXPECT_EQ(endpointsToString({}), "{}");
}

// Uses the values most likely to be lost on the way: a scoped address, an IPv4-mapped one that
// must stay IPv6, an empty protocol name, and the largest and smallest numbers of their types.
TEST(PeerCapabilitiesTest, RoundTrip) {
  PeerCapabilities caps;
  caps.preferredEndpoints = {ep("10.0.0.5", 7700), ep("fe80::1", 7700)};
  caps.preferredEndpoints.insert(
      tcp::endpoint(boost::asio::ip::make_address_v6("fe80::2%3"), 7701));
  caps.nonPreferredEndpoints = {ep("192.168.1.1", 1), ep("::ffff:1.2.3.4", 65535)};
  caps.protocols.push_back("fastpath://");
  caps.protocols.push_back("");
  caps.supportedSockets = 4294967295u;
  // The smallest 32-bit value is spelled as a subtraction because 2147483648 doesn't fit an int
  // before the minus sign is applied.
  caps.channelPriority = -2147483647 - 1;
  // Zero has to be written out: a text without an sn line reads back as 1.
  caps.sessionNegotiation = 0;
  caps.secureModeSupported = true;
  caps.secureMode = 1;
  caps.fastPathSupported = true;

  PeerCapabilities read;
  std::string error;
  ASSERT_TRUE(read.parse(caps.toString(), error)) << error;
  EXPECT_EQ(read.preferredEndpoints, caps.preferredEndpoints);
  EXPECT_EQ(read.nonPreferredEndpoints, caps.nonPreferredEndpoints);
  EXPECT_EQ(read.protocols, caps.protocols);
  EXPECT_EQ(read.supportedSockets, caps.supportedSockets);
  EXPECT_EQ(read.channelPriority, caps.channelPriority);
  EXPECT_EQ(read.sessionNegotiation, 0u);
  EXPECT_TRUE(read.secureModeSupported);
  EXPECT_EQ(read.secureMode, 1);
  EXPECT_TRUE(read.fastPathSupported);
  EXPECT_EQ(read.toString(), caps.toString());
}

// Texts that parse, and what they must yield.
TEST(PeerCapabilitiesTest, LenientReading) {
  // One text with the complete state expected after parsing it, so a line that disturbs an
  // unrelated field is noticed too.
  struct Case {
    std::string text;
    std::uint32_t sockets;
    std::int32_t priority;
    std::uint32_t sessionNegotiation;
    bool secureSupported;
    std::int32_t secureMode;
    bool fastPath;
    std::vector<std::string> protocols;
  };
  const std::vector<std::string> dflt{"keldapv0://"};
  // Numbers are read up to the first character that doesn't fit: "3x" gives 3, and "abc" gives 0
  // rather than an error. A repeated numeric key takes its last value, while a repeated protocol
  // is kept once. Keys are case-sensitive, so "PEP:garbage" is skipped as an unknown line instead
  // of being refused as a bad endpoint.
  const Case cases[] = {
      {"", 1, 1, 1, false, 0, false, dflt},
      {"sn:0", 1, 1, 0, false, 0, false, dflt},
      {"sec:0\n", 1, 1, 1, true, 0, false, dflt},
      {"fp:\n", 1, 1, 1, false, 0, true, dflt},
      {"fp:anything at all", 1, 1, 1, false, 0, true, dflt},
      {"ns:abc", 0, 1, 1, false, 0, false, dflt},
      {"ns: 3", 3, 1, 1, false, 0, false, dflt},
      {"ns:3x\ncp:+2\n", 3, 2, 1, false, 0, false, dflt},
      {"ns:2\nns:5\n", 5, 1, 1, false, 0, false, dflt},
      {"p:keldapv0://\np:x\np:x\np:\np:\n", 1, 1, 1, false, 0, false, {"keldapv0://", "x", ""}},
      {"PEP:garbage\nzz:1\n\n\nxx\n", 1, 1, 1, false, 0, false, dflt},
      {"cp:3\r\n", 1, 3, 1, false, 0, false, dflt},
      {"sec:1\nsec:-1", 1, 1, 1, true, -1, false, dflt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new object has priority 0, but the rows without a cp line expect 1, so parse() must set
    // the defaults itself before reading.
    PeerCapabilities caps;
    std::string error;
    ASSERT_TRUE(caps.parse(c.text, error)) << error;
    EXPECT_EQ(caps.supportedSockets, c.sockets);
    EXPECT_EQ(caps.channelPriority, c.priority);
    EXPECT_EQ(caps.sessionNegotiation, c.sessionNegotiation);
    EXPECT_EQ(caps.secureModeSupported, c.secureSupported);
    EXPECT_EQ(caps.secureMode, c.secureMode);
    EXPECT_EQ(caps.fastPathSupported, c.fastPath);
    EXPECT_EQ(caps.protocols, c.protocols);
    EXPECT_TRUE(caps.preferredEndpoints.empty());
  }
}

TEST(PeerCapabilitiesTest, DuplicateEndpointsCountOnce) {
  PeerCapabilities caps;
  // Duplicates are recognised after reading, not by their text: port 080 is decimal 80, and the
  // character between the closing bracket and the port may be anything, so each pair yields one
  // endpoint.
  ASSERT_TRUE(caps.parse("pep:10.0.0.1:80\npep:10.0.0.1:080\nep:[::1]:80\nep:[::1]x80"));
  EXPECT_EQ(caps.preferredEndpoints, EndpointSet{ep("10.0.0.1", 80)});
  EXPECT_EQ(caps.nonPreferredEndpoints, EndpointSet{ep("::1", 80)});
}

TEST(PeerCapabilitiesTest, MalformedTextsAreRefused) {
  std::string manyEndpoints;
  for (int i = 0; i <= 256; ++i)
    manyEndpoints +=
        "pep:10.0.1." + std::to_string(i % 256) + ":" + std::to_string(1000 + i) + "\n";
  std::string manyProtocols;
  // 32 names are enough to exceed a limit of 32 because the default protocol already takes one
  // place.
  for (int i = 0; i < 32; ++i) manyProtocols += "p:proto" + std::to_string(i) + "\n";

  struct Case {
    std::string text;
    std::string errorPart;
  };
  // A carriage return is refused after an endpoint's port, though it is tolerated after a number.
  // Control characters appear escaped in messages, as \x0d or \x00. The text with an embedded NUL
  // is given its length of 18, since it would otherwise end at the NUL.
  const Case cases[] = {
      {"pep:", "does not contain a colon"},
      {"ep:", "does not contain a colon"},
      {"pep:node1.example.com:80", "address part is invalid"},
      {"pep:10.0.0.1:80\r\n", "invalid port number=80\\x0d"},
      {"ep:10.0.0.1:70000", "invalid port number=70000"},
      {"ep:[::1", "has a [ but no ]"},
      {"ep:[::1]", "invalid port number="},
      {"ep:[::1%eth0]:80", "address part is invalid"},
      {std::string("pep:10.0.0.1\0zz:80", 18), "10.0.0.1\\x00zz:80 address part is invalid"},
      {"ns:-1", "number out of range"},
      {"ns:4294967296", "number out of range"},
      {"sn:99999999999999999999999", "number out of range"},
      {"cp:2147483648", "number out of range"},
      {"sec:-2147483649", "number out of range"},
      {"p:" + std::string(257, 'x'), "protocol name longer than 256"},
      {manyProtocols, "more than 32 protocols"},
      {manyEndpoints, "more than 256 endpoints"},
      {std::string(kMaxCapabilitiesTextSize + 1, '\n'), "exceeds the limit"},
  };
  for (const auto& c : cases) {
    // Some texts are very long, so the trace shows only their first 80 characters.
    SCOPED_TRACE(c.text.substr(0, 80));
    PeerCapabilities caps;
    std::string error;
    EXPECT_FALSE(caps.parse(c.text, error));
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    EXPECT_FALSE(caps.parse(c.text));
  }
}

TEST(PeerCapabilitiesTest, ParseKeepsWhatWasReadBeforeTheError) {
  PeerCapabilities caps;
  // Lines take effect in order and reading stops at the first bad one: ns:3 is stored and ns:7 is
  // never reached. A caller must not take a refused object for an unchanged one.
  EXPECT_FALSE(caps.parse("ns:3\npep:bad\nns:7\n"));
  EXPECT_EQ(caps.supportedSockets, 3u);
}

// Brackets keep the colons of an IPv6 address apart from the one before the port. A mapped address
// is written as IPv6, not shortened to its IPv4 part.
TEST(EndpointTextTest, Writing) {
  EXPECT_EQ(endpointToString(ep("10.0.0.1", 80)), "10.0.0.1:80");
  EXPECT_EQ(endpointToString(ep("::1", 80)), "[::1]:80");
  EXPECT_EQ(endpointToString(ep("::ffff:10.0.0.1", 80)), "[::ffff:10.0.0.1]:80");
  EXPECT_EQ(endpointToString(tcp::endpoint(boost::asio::ip::make_address_v6("fe80::1%2"), 7)),
            "[fe80::1%2]:7");
}

TEST(EndpointTextTest, Reading) {
  EXPECT_EQ(parseEndpoint("[::1]:80"), ep("::1", 80));
  EXPECT_EQ(parseEndpoint("[::1]x80"), ep("::1", 80));
  // A signed port is accepted and a negative one wraps to 16 bits, so -1 becomes 65535. A leading
  // zero doesn't mean octal: +081 is 81.
  EXPECT_EQ(parseEndpoint("10.0.0.1:-1"), ep("10.0.0.1", 65535));
  EXPECT_EQ(parseEndpoint("10.0.0.1:+081"), ep("10.0.0.1", 81));
  EXPECT_EQ(parseEndpoint("10.0.0.1:-0"), ep("10.0.0.1", 0));
  auto scoped = parseEndpoint("[fe80::1%4]:9");
  EXPECT_EQ(scoped.address().to_v6().scope_id(), 4u);
  EXPECT_EQ(endpointToString(scoped), "[fe80::1%4]:9");
}

TEST(EndpointTextTest, ReadingErrors) {
  // The port is judged before the address, which is why x:99999 reports the port although x is no
  // address either. Scope identifiers must be numbers that fit and belong to IPv6 only.
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.1", "10.0.0.1 does not contain a colon (:)"},
      {"[::1", "[::1 has a [ but no ]"},
      {"10.0.0.1:70000", "invalid port number=70000"},
      {"host:80", "host:80 address part is invalid"},
      {"x:99999", "invalid port number=99999"},
      {"10.0.0.1:", "invalid port number="},
      {"10.0.0.1:+", "invalid port number=+"},
      {"10.0.0.1:8 0", "invalid port number=8 0"},
      {"fe80:80", "fe80:80 address part is invalid"},
      {"010.0.0.1:80", "010.0.0.1:80 address part is invalid"},
      {"[::1%]:80", "[::1%]:80 address part is invalid"},
      {"[::1%99999999999]:80", "[::1%99999999999]:80 address part is invalid"},
      {"[10.0.0.1%1]:80", "[10.0.0.1%1]:80 address part is invalid"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      parseEndpoint(text);
      // Reached only when nothing was thrown. An exception of another type isn't caught below and
      // fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// The debug text is compared character by character, spacing included. It doesn't show
// channelPriority or secureMode, so a difference in those can't be seen from it.
TEST(PeerCapabilitiesTest, DebugAndInfoForms) {
  PeerInfo info;
  info.peerIdentity = Guid::filled(0xab);
  info.peerCaps.preferredEndpoints = {ep("10.0.0.1", 80), ep("10.0.0.2", 80)};
  info.peerCaps.protocols.push_back("x://");
  info.peerCaps.supportedSockets = 3;
  info.peerCaps.sessionNegotiation = 2;
  info.peerCaps.secureModeSupported = true;
  EXPECT_EQ(info.toString(),
            "{ peerIdentity=abababab-abab-abab-abab-abababababab; peerCaps={ "
            "preferredEndpoints={ {10.0.0.1:80, 10.0.0.2:80} }, nonPreferredEndpoints={ {} }, "
            "protocols={ keldapv0://,x:// }, supportedSockets { 3 }, sessionNegotiation={ 2 }, "
            "secureModeSupported={ 1 },fastPathSupported={ 0 } }; }");
}

// The result's own priority starts at 1 while the capabilities inside it start at 0. Unset
// endpoints are the IPv4 wildcard with port 0.
TEST(NegotiationResultTest, Defaults) {
  NegotiationResult result;
  EXPECT_TRUE(result.peerIdentity.isNil());
  EXPECT_FALSE(result.channel);
  EXPECT_EQ(result.remoteEndpoint, ep("0.0.0.0", 0));
  EXPECT_EQ(result.localEndpoint, ep("0.0.0.0", 0));
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.priority, 1u);
  EXPECT_EQ(result.negotiatedSockets, 1u);
  EXPECT_EQ(result.peerCaps.channelPriority, 0);
  NegotiationResult copy = result;
  EXPECT_EQ(copy.toString(), result.toString());
}

}  // namespace
}  // namespace net::messaging

#include "platform/interfaces.h"

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Interfaces, LoopbackIsAnUpIPv4AddressListedOnce) {
  std::error_code ec;
  const auto addresses = upIPv4Addresses(ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::count(addresses.begin(), addresses.end(), "127.0.0.1"), 1);
  for (const auto& address : addresses) EXPECT_EQ(address.find(':'), std::string::npos) << address;
}

std::uint32_t v4(const char* text) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
  return ntohl(address.s_addr);
}

// What the system takes as a broadcast address of an interface: the one it
// announces and its subnet's directed one, never one of its own addresses,
// and none on a link of 31 or 32 bits.
TEST(Interfaces, TheBroadcastAddressesOfAnInterfaceAreItsSubnetsAndTheOneItAnnounces) {
  const std::vector<Ipv4InterfaceAddress> machine = {
      {"lo", v4("127.0.0.1"), v4("255.0.0.0"), std::nullopt},
      {"eth0", v4("192.0.2.10"), v4("255.255.255.0"), v4("192.0.2.255")},
      // An announced broadcast other than the subnet's: both are taken.
      {"eth1", v4("198.51.100.10"), v4("255.255.255.0"), v4("198.51.100.127")},
      {"wg0", v4("10.9.0.1"), v4("255.255.255.255"), std::nullopt},
      {"p2p0", v4("10.8.0.2"), v4("255.255.255.254"), std::nullopt},
      // The directed broadcast of eth2's subnet is an address of eth3's.
      {"eth2", v4("203.0.113.1"), v4("255.255.255.0"), v4("203.0.113.255")},
      {"eth3", v4("203.0.113.255"), v4("255.255.0.0"), std::nullopt},
      {"eth4", v4("10.0.0.1"), v4("0.0.0.0"), std::nullopt},
  };
  struct Case {
    const char* address;
    const char* interface;  // empty: no interface's broadcast
  };
  const Case cases[] = {
      {"127.255.255.255", "lo"},
      {"192.0.2.255", "eth0"},
      {"198.51.100.255", "eth1"},
      {"198.51.100.127", "eth1"},
      {"127.0.0.1", ""},
      {"127.1.2.3", ""},
      {"192.0.2.10", ""},
      {"192.0.2.254", ""},
      {"192.0.2.0", ""},
      {"10.9.0.1", ""},
      {"10.8.0.3", ""},
      {"10.8.0.255", ""},
      {"203.0.113.255", ""},
      {"203.0.255.255", "eth3"},
      // Every interface's: refused as such elsewhere, never as one's own.
      {"255.255.255.255", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(interfaceBroadcastingTo(v4(c.address), machine), c.interface);
  }
}

// The machine's own list: the loopback interface's subnet 127.0.0.0/8 has
// its broadcast address, which the loopback interface announces nowhere.
TEST(Interfaces, TheLoopbacksBroadcastAddressIsFoundOnThisMachine) {
  std::error_code ec;
  const std::vector<Ipv4InterfaceAddress> addresses = ipv4InterfaceAddresses(ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto loopback =
      std::find_if(addresses.begin(), addresses.end(),
                   [](const Ipv4InterfaceAddress& a) { return a.address == v4("127.0.0.1"); });
  ASSERT_NE(loopback, addresses.end());
  EXPECT_EQ(loopback->interface, "lo");
  EXPECT_EQ(loopback->netmask, v4("255.0.0.0"));
  EXPECT_EQ(interfaceBroadcastingTo(v4("127.255.255.255"), addresses), "lo");
  EXPECT_EQ(interfaceBroadcastingTo(v4("127.0.0.1"), addresses), "");
}

// The system's own setting for new IPv6 sockets decides whether "::" holds
// the port for IPv4 too.
TEST(Interfaces, WhetherTheIPv6WildcardTakesIPv4IsTheSystemsSetting) {
  std::ifstream setting("/proc/sys/net/ipv6/bindv6only");
  int v6only = -1;
  if (!(setting >> v6only)) GTEST_SKIP() << "no IPv6 here (no net.ipv6.bindv6only)";
  EXPECT_EQ(ipv6WildcardTakesIPv4(), v6only == 0);
}

}  // namespace
}  // namespace platform

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// The IPv4 address of every interface that is up, as dotted text, in the
// order the system lists them, each address once. An error (errno of
// getifaddrs) leaves the result empty.
std::vector<std::string> upIPv4Addresses(std::error_code& ec);

// One IPv4 address of an interface. Addresses and masks in host order.
struct Ipv4InterfaceAddress {
  std::string interface;  // its name, or the address's label ("eth0:1")
  std::uint32_t address = 0;
  std::uint32_t netmask = 0;
  // The broadcast address the interface announces for it, if any.
  std::optional<std::uint32_t> broadcast;
};

// Every IPv4 address of every interface, up or not, in the order the system
// lists them. An error (errno of getifaddrs) leaves the result empty.
std::vector<Ipv4InterfaceAddress> ipv4InterfaceAddresses(std::error_code& ec);

// The broadcast addresses that the system takes as such for `entry`: the one
// it announces, and the directed broadcast of its subnet (all host bits set)
// unless its prefix is 31 or 32 bits long, where there is none (a
// point-to-point link, a single address). 255.255.255.255 is left out: it is
// every interface's. Pure.
std::vector<std::uint32_t> broadcastAddressesOf(const Ipv4InterfaceAddress& entry);

// The interface that `address` (host order) is a broadcast address of
// (broadcastAddressesOf), or an empty text when it is none's, or when it is
// also an address of an interface (which the system then takes as its own).
// Pure.
std::string interfaceBroadcastingTo(std::uint32_t address,
                                    const std::vector<Ipv4InterfaceAddress>& addresses);

// Whether an IPv6 socket bound to the unspecified address "::" takes IPv4
// connections too, as the system makes new sockets (IPV6_V6ONLY off, the
// sysctl net.ipv6.bindv6only at 0): then it holds the port for IPv4 as
// well. False where no IPv6 socket can be made.
bool ipv6WildcardTakesIPv4();

}  // namespace platform

/*
 * Reads the machine's IPv4 addresses through getifaddrs and works out which interface an address
 * is a broadcast address of. Both listing functions walk a linked list that interfaceList fetches
 * and whose owner frees it on every return. The entries of ipv4InterfaceAddresses can be handed to
 * interfaceBroadcastingTo, which asks broadcastAddressesOf about them one by one and makes no
 * system call. ipv6WildcardTakesIPv4 stands apart and asks a socket of its own.
 */
#include "platform/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace platform {

namespace {

// The list of getifaddrs, freed with the owner.
using InterfaceList = std::unique_ptr<ifaddrs, void (*)(ifaddrs*)>;

// On failure the owner holds null, for which unique_ptr calls no deleter.
InterfaceList interfaceList(std::error_code& ec) {
  ec.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    ec = {errno, std::generic_category()};
    return {nullptr, ::freeifaddrs};
  }
  return {list, ::freeifaddrs};
}

std::uint32_t hostOrder(const sockaddr* address) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

}  // namespace

std::vector<std::string> upIPv4Addresses(std::error_code& ec) {
  const InterfaceList list = interfaceList(ec);
  if (ec) return {};
  std::vector<std::string> addresses;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family is
    // read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    // An address on two interfaces (or listed twice) is one endpoint.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  return addresses;
}

std::vector<Ipv4InterfaceAddress> ipv4InterfaceAddresses(std::error_code& ec) {
  const InterfaceList list = interfaceList(ec);
  if (ec) return {};
  std::vector<Ipv4InterfaceAddress> addresses;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    Ipv4InterfaceAddress address;
    address.interface = entry->ifa_name;
    address.address = hostOrder(entry->ifa_addr);
    if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
      address.netmask = hostOrder(entry->ifa_netmask);
    }
    // The union holds the far end of a point-to-point link otherwise.
    if ((entry->ifa_flags & IFF_BROADCAST) != 0 && entry->ifa_broadaddr != nullptr &&
        entry->ifa_broadaddr->sa_family == AF_INET) {
      address.broadcast = hostOrder(entry->ifa_broadaddr);
    }
    addresses.push_back(std::move(address));
  }
  return addresses;
}

std::vector<std::uint32_t> broadcastAddressesOf(const Ipv4InterfaceAddress& entry) {
  constexpr std::uint32_t kLimited = 0xffffffffu;
  std::vector<std::uint32_t> broadcasts;
  if (entry.broadcast && *entry.broadcast != kLimited && *entry.broadcast != 0) {
    broadcasts.push_back(*entry.broadcast);
  }
  // A mask of 31 or 32 bits leaves at most one host bit: no broadcast (as
  // the system sets up its routes, RFC 3021 for 31).
  const std::uint32_t hostBits = ~entry.netmask;
  if (hostBits > 1) {
    const std::uint32_t directed = entry.address | hostBits;
    if (directed != kLimited &&
        std::find(broadcasts.begin(), broadcasts.end(), directed) == broadcasts.end()) {
      broadcasts.push_back(directed);
    }
  }
  return broadcasts;
}

std::string interfaceBroadcastingTo(std::uint32_t address,
                                    const std::vector<Ipv4InterfaceAddress>& addresses) {
  const bool own = std::any_of(addresses.begin(), addresses.end(),
                               [&](const Ipv4InterfaceAddress& a) { return a.address == address; });
  if (own) return {};
  // When several interfaces share the broadcast address, the first in the list is named.
  for (const Ipv4InterfaceAddress& entry : addresses) {
    const std::vector<std::uint32_t> broadcasts = broadcastAddressesOf(entry);
    if (std::find(broadcasts.begin(), broadcasts.end(), address) != broadcasts.end()) {
      return entry.interface;
    }
  }
  return {};
}

bool ipv6WildcardTakesIPv4() {
  // The socket is never bound or connected; a new one already carries the system's default for the
  // option.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int v6only = 1;
  socklen_t size = sizeof v6only;
  const bool read = ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &size) == 0;
  ::close(fd);
  // An option that cannot be read counts as no.
  return read && v6only == 0;
}

}  // namespace platform

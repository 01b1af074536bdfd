#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/messaging/acceptbounds.h"

// Fitting the bounds on what connects in to the descriptors the process may
// hold. Bounds that the limit cannot hold do not act: a flood within them
// uses every descriptor up first, and then no node, the cluster's own
// included, gets in, nor can quorumd open a file. Lowered to fit, they act
// as they do with room, and the few nodes of a cluster still fit.
namespace arbiter {

// Descriptors quorumd holds beside the sockets of what connects in and its
// listeners: the databases with their -wal, -shm and journal files, a state
// import's shadow database, the log, the instance lock, the event loops'
// epoll, event and timer descriptors, the system log's socket and the
// standard streams; about 25 at rest, and room for more.
inline constexpr std::uint64_t kOwnDescriptors = 128;

// Each listen endpoint's TCP listener and UDP socket.
inline constexpr std::uint64_t kDescriptorsPerListenEndpoint = 2;

// The descriptors that `bounds` need beside quorumd's own, with
// `listenEndpoints` endpoints. Pure.
std::uint64_t descriptorsNeeded(const net::messaging::AcceptBounds& bounds,
                                std::size_t listenEndpoints);

struct DescriptorFit {
  net::messaging::AcceptBounds bounds;
  // One line when the bounds were lowered (naming the limit, what the
  // configured bounds need, the bounds used and the limit that keeps them);
  // empty when they fit.
  std::string warning;
};

// The configured bounds when `limit` holds them (descriptorsNeeded), else
// those that do not fit lowered to one common level, the highest at which
// their sockets fit in what is left beside quorumd's own: a bound below that
// level keeps its value, and none goes below one. Throws StartFault
// configuration when not even one negotiation and one peer fit (a limit that
// no restart raises), naming what the configured bounds need. Pure.
DescriptorFit fitToDescriptorLimit(const net::messaging::AcceptBounds& configured,
                                   std::uint64_t limit, std::size_t listenEndpoints);

}  // namespace arbiter

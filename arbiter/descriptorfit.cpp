#include "arbiter/descriptorfit.h"

#include <algorithm>

#include <boost/format.hpp>

#include "arbiter/rizirov.h"
#include "common/classlib/settings.h"
#include "net/messaging/acceptbounds.h"
#include "platform/systemd_unit.h"

namespace arbiter {

namespace {

std::uint64_t ownDescriptors(std::size_t listenEndpoints) {
  return kOwnDescriptors + kDescriptorsPerListenEndpoint * listenEndpoints;
}

// The highest level L at which the bounds, each cut to L where it is above
// it, fit in `room` sockets; 0 when not even one of each fits. Exact integer
// arithmetic: a share of the room worked out in floating point can round a
// small bound beside a very large one down to nothing.
std::uint64_t commonLevel(const net::messaging::AcceptBounds& configured, std::uint64_t room) {
  const auto socketsAt = [&configured](std::uint64_t level) {
    return std::min<std::uint64_t>(configured.pendingNegotiations, level) +
           net::messaging::kSocketsPerAcceptedPeer *
               std::min<std::uint64_t>(configured.acceptedPeers, level);
  };
  // socketsAt() grows with the level: the highest that fits, by halving.
  std::uint64_t fits = 0;
  std::uint64_t tooHigh =
      std::uint64_t{std::max(configured.pendingNegotiations, configured.acceptedPeers)} + 1;
  while (tooHigh - fits > 1) {
    const std::uint64_t middle = fits + (tooHigh - fits) / 2;
    (socketsAt(middle) <= room ? fits : tooHigh) = middle;
  }
  return fits;
}

}  // namespace

// The unit asks for enough for the default bounds with room to spare.
static_assert(kOwnDescriptors + 2 * kDescriptorsPerListenEndpoint +
                      settings::kMaxPendingNegotiations.defaultValue +
                      net::messaging::kSocketsPerAcceptedPeer *
                          settings::kMaxAcceptedPeers.defaultValue <=
                  platform::kServiceDescriptorLimit / 2,
              "the unit's LimitNOFILE must hold the default bounds twice");

std::uint64_t descriptorsNeeded(const net::messaging::AcceptBounds& bounds,
                                std::size_t listenEndpoints) {
  return ownDescriptors(listenEndpoints) + net::messaging::socketsWithin(bounds);
}

DescriptorFit fitToDescriptorLimit(const net::messaging::AcceptBounds& configured,
                                   std::uint64_t limit, std::size_t listenEndpoints) {
  const std::uint64_t needed = descriptorsNeeded(configured, listenEndpoints);
  if (limit >= needed) return {configured, {}};
  const std::uint64_t own = ownDescriptors(listenEndpoints);
  const std::uint64_t room = limit > own ? limit - own : 0;
  // Only the bounds that do not fit are lowered, all to one level: a small
  // bound beside a large one keeps its value rather than a share of the
  // room that rounds it away, and equal bounds stay equal.
  const std::uint64_t level = commonLevel(configured, room);
  const net::messaging::AcceptBounds fitted{
      static_cast<std::uint32_t>(std::min<std::uint64_t>(configured.pendingNegotiations, level)),
      static_cast<std::uint32_t>(std::min<std::uint64_t>(configured.acceptedPeers, level))};
  const std::string configuredText = (boost::format("/Net/Messaging/MaxPendingNegotiations %1% and "
                                                    "/Net/Messaging/MaxAcceptedPeers %2%") %
                                      configured.pendingNegotiations % configured.acceptedPeers)
                                         .str();
  // Below one of each, no node could get in at all.
  if ((configured.pendingNegotiations > 0 && fitted.pendingNegotiations == 0) ||
      (configured.acceptedPeers > 0 && fitted.acceptedPeers == 0)) {
    throw StartFault(StartFailure::configuration,
                     (boost::format("The descriptor limit %1% cannot hold quorumd's own %2% "
                                    "descriptors and one peer: raise it (LimitNOFILE=) to %3% "
                                    "for %4%") %
                      limit % own % needed % configuredText)
                         .str());
  }
  const std::string warning =
      (boost::format("The descriptor limit %1% is below the %2% descriptors that %3% need (one "
                     "per negotiation, two per peer, %4% of quorumd's own): using %5% and %6%; "
                     "raise the limit (LimitNOFILE=) to %2% to keep them") %
       limit % needed % configuredText % own % fitted.pendingNegotiations % fitted.acceptedPeers)
          .str();
  return {fitted, warning};
}

}  // namespace arbiter

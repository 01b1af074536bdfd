#include "arbiter/descriptorfit.h"

#include <algorithm>
#include <cmath>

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

// `value` scaled by `numerator` / `denominator` (numerator < denominator),
// rounded down or one above: the caller trims what does not fit.
std::uint32_t scaled(std::uint32_t value, std::uint64_t numerator, std::uint64_t denominator) {
  const double share = static_cast<double>(numerator) / static_cast<double>(denominator);
  return static_cast<std::uint32_t>(std::floor(static_cast<double>(value) * share));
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
  const std::uint64_t sockets = net::messaging::socketsWithin(configured);
  net::messaging::AcceptBounds fitted{scaled(configured.pendingNegotiations, room, sockets),
                                      scaled(configured.acceptedPeers, room, sockets)};
  while (net::messaging::socketsWithin(fitted) > room) {
    if (fitted.pendingNegotiations >= fitted.acceptedPeers) {
      --fitted.pendingNegotiations;
    } else {
      --fitted.acceptedPeers;
    }
  }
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

#include "arbiter/descriptorfit.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "arbiter/rizirov.h"
#include "net/messaging/acceptbounds.h"

namespace arbiter {
namespace {

using net::messaging::AcceptBounds;

// What a limit does to the bounds: kept while it holds them with quorumd's
// own 128 and two per listen endpoint, else both lowered alike until their
// sockets fit in the rest; never more than the limit, and a start refused
// where not one peer fits.
TEST(DescriptorFit, TheBoundsAreKeptLoweredToFitOrTheStartIsRefused) {
  struct Case {
    const char* name;
    AcceptBounds configured;
    std::uint64_t limit;
    std::size_t endpoints;
    AcceptBounds expected;
    bool warned;
  };
  const Case cases[] = {
      {"the unit's limit holds the defaults", {1024, 1024}, 8192, 1, {1024, 1024}, false},
      {"exactly enough", {1024, 1024}, 3202, 1, {1024, 1024}, false},
      {"one short", {1024, 1024}, 3201, 1, {1023, 1023}, true},
      {"systemd's default soft limit", {1024, 1024}, 1024, 1, {298, 298}, true},
      {"each listen endpoint takes two", {1024, 1024}, 1024, 4, {296, 296}, true},
      {"the proportion stays", {100, 1000}, 1130, 1, {47, 476}, true},
      {"no accepted peers wanted", {1024, 0}, 512, 1, {382, 0}, true},
      {"barely one of each", {1024, 1024}, 133, 1, {1, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DescriptorFit fit = fitToDescriptorLimit(c.configured, c.limit, c.endpoints);
    EXPECT_EQ(fit.bounds.pendingNegotiations, c.expected.pendingNegotiations);
    EXPECT_EQ(fit.bounds.acceptedPeers, c.expected.acceptedPeers);
    EXPECT_LE(descriptorsNeeded(fit.bounds, c.endpoints), c.limit);
    EXPECT_EQ(!fit.warning.empty(), c.warned) << fit.warning;
    EXPECT_EQ(fit.warning.find('\n'), std::string::npos) << fit.warning;
  }

  const DescriptorFit lowered = fitToDescriptorLimit({1024, 1024}, 1024, 1);
  EXPECT_EQ(lowered.warning,
            "The descriptor limit 1024 is below the 3202 descriptors that "
            "/Net/Messaging/MaxPendingNegotiations 1024 and /Net/Messaging/MaxAcceptedPeers 1024 "
            "need (one per negotiation, two per peer, 130 of quorumd's own): using 298 and 298; "
            "raise the limit (LimitNOFILE=) to 3202 to keep them");

  for (const std::uint64_t limit : {std::uint64_t{132}, std::uint64_t{100}, std::uint64_t{0}}) {
    SCOPED_TRACE(limit);
    try {
      fitToDescriptorLimit({1024, 1024}, limit, 1);
      ADD_FAILURE() << "not refused";
    } catch (const StartFault& e) {
      EXPECT_EQ(e.kind(), StartFailure::configuration);
      EXPECT_EQ(std::string(e.what()),
                "The descriptor limit " + std::to_string(limit) +
                    " cannot hold quorumd's own 130 descriptors and one peer: raise it "
                    "(LimitNOFILE=) to 3202 for /Net/Messaging/MaxPendingNegotiations 1024 and "
                    "/Net/Messaging/MaxAcceptedPeers 1024");
    }
  }
}

}  // namespace
}  // namespace arbiter

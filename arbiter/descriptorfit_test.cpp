#include "arbiter/descriptorfit.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "arbiter/rizirov.h"
#include "net/messaging/acceptbounds.h"
#include "platform/systemd_unit.h"

namespace arbiter {
namespace {

using net::messaging::AcceptBounds;

constexpr std::uint32_t kLargest = 2147483647;  // either setting's range ends here

// What every fit must be: within the limit, each bound at most its
// configured value and at least one, and only what does not fit lowered,
// all to one level, the highest that fits (raising every lowered bound by
// one would not).
void expectSoundFit(const AcceptBounds& configured, std::uint64_t limit, std::size_t endpoints,
                    const AcceptBounds& fitted) {
  EXPECT_LE(descriptorsNeeded(fitted, endpoints), limit);
  EXPECT_GE(fitted.pendingNegotiations, 1u);
  EXPECT_GE(fitted.acceptedPeers, 1u);
  EXPECT_LE(fitted.pendingNegotiations, configured.pendingNegotiations);
  EXPECT_LE(fitted.acceptedPeers, configured.acceptedPeers);
  if (fitted == configured) return;
  const bool pendingLowered = fitted.pendingNegotiations < configured.pendingNegotiations;
  const bool peersLowered = fitted.acceptedPeers < configured.acceptedPeers;
  const std::uint32_t level = pendingLowered ? fitted.pendingNegotiations : fitted.acceptedPeers;
  // Each bound is the level, or its configured value where that lies below.
  EXPECT_EQ(fitted.pendingNegotiations, std::min(configured.pendingNegotiations, level));
  EXPECT_EQ(fitted.acceptedPeers, std::min(configured.acceptedPeers, level));
  const AcceptBounds raised{fitted.pendingNegotiations + (pendingLowered ? 1u : 0u),
                            fitted.acceptedPeers + (peersLowered ? 1u : 0u)};
  EXPECT_GT(descriptorsNeeded(raised, endpoints), limit) << "lowered further than needed";
}

// What a limit does to the bounds: kept while it holds them with quorumd's
// own 128 and two per listen endpoint, else those that do not fit lowered
// to one level until their sockets fit in the rest; never more than the
// limit, never below one, and a start refused where not one peer fits.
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
      {"a bound that fits keeps its value", {100, 1000}, 1130, 1, {100, 450}, true},
      {"no accepted peers wanted", {1024, 0}, 512, 1, {382, 0}, true},
      {"barely one of each", {1024, 1024}, 133, 1, {1, 1}, true},
      {"one negotiation beside many peers", {1, 1024}, 1024, 1, {1, 446}, true},
      {"one peer beside many negotiations", {1024, 1}, 1024, 1, {892, 1}, true},
      {"the most peers at the unit's limit", {1024, kLargest}, 8192, 1, {1024, 3519}, true},
      {"the most negotiations at the unit's limit", {kLargest, 1024}, 8192, 1, {6014, 1024}, true},
      {"both at their most at the unit's limit", {kLargest, kLargest}, 8192, 1, {2687, 2687}, true},
      {"both at their most at systemd's default soft limit",
       {kLargest, kLargest},
       1024,
       1,
       {298, 298},
       true},
      {"both at their most, one of each left", {kLargest, kLargest}, 133, 1, {1, 1}, true},
      {"one negotiation, one of each left", {1, 1024}, 133, 1, {1, 1}, true},
      {"one peer, one of each left", {1024, 1}, 133, 1, {1, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DescriptorFit fit = fitToDescriptorLimit(c.configured, c.limit, c.endpoints);
    EXPECT_EQ(fit.bounds.pendingNegotiations, c.expected.pendingNegotiations);
    EXPECT_EQ(fit.bounds.acceptedPeers, c.expected.acceptedPeers);
    EXPECT_LE(descriptorsNeeded(fit.bounds, c.endpoints), c.limit);
    EXPECT_EQ(!fit.warning.empty(), c.warned) << fit.warning;
    EXPECT_EQ(fit.warning.find('\n'), std::string::npos) << fit.warning;
    if (c.configured.acceptedPeers > 0)
      expectSoundFit(c.configured, c.limit, c.endpoints, fit.bounds);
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

// The figure named, in the warning and in a refusal, is what the configured
// bounds need, however large: a limit that the unit could raise to.
TEST(DescriptorFit, TheFigureNamedIsWhatTheConfiguredBoundsNeed) {
  EXPECT_EQ(fitToDescriptorLimit({1024, kLargest}, 8192, 1).warning,
            "The descriptor limit 8192 is below the 4294968448 descriptors that "
            "/Net/Messaging/MaxPendingNegotiations 1024 and /Net/Messaging/MaxAcceptedPeers "
            "2147483647 need (one per negotiation, two per peer, 130 of quorumd's own): using "
            "1024 and 3519; raise the limit (LimitNOFILE=) to 4294968448 to keep them");
  EXPECT_EQ(fitToDescriptorLimit({1, 1024}, 1024, 1).warning,
            "The descriptor limit 1024 is below the 2179 descriptors that "
            "/Net/Messaging/MaxPendingNegotiations 1 and /Net/Messaging/MaxAcceptedPeers 1024 "
            "need (one per negotiation, two per peer, 130 of quorumd's own): using 1 and 446; "
            "raise the limit (LimitNOFILE=) to 2179 to keep them");

  struct Case {
    const char* name;
    AcceptBounds configured;
    std::uint64_t limit;  // one below quorumd's own 130, one negotiation and one peer
    const char* needed;
  };
  const Case cases[] = {
      {"one negotiation", {1, 1024}, 132, "2179"},
      {"one peer", {1024, 1}, 132, "1156"},
      {"both at their most", {kLargest, kLargest}, 132, "6442451071"},
      {"nothing left beside quorumd's own", {1, 1}, 130, "133"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      fitToDescriptorLimit(c.configured, c.limit, 1);
      ADD_FAILURE() << "not refused";
    } catch (const StartFault& e) {
      EXPECT_EQ(e.kind(), StartFailure::configuration);
      EXPECT_EQ(std::string(e.what()),
                "The descriptor limit " + std::to_string(c.limit) +
                    " cannot hold quorumd's own 130 descriptors and one peer: raise it "
                    "(LimitNOFILE=) to " +
                    c.needed + " for /Net/Messaging/MaxPendingNegotiations " +
                    std::to_string(c.configured.pendingNegotiations) +
                    " and /Net/Messaging/MaxAcceptedPeers " +
                    std::to_string(c.configured.acceptedPeers));
    }
  }
}

// Every value within the settings' ranges (1 to 2147483647 each) starts at
// the unit's own limit, and at systemd's default soft limit, with one or
// several listen addresses: the fit holds what it must and lowers no more.
TEST(DescriptorFit, EveryValueInTheSettingsRangesFitsTheUnitsLimit) {
  const std::uint32_t values[] = {1, 2, 3, 100, 1024, 65535, 1u << 30, kLargest - 1, kLargest};
  for (const std::uint64_t limit :
       {std::uint64_t{platform::kServiceDescriptorLimit}, std::uint64_t{1024}}) {
    for (const std::size_t endpoints : {std::size_t{1}, std::size_t{4}}) {
      for (const std::uint32_t pending : values) {
        for (const std::uint32_t peers : values) {
          const AcceptBounds configured{pending, peers};
          SCOPED_TRACE(std::to_string(limit) + " " + std::to_string(endpoints) +
                       " endpoints: " + std::to_string(pending) + " and " + std::to_string(peers));
          try {
            const DescriptorFit fit = fitToDescriptorLimit(configured, limit, endpoints);
            expectSoundFit(configured, limit, endpoints, fit.bounds);
            EXPECT_EQ(fit.warning.empty(), fit.bounds == configured);
          } catch (const StartFault& e) {
            ADD_FAILURE() << "refused: " << e.what();
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace arbiter

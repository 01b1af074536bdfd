#pragma once

#include <cstdint>

#include "common/classlib/perfstats.h"

namespace raru {
namespace paxos {

// The statistics points the roles and their storage count into: the
// activities a leader or replica takes and the latency and count histograms.
// The host's StatsCollector hands them out; the points live in the
// process-wide kelda::PerfStats table, so a caller keeps a pointer for as long
// as the process runs. Any thread; a null point (a full table) counts
// nothing.
class PaxosStats {
 public:
  enum Activity : std::int32_t {
    act_new_leader = 0,
    act_poison_ballot_start = 1,
    act_ldr_activation_ldr_behind = 2,
    act_ldr_activation_missing_hb = 3,
    act_ldr_activation_poison = 4,
    act_send_dropped_msg = 5,
    act_recv_dropped_msg = 6,
    act_reproposals = 7,
    act_num_activities = 8,  // the number of activities; no point
  };

  virtual ~PaxosStats() = default;

  // The point of `activity` (0..7); null for another value or a full table.
  virtual kelda::PerfStats::CollectionPoint* counter(Activity activity) = 0;
  virtual kelda::PerfStats::CollectionPoint* storageLatencyHistogram() = 0;
  virtual kelda::PerfStats::CollectionPoint* commandLatencyHistogram() = 0;
  virtual kelda::PerfStats::CollectionPoint* quorumReadLatencyHistogram() = 0;
  virtual kelda::PerfStats::CollectionPoint* callbackLatencyHistogram() = 0;
  virtual kelda::PerfStats::CollectionPoint* scoutCountPerCommandHistogram() = 0;
};

}  // namespace paxos
}  // namespace raru

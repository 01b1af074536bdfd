#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/logger.h"
#include "common/classlib/perfstats.h"
#include "common/classlib/timerqueue.h"
#include "raru/paxos/roles/messagetype.h"
#include "raru/paxos/roles/paxosstats.h"

namespace raru {
namespace paxos {

// The Paxos statistics of one node: a count-only profiling point per message
// type and direction ("paxos.sends.<type>", "paxos.recv.<type>"; type 20 is
// the total of its direction), eight activity points ("paxos.<activity>")
// and five histograms, all in the process-wide kelda::PerfStats table, found
// or made by name (so collectors of one process share them). The collector
// hands out the points; their owners count. Every 60 seconds while started
// it computes each message point's rate over the last interval, and every
// "/Raru/Paxos/StatsReportingFrequencyInMinutes" ticks (0, the default:
// never) it logs them all in one "Paxos Stats: ..." record.
//
// Runs on the event loop given to create(): the timer, the reports and
// tick() run there. start(), stop() and log() may be called from any thread
// (they post to the loop and do not wait); the accessors from any thread.
// Times come from the loop's clock (monotonic). Owned through
// boost::shared_ptr; a posted report keeps the collector alive until it has
// run, and a timer that fires after the collector has gone does nothing.
class StatsCollector : public boost::enable_shared_from_this<StatsCollector>,
                       public PaxosStats,
                       private boost::noncopyable {
 public:
  static constexpr std::size_t kMessagePoints = 2 * (msg_num_msg_types + 1);  // 42
  static constexpr std::size_t kActivityPoints = act_num_activities;          // 8

  // A stopped collector on `loop` (not owned; it must outlive the collector
  // and the work the collector posted). Throws std::bad_cast when the
  // reporting frequency key holds a text that is not an unsigned number, and
  // what loading the static configuration throws.
  static boost::shared_ptr<StatsCollector> create(kelda::EventLoop& loop);

  // Logs "StatsCollector: Shutting down" and stops.
  ~StatsCollector() override;

  // Starts the 60-second timer; logs "StatsCollector::start(<0|1>)" with the
  // running flag before the call, and does nothing more when running.
  virtual void start();
  // Stops the timer; logs "StatsCollector::stop(<0|1>)" likewise.
  virtual void stop();
  // Asks for one report on `logger` at `level`, built and written on the
  // loop; nothing is written while the collector is stopped. Logs "Kicking
  // off StatsCollector::log()" at `level` first.
  virtual void log(const boost::shared_ptr<KeldaLogger>& logger, LogLevel level);

  // The message point of `type` (0..20) and direction; null for another
  // type or when the statistics table was full.
  virtual kelda::PerfStats::CollectionPoint* counter(MessageType type, bool received);
  // The point of `activity` (0..7); null for another value or a full table.
  kelda::PerfStats::CollectionPoint* counter(Activity activity) override;
  kelda::PerfStats::CollectionPoint* storageLatencyHistogram() override;
  kelda::PerfStats::CollectionPoint* commandLatencyHistogram() override;
  kelda::PerfStats::CollectionPoint* quorumReadLatencyHistogram() override;
  kelda::PerfStats::CollectionPoint* callbackLatencyHistogram() override;
  kelda::PerfStats::CollectionPoint* scoutCountPerCommandHistogram() override;

  // For a type 0..20 (empty / 0 otherwise): the point's name, its current
  // count (0 for a null point) and the rate computed at the last tick.
  std::string name(MessageType type, bool received) const;
  std::int64_t count(MessageType type, bool received) const;
  double rate(MessageType type, bool received) const;

  // The text of an activity value: "act_new_leader" ... "act_num_activities",
  // or "<<unknown value: <n>>>".
  static std::string activityText(std::int32_t activity);

  // The report's text (loop thread).
  std::string formatStats() const;

 private:
  explicit StatsCollector(kelda::EventLoop& loop);

  // The timer's work: refresh the rates, count down to the next report,
  // re-arm. Loop thread.
  void tick();
  // Writes the report when running and `logger` is enabled at `level`.
  // Loop thread.
  void logStats(const boost::shared_ptr<KeldaLogger>& logger, LogLevel level) const;

  static bool messageIndex(MessageType type, bool received, std::size_t& index);

  const boost::shared_ptr<KeldaLogger> logger_;
  std::atomic<bool> running_{false};  // start() and stop() on any thread; reports on the loop
  kelda::EventLoop& loop_;
  static constexpr std::uint64_t kTickMicros = 60ull * 1000 * 1000;
  std::shared_ptr<kelda::FunctionTimer> timer_;
  std::uint64_t last_tick_micros_;  // loop's clock; loop thread after construction
  std::array<std::string, kMessagePoints> message_names_;
  std::array<std::string, kActivityPoints> activity_names_;
  std::array<kelda::PerfStats::CollectionPoint*, kMessagePoints> message_points_{};
  std::array<kelda::PerfStats::CollectionPoint*, kActivityPoints> activity_points_{};
  std::array<std::int64_t, kMessagePoints> last_counts_{};  // loop thread
  std::array<double, kMessagePoints> rates_{};              // loop thread
  double latency_boundaries_[15];
  double scout_boundaries_[11];
  kelda::PerfStats::CollectionPoint* storage_latency_ = nullptr;
  kelda::PerfStats::CollectionPoint* command_latency_ = nullptr;
  kelda::PerfStats::CollectionPoint* quorum_read_latency_ = nullptr;
  kelda::PerfStats::CollectionPoint* callback_latency_ = nullptr;
  kelda::PerfStats::CollectionPoint* scout_count_ = nullptr;
  std::uint32_t reporting_frequency_;
  std::uint32_t minutes_until_report_;  // loop thread
};

}  // namespace paxos
}  // namespace raru

/*
 * Turns shared profiling counters into per-minute message rates and an occasional log report.
 * Construction looks up the points by name in the process-wide table and records their current
 * counts; owners then fetch a point and count on it directly, without passing through the
 * collector again. Once started, a timer on the event loop compares the counts with those of the
 * previous tick, stores the rates, counts down to the next report and arms itself again. Requested
 * reports are posted to the same loop, so ticks and reports do not overlap.
 */
#include "raru/paxos/host/statscollector.h"

#include <iomanip>
#include <sstream>

#include "common/classlib/settings.h"

namespace raru {
namespace paxos {

using kelda::PerfStats;

namespace {

// Indexed by activity value, so the order must match the enumeration. The last entry names the
// count value itself: activityText() can return it, but no point is created for it, because the
// constructor stops at kActivityPoints.
const char* const kActivityTexts[] = {
    "act_new_leader",
    "act_poison_ballot_start",
    "act_ldr_activation_ldr_behind",
    "act_ldr_activation_missing_hb",
    "act_ldr_activation_poison",
    "act_send_dropped_msg",
    "act_recv_dropped_msg",
    "act_reproposals",
    "act_num_activities",
};

}  // namespace

boost::shared_ptr<StatsCollector> StatsCollector::create(kelda::EventLoop& loop) {
  boost::shared_ptr<StatsCollector> collector(new StatsCollector(loop));
  // The timer reaches the collector through a weak handle: a tick that is
  // already due when the collector goes finds nothing to run.
  boost::weak_ptr<StatsCollector> weak = collector;
  // Set here and not in the constructor, because a weak handle can only be made once a shared_ptr
  // owns the object. The locked handle also keeps the collector alive until tick() returns.
  collector->timer_->setFunction([weak] {
    if (const auto alive = weak.lock()) alive->tick();
  });
  return collector;
}

// The initializers depend on the order of the members in the class: reporting_frequency_ is
// declared before minutes_until_report_, which copies it.
StatsCollector::StatsCollector(kelda::EventLoop& loop)
    : logger_(getLogger("raru.paxos.statscollector")),
      loop_(loop),
      last_tick_micros_(loop.clock().nowMicros()),
      reporting_frequency_(settings::kStatsReportingFrequencyInMinutes.getStrict()),
      minutes_until_report_(reporting_frequency_) {
  KELDA_LOG(logger_, LogLevel::info, "StatsCollector: Initializing(%1%)",
            static_cast<const void*>(this));
  PerfStats& table = PerfStats::instance();
  for (std::size_t i = 0; i < kMessagePoints; ++i) {
    // The first 21 slots are sends and the next 21 receives, the layout messageIndex() computes.
    // Slot 25, for example, is 25 % 21 = type 4, received.
    const auto type = static_cast<MessageType>(i % (msg_num_msg_types + 1));
    message_names_[i] = (i <= msg_num_msg_types ? "paxos.sends." : "paxos.recv.") + toString(type);
    message_points_[i] = table.findOrCreate(message_names_[i], PerfStats::kCountOnly);
    // The point may already hold counts from another collector in the process. Starting from the
    // present value keeps them out of the first rate.
    last_counts_[i] = PerfStats::CollectionPoint::sampleCount(message_points_[i]);
  }
  for (std::size_t a = 0; a < kActivityPoints; ++a) {
    activity_names_[a] = std::string("paxos.") + kActivityTexts[a];
    activity_points_[a] = table.findOrCreate(activity_names_[a], PerfStats::kCountOnly);
  }
  timer_ = kelda::FunctionTimer::create(kelda::FunctionTimer::Function(),
                                        boost::posix_time::microseconds(kTickMicros));
  // Each boundary doubles the one before: 0.001, 0.002, 0.004 and so on, up to 16.384 for the
  // fifteenth. The four latency histograms share this array, and the 15 passed with it must equal
  // its length.
  double boundary = 1.0 / 1000;
  for (double& b : latency_boundaries_) {
    b = boundary;
    boundary *= 2;
  }
  storage_latency_ = table.findOrCreate("paxos.storageLatencyHistogram", PerfStats::kHistogram,
                                        latency_boundaries_, 15);
  command_latency_ = table.findOrCreate("paxos.commandLatencyHistogram", PerfStats::kHistogram,
                                        latency_boundaries_, 15);
  quorum_read_latency_ = table.findOrCreate("paxos.quorumReadLatencyHistogram",
                                            PerfStats::kHistogram, latency_boundaries_, 15);
  callback_latency_ = table.findOrCreate("paxos.callbackLatencyHistogram", PerfStats::kHistogram,
                                         latency_boundaries_, 15);
  const double scouts[] = {1, 2, 3, 4, 5, 6, 7, 8, 16, 32, 64};
  std::copy(std::begin(scouts), std::end(scouts), scout_boundaries_);
  scout_count_ = table.findOrCreate("paxos.scoutCountPerCommandHistogram", PerfStats::kHistogram,
                                    scout_boundaries_, 11);
}

StatsCollector::~StatsCollector() {
  KELDA_LOG(logger_, LogLevel::info, "StatsCollector: Shutting down");
  // Does nothing when the collector was already stopped or never started.
  stop();
}

void StatsCollector::start() {
  KELDA_LOG(logger_, LogLevel::info, "StatsCollector::start(%1%)", running_.load() ? 1 : 0);
  // The exchange lets just one of several concurrent callers see false and start the timer.
  if (running_.exchange(true)) return;
  loop_.startTimer(timer_, false);
}

void StatsCollector::stop() {
  KELDA_LOG(logger_, LogLevel::info, "StatsCollector::stop(%1%)", running_.load() ? 1 : 0);
  if (!running_.exchange(false)) return;
  loop_.stopTimer(timer_, false);
}

void StatsCollector::log(const boost::shared_ptr<KeldaLogger>& logger, LogLevel level) {
  KELDA_LOG(logger, level, "Kicking off StatsCollector::log()");
  // Needs a collector owned by a shared_ptr, so it can't be called from the destructor. The
  // running flag is tested when the posted work runs, so a stop() before then suppresses the
  // report.
  boost::shared_ptr<StatsCollector> self = shared_from_this();
  loop_.post([self, logger, level] { self->logStats(logger, level); });
}

// Type 3 maps to 3 when sent and to 3 + 21 = 24 when received. On false, `index` is left
// untouched.
bool StatsCollector::messageIndex(MessageType type, bool received, std::size_t& index) {
  if (type < 0 || type > msg_num_msg_types) return false;
  index = static_cast<std::size_t>(type) + (received ? msg_num_msg_types + 1 : 0);
  return true;
}

PerfStats::CollectionPoint* StatsCollector::counter(MessageType type, bool received) {
  std::size_t index = 0;
  return messageIndex(type, received, index) ? message_points_[index] : nullptr;
}

PerfStats::CollectionPoint* StatsCollector::counter(Activity activity) {
  if (activity < 0 || activity >= act_num_activities) return nullptr;
  return activity_points_[static_cast<std::size_t>(activity)];
}

PerfStats::CollectionPoint* StatsCollector::storageLatencyHistogram() {
  return storage_latency_;
}
PerfStats::CollectionPoint* StatsCollector::commandLatencyHistogram() {
  return command_latency_;
}
PerfStats::CollectionPoint* StatsCollector::quorumReadLatencyHistogram() {
  return quorum_read_latency_;
}
PerfStats::CollectionPoint* StatsCollector::callbackLatencyHistogram() {
  return callback_latency_;
}
PerfStats::CollectionPoint* StatsCollector::scoutCountPerCommandHistogram() {
  return scout_count_;
}

std::string StatsCollector::name(MessageType type, bool received) const {
  std::size_t index = 0;
  return messageIndex(type, received, index) ? message_names_[index] : std::string();
}

std::int64_t StatsCollector::count(MessageType type, bool received) const {
  std::size_t index = 0;
  // Reads the live point, so the result can be ahead of the count in a report, which dates from
  // the last tick.
  if (!messageIndex(type, received, index)) return 0;
  return PerfStats::CollectionPoint::sampleCount(message_points_[index]);
}

double StatsCollector::rate(MessageType type, bool received) const {
  std::size_t index = 0;
  return messageIndex(type, received, index) ? rates_[index] : 0.0;
}

std::string StatsCollector::activityText(std::int32_t activity) {
  // The upper bound is inclusive here, unlike in counter(), because the text table has one entry
  // more than there are points.
  if (activity >= 0 && activity <= act_num_activities) return kActivityTexts[activity];
  return "<<unknown value: " + std::to_string(activity) + ">>";
}

void StatsCollector::tick() {
  // The loop's monotonic clock: a step of the wall clock can no longer make
  // an interval, and with it the rates, negative.
  const std::uint64_t now = loop_.clock().nowMicros();
  // The measured time is used, not the nominal 60 seconds, since a tick can run late. 120 new
  // messages in 60 seconds give a rate of 2.0.
  const double elapsedSeconds = static_cast<double>(now - last_tick_micros_) / 1000000.0;
  for (std::size_t i = 0; i < kMessagePoints; ++i) {
    const std::int64_t current = PerfStats::CollectionPoint::sampleCount(message_points_[i]);
    const std::int64_t delta = current - last_counts_[i];
    last_counts_[i] = current;
    // Two ticks at the same clock reading would otherwise divide by zero.
    rates_[i] = elapsedSeconds == 0 ? 0.0 : static_cast<double>(delta) / elapsedSeconds;
  }
  // With a frequency of 0 the first test fails, which keeps the unsigned counter from wrapping.
  // With 5, the fifth tick brings it to 0, logs and sets it back to 5. The rates are refreshed
  // above, so the report shows the interval just ended.
  if (minutes_until_report_ != 0 && --minutes_until_report_ == 0) {
    logStats(logger_, LogLevel::info);
    minutes_until_report_ = reporting_frequency_;
  }
  last_tick_micros_ = now;
  // Each tick arms the next one.
  loop_.startTimer(timer_, false);
}

void StatsCollector::logStats(const boost::shared_ptr<KeldaLogger>& logger, LogLevel level) const {
  if (!running_) return;
  // Tested first to avoid building the long text for a disabled level.
  if (!logger->isEnabled(level)) return;
  KELDA_LOG(logger, level, "%1%", formatStats());
}

// Message counts come from the last tick, so they agree with the rates beside them; activity
// counts and histograms are read at the time of the call.
std::string StatsCollector::formatStats() const {
  std::ostringstream out;
  out << "Paxos Stats: [name: counter, msgs/sec]: { ";
  for (std::size_t i = 0; i < kMessagePoints; ++i) {
    out << "[ " << message_names_[i] << ": " << last_counts_[i] << ", " << std::fixed
        << std::setprecision(3) << rates_[i] << " ]";
  }
  out << " } { ";
  for (std::size_t a = 0; a < kActivityPoints; ++a) {
    out << "[ " << activity_names_[a] << ": "
        << PerfStats::CollectionPoint::sampleCount(activity_points_[a]) << " ]";
  }
  const PerfStats::CollectionPoint* const histograms[] = {
      storage_latency_, command_latency_, quorum_read_latency_, callback_latency_, scout_count_};
  for (const PerfStats::CollectionPoint* histogram : histograms) {
    out << " } { ";
    // A histogram that found no room in the table is null and leaves an empty pair of braces.
    if (histogram != nullptr) histogram->printHistogram(out, true, 0);
  }
  out << " }";
  return out.str();
}

}  // namespace paxos
}  // namespace raru

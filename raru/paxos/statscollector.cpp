/*
 * Turns the process-wide Paxos performance counters into per-second message rates and a periodic
 * log line. The constructor finds or creates the collection points, and other code gets them
 * through the accessors to record into. Once start() has armed the timer, each tick on the event
 * loop compares the message counters with the previous tick's, stores the rates, logs when a
 * report is due and arms the timer again. rate() and the report therefore show values as of the
 * last tick, while count() reads the live counter.
 */
#include "raru/paxos/statscollector.h"

#include <iomanip>
#include <sstream>

#include "common/classlib/staticconfig.h"

namespace raru {
namespace paxos {

using kelda::PerfStats;

namespace {

// Indexed by the numeric Activity value, so the order must follow that enumeration. The last entry
// names the end marker itself, which activityText() accepts and counter() refuses.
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

// The timer's function is set here and not in the constructor, because a weak handle can be taken
// only once a shared pointer owns the object.
boost::shared_ptr<StatsCollector> StatsCollector::create(kelda::EventLoop& loop) {
  boost::shared_ptr<StatsCollector> collector(new StatsCollector(loop));
  // The timer reaches the collector through a weak handle: a tick that is
  // already due when the collector goes finds nothing to run.
  boost::weak_ptr<StatsCollector> weak = collector;
  collector->timer_->setFunction([weak] {
    if (const auto alive = weak.lock()) alive->tick();
  });
  return collector;
}

StatsCollector::StatsCollector(kelda::EventLoop& loop)
    : logger_(getLogger(__FILE__)),
      loop_(loop),
      lastTickMicros_(loop.clock().nowMicros()),
      reportingFrequency_(getStaticConfigValueStrict<unsigned int>(
          "/Raru/Paxos/StatsReportingFrequencyInMinutes", 0)),
      minutesUntilReport_(reportingFrequency_) {
  KELDA_LOG(logger_, LogLevel::info, "StatsCollector: Initializing(%1%)",
            static_cast<const void*>(this));
  PerfStats& table = PerfStats::instance();
  // One flat array holds both directions: indexes 0 to msg_num_msg_types are sends, and the next
  // msg_num_msg_types + 1 are receives in the same type order. messageIndex() computes the same
  // layout, so the two must change together.
  for (std::size_t i = 0; i < kMessagePoints; ++i) {
    const auto type = static_cast<MessageType>(i % (msg_num_msg_types + 1));
    messageNames_[i] = (i <= msg_num_msg_types ? "paxos.sends." : "paxos.recv.") + toString(type);
    messagePoints_[i] = table.findOrCreate(messageNames_[i], PerfStats::kCountOnly);
    // The points may already hold counts from earlier in the process; starting from the present
    // count keeps those out of the first rate.
    lastCounts_[i] = PerfStats::CollectionPoint::sampleCount(messagePoints_[i]);
  }
  for (std::size_t a = 0; a < kActivityPoints; ++a) {
    activityNames_[a] = std::string("paxos.") + kActivityTexts[a];
    activityPoints_[a] = table.findOrCreate(activityNames_[a], PerfStats::kCountOnly);
  }
  timer_ = kelda::FunctionTimer::create(kelda::FunctionTimer::Function(),
                                        boost::posix_time::microseconds(kTickMicros));
  // Each boundary doubles the one before: 0.001, 0.002, 0.004 and so on, the fifteenth being
  // 16.384. The array must be filled before the four latency histograms below are created from it.
  double boundary = 1.0 / 1000;
  for (double& b : latencyBoundaries_) {
    b = boundary;
    boundary *= 2;
  }
  storageLatency_ = table.findOrCreate("paxos.storageLatencyHistogram", PerfStats::kHistogram,
                                       latencyBoundaries_, 15);
  commandLatency_ = table.findOrCreate("paxos.commandLatencyHistogram", PerfStats::kHistogram,
                                       latencyBoundaries_, 15);
  quorumReadLatency_ = table.findOrCreate("paxos.quorumReadLatencyHistogram", PerfStats::kHistogram,
                                          latencyBoundaries_, 15);
  callbackLatency_ = table.findOrCreate("paxos.callbackLatencyHistogram", PerfStats::kHistogram,
                                        latencyBoundaries_, 15);
  // Counts 1 to 8 get a boundary each, then the steps double up to 64. The 11 passed below is the
  // length of this list and must change with it.
  const double scouts[] = {1, 2, 3, 4, 5, 6, 7, 8, 16, 32, 64};
  std::copy(std::begin(scouts), std::end(scouts), scoutBoundaries_);
  scoutCount_ = table.findOrCreate("paxos.scoutCountPerCommandHistogram", PerfStats::kHistogram,
                                   scoutBoundaries_, 11);
}

StatsCollector::~StatsCollector() {
  KELDA_LOG(logger_, LogLevel::info, "StatsCollector: Shutting down");
  stop();
}

// The exchange lets only the first of repeated calls arm the timer; the others return after
// logging.
void StatsCollector::start() {
  KELDA_LOG(logger_, LogLevel::info, "StatsCollector::start(%1%)", running_.load() ? 1 : 0);
  if (running_.exchange(true)) return;
  loop_.startTimer(timer_, false);
}

// Does nothing unless running, so the destructor can call it whether or not the collector was
// started or already stopped.
void StatsCollector::stop() {
  KELDA_LOG(logger_, LogLevel::info, "StatsCollector::stop(%1%)", running_.load() ? 1 : 0);
  if (!running_.exchange(false)) return;
  loop_.stopTimer(timer_, false);
}

// Formatting is posted to the loop because tick() rewrites the rates and last counts there. The
// task holds a shared pointer, so the collector outlives the wait. If the collector is not running
// when the task runs, no statistics are logged.
void StatsCollector::log(const boost::shared_ptr<KeldaLogger>& logger, LogLevel level) {
  KELDA_LOG(logger, level, "Kicking off StatsCollector::log()");
  boost::shared_ptr<StatsCollector> self = shared_from_this();
  loop_.post([self, logger, level] { self->logStats(logger, level); });
}

// Maps a type and direction to the flat array. If msg_num_msg_types were 20, type 3 would be index
// 3 when sent and 3 + 21 = 24 when received. The end marker itself is a valid type here; for
// anything outside the range the result is false and index is left untouched.
bool StatsCollector::messageIndex(MessageType type, bool received, std::size_t& index) {
  if (type < 0 || type > msg_num_msg_types) return false;
  index = static_cast<std::size_t>(type) + (received ? msg_num_msg_types + 1 : 0);
  return true;
}

PerfStats::CollectionPoint* StatsCollector::counter(MessageType type, bool received) {
  std::size_t index = 0;
  return messageIndex(type, received, index) ? messagePoints_[index] : nullptr;
}

PerfStats::CollectionPoint* StatsCollector::counter(Activity activity) {
  if (activity < 0 || activity >= act_num_activities) return nullptr;
  return activityPoints_[static_cast<std::size_t>(activity)];
}

PerfStats::CollectionPoint* StatsCollector::storageLatencyHistogram() {
  return storageLatency_;
}
PerfStats::CollectionPoint* StatsCollector::commandLatencyHistogram() {
  return commandLatency_;
}
PerfStats::CollectionPoint* StatsCollector::quorumReadLatencyHistogram() {
  return quorumReadLatency_;
}
PerfStats::CollectionPoint* StatsCollector::callbackLatencyHistogram() {
  return callbackLatency_;
}
PerfStats::CollectionPoint* StatsCollector::scoutCountPerCommandHistogram() {
  return scoutCount_;
}

std::string StatsCollector::name(MessageType type, bool received) const {
  std::size_t index = 0;
  return messageIndex(type, received, index) ? messageNames_[index] : std::string();
}

std::int64_t StatsCollector::count(MessageType type, bool received) const {
  std::size_t index = 0;
  if (!messageIndex(type, received, index)) return 0;
  return PerfStats::CollectionPoint::sampleCount(messagePoints_[index]);
}

double StatsCollector::rate(MessageType type, bool received) const {
  std::size_t index = 0;
  return messageIndex(type, received, index) ? rates_[index] : 0.0;
}

std::string StatsCollector::activityText(std::int32_t activity) {
  if (activity >= 0 && activity <= act_num_activities) return kActivityTexts[activity];
  return "<<unknown value: " + std::to_string(activity) + ">>";
}

// A rate is the count gained since the last tick over the time really elapsed, not the nominal
// period: 120 messages in 60 seconds give 2.0, in 80 seconds 1.5.
void StatsCollector::tick() {
  // The loop's monotonic clock: a step of the wall clock can no longer make
  // an interval, and with it the rates, negative.
  const std::uint64_t now = loop_.clock().nowMicros();
  const double elapsedSeconds = static_cast<double>(now - lastTickMicros_) / 1000000.0;
  for (std::size_t i = 0; i < kMessagePoints; ++i) {
    const std::int64_t current = PerfStats::CollectionPoint::sampleCount(messagePoints_[i]);
    const std::int64_t delta = current - lastCounts_[i];
    lastCounts_[i] = current;
    // Two ticks at the same clock reading would divide by zero; the rate is then 0.
    rates_[i] = elapsedSeconds == 0 ? 0.0 : static_cast<double>(delta) / elapsedSeconds;
  }
  // Counts down in ticks: with a frequency of 5, every fifth tick reports and the countdown
  // restarts. A frequency of 0 stops at the first test, before the decrement, so no periodic
  // report is made. This follows the loop above so that the report carries this tick's rates.
  if (minutesUntilReport_ != 0 && --minutesUntilReport_ == 0) {
    logStats(logger_, LogLevel::info);
    minutesUntilReport_ = reportingFrequency_;
  }
  lastTickMicros_ = now;
  loop_.startTimer(timer_, false);
}

void StatsCollector::logStats(const boost::shared_ptr<KeldaLogger>& logger, LogLevel level) const {
  if (!running_) return;
  // Checked before formatting, so a disabled level does not pay for building the text.
  if (!logger->isEnabled(level)) return;
  KELDA_LOG(logger, level, "%1%", formatStats());
}

// Message counts come from the last tick, to agree with the rates beside them, while activity
// counts are read live. The fixed, three-digit format stays set on the stream after the first
// rate. A null histogram leaves its braces empty, so the positions of the others do not shift.
std::string StatsCollector::formatStats() const {
  std::ostringstream out;
  out << "Paxos Stats: [name: counter, msgs/sec]: { ";
  for (std::size_t i = 0; i < kMessagePoints; ++i) {
    out << "[ " << messageNames_[i] << ": " << lastCounts_[i] << ", " << std::fixed
        << std::setprecision(3) << rates_[i] << " ]";
  }
  out << " } { ";
  for (std::size_t a = 0; a < kActivityPoints; ++a) {
    out << "[ " << activityNames_[a] << ": "
        << PerfStats::CollectionPoint::sampleCount(activityPoints_[a]) << " ]";
  }
  const PerfStats::CollectionPoint* const histograms[] = {
      storageLatency_, commandLatency_, quorumReadLatency_, callbackLatency_, scoutCount_};
  for (const PerfStats::CollectionPoint* histogram : histograms) {
    out << " } { ";
    if (histogram != nullptr) histogram->printHistogram(out, true, 0);
  }
  out << " }";
  return out.str();
}

}  // namespace paxos
}  // namespace raru

/*
 * Gathers event counts and durations in the points of a fixed table and prints them as rows and
 * histograms. The table hands out slots and holds the on/off switch that recording calls check
 * first, so nothing is collected before start(). Accepted durations all end in add(), which
 * updates the aggregates under the point's mutex; plain event counts skip the mutex and use an
 * atomic add. Printing copies a point's aggregates under that mutex and formats the copy, so a
 * slow stream does not hold up recording.
 */
#include "common/classlib/perfstats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <vector>

#include "common/timer/monotonic.h"

namespace kelda {

namespace {

// The minimum of a point without samples: ten hours.
constexpr std::int64_t kNoMinimum = 36000000000LL;
constexpr double kMicrosPerSecond = 1000000.0;

// Restores a stream's precision, flags and fill when it goes.
class StreamStateGuard {
 public:
  explicit StreamStateGuard(std::ostream& out)
      : out_(out), precision_(out.precision()), flags_(out.flags()), fill_(out.fill()) {}
  ~StreamStateGuard() { restore(); }
  StreamStateGuard(const StreamStateGuard&) = delete;
  StreamStateGuard& operator=(const StreamStateGuard&) = delete;

  // Leaves the saved values as they are, so it can be called halfway and run again from the
  // destructor. The field width is not saved because the stream resets it after each formatted
  // number or string.
  void restore() {
    out_.precision(precision_);
    out_.flags(flags_);
    out_.fill(fill_);
  }

 private:
  std::ostream& out_;
  std::streamsize precision_;
  std::ios_base::fmtflags flags_;
  char fill_;
};

// Writes `value` with as many decimals as fit in `digits` significant places
// (at most six), switching to scientific notation when the integer part alone
// needs more than `digits` places. Plain form: right-aligned in `width`;
// comma-separated form: "," and the value.
void writeNumber(std::ostream& out, double value, int width, int digits, bool csv) {
  // Counts the digits before the decimal point: 250.5 gives log10 2.39, plus 1 and cut to 3. Zero,
  // negative and fractional values count as one digit, and infinity is kept away from the cast,
  // where it would be undefined.
  int intDigits = 1;
  if (value > 0 && std::isfinite(value)) {
    intDigits = std::max(1, static_cast<int>(std::log10(value) + 1));
  }
  if (intDigits > digits) {
    // Makes the text as long as `digits`: with 11, the value 1e12 prints as 1.00000e+12. This
    // needs `digits` to be at least 6; the callers pass 10, 11 or 13.
    out << std::scientific << std::setprecision(digits - 6);
  } else {
    // The extra 1 is the place of the decimal point. With 11 digits, 1234567.5 has 7 integer
    // digits and gets 3 decimals. The lower clamp matters when the integer part fills all places
    // and the result would be -1.
    out << std::fixed << std::setprecision(std::clamp(digits - intDigits - 1, 0, 6));
  }
  if (csv) {
    out << ',' << value;
  } else {
    out << std::right << std::setw(width) << value;
  }
}

// Leaves the stream left-aligned, so numbers written after a label must set std::right themselves.
void writeLabel(std::ostream& out, const std::string& label, std::size_t width) {
  out << std::left << std::setw(static_cast<int>(width)) << label;
}

// The bin of `x`: bin i holds b[i-1] < x <= b[i], the last bin x > b[n-1].
std::uint32_t binOf(const double* boundaries, std::uint32_t count, double x) {
  // Finds the first boundary not below `x`, which requires ascending boundaries. With {0.1, 1},
  // 0.1 falls in bin 0, 0.5 in bin 1 and 2 in bin 2, the one past the last boundary.
  return static_cast<std::uint32_t>(std::lower_bound(boundaries, boundaries + count, x) -
                                    boundaries);
}

// Adds without the undefined behaviour of signed overflow: a sum that leaves
// the 64-bit range wraps, as the hardware does.
std::int64_t wrappingAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace

std::uint64_t now(std::uint64_t& out) {
  out = monotonicMicros();
  return out;
}

// ---------------------------------------------------------------------------
// The table

PerfStats& PerfStats::instance() {
  // Never destroyed: points are used from static destructors and other
  // threads up to the very end of the process.
  static PerfStats* const table = new PerfStats;
  return *table;
}

// Points hold a mutex and atomics and cannot be moved, so the whole block is allocated at once
// instead of growing.
PerfStats::PerfStats() : points_(new CollectionPoint[kMaxPoints]) {}

PerfStats::~PerfStats() = default;

PerfStats::CollectionPoint* PerfStats::create(const std::string& label, int mode,
                                              const double* boundaries,
                                              std::uint32_t boundaryCount) {
  kelda::MutexLock lock(mutex_);
  if (used_ == kMaxPoints) {
    exhausted_ = true;
    return nullptr;
  }
  CollectionPoint* point = &points_[used_];
  point->initialise(this, label, mode, boundaries, boundaryCount);
  // Raised only after the slot is set up: findOrCreate() copies this count under the same mutex
  // and then reads the slots below it without a lock.
  ++used_;
  return point;
}

PerfStats::CollectionPoint* PerfStats::findOrCreate(const std::string& label, int mode,
                                                    const double* boundaries,
                                                    std::uint32_t boundaryCount) {
  std::uint32_t used;
  {
    kelda::MutexLock lock(mutex_);
    used = used_;
  }
  // Labels of handed-out slots never change, so they are compared unlocked.
  for (std::uint32_t i = 0; i < used; ++i) {
    CollectionPoint& point = points_[i];
    if (label.size() == point.labelLength_ &&
        std::memcmp(label.data(), point.label_, point.labelLength_) == 0) {
      // The point comes back as it was first set up; the mode and boundaries of this call are not
      // compared or applied.
      return &point;
    }
  }
  // The mutex is free between the scan and this call, which is where a second thread can add the
  // same label.
  return create(label, mode, boundaries, boundaryCount);
}

void PerfStats::start(bool detailed) {
  enabled_.store(true, std::memory_order_relaxed);
  kelda::MutexLock lock(mutex_);
  if (detailed) detailed_.store(true, std::memory_order_relaxed);
}

void PerfStats::stop() {
  // A recording call that has already passed its check can still add its sample after this.
  enabled_.store(false, std::memory_order_relaxed);
  detailed_.store(false, std::memory_order_relaxed);
}

void PerfStats::resetAll() {
  kelda::MutexLock lock(mutex_);
  // A corrupt mark outlives this, since reset() does not touch it.
  for (std::uint32_t i = 0; i < used_; ++i) points_[i].reset();
}

void PerfStats::dump(std::ostream& out, bool csv) {
  // Held until the end, so no point can be created while the dump is being written. Recording on
  // existing points goes on, and rows may therefore reflect slightly different moments.
  kelda::MutexLock lock(mutex_);
  if (used_ == 0) {
    out << "No samples were collected" << std::endl;
    return;
  }
  std::size_t labelWidth = 0;
  for (std::uint32_t i = 0; i < used_; ++i) {
    labelWidth = std::max(labelWidth, points_[i].labelLength_);
  }
  if (exhausted_) {
    out << "WARNING : All aggregation entries were exhausted! Some data collection points were "
           "ignored"
        << std::endl
        << std::endl;
  }

  StreamStateGuard state(out);
  if (csv) {
    out << "Label,NumSamples,SampleSum,MinSample,MaxSample,MeanSample,StdDeviation" << std::endl;
  } else {
    out << "Profiling samples:" << std::endl;
    writeLabel(out, "Label", labelWidth);
    out << "  NumSamples     SampleSum    MinSample    MaxSample   MeanSample  StdDeviation"
        << std::endl;
    // An empty string padded with underscores draws a rule as wide as the label column.
    out << std::setfill('_') << std::setw(static_cast<int>(labelWidth)) << "";
    out << "  __________     _________    _________    _________   __________  ____________"
        << std::setfill(' ') << std::endl;
  }

  // Byte-wise by label; of several points with one label the first (in slot
  // order) is listed.
  std::vector<const CollectionPoint*> listed;
  listed.reserve(used_);
  for (std::uint32_t i = 0; i < used_; ++i) listed.push_back(&points_[i]);
  // The sort must be stable: std::unique keeps the first of equal neighbours, and only a stable
  // sort makes that the point with the lowest slot.
  std::stable_sort(
      listed.begin(), listed.end(),
      [](const CollectionPoint* a, const CollectionPoint* b) { return a->name() < b->name(); });
  listed.erase(std::unique(listed.begin(), listed.end(),
                           [](const CollectionPoint* a, const CollectionPoint* b) {
                             return a->name() == b->name();
                           }),
               listed.end());

  for (const CollectionPoint* point : listed) {
    point->printRow(out, csv, labelWidth);
    out << std::endl;
  }
  bool first = true;
  for (const CollectionPoint* point : listed) {
    if (point->mode_ != kHistogram) continue;
    out << std::endl;
    if (!csv && first) out << "Histograms:" << std::endl;
    first = false;
    point->printHistogram(out, csv, labelWidth);
    out << std::endl;
  }
}

// ---------------------------------------------------------------------------
// Points

struct PerfStats::CollectionPoint::Snapshot {
  // One consistent copy of the aggregates, with durations in microseconds and squares in square
  // seconds. There is one bin more than there are boundaries, for samples above the last.
  std::int64_t count;
  std::int64_t minimum;
  std::int64_t maximum;
  std::int64_t sum;
  double sumOfSquares;
  std::int64_t bins[kMaxBoundaries + 1];
  bool corrupt;
};

// Runs under the table's mutex before the slot is counted as used, so the plain fields need no
// lock of their own and must not change afterwards.
void PerfStats::CollectionPoint::initialise(const PerfStats* table, const std::string& label,
                                            int mode, const double* boundaries,
                                            std::uint32_t boundaryCount) {
  table_ = table;
  labelLength_ = std::min(label.size(), kMaxLabel);
  std::memcpy(label_, label.data(), labelLength_);
  label_[labelLength_] = '\0';
  mode_ = mode;
  // Modes 0 to 2 are valid and ignore the boundaries. Mode 3 needs 1 to 31 of them, so 32 makes
  // the point invalid, as does mode 4 or -1.
  invalid_ =
      mode < 0 ||
      (mode > kDetailed && !(mode == kHistogram && boundaries != nullptr && boundaryCount >= 1)) ||
      (mode == kHistogram && boundaryCount > kMaxBoundaries);
  // Stays 0 for an invalid point and for the other modes, which is how printHistogram() knows
  // there is nothing to print.
  boundaryCount_ = 0;
  if (!invalid_ && mode == kHistogram) {
    boundaryCount_ = boundaryCount;
    std::copy(boundaries, boundaries + boundaryCount, boundaries_);
  }
  reset();
  corrupt_.store(false, std::memory_order_relaxed);
}

void PerfStats::CollectionPoint::reset() {
  kelda::MutexLock lock(mutex_);
  // Starts high so that an ordinary first sample replaces it; starting from 0 would leave the
  // minimum at 0 for good.
  minimum_ = kNoMinimum;
  count_.store(0, std::memory_order_relaxed);
  maximum_ = 0;
  sum_ = 0;
  sumOfSquares_ = 0;
  std::fill(std::begin(bins_), std::end(bins_), 0);
}

void PerfStats::CollectionPoint::increment() {
  if (!table_->isEnabled() || invalid_ || corrupt_.load(std::memory_order_relaxed) ||
      mode_ != kCountOnly) {
    return;
  }
  // Needs no mutex, because a count-only point keeps no other aggregate that would have to match
  // the count.
  count_.fetch_add(1, std::memory_order_relaxed);
}

void PerfStats::CollectionPoint::increment(CollectionPoint* point) {
  if (point != nullptr) point->increment();
}

void PerfStats::CollectionPoint::record(std::int64_t micros) {
  if (!table_->isEnabled() || invalid_ || corrupt_.load(std::memory_order_relaxed) || micros < 0) {
    return;
  }
  // Passes the duration in both units: 1500000 becomes 1.5. The sum and extremes use the whole
  // microseconds, the squares and bins the seconds.
  add(micros, static_cast<double>(micros) / kMicrosPerSecond);
}

void PerfStats::CollectionPoint::record(CollectionPoint* point, std::int64_t micros) {
  if (point != nullptr) point->record(micros);
}

void PerfStats::CollectionPoint::recordSeconds(double seconds) {
  if (!table_->isEnabled() || invalid_ || corrupt_.load(std::memory_order_relaxed)) return;
  // Converting a value outside the 64-bit range (or NaN) to an integer is
  // undefined; such a sample says nothing useful anyway.
  const double micros = seconds * kMicrosPerSecond;
  // Written as a negated range test because comparisons with NaN are false, so NaN is rejected
  // too. The limit lies just under 2^63, about 9.223e18.
  if (!(micros > -9.2e18 && micros < 9.2e18)) return;
  // The cast drops fractions of a microsecond, while the bins and squares still get the full
  // value: 0.0000019 s adds 1 to the sum.
  add(static_cast<std::int64_t>(micros), seconds);
}

void PerfStats::CollectionPoint::recordSeconds(CollectionPoint* point, double seconds) {
  if (point != nullptr) point->recordSeconds(seconds);
}

std::int64_t PerfStats::CollectionPoint::recordSince(std::uint64_t start) {
  if (!table_->isEnabled()) return 0;
  std::uint64_t current;
  const auto elapsed = static_cast<std::int64_t>(now(current) - start);
  record(elapsed);
  // Returned even when the point is invalid or corrupt and record() dropped the sample.
  return elapsed;
}

std::int64_t PerfStats::CollectionPoint::sampleCount(const CollectionPoint* point) {
  return point == nullptr ? 0 : point->sampleCount();
}

void PerfStats::CollectionPoint::add(std::int64_t micros, double seconds) {
  int mode = mode_;
  // While detailed collection is on, a histogram point gathers extremes and squares instead of
  // bins, so its bins can add up to less than its count. A count-only point is not raised and
  // still ends in the default branch.
  if ((mode == kSum || mode == kHistogram) && table_->isDetailed()) mode = kDetailed;

  kelda::MutexLock lock(mutex_);
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_ = wrappingAdd(sum_, micros);
  switch (mode) {
    case kSum:
      break;
    case kDetailed:
      if (micros < minimum_) minimum_ = micros;
      if (maximum_ < micros) maximum_ = micros;
      sumOfSquares_ += seconds * seconds;
      break;
    case kHistogram:
      // With boundaries {0.1, 1}, a sample of 250000 microseconds arrives as 0.25 and raises bin
      // 1.
      ++bins_[binOf(boundaries_, boundaryCount_, seconds)];
      break;
    default:
      // A duration on a count-only point: its count no longer means anything.
      corrupt_.store(true, std::memory_order_relaxed);
      break;
  }
}

PerfStats::CollectionPoint::Snapshot PerfStats::CollectionPoint::snapshot() const {
  Snapshot s;
  kelda::MutexLock lock(mutex_);
  s.count = count_.load(std::memory_order_relaxed);
  s.minimum = minimum_;
  s.maximum = maximum_;
  s.sum = sum_;
  s.sumOfSquares = sumOfSquares_;
  std::copy(std::begin(bins_), std::end(bins_), s.bins);
  s.corrupt = corrupt_.load(std::memory_order_relaxed);
  return s;
}

void PerfStats::CollectionPoint::printHistogram(std::ostream& out, bool csv,
                                                std::size_t labelWidth) const {
  // A point without boundaries has no histogram; printing one would read
  // before the first boundary.
  if (invalid_ || boundaryCount_ == 0) return;
  const Snapshot s = snapshot();
  if (s.corrupt) return;

  StreamStateGuard state(out);
  out << std::setfill(' ');
  const std::string label = name();
  if (csv) {
    out << "Bin Boundaries";
    for (std::uint32_t i = 0; i < boundaryCount_; ++i)
      writeNumber(out, boundaries_[i], 0, 10, true);
    out << std::endl << label;
    // Runs one past the boundaries to include the last bin. Unlike the plain form, this one prints
    // zeros when there are no samples.
    for (std::uint32_t i = 0; i <= boundaryCount_; ++i) out << ',' << s.bins[i];
    return;
  }
  if (s.count == 0) {
    writeLabel(out, label, labelWidth);
    out << "    No samples collected.";
    return;
  }
  out << std::right << std::setw(static_cast<int>(labelWidth)) << " ";
  for (std::uint32_t i = 0; i < boundaryCount_; ++i) {
    // Four characters plus a number of width 10 make the 14 columns that each count below is
    // padded to.
    out << "  <=";
    writeNumber(out, boundaries_[i], 10, 10, false);
  }
  out << "   >";
  // The last bin has no upper boundary, so its heading repeats the last one as a lower limit.
  writeNumber(out, boundaries_[boundaryCount_ - 1], 10, 10, false);
  out << std::endl;
  writeLabel(out, label, labelWidth);
  for (std::uint32_t i = 0; i <= boundaryCount_; ++i) {
    out << std::right << std::setw(14) << s.bins[i];
  }
}

void PerfStats::CollectionPoint::printRow(std::ostream& out, bool csv,
                                          std::size_t labelWidth) const {
  const Snapshot s = snapshot();
  const std::string label = name();
  StreamStateGuard state(out);
  out << std::setfill(' ');
  if (csv) {
    out << label << ',' << s.count;
  } else {
    writeLabel(out, label, labelWidth);
    out << ' ' << std::right << std::setw(11) << s.count << ' ';
  }
  // Drops the alignment set for the label and count, so the messages below go out with the
  // caller's flags. The fill is then set to a space again for the number columns.
  state.restore();
  out << std::setfill(' ');

  if (invalid_) {
    out << "Invalid arguments passed to set up this collection point." << std::endl;
    return;
  }
  if (s.corrupt) {
    out << "Internal error detected while aggregating data, contents of memory was overwritten."
        << std::endl;
    return;
  }
  if (mode_ == kCountOnly || s.count == 0) {
    // Five empty fields after the label and count keep the row at the heading's seven columns.
    if (csv) out << ",,,,,";
    return;
  }

  // The switch as it stands now decides the columns. Since stop() clears it, a dump made after
  // stop() shows only sum and mean for kSum and kHistogram points, even if they collected in
  // detail.
  const bool detailed = table_->isDetailed();
  const double sum = static_cast<double>(s.sum) / kMicrosPerSecond;
  const double mean = sum / static_cast<double>(s.count);
  if (mode_ == kDetailed || detailed) {
    const double minimum = static_cast<double>(s.minimum) / kMicrosPerSecond;
    const double maximum = static_cast<double>(s.maximum) / kMicrosPerSecond;
    // Mean of the squares minus square of the mean. Samples of 1 s and 3 s give 10 / 2 - 2 * 2 =
    // 1, so the deviation is 1.
    const double variance = s.sumOfSquares / static_cast<double>(s.count) - mean * mean;
    // Rounding can push the variance of nearly equal samples slightly below zero, where sqrt would
    // give NaN; fabs prevents that.
    const double deviation = variance == 0 ? 0 : std::sqrt(std::fabs(variance));
    writeNumber(out, sum, 13, 13, csv);
    writeNumber(out, minimum, 13, 11, csv);
    writeNumber(out, maximum, 13, 11, csv);
    writeNumber(out, mean, 13, 11, csv);
    writeNumber(out, deviation, 14, 11, csv);
    return;
  }
  writeNumber(out, sum, 13, 13, csv);
  if (csv) {
    // Fixed zeros stand in for the minimum and maximum, which were not collected, and a third one
    // below for the deviation.
    out << ",0.000000,0.000000";
    writeNumber(out, mean, 0, 11, true);
    out << ",0.000000";
  } else {
    // Width 39 spans the minimum, maximum and mean columns of 13 each, so the mean lands under its
    // own heading.
    writeNumber(out, mean, 39, 11, false);
  }
}

// ---------------------------------------------------------------------------

PerfStats::ScopedSample::ScopedSample(CollectionPoint* point) {
  // With collection off, the point stays null and the clock is not read. A scope entered then
  // records nothing, even if collection starts before it ends, as it has no start reading.
  if (point != nullptr && point->table_->isEnabled()) {
    point_ = point;
    now(start_);
  }
}

PerfStats::ScopedSample::~ScopedSample() {
  // Checked again to save the clock reading when collection stopped during the scope.
  if (point_ != nullptr && point_->table_->isEnabled()) {
    std::uint64_t current;
    point_->record(static_cast<std::int64_t>(now(current) - start_));
  }
}

// ---------------------------------------------------------------------------

PerfStatsStub::Handle PerfStatsStub::handle(std::string) {
  return 0;
}

void PerfStatsStub::begin(const std::string&, int, int, int, int) {}

void PerfStatsStub::end(const std::string&, int, int, int, int) {}

void PerfStatsStub::record(const std::string&, int, int, int, int, std::int64_t) {}

std::int64_t PerfStatsStub::elapsed(const std::string&, int, int, int) {
  return 0;
}

const std::string& perfStatsGroupName() {
  // Allocated and never freed, so the returned reference stays valid while static destructors run.
  static const std::string* const name = new std::string("kelda_perfstats");
  return *name;
}

}  // namespace kelda

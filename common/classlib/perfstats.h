#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "common/classlib/mutex.h"

// Profiling collection points: named counters and duration aggregates kept in
// one process-wide table of fixed size.
//
// Typical use:
//
//   static kelda::PerfStats::CollectionPoint* const point =
//       kelda::PerfStats::instance().findOrCreate("loop.event", 3, bounds, 15);
//   kelda::PerfStats::ScopedSample sample(point);   // records on scope exit
//
// Collection is off until start() switches it on, and nothing in the product
// does: every recording call then costs one relaxed atomic load and returns.
namespace kelda {

// Stores the current monotonic clock reading (microseconds) in `out` and
// returns it. Any thread.
std::uint64_t now(std::uint64_t& out);

// A table of up to kMaxPoints collection points. Points are handed out in
// order, never given back and never move, so a caller keeps the pointer for
// the life of the table.
//
// Thread-safety: every operation may be called from any thread. The table's
// mutex serialises creation, resetAll() and dump(); each point has its own
// mutex for its aggregates. Lock order: the table's mutex, then a point's.
class PerfStats {
 public:
  static constexpr std::uint32_t kMaxPoints = 1024;
  static constexpr std::size_t kMaxLabel = 39;  // longer labels are cut
  static constexpr std::uint32_t kMaxBoundaries = 31;

  // What a point collects.
  static constexpr int kCountOnly = 0;  // increment() only
  static constexpr int kSum = 1;        // number and sum
  static constexpr int kDetailed = 2;   // number, sum, minimum, maximum, sum of squares
  static constexpr int kHistogram = 3;  // number, sum and histogram bins

  class CollectionPoint;
  class ScopedSample;

  // The process-wide table, made on first use and never destroyed.
  static PerfStats& instance();

  // An empty, switched-off table. The process uses instance(); a separate
  // table serves tests that need a known starting state. Allocates the whole
  // table (some hundred kilobytes): make it on the heap.
  PerfStats();
  ~PerfStats();
  PerfStats(const PerfStats&) = delete;
  PerfStats& operator=(const PerfStats&) = delete;

  // A new point in the next free slot, or null (and the table marked
  // exhausted) when all kMaxPoints are taken. `label` is stored cut to
  // kMaxLabel characters. `boundaries` (ascending, in seconds, copied) and
  // `boundaryCount` matter for kHistogram only. Unusable arguments (mode < 0 or
  // > 3; a histogram without boundaries or with more than kMaxBoundaries)
  // still take a slot, but the point is marked invalid and never collects.
  CollectionPoint* create(const std::string& label, int mode, const double* boundaries = nullptr,
                          std::uint32_t boundaryCount = 0);

  // The first point, in slot order, whose stored label equals `label`, else
  // create(). Not atomic: two threads may create two points of one label;
  // later lookups find the first.
  CollectionPoint* findOrCreate(const std::string& label, int mode,
                                const double* boundaries = nullptr,
                                std::uint32_t boundaryCount = 0);

  // Switches collection on. With `detailed`, points of kSum and kHistogram
  // collect as kDetailed from then on; false leaves that switch as it was.
  void start(bool detailed);

  // Switches collection off, and detailed collection with it.
  void stop();

  // Whether collection is on. One relaxed atomic load.
  bool isEnabled() const { return enabled_.load(std::memory_order_relaxed); }

  // Whether detailed collection is on.
  bool isDetailed() const { return detailed_.load(std::memory_order_relaxed); }

  // Clears the aggregates of every point handed out.
  void resetAll();

  // Writes every point: a table of rows (plain text or comma-separated), then
  // the histograms. Points sharing a label are listed once (the first). Every
  // line end flushes `out`; the stream's precision, flags and fill come back
  // as they were.
  void dump(std::ostream& out, bool csv);

 private:
  std::atomic<bool> enabled_{false};
  std::atomic<bool> detailed_{false};

  kelda::Mutex mutex_;
  // Fixed block; a slot is set up under mutex_ before it is handed out, then
  // immutable apart from its own aggregates.
  std::unique_ptr<CollectionPoint[]> points_;
  std::uint32_t used_ GUARDED_BY(mutex_) = 0;
  bool exhausted_ GUARDED_BY(mutex_) = false;
};

// One named point. Made only by its table.
//
// Recording may come from any thread: increment() is one atomic add, the
// other recording calls take the point's own uncontended mutex and allocate
// nothing. All of them return at once while collection is off.
class PerfStats::CollectionPoint {
 public:
  CollectionPoint() = default;
  CollectionPoint(const CollectionPoint&) = delete;
  CollectionPoint& operator=(const CollectionPoint&) = delete;

  // Counts one event on a kCountOnly point (nothing on other modes).
  void increment();
  // As above; a null point is ignored.
  static void increment(CollectionPoint* point);

  // Adds one sample of `micros` microseconds. Negative durations are ignored.
  // A duration on a kCountOnly point marks the point corrupt: it stops
  // collecting for good.
  void record(std::int64_t micros);
  // As above; a null point is ignored.
  static void record(CollectionPoint* point, std::int64_t micros);

  // Adds one sample of `seconds` (negative values are kept). Values that are
  // not finite or do not fit 64-bit microseconds are ignored.
  void recordSeconds(double seconds);
  // As above; a null point is ignored.
  static void recordSeconds(CollectionPoint* point, double seconds);

  // Records the microseconds since `start` (a reading of kelda::now) and
  // returns them; returns 0 and records nothing while collection is off.
  std::int64_t recordSince(std::uint64_t start);

  // The number of samples or counted events.
  std::int64_t sampleCount() const { return count_.load(std::memory_order_relaxed); }
  // As above; 0 for a null point.
  static std::int64_t sampleCount(const CollectionPoint* point);

  // The stored label (at most kMaxLabel characters).
  std::string name() const { return std::string(label_, labelLength_); }

  // Clears the aggregates (count, sum, minimum, maximum, sum of squares, bins).
  void reset();

  // Writes the histogram of a histogram point, without ending the last line.
  // Plain form: a line of bin boundaries and a line of counts, or the label
  // and "    No samples collected." when there are none; comma-separated
  // form: "Bin Boundaries", the boundaries, a line end, then the label and
  // the counts. Writes nothing for a point that has no bin boundaries or is
  // invalid or corrupt.
  void printHistogram(std::ostream& out, bool csv, std::size_t labelWidth) const;

  // Writes the point's row of the dump table, without the final line end.
  void printRow(std::ostream& out, bool csv, std::size_t labelWidth) const;

 private:
  friend class PerfStats;
  struct Snapshot;

  // Sets the point up in its slot. REQUIRES: the slot not yet handed out.
  void initialise(const PerfStats* table, const std::string& label, int mode,
                  const double* boundaries, std::uint32_t boundaryCount) REQUIRES(table->mutex_);

  // Adds a sample. REQUIRES: collection on, point valid and not corrupt.
  void add(std::int64_t micros, double seconds) EXCLUDES(mutex_);

  // The aggregates, read under mutex_.
  Snapshot snapshot() const EXCLUDES(mutex_);

  // Set before the point is handed out, then never changed:
  const PerfStats* table_ = nullptr;
  char label_[kMaxLabel + 1] = {};
  std::size_t labelLength_ = 0;
  int mode_ = kCountOnly;
  bool invalid_ = false;
  std::uint32_t boundaryCount_ = 0;  // 0 unless a valid histogram point
  double boundaries_[kMaxBoundaries] = {};

  std::atomic<bool> corrupt_{false};    // set under mutex_, read without it
  std::atomic<std::int64_t> count_{0};  // changed under mutex_, or atomically by increment()
  mutable kelda::Mutex mutex_;
  std::int64_t minimum_ GUARDED_BY(mutex_) = 0;  // microseconds
  std::int64_t maximum_ GUARDED_BY(mutex_) = 0;  // microseconds
  std::int64_t sum_ GUARDED_BY(mutex_) = 0;      // microseconds
  double sumOfSquares_ GUARDED_BY(mutex_) = 0;   // square seconds
  std::int64_t bins_[kMaxBoundaries + 1] GUARDED_BY(mutex_) = {};
};

// Times a scope: holds a start reading and a point when collection is on and
// the point is not null, and records the elapsed time on that point when it
// goes (if collection is still on), also when the scope is left by an
// exception. Used on one thread.
class PerfStats::ScopedSample {
 public:
  explicit ScopedSample(CollectionPoint* point);
  ~ScopedSample();
  ScopedSample(const ScopedSample&) = delete;
  ScopedSample& operator=(const ScopedSample&) = delete;

 private:
  std::uint64_t start_ = 0;
  CollectionPoint* point_ = nullptr;
};

// Statistics hooks of the forwarding and broadcast protocol layers. They keep
// nothing: every operation accepts its arguments and does nothing, and every
// statistic reads 0. Any thread.
class PerfStatsStub {
 public:
  using Handle = std::uint64_t;

  // An empty handle (0).
  static Handle handle(std::string groupName);
  static void begin(const std::string& group, int node, int category, int item, int amount);
  static void end(const std::string& group, int node, int category, int item, int amount);
  static void record(const std::string& group, int node, int category, int item, int index,
                     std::int64_t amount);
  // Always 0.
  static std::int64_t elapsed(const std::string& group, int category, int item, int index);
};

// The group name the protocol layers report under: "kelda_perfstats".
const std::string& perfStatsGroupName();

}  // namespace kelda

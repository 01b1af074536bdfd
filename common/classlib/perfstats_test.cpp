/*
 * Checks the PerfStats table, its collection points, the PerfStatsStub calls and the sample clock.
 * A typical test creates points on a table, starts collection, records samples and compares
 * sampleCount() or the exact text of printRow(), printHistogram() or dump(). Durations go in as
 * microseconds or seconds and are printed as seconds with six decimals. The fixture tests own
 * their table; the one test on the shared PerfStats::instance() must leave it off, because its
 * state outlives the test.
 */
#include "common/classlib/perfstats.h"

#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/timer/monotonic.h"

namespace kelda {
namespace {

using Point = PerfStats::CollectionPoint;

// Seconds, ascending. Three boundaries make four bins, the last for samples above 0.1 s; a
// recorded 5000 microseconds is 0.005 s and goes to the second bin.
const double kBounds[] = {0.001, 0.01, 0.1};

std::string dumpOf(PerfStats& table, bool csv) {
  std::ostringstream out;
  table.dump(out, csv);
  return out.str();
}

// Each test gets its own table, so slots and switches start known.
class PerfStatsTest : public ::testing::Test {
 protected:
  std::unique_ptr<PerfStats> table_ = std::make_unique<PerfStats>();
};

// Every recording call on every kind of point, as a hot path would make it.
void recordEverything(Point* counter, Point* sum, Point* histogram) {
  Point::increment(counter);
  counter->increment();
  sum->record(1000);
  sum->recordSeconds(0.5);
  histogram->record(5000);
  Point::record(histogram, 5000);
  Point::recordSeconds(histogram, 0.002);
  std::uint64_t start;
  now(start);
  // The start lies 1000 microseconds back, so a measured time would be at least 1000; 0 shows that
  // nothing was measured.
  EXPECT_EQ(sum->recordSince(start - 1000), 0);
  { PerfStats::ScopedSample sample(sum); }
  // A duration on a count-only point would corrupt it while collecting.
  counter->record(1);
}

TEST(PerfStatsInstance, IsOffAndRecordsNothing) {
  PerfStats& table = PerfStats::instance();
  EXPECT_EQ(&table, &PerfStats::instance());
  EXPECT_FALSE(table.isEnabled());
  // The table is shared by the whole process, so a repeated run meets its own points again:
  // findOrCreate() returns them, where create() would take new slots.
  Point* counter = table.findOrCreate("perfstats_test.counter", PerfStats::kCountOnly);
  Point* sum = table.findOrCreate("perfstats_test.sum", PerfStats::kSum);
  Point* histogram =
      table.findOrCreate("perfstats_test.histogram", PerfStats::kHistogram, kBounds, 3);
  ASSERT_NE(counter, nullptr);
  ASSERT_NE(sum, nullptr);
  ASSERT_NE(histogram, nullptr);

  recordEverything(counter, sum, histogram);

  for (Point* point : {counter, sum, histogram}) EXPECT_EQ(point->sampleCount(), 0);
  std::ostringstream row;
  counter->printRow(row, true, 0);
  EXPECT_EQ(row.str(), "perfstats_test.counter,0,,,,,");  // not corrupt either
  std::ostringstream histogramText;
  histogram->printHistogram(histogramText, true, 0);
  EXPECT_EQ(histogramText.str(),
            "Bin Boundaries,0.001000,0.010000,0.100000\nperfstats_test.histogram,0,0,0,0");
}

TEST_F(PerfStatsTest, StoppedTableRecordsNothing) {
  Point* counter = table_->create("c", PerfStats::kCountOnly);
  Point* sum = table_->create("s", PerfStats::kSum);
  Point* histogram = table_->create("h", PerfStats::kHistogram, kBounds, 3);
  table_->start(true);
  table_->stop();
  // stop() clears the detailed switch too. start(false) leaves that switch alone, so otherwise a
  // later plain start would still collect in detail.
  EXPECT_FALSE(table_->isDetailed());

  recordEverything(counter, sum, histogram);

  for (Point* point : {counter, sum, histogram}) EXPECT_EQ(point->sampleCount(), 0);
}

TEST_F(PerfStatsTest, NullPointsAreAccepted) {
  // Collection is on, so no call passes just because the switch is off. Null is a real case: a
  // full table returns it for a new label.
  table_->start(false);
  Point::increment(nullptr);
  Point::record(nullptr, 5);
  Point::recordSeconds(nullptr, 1.0);
  EXPECT_EQ(Point::sampleCount(nullptr), 0);
  PerfStats::ScopedSample sample(nullptr);
}

TEST_F(PerfStatsTest, HistogramBins) {
  Point* point = table_->create("h", PerfStats::kHistogram, kBounds, 3);
  table_->start(false);
  struct Case {
    std::int64_t micros;
    int bin;
  };
  // A bin includes its upper boundary: 1000 microseconds is 0.001 s and stays in bin 0, while 1001
  // goes to bin 1. The last case, one hour, exceeds a signed 32-bit integer, so a narrowed
  // duration would give a wrong row.
  const Case cases[] = {
      {0, 0},     {1000, 0},                // at the first boundary
      {1001, 1},  {5000, 1},   {10000, 1},  // exactly the second boundary
      {10001, 2}, {100000, 2}, {100001, 3}, {500000, 3}, {3600000000LL, 3},
  };
  for (const Case& c : cases) {
    point->reset();
    point->record(c.micros);
    std::ostringstream out;
    point->printHistogram(out, true, 0);
    std::string bins = "h";
    for (int i = 0; i < 4; ++i) bins += i == c.bin ? ",1" : ",0";
    EXPECT_EQ(out.str(), "Bin Boundaries,0.001000,0.010000,0.100000\n" + bins) << c.micros;
  }

  // Negative durations are refused; negative seconds are kept (in the first bin).
  point->reset();
  point->record(-1);
  EXPECT_EQ(point->sampleCount(), 0);
  // -0.5 lies below the first boundary and goes to bin 0; 0.05 lies between 0.01 and 0.1 and goes
  // to bin 2.
  point->recordSeconds(-0.5);
  point->recordSeconds(0.05);
  std::ostringstream out;
  point->printHistogram(out, true, 0);
  EXPECT_EQ(out.str(), "Bin Boundaries,0.001000,0.010000,0.100000\nh,1,0,1,0");
}

TEST_F(PerfStatsTest, UnusableSecondsAreIgnored) {
  Point* point = table_->create("s", PerfStats::kDetailed);
  table_->start(false);
  // None of these fits a 64-bit count of microseconds: 1e300 s would be 1e306, against a limit
  // near 9.2e18. Converting such a double to an integer is undefined behaviour, so it must be
  // refused first.
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
    point->recordSeconds(bad);
  }
  EXPECT_EQ(point->sampleCount(), 0);
  point->recordSeconds(2.5);
  EXPECT_EQ(point->sampleCount(), 1);
}

TEST_F(PerfStatsTest, UnusableArgumentsMakeAnInvalidPoint) {
  double many[32];
  for (int i = 0; i < 32; ++i) many[i] = 0.001 * (i + 1);
  struct Case {
    int mode;
    const double* boundaries;
    std::uint32_t count;
    bool valid;
  };
  // Modes -1 and 4 lie just outside the accepted ones. Mode 3 is the histogram, which needs a
  // boundary array that is not empty: 31 boundaries pass, 32 do not.
  const Case cases[] = {
      {-1, nullptr, 0, false}, {4, kBounds, 3, false}, {3, nullptr, 3, false},
      {3, kBounds, 0, false},  {3, many, 32, false},   {3, many, 31, true},
      {2, nullptr, 0, true},   {1, many, 32, true},  // boundaries matter for histograms only
  };
  table_->start(false);
  for (const Case& c : cases) {
    // Bad arguments give a real point rather than null; it ignores recordings and prints the
    // reason in its row. create() does not look for an existing label, so each case gets a new
    // "p".
    Point* point = table_->create("p", c.mode, c.boundaries, c.count);
    ASSERT_NE(point, nullptr);
    point->record(1000);
    EXPECT_EQ(point->sampleCount(), c.valid ? 1 : 0) << c.mode << "/" << c.count;
    std::ostringstream row;
    point->printRow(row, true, 0);
    EXPECT_EQ(row.str() == "p,0Invalid arguments passed to set up this collection point.\n",
              !c.valid)
        << row.str();
    std::ostringstream histogram;
    point->printHistogram(histogram, false, 0);
    EXPECT_EQ(histogram.str().empty(), c.mode != 3 || !c.valid);
  }
}

TEST_F(PerfStatsTest, DurationOnCountOnlyPointCorruptsIt) {
  Point* point = table_->create("c", PerfStats::kCountOnly);
  table_->start(false);
  point->increment();
  point->increment();
  // The wrong call is itself counted, 2 + 1 = 3, and marks the point as corrupt. After that
  // neither increment() nor record() counts, and the row carries the error text in place of the
  // remaining fields.
  point->record(5);
  EXPECT_EQ(point->sampleCount(), 3);
  point->increment();
  point->record(5);
  EXPECT_EQ(point->sampleCount(), 3);
  std::ostringstream row;
  point->printRow(row, true, 0);
  EXPECT_EQ(row.str(),
            "c,3Internal error detected while aggregating data, contents of memory was "
            "overwritten.\n");
  // Only counting points count increments.
  Point* sum = table_->create("s", PerfStats::kSum);
  sum->increment();
  EXPECT_EQ(sum->sampleCount(), 0);
}

TEST_F(PerfStatsTest, DetailedCollectionReplacesTheHistogram) {
  Point* point = table_->create("h", PerfStats::kHistogram, kBounds, 3);
  table_->start(true);
  EXPECT_TRUE(table_->isDetailed());
  table_->start(false);  // leaves detailed collection on
  EXPECT_TRUE(table_->isDetailed());
  point->record(1000000);
  point->record(3000000);

  std::ostringstream row, histogram;
  point->printRow(row, true, 0);
  point->printHistogram(histogram, true, 0);
  // Samples of 1 s and 3 s give sum 4, mean 2 and differences of -1 and +1. The deviation divides
  // by the number of samples, sqrt(2 / 2) = 1; dividing by one less would print 1.414214.
  EXPECT_EQ(row.str(), "h,2,4.000000,1.000000,3.000000,2.000000,1.000000");
  EXPECT_EQ(histogram.str(), "Bin Boundaries,0.001000,0.010000,0.100000\nh,0,0,0,0");
}

TEST_F(PerfStatsTest, LabelsAreCutAndFoundByStoredText) {
  const std::string longLabel(45, 'a');
  // Only the first 39 characters are stored, but a lookup compares the whole label it is given.
  // The 45-character label therefore does not match its own stored form, and the second call makes
  // another point.
  Point* first = table_->findOrCreate(longLabel, PerfStats::kSum);
  EXPECT_EQ(first->name(), std::string(39, 'a'));
  Point* second = table_->findOrCreate(longLabel, PerfStats::kSum);
  EXPECT_NE(first, second);
  // The mode plays no part in the lookup: this returns the point created as kSum.
  EXPECT_EQ(table_->findOrCreate(std::string(39, 'a'), PerfStats::kCountOnly), first);

  // Two points of one label: lookups find the first.
  Point* x1 = table_->create("x", PerfStats::kSum);
  table_->create("x", PerfStats::kSum);
  EXPECT_EQ(table_->findOrCreate("x", PerfStats::kDetailed), x1);
}

TEST_F(PerfStatsTest, FullTableRefusesAndDumpWarns) {
  for (std::uint32_t i = 0; i < PerfStats::kMaxPoints; ++i) {
    ASSERT_NE(table_->create("p" + std::to_string(i), PerfStats::kCountOnly), nullptr);
  }
  // With every slot taken a new label gets null, but an existing one such as p7 is still found, as
  // that needs no slot.
  EXPECT_EQ(table_->create("one too many", PerfStats::kCountOnly), nullptr);
  EXPECT_EQ(table_->findOrCreate("another", PerfStats::kCountOnly), nullptr);
  EXPECT_NE(table_->findOrCreate("p7", PerfStats::kCountOnly), nullptr);
  EXPECT_EQ(
      dumpOf(*table_, true)
          .rfind("WARNING : All aggregation entries were exhausted! Some data collection points "
                 "were ignored\n\nLabel,NumSamples,",
                 0),
      0u);
}

TEST_F(PerfStatsTest, EmptyTableDump) {
  EXPECT_EQ(dumpOf(*table_, false), "No samples were collected\n");
}

// A table with one point of each main kind, as both dump forms show it.
class PerfStatsDumpTest : public PerfStatsTest {
 protected:
  // The points are created out of label order, while both dumps list them sorted. The second x
  // gets one increment, yet the x row shows only the 2 samples of the first.
  void SetUp() override {
    Point* x = table_->create("x", PerfStats::kDetailed);
    Point* histogram = table_->create("hist", PerfStats::kHistogram, kBounds, 3);
    Point* counter = table_->create("count", PerfStats::kCountOnly);
    Point* duplicate = table_->create("x", PerfStats::kCountOnly);  // same label: not listed
    Point* big = table_->create("big", PerfStats::kSum);
    table_->start(false);
    x->record(1000000);
    x->record(3000000);
    histogram->record(1000);
    histogram->record(500000);
    for (int i = 0; i < 3; ++i) counter->increment();
    duplicate->increment();
    big->record(1234500000);
  }
};

TEST_F(PerfStatsDumpTest, Plain) {
  std::ostringstream out;
  // dump() has to set its own formatting: if it took these settings over, padding would be
  // asterisks and fractions would lose digits.
  out << std::setprecision(3) << std::hex << std::setfill('*');
  table_->dump(out, false);
  EXPECT_EQ(out.str(),
            "Profiling samples:\n"
            "Label  NumSamples     SampleSum    MinSample    MaxSample   MeanSample  StdDeviation\n"
            "_____  __________     _________    _________    _________   __________  ____________\n"
            "big             1   1234.500000                            1234.500000\n"
            "count           3 \n"
            "hist            2      0.501000                               0.250500\n"
            "x               2      4.000000     1.000000     3.000000     2.000000      1.000000\n"
            "\n"
            "Histograms:\n"
            "       <=  0.001000  <=  0.010000  <=  0.100000   >  0.100000\n"
            "hist              1             0             0             1\n");
  // The caller's stream settings survive.
  EXPECT_EQ(out.precision(), 3);
  EXPECT_TRUE(out.flags() & std::ios_base::hex);
  EXPECT_EQ(out.fill(), '*');
}

TEST_F(PerfStatsDumpTest, CommaSeparated) {
  // Here big and hist show 0.000000 for minimum, maximum and deviation, where the plain form
  // leaves blanks, so such a zero means not collected. The count-only point has empty fields
  // instead.
  EXPECT_EQ(dumpOf(*table_, true),
            "Label,NumSamples,SampleSum,MinSample,MaxSample,MeanSample,StdDeviation\n"
            "big,1,1234.500000,0.000000,0.000000,1234.500000,0.000000\n"
            "count,3,,,,,\n"
            "hist,2,0.501000,0.000000,0.000000,0.250500,0.000000\n"
            "x,2,4.000000,1.000000,3.000000,2.000000,1.000000\n"
            "\n"
            "Bin Boundaries,0.001000,0.010000,0.100000\n"
            "hist,1,0,0,1\n");
}

TEST_F(PerfStatsDumpTest, ResetAllClearsEveryPoint) {
  table_->resetAll();
  EXPECT_EQ(dumpOf(*table_, true),
            "Label,NumSamples,SampleSum,MinSample,MaxSample,MeanSample,StdDeviation\n"
            "big,0,,,,,\n"
            "count,0,,,,,\n"
            "hist,0,,,,,\n"
            "x,0,,,,,\n"
            "\n"
            "Bin Boundaries,0.001000,0.010000,0.100000\n"
            "hist,0,0,0,0\n");
  std::ostringstream plain;
  // The label exists, so the missing boundaries do not matter. An empty histogram prints a message
  // in plain form and zeros in the comma-separated one.
  table_->findOrCreate("hist", PerfStats::kHistogram)->printHistogram(plain, false, 6);
  EXPECT_EQ(plain.str(), "hist      No samples collected.");
}

TEST_F(PerfStatsTest, ThreadsRecordingTogetherLoseNothing) {
  Point* counter = table_->create("c", PerfStats::kCountOnly);
  Point* detailed = table_->create("d", PerfStats::kDetailed);
  Point* histogram = table_->create("h", PerfStats::kHistogram, kBounds, 3);
  table_->start(false);
  constexpr int kThreads = 4;
  constexpr int kSamples = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the locals
    // captured by reference stay alive until the threads are joined.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSamples; ++i) {
        counter->increment();
        detailed->record(t + 1);
        histogram->record(5000);
      }
    });
  }
  // Dumps and resets of other points run alongside.
  Point* other = table_->create("o", PerfStats::kSum);
  for (int i = 0; i < 20; ++i) {
    other->reset();
    dumpOf(*table_, i % 2 == 0);
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter->sampleCount(), kThreads * kSamples);
  EXPECT_EQ(detailed->sampleCount(), kThreads * kSamples);
  std::ostringstream out;
  histogram->printHistogram(out, true, 0);
  EXPECT_EQ(out.str(), "Bin Boundaries,0.001000,0.010000,0.100000\nh,0," +
                           std::to_string(kThreads * kSamples) + ",0,0");
  std::ostringstream row;
  detailed->printRow(row, true, 0);
  // Sum of (1+2+3+4) microseconds per round; minimum 1 and maximum 4 microseconds.
  EXPECT_EQ(row.str().substr(0, row.str().find(',', row.str().find(',', 2) + 1)),
            "d," + std::to_string(kThreads * kSamples) + ",0.200000");
  EXPECT_NE(row.str().find(",0.000001,0.000004,"), std::string::npos) << row.str();
}

TEST(PerfStatsStub, KeepsNothing) {
  EXPECT_EQ(perfStatsGroupName(), "kelda_perfstats");
  EXPECT_EQ(&perfStatsGroupName(), &perfStatsGroupName());
  EXPECT_EQ(PerfStatsStub::handle(perfStatsGroupName()), 0u);
  PerfStatsStub::begin(perfStatsGroupName(), 0, 11, 0, 1);
  PerfStatsStub::record(perfStatsGroupName(), 0, 11, 0, 3, 1);
  PerfStatsStub::end(perfStatsGroupName(), 0, 11, 0, 1);
  // The elapsed time is 0 even after the begin, record and end calls above.
  EXPECT_EQ(PerfStatsStub::elapsed(perfStatsGroupName(), 11, 0, 3), 0);
}

TEST(SampleClock, NowStoresAndReturnsTheReading) {
  std::uint64_t before = monotonicMicros();
  std::uint64_t reading = 0;
  // Readings of monotonicMicros() before and after bracket this one, so both must follow the same
  // clock.
  std::uint64_t returned = now(reading);
  EXPECT_EQ(returned, reading);
  EXPECT_GE(reading, before);
  EXPECT_LE(reading, monotonicMicros());
}

TEST_F(PerfStatsTest, SamplesMeasureTheClock) {
  Point* point = table_->create("d", PerfStats::kDetailed);
  table_->start(false);
  std::uint64_t start;
  now(start);
  // Moving the start back gives an elapsed time of at least 2 s without any waiting.
  EXPECT_GE(point->recordSince(start - 2000000), 2000000);
  { PerfStats::ScopedSample sample(point); }
  EXPECT_EQ(point->sampleCount(), 2);
  // A sample begun while collection is off records nothing when it ends.
  table_->stop();
  {
    // Whether a sample records is settled at its construction, so starting collection during its
    // life leaves the count at 2.
    PerfStats::ScopedSample sample(point);
    table_->start(false);
  }
  EXPECT_EQ(point->sampleCount(), 2);
}

}  // namespace
}  // namespace kelda

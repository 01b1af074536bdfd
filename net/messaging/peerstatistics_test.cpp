/*
 * These tests check the counters and the round-trip estimate kept for a pair of nodes. Each test
 * runs with its own singletons and an empty static configuration, so the defaults apply unless a
 * test writes other settings before constructing the object. The estimate is then followed from
 * its first samples through a moving window, against a reference estimator, and while several
 * threads read it.
 */
#include "net/messaging/peerstatistics.h"

#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/p_square_quantile.hpp>
#include <boost/accumulators/statistics/stats.hpp>

#include "common/classlib/singleton.h"
#include "common/classlib/testing/test_instance.h"

namespace net::messaging {
namespace {

const Guid kLocalNode = Guid::fromString("11111111-2222-3333-4444-555555555555");

class PeerStatisticsTest : public ::testing::Test {
 protected:
  // The configuration is emptied both before and after, so that a test neither inherits settings
  // nor leaves its own behind.
  void SetUp() override { TestInstance::get().writeStaticConfig(""); }
  void TearDown() override { TestInstance::get().writeStaticConfig(""); }

  static bool isInfinite(const boost::posix_time::time_duration& d) { return d.is_pos_infinity(); }

  // Counters, the static configuration and loggers are singletons.
  SingletonMgr manager_;
};

TEST_F(PeerStatisticsTest, CountersAreNamedPerPairOfNodes) {
  const Guid remote = Guid::fromString("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  PeerStatistics stats(kLocalNode, remote);
  const std::string l = kLocalNode.toString();
  const std::string r = remote.toString();
  // Listed in the order of counter(index), so the loop below checks name, scope and position
  // together. Only the two byte counters for ordinary messages have scope 1.
  const struct {
    std::string name;
    int scope;
  } expected[] = {
      {"msg-" + l + "-to-" + r + "-msgs-sent", 0},
      {"msg-" + l + "-to-" + r + "-bytes-sent", 1},
      {"msg-" + l + "-from-" + r + "-msgs-rcvd", 0},
      {"msg-" + l + "-from-" + r + "-bytes-rcvd", 1},
      {"msg-" + l + "-from-" + r + "-allocate-false", 0},
      {"msg-" + l + "-from-" + r + "-bad-alloc", 0},
      {"msg-" + l + "-to-" + r + "-ctrl-msgs-sent", 0},
      {"msg-" + l + "-to-" + r + "-ctrl-bytes-sent", 0},
      {"msg-" + l + "-from-" + r + "-ctrl-msgs-rcvd", 0},
      {"msg-" + l + "-from-" + r + "-ctrl-bytes-rcvd", 0},
  };
  for (unsigned i = 0; i < 10; ++i) {
    SCOPED_TRACE(expected[i].name);
    const auto& counter = stats.counter(i);
    EXPECT_EQ(counter->fullName(), expected[i].name);
    EXPECT_EQ(counter->scope(), expected[i].scope);
    EXPECT_EQ(counter->get(), 0u);
    // The registry must return the very same object, not just a counter of equal name.
    EXPECT_EQ(Counter::find(expected[i].name), counter);
  }
  EXPECT_EQ(stats.counter(0), stats.msgsSent);
  EXPECT_EQ(stats.counter(9), stats.ctrlBytesRcvd);
  stats.bytesRcvd->add(100);
  EXPECT_EQ(Counter::find(expected[3].name)->get(), 100u);
}

TEST_F(PeerStatisticsTest, OnlyOneObjectPerPairOfNodesLives) {
  const Guid remote = Guid::generate();
  {
    PeerStatistics first(kLocalNode, remote);
    EXPECT_THROW(PeerStatistics(kLocalNode, remote), std::logic_error);
    // The failed construction left nothing registered, and the first keeps its
    // counters.
    EXPECT_EQ(Counter::find(first.ctrlBytesRcvd->fullName()), first.ctrlBytesRcvd);
    // Swapping the nodes changes every name, as in msg-A-to-B against msg-B-to-A, so both objects
    // can be alive at once.
    PeerStatistics otherDirection(remote, kLocalNode);
  }
  // Once the first is gone the names are free again.
  PeerStatistics again(kLocalNode, remote);
}

TEST_F(PeerStatisticsTest, NoEstimateBeforeFiveSamples) {
  PeerStatistics stats(kLocalNode, Guid::generate());
  EXPECT_TRUE(isInfinite(stats.estimate()));
  // The samples come unsorted, so the later answer of 30 shows that they are ordered first: it is
  // the median of 10 to 50, not yet the configured 90th percentile.
  for (int sample : {50, 10, 40, 20}) {
    stats.addRttSample(sample);
    EXPECT_TRUE(isInfinite(stats.estimate()));
  }
  stats.addRttSample(30);
  // The five sorted samples are the initial markers: the middle one answers.
  EXPECT_EQ(stats.estimate(), boost::posix_time::milliseconds(30));
}

TEST_F(PeerStatisticsTest, EstimateFollowsASlidingWindow) {
  PeerStatistics stats(kLocalNode, Guid::generate());
  // The sample numbers below hold only for these defaults. With them, estimators start at samples
  // 1, 121, 241 and 361.
  ASSERT_EQ(stats.intervals(), 4u);
  ASSERT_EQ(stats.samplesPerInterval(), 120u);
  // The first 120 samples are slow; every later one is fast.
  for (int i = 1; i <= 120; ++i) stats.addRttSample(1000);
  // The oldest estimator has now seen 480 samples, 120 of them slow. That quarter is more than the
  // top tenth, so its 90th percentile stays near the slow value.
  for (int i = 121; i <= 480; ++i) stats.addRttSample(10);
  // Sample 1's estimator still answers and has seen the slow quarter.
  EXPECT_GT(stats.estimate(), boost::posix_time::milliseconds(500));
  stats.addRttSample(10);
  // Sample 481 started a fifth estimator and dropped the first; the one
  // started at sample 121 has seen only fast samples.
  EXPECT_EQ(stats.estimate(), boost::posix_time::milliseconds(10));
}

TEST_F(PeerStatisticsTest, EstimateIsTheTruncatedQuantile) {
  PeerStatistics stats(kLocalNode, Guid::generate());
  namespace acc = boost::accumulators;
  // The probability is a float on purpose: the object computes 90 / 100 in float, and the double
  // 0.9 would give the reference a slightly different quantile.
  acc::accumulator_set<double, acc::stats<acc::tag::p_square_quantile>> reference(
      acc::quantile_probability = 0.9f);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> rtt(1, 200);
  // 100 samples stay below the interval of 120, so the object holds a single estimator and sees
  // exactly what the reference sees.
  for (int i = 0; i < 100; ++i) {
    int sample = rtt(random);
    stats.addRttSample(sample);
    reference(static_cast<double>(sample));
  }
  const double value = acc::p_square_quantile(reference);
  ASSERT_NE(value, std::trunc(value));  // the test needs a fractional estimate
  EXPECT_EQ(stats.estimate(),
            boost::posix_time::milliseconds(static_cast<std::int64_t>(std::trunc(value))));
}

TEST_F(PeerStatisticsTest, ConfigurationIsReadAndUnusableValuesFallBack) {
  struct Case {
    std::string config;
    unsigned intervals;
    unsigned samples;
    float confidence;
  };
  // Each key falls back on its own. In the second case 4 samples are refused while confidence 0 is
  // kept, because 0 is within the allowed range.
  const Case cases[] = {
      {"<Net><PeerStatistics><Intervals>2</Intervals><Samples>5</Samples>"
       "<Confidence>50</Confidence></PeerStatistics></Net>",
       2, 5, 0.5f},
      // Fewer than five samples per interval would never give an estimator
      // five samples to answer from.
      {"<Net><PeerStatistics><Samples>4</Samples><Confidence>0</Confidence>"
       "</PeerStatistics></Net>",
       4, 120, 0.0f},
      {"<Net><PeerStatistics><Intervals>0</Intervals><Samples>0</Samples>"
       "<Confidence>101</Confidence></PeerStatistics></Net>",
       4, 120, 0.9f},
      {"<Net><PeerStatistics><Intervals>-3</Intervals><Samples>-1</Samples>"
       "<Confidence>-5</Confidence></PeerStatistics></Net>",
       4, 120, 0.9f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // Has to precede the construction, since the settings are read only in the constructor.
    TestInstance::get().writeStaticConfig(c.config);
    PeerStatistics stats(kLocalNode, Guid::generate());
    EXPECT_EQ(stats.intervals(), c.intervals);
    EXPECT_EQ(stats.samplesPerInterval(), c.samples);
    EXPECT_FLOAT_EQ(stats.confidence(), c.confidence);
  }
}

// With one constant sample value, every finite estimate must be 25 whichever estimator answers, so
// a reader can check its result at any moment.
TEST_F(PeerStatisticsTest, SamplesAndEstimatesFromSeveralThreads) {
  PeerStatistics stats(kLocalNode, Guid::generate());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> finiteSeen{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        auto estimate = stats.estimate();
        if (!estimate.is_pos_infinity()) {
          EXPECT_EQ(estimate, boost::posix_time::milliseconds(25));
          ++finiteSeen;
        }
      }
    });
  }
  std::thread writer([&] {
    // At 120 samples per interval, 5000 samples start 42 estimators and drop 38, so readers also
    // meet the moments when the front one is replaced.
    for (int i = 0; i < 5000; ++i) stats.addRttSample(25);
    stats.msgsSent->increment();
  });
  // The writer is joined first so that readers run during all of its work. The flag must then be
  // set before joining them, or their loops would never end.
  writer.join();
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(stats.estimate(), boost::posix_time::milliseconds(25));
  EXPECT_EQ(stats.msgsSent->get(), 1u);
}

}  // namespace
}  // namespace net::messaging

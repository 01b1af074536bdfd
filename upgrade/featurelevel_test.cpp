#include "upgrade/featurelevel.h"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/testing/test_instance.h"

namespace {

struct Recorder : SynchronousEventSubscriber<FeatureLevelChangeEvent> {
  void onEvent(const FeatureLevelChangeEvent& event) override {
    events.push_back(event);
    if (throws) throw std::runtime_error("subscriber failed");
  }
  std::vector<FeatureLevelChangeEvent> events;
  bool throws = false;
};

TEST(FeatureLevelTest, StartsAtTheDefaultAndPublishesOnlyChanges) {
  TestInstance::get();
  SingletonWrapper<FeatureLevel> level;
  EXPECT_EQ(level->current(), 1252u);
  EXPECT_EQ(level->clusterCurrent(), 1252u);
  Recorder recorder;
  SingletonWrapper<FeatureLevel const> readOnly;
  recorder.subscribe(readOnly->publisher());
  recorder.enable();

  level->setForTesting(1252, 1252);
  EXPECT_TRUE(recorder.events.empty());
  level->setForTesting(1300, 1252);
  ASSERT_EQ(recorder.events.size(), 1u);
  EXPECT_EQ(recorder.events[0].oldCurrent, 1252u);
  EXPECT_EQ(recorder.events[0].newCurrent, 1300u);
  EXPECT_EQ(recorder.events[0].oldClusterCurrent, 1252u);
  EXPECT_EQ(recorder.events[0].newClusterCurrent, 1252u);
  EXPECT_EQ(readOnly->current(), 1300u);

  // A subscriber's failure reaches the caller; the levels are set already.
  recorder.throws = true;
  EXPECT_THROW(level->setForTesting(1400, 1400), std::runtime_error);
  EXPECT_EQ(level->current(), 1400u);
  recorder.unsubscribeAll();
}

}  // namespace

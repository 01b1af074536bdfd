#include "upgrade/featurelevel.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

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

class FeatureLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestInstance::get();
    std::filesystem::remove_all(FeatureLevel::filePath().parent_path());
  }

  static std::string fileText() {
    std::ifstream in(FeatureLevel::filePath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static void writeFile(const std::string& text) {
    std::filesystem::create_directories(FeatureLevel::filePath().parent_path());
    std::ofstream(FeatureLevel::filePath(), std::ios::binary) << text;
  }
};

TEST_F(FeatureLevelTest, WithoutAFileBothLevelsAreTheSoftwareLevelAndTheFileIsWritten) {
  SingletonWrapper<FeatureLevel const> level;
  EXPECT_EQ(level->current(), 1252u);
  EXPECT_EQ(level->clusterCurrent(), 1252u);
  EXPECT_EQ(level->softwareLevel(), 1252u);
  EXPECT_EQ(fileText(), "{\"current\":\"1252\",\"cluster_current\":\"1252\"}\n");
}

TEST_F(FeatureLevelTest, ReadsTheFileAndLeavesItAsItWas) {
  struct Case {
    std::string text;
    std::uint32_t current;
    std::uint32_t cluster;
  };
  const Case cases[] = {
      {"{\"current\":\"1100\"}", 1100, 1100},
      {"{\"current\":\"1100\",\"cluster_current\":\"1252\"}\n", 1100, 1252},
      {"{\"current\":1200,\"cluster_current\":\" 1210 \"}", 1200, 1210},
      {"{\"current\":\"1100\",\"cluster_current\":\"12x\"}", 1100, 1100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(c.text);
    SingletonWrapper<FeatureLevel const> level;
    EXPECT_EQ(level->current(), c.current);
    EXPECT_EQ(level->clusterCurrent(), c.cluster);
    EXPECT_EQ(fileText(), c.text);
  }
}

TEST_F(FeatureLevelTest, RefusesAFileWithoutAUsableCurrentLevel) {
  for (const std::string text :
       {"{\"current\":", "not json", "{\"cluster_current\":\"1100\"}", "{\"current\":\"11 00\"}"}) {
    SCOPED_TRACE(text);
    writeFile(text);
    EXPECT_THROW(SingletonWrapper<FeatureLevel const>(), boost::property_tree::ptree_error);
    // Nothing overwrote what an operator must look at.
    EXPECT_EQ(fileText(), text);
  }
}

TEST_F(FeatureLevelTest, PublishesOnlyChanges) {
  SingletonWrapper<FeatureLevel> level;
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

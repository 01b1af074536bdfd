/*
 * Runs the configuration upgrade against files on disk: in memory when the adapter is made, on
 * disk when a feature level commit publishes its change, and with a failing rename in a child
 * process. Each test starts at level 1100 with an XML file that carries no schema version, and
 * upgrades it with a small stand-alone function. The adapter must be made before the FileReader
 * subscribes, because the reader records the file as it stands when its turn comes.
 */
#include "upgrade/staticconfigupgradeadapter.h"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "common/classlib/logger.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "testsupport/temp_dir.h"
#include "upgrade/featurelevel.h"
#include "upgrade/testing/childprocess.h"
#include "upgrade/testing/faultysyscalls.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;
using upgrade::testing::FaultySyscalls;

// A two-version schema: 0 gains <Upgraded>, 1 is current, anything else is
// refused as a real upgrade refuses it.
void upgradeToOne(KeldaConfig& config) {
  const std::string version = config.getVersion();
  // The original file has no version attribute and still has to pass this check. Version 1 passes
  // too, so a document that is already upgraded is not refused.
  if (version != "0" && version != "1") throw std::runtime_error("schema " + version + " unknown");
  config.setVersion("1");
  config.setDefault("Upgraded", "yes");
}

// Reads the configuration file when it hears of a change.
struct FileReader : SynchronousEventSubscriber<FeatureLevelChangeEvent> {
  // Unsubscribes while `seen` still exists, so no event can reach a reader whose members are gone.
  ~FileReader() override { unsubscribeAll(); }
  void onEvent(const FeatureLevelChangeEvent&) override {
    // Adds one entry for each event, so the size of `seen` also tells how many changes were heard.
    seen.push_back(readFile(StaticConfig::filePath()));
  }
  std::vector<std::string> seen;
};

class StaticConfigUpgradeAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestInstance::get();
    // The log service first, on the test configuration, before the file
    // under test replaces what it reads.
    logger_ = getLogger("root");
    StaticConfig::fileName = "upgraded.xml";
    std::filesystem::remove_all(FeatureLevel::filePath().parent_path());
    // 1100 lies below the software's 1252, so a commit has a change to publish.
    writeFile(FeatureLevel::filePath(), "{\"current\":\"1100\",\"cluster_current\":\"1100\"}\n");
    writeFile(StaticConfig::filePath(), kOriginal);
  }
  void TearDown() override {
    // The file goes before the name is put back; the other way round, filePath() would name
    // keldafs.xml and that file would be removed.
    std::filesystem::remove(StaticConfig::filePath());
    StaticConfig::fileName = "keldafs.xml";
  }

  // Holds neither a version nor <Upgraded>, so either of them in a later reading shows that the
  // upgrade ran.
  const std::string kOriginal = "<?xml version=\"1.0\"?>\n<root>\n  <Kept>1</Kept>\n</root>\n";
  boost::shared_ptr<KeldaLogger> logger_;
};

TEST_F(StaticConfigUpgradeAdapterTest, UpgradesInMemoryAtTheStartAndOnDiskBeforeOtherSubscribers) {
  // Declared first and so destroyed last: the adapter and the reader unsubscribe from its
  // publisher in their destructors.
  SingletonWrapper<FeatureLevel> level;
  StaticConfigUpgradeAdapter adapter(SingletonWrapper<StaticConfig>(), upgradeToOne,
                                     level->publisher());
  FileReader reader;
  reader.subscribe(level->publisher());
  reader.enable();
  {
    SingletonWrapper<StaticConfig const> config;
    EXPECT_EQ(config->getVersion(), "1");
    EXPECT_EQ(config->get("Upgraded"), "yes");
  }
  EXPECT_EQ(readFile(StaticConfig::filePath()), kOriginal);

  level->commit(false);
  ASSERT_EQ(reader.seen.size(), 1u);
  // Looks at what the reader saw during the commit, not at the file afterwards, which would not
  // show that the adapter ran first.
  EXPECT_NE(reader.seen[0].find("<root version=\"1\">"), std::string::npos) << reader.seen[0];
  EXPECT_NE(reader.seen[0].find("<Upgraded>yes</Upgraded>"), std::string::npos) << reader.seen[0];
}

TEST_F(StaticConfigUpgradeAdapterTest, AFileThatNoLongerUpgradesIsLeftAsItIsAndTheCommitGoesOn) {
  struct Case {
    const char* what;
    std::string file;
    std::string reason;
  };
  // The first file fails to load, as <Kept> is never closed, and the error must name the file. The
  // second loads, but upgradeToOne() refuses its version 8. Both must end in the same way.
  const Case cases[] = {
      {"broken edit", "<?xml version=\"1.0\"?>\n<root><Kept>1</root>\n", "upgraded.xml"},
      {"newer schema", "<?xml version=\"1.0\"?>\n<root version=\"8\"/>\n", "schema 8 unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files are written anew in each round: the round before left the level at 1252 and a
    // configuration that the adapter's constructor would throw on.
    writeFile(FeatureLevel::filePath(), "{\"current\":\"1100\",\"cluster_current\":\"1100\"}\n");
    writeFile(StaticConfig::filePath(), kOriginal);
    SingletonWrapper<FeatureLevel> level;
    StaticConfigUpgradeAdapter adapter(SingletonWrapper<StaticConfig>(), upgradeToOne,
                                       level->publisher());
    FileReader reader;
    reader.subscribe(level->publisher());
    reader.enable();
    // Spoiled only now, after the constructor's reload has succeeded, as if an operator had edited
    // the file while the process ran.
    writeFile(StaticConfig::filePath(), c.file);
    CaptureGuard capture(log4cxx::Logger::getRootLogger());

    level->commit(false);
    EXPECT_EQ(readFile(StaticConfig::filePath()), c.file);
    EXPECT_EQ(reader.seen.size(), 1u);
    EXPECT_EQ(level->current(), 1252u);
    bool logged = false;
    for (const auto& record : capture.records()) {
      // One record must hold all three marks: the error level, the fixed words and the case's
      // reason. Other records may surround it.
      logged |= record.level == log4cxx::Level::ERROR_INT &&
                record.message.find("left as it is") != std::string::npos &&
                record.message.find(c.reason) != std::string::npos;
    }
    EXPECT_TRUE(logged);
  }
}

TEST_F(StaticConfigUpgradeAdapterTest, AFailedWriteKeepsTheOldFileWholeAndEndsTheProcessWith243) {
  // The failed write ends the process, which would take the whole test run with it if it happened
  // here. Status 243 also differs from the 0 and 1 with which the child ends when the body returns
  // or throws.
  const auto outcome = upgrade::testing::runInChildProcess([] {
    FaultySyscalls syscalls;
    SingletonWrapper<FeatureLevel> level;
    StaticConfigUpgradeAdapter adapter(SingletonWrapper<StaticConfig>(), upgradeToOne,
                                       level->publisher(), syscalls);
    // Set after the adapter is made, so the failure meets the save during the commit. Only the
    // adapter is given `syscalls`.
    syscalls.failNext(FaultySyscalls::Step::rename);
    level->commit(false);
  });
  EXPECT_EQ(outcome.status, 243) << outcome.log;
  EXPECT_NE(upgrade::testing::lineWith(outcome.log,
                                       "Feature level commit failed due to exception: "
                                       "KeldaConfig::StatusEx: "),
            "")
      << outcome.log;
  // The parent can check this because the file outlives the child.
  EXPECT_EQ(readFile(StaticConfig::filePath()), kOriginal);
}

}  // namespace

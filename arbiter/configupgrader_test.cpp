#include "arbiter/configupgrader.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>

#include "common/classlib/keldaconfig.h"
#include "common/classlib/logger.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/test_instance.h"
#include "testsupport/temp_dir.h"
#include "upgrade/featurelevel.h"
#include "upgrade/staticconfigupgradeadapter.h"

namespace arbiter {
namespace {

using testsupport::readFile;
using testsupport::writeFile;

const std::filesystem::path kFixtures = std::filesystem::path(ARBITER_TESTDATA) / "config";

// The configuration of a version as it was saved, upgraded to the current
// one and saved again, is its golden document. With ARBITER_UPDATE_GOLDEN
// set the goldens are written instead (review them before committing).
TEST(ConfigUpgraderTest, UpgradesTheFileOfEachVersionToItsGoldenDocument) {
  testsupport::TempDir dir;
  const bool update = std::getenv("ARBITER_UPDATE_GOLDEN") != nullptr;
  for (const char* name :
       {"v0", "v1", "v2", "v3", "v3_without_federation", "v4", "v5", "v6", "v7"}) {
    SCOPED_TRACE(name);
    KeldaConfig config(kFixtures / (std::string(name) + ".xml"));
    ConfigUpgrader()(config);
    const std::filesystem::path golden = kFixtures / "golden" / (std::string(name) + ".xml");
    const std::filesystem::path saved = dir / (std::string(name) + ".xml");
    config.save(update ? golden : saved);
    if (!update) {
      EXPECT_EQ(readFile(saved), readFile(golden));
    }
  }
}

class ConfigUpgradeAtStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestInstance::get();
    // The log service first, on the test configuration, before the file
    // under test replaces what it reads.
    logger_ = getLogger("arbiter.configupgrader_test");
    StaticConfig::fileName = "quorumd.xml";
    std::filesystem::remove_all(FeatureLevel::filePath().parent_path());
    writeFile(FeatureLevel::filePath(), "{\"current\":\"1100\",\"cluster_current\":\"1100\"}\n");
  }
  void TearDown() override {
    std::filesystem::remove(StaticConfig::filePath());
    StaticConfig::fileName = "keldafs.xml";
  }

  boost::shared_ptr<KeldaLogger> logger_;
};

TEST_F(ConfigUpgradeAtStartTest, AVersionItDoesNotKnowFailsTheStartAndLeavesTheFile) {
  // A version that is no number or a negative one is a broken value, named
  // with the file, the attribute and the text; only a larger one is newer.
  const std::string broken = StaticConfig::filePath().string() +
                             ", attribute \"version\" of the root element: \"%1%\" is not a "
                             "valid schema version (0 to 7)";
  const std::string cast = std::string("cast: ") + boost::bad_lexical_cast().what() + ": ";
  struct Case {
    const char* version;
    std::string error;  // "cast: " when a boost::bad_lexical_cast
  };
  const Case cases[] = {
      {"8", "XML file schema (8) is newer than software recognizes (7)"},
      {"2147483647", "XML file schema (2147483647) is newer than software recognizes (7)"},
      {"-1", (boost::format(broken) % "-1").str()},
      {"-2147483648", (boost::format(broken) % "-2147483648").str()},
      {"abc", cast + (boost::format(broken) % "abc").str()},
      {"2147483648", cast + (boost::format(broken) % "2147483648").str()},
      {"", cast + (boost::format(broken) % "").str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string text = std::string("<?xml version=\"1.0\"?>\n<root version=\"") + c.version +
                             "\">\n  <Logging>\n    <LogLayout>%m%n</LogLayout>\n  </Logging>\n"
                             "</root>\n";
    writeFile(StaticConfig::filePath(), text);
    SingletonWrapper<FeatureLevel> level;
    SingletonWrapper<StaticConfig> config;
    try {
      StaticConfigUpgradeAdapter adapter(config, ConfigUpgrader(), level->publisher());
      ADD_FAILURE() << "the start went on";
    } catch (const boost::bad_lexical_cast& e) {
      EXPECT_EQ(std::string("cast: ") + e.what(), c.error);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(config->getVersion(), c.version);
    EXPECT_EQ(readFile(StaticConfig::filePath()), text);
  }
}

TEST_F(ConfigUpgradeAtStartTest, AStartUpgradesInMemoryOnlyAndACommitSavesTheFileWithItsEdits) {
  const std::string original = readFile(kFixtures / "v3.xml");
  writeFile(StaticConfig::filePath(), original);
  SingletonWrapper<FeatureLevel> level;
  SingletonWrapper<StaticConfig> config;
  StaticConfigUpgradeAdapter adapter(config, ConfigUpgrader(), level->publisher());
  EXPECT_EQ(config->getVersion(), "7");
  EXPECT_EQ(config->get("Logging/LogLayout"),
            "%d{yyyy-MM-ddTHH:mm:ss.SSS}{UTC}Z %-5p %t [%c] %m%n");
  EXPECT_FALSE(config->exists("/Net/Federation"));
  EXPECT_EQ(readFile(StaticConfig::filePath()), original);

  // An operator's edit while the arbiter runs.
  KeldaConfig edited(StaticConfig::filePath());
  edited.addValue("/Net/Listen/Port", 7500);
  edited.save(StaticConfig::filePath());

  level->commit(false);
  KeldaConfig saved(StaticConfig::filePath());
  EXPECT_EQ(saved.getVersion(), "7");
  EXPECT_EQ(saved.get("/Net/Listen/Port"), "7500");
  EXPECT_FALSE(saved.exists("/Net/Federation"));
  EXPECT_EQ(saved.get("/ControlPlane/Security/DhFile"), "myconf/static/dhfile.pem");
  // The document in memory is the one of the start.
  EXPECT_FALSE(config->exists("/Net/Listen/Port"));
}

}  // namespace
}  // namespace arbiter

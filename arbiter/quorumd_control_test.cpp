// The arbiter's control service as the cluster uses it: one quorumd, queried
// and committed by arbctl, with its files checked on disk.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "arbiter/testing/quorumdprocess.h"
#include "common/classlib/testing/test_instance.h"
#include "testsupport/file_modes.h"
#include "testsupport/temp_dir.h"

namespace arbiter::testing {
namespace {

class QuorumdControl : public ::testing::Test {
 protected:
  void SetUp() override {
    TestInstance::get();
    ::setenv("TZ", "UTC", 1);
    client_ = TestInstance::get().freshDir() / "arbctl";
  }

  ArbctlResult arbctl(const QuorumdInstance& instance, const std::string& command) {
    return runArbctl(client_, "127.0.0.1", instance.endpoint(), command);
  }

  std::filesystem::path client_;
};

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A version-3 document, as an older release left it.
std::string versionThreeConfig(const QuorumdInstance& instance) {
  return "<?xml version=\"1.0\"?>\n<root version=\"3\"><Rizirov><ListenPort>" +
         std::to_string(instance.port) + "</ListenPort><Addresses><Address>" + instance.address +
         "</Address></Addresses></Rizirov></root>\n";
}

TEST_F(QuorumdControl, CommitsRaiseTheLevelsAndSaveTheFilesForGood) {
  QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
  testsupport::writeFile(instance.featureFile(), "{\"current\": 1100, \"cluster_current\": 1100}");
  testsupport::writeFile(instance.configFile(), versionThreeConfig(instance));
  auto quorumd = startQuorumd(instance);
  ASSERT_TRUE(quorumd);

  ArbctlResult info = arbctl(instance, "info");
  EXPECT_EQ(info.line, "info " + instance.guid + " 1100 1252 1100 1 Release 1.0.0.0");

  // An operator's edit while the arbiter runs; the commit's upgrade keeps it.
  const std::string edited =
      testsupport::readFile(instance.configFile())
          .insert(testsupport::readFile(instance.configFile()).find("</root>"),
                  "<Operator><Note>kept</Note></Operator>");
  testsupport::writeFile(instance.configFile(), edited);

  EXPECT_EQ(arbctl(instance, "commit-cluster").line, "ok");
  EXPECT_EQ(arbctl(instance, "commit").line, "ok");

  auto checkCommitted = [&] {
    const ArbctlResult after = arbctl(instance, "info");
    EXPECT_EQ(after.line, "info " + instance.guid + " 1252 1252 1252 0 Release 1.0.0.0");
    const std::string feature = testsupport::readFile(instance.featureFile());
    EXPECT_NE(feature.find("\"current\":\"1252\""), std::string::npos) << feature;
    EXPECT_NE(feature.find("\"cluster_current\":\"1252\""), std::string::npos) << feature;
    const std::string config = testsupport::readFile(instance.configFile());
    EXPECT_NE(config.find("version=\"7\""), std::string::npos) << config;
    EXPECT_NE(config.find("<Note>kept</Note>"), std::string::npos) << config;
  };
  checkCommitted();

  quorumd->signal(SIGTERM);
  EXPECT_EQ(quorumd->waitForExit(), 0) << quorumd->output();
  // Each commit names the node that asked for it.
  const std::string log = testsupport::readFile(instance.logFile());
  EXPECT_GE(countOf(log, arbctlGuid(client_)), 2u) << log;

  quorumd = startQuorumd(instance);
  ASSERT_TRUE(quorumd);
  checkCommitted();
  quorumd->signal(SIGTERM);
  EXPECT_EQ(quorumd->waitForExit(), 0) << quorumd->output();
}

// Every path under `root`, folders and files, links not followed.
std::set<std::filesystem::path> pathsUnder(const std::filesystem::path& root) {
  std::set<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    paths.insert(entry.path());
  }
  return paths;
}

// Each folder and file of `root` that is not in `before` is the owner's
// alone; returns how many there were.
std::size_t expectNewPathsOwnerOnly(const std::filesystem::path& root,
                                    const std::set<std::filesystem::path>& before) {
  std::size_t count = 0;
  for (const auto& path : pathsUnder(root)) {
    if (before.count(path) != 0) continue;
    ++count;
    const auto status = std::filesystem::symlink_status(path);
    const mode_t mode = testsupport::permissionBits(path);
    if (std::filesystem::is_directory(status)) {
      EXPECT_EQ(testsupport::octalMode(mode), "0700") << path;
    } else {
      EXPECT_TRUE(std::filesystem::is_regular_file(status)) << path;
      EXPECT_EQ(testsupport::octalMode(mode), "0600") << path;
    }
  }
  return count;
}

// What scripts/make-instance makes (the folders down to the static
// settings', the version file, node id, settings, TLS key, certificate and
// DH parameters) is the owner's alone whatever the umask, as what quorumd
// makes: quorumd keeps the mode of a file that it rewrites.
TEST_F(QuorumdControl, MakeInstanceMakesItsFoldersAndFilesOwnerOnly) {
  for (const mode_t mask : {000, 022}) {
    SCOPED_TRACE("umask " + testsupport::octalMode(mask));
    const QuorumdInstance instance = makeQuorumdInstance("127.0.0.1", mask);
    EXPECT_EQ(expectNewPathsOwnerOnly(instance.root, {}), 12u);
  }
}

// What quorumd makes in its installation (vault folder and databases with
// their journals, the feature level's folder and file, the log's folder and
// file) is the owner's alone whatever the umask it was started with, and a
// commit's rewrite of quorumd.xml keeps the mode the operator gave it.
TEST_F(QuorumdControl, WhatItMakesIsOwnerOnlyAndACommitKeepsTheSettingsMode) {
  for (const mode_t mask : {000, 022}) {
    SCOPED_TRACE("umask " + testsupport::octalMode(mask));
    QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
    testsupport::writeFile(instance.configFile(), versionThreeConfig(instance));
    ASSERT_EQ(::chmod(instance.configFile().c_str(), 0600), 0);
    const auto madeByTheInstaller = pathsUnder(instance.root);
    QuorumdProcess::Options options;
    options.umask = mask;

    auto quorumd = startQuorumd(instance, options);
    ASSERT_TRUE(quorumd);
    EXPECT_EQ(arbctl(instance, "info").line.rfind("info ", 0), 0u);
    // While it runs, with the databases' journals beside them.
    EXPECT_TRUE(std::filesystem::exists(instance.instanceDir() / "raru" / "raru.db-wal"));
    EXPECT_GE(expectNewPathsOwnerOnly(instance.root, madeByTheInstaller), 8u);
    quorumd->signal(SIGTERM);
    EXPECT_EQ(quorumd->waitForExit(), 0) << quorumd->output();
    EXPECT_EQ(testsupport::octalMode(testsupport::permissionBits(instance.featureFile())), "0600");
    EXPECT_EQ(testsupport::octalMode(testsupport::permissionBits(instance.logFile())), "0600");

    // A level below the software's, so that the commit upgrades quorumd.xml;
    // written in place, the file keeps the mode quorumd gave it.
    testsupport::writeFile(instance.featureFile(),
                           "{\"current\": 1100, \"cluster_current\": 1100}");
    quorumd = startQuorumd(instance, options);
    ASSERT_TRUE(quorumd);
    EXPECT_EQ(arbctl(instance, "commit").line, "ok");
    EXPECT_NE(testsupport::readFile(instance.configFile()).find("version=\"7\""),
              std::string::npos);
    EXPECT_EQ(testsupport::octalMode(testsupport::permissionBits(instance.configFile())), "0600");
    expectNewPathsOwnerOnly(instance.root, madeByTheInstaller);
    quorumd->signal(SIGTERM);
    EXPECT_EQ(quorumd->waitForExit(), 0) << quorumd->output();
    EXPECT_EQ(testsupport::octalMode(testsupport::permissionBits(instance.featureFile())), "0600");
  }
}

// The README's query run again and again from one address, each run a new
// node (a fresh instance folder, so a fresh node id) that goes when it has
// its answer: one quorumd answers every run, also long after the bound of
// accepted peers per address (8) is passed within its idle time-out. A suite
// of its own: one arbctl after another keeps a core busy, where the other
// cases mostly wait.
TEST(QuorumdClients, AHundredInARowFromOneAddressAreAllAnswered) {
  constexpr int kRuns = 100;
  TestInstance::get();
  QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
  auto quorumd = startQuorumd(instance);
  ASSERT_TRUE(quorumd);

  std::set<std::string> nodes;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::filesystem::path dir = TestInstance::get().freshDir() / "arbctl";
    const ArbctlResult info = runArbctl(dir, "127.0.0.1", instance.endpoint(), "info");
    // Stops at the first run left unanswered: each would wait out its time-out.
    ASSERT_EQ(info.line.rfind("info " + instance.guid + " ", 0), 0u) << info.line;
    ASSERT_EQ(info.status, 0);
    nodes.insert(arbctlGuid(dir));
  }
  EXPECT_EQ(nodes.size(), static_cast<std::size_t>(kRuns));
  quorumd->signal(SIGTERM);
  EXPECT_EQ(quorumd->waitForExit(), 0) << quorumd->output();
  EXPECT_EQ(countOf(testsupport::readFile(instance.logFile()), "Refusing connection"), 0u);
}

TEST_F(QuorumdControl, AConfigurationBrokenOnDiskIsLeftAsItIsByACommit) {
  QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
  testsupport::writeFile(instance.featureFile(), "{\"current\": 1100, \"cluster_current\": 1100}");
  auto quorumd = startQuorumd(instance);
  ASSERT_TRUE(quorumd);

  const std::string broken = "<?xml version=\"1.0\"?>\n<root><Rizirov>unclosed";
  testsupport::writeFile(instance.configFile(), broken);
  EXPECT_EQ(arbctl(instance, "commit").line, "ok");
  EXPECT_EQ(testsupport::readFile(instance.configFile()), broken);

  // Still running and answering, with the new level.
  EXPECT_EQ(arbctl(instance, "info").line,
            "info " + instance.guid + " 1252 1252 1252 0 Release 1.0.0.0");
  quorumd->signal(SIGTERM);
  EXPECT_EQ(quorumd->waitForExit(), 0) << quorumd->output();
  const std::string log = testsupport::readFile(instance.logFile());
  EXPECT_NE(log.find("left as it is: it cannot be upgraded"), std::string::npos) << log;
}

}  // namespace
}  // namespace arbiter::testing

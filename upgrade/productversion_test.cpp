/*
 * Checks how the version file is read, how a failed read is reported and tried again, and how the
 * banner is logged and printed. A test that reads a file sets the path override first and then
 * makes a SingletonWrapper, whose construction does the reading. The wrapper must leave scope
 * before another path is tried, or the instance already made would answer again. The override is
 * static, so the tear-down clears it for the next test. The banner test builds its object from
 * plain values and needs no file.
 */
#include "upgrade/productversion.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "common/classlib/logger.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"

namespace {

const std::filesystem::path kFixtures = std::filesystem::path(UPGRADE_TESTDATA) / "version";

class ProductVersionTest : public ::testing::Test {
 protected:
  void SetUp() override { TestInstance::get(); }
  void TearDown() override { ProductVersion::setVersionFilePath({}); }
};

// "<reason>: file "<path>"" for the fixture `file`.
std::string failure(const std::string& reason, const std::string& file) {
  // An empty reason leaves just the tail, `: file "<path>"`, which the loop below looks for in
  // every failure, those with a library's message included.
  return reason + ": file \"" + (kFixtures / file).string() + "\"";
}

TEST_F(ProductVersionTest, ReadsTheFixtureOrFailsWithItsReasonAndPath) {
  struct Case {
    const char* file;
    std::string name;     // of a file that reads
    std::string version;  // of a file that reads
    std::string error;    // the whole message, or a part of a library's message
  };
  // An empty error marks a file that must read. The entries for no_git_no_version.yaml and
  // no_major_no_patch.yaml pin which lack is reported first: <git> and <major>. A build of -1 is
  // joined on as it comes, giving 10.0.3.-1.
  const Case cases[] = {
      {"extras.yaml", "Release 10.0.3.7", "10.0.3.7", ""},
      {"negative_build.yaml", "Release 10.0.3.-1", "10.0.3.-1", ""},
      {"empty.yaml", "", "", failure("No version data", "empty.yaml")},
      {"comment_only.yaml", "", "", failure("No version data", "comment_only.yaml")},
      {"list_root.yaml", "", "", failure("No map root node", "list_root.yaml")},
      {"scalar_root.yaml", "", "", failure("No map root node", "scalar_root.yaml")},
      {"git_scalar.yaml", "", "",
       failure("Missing required version map node <git>", "git_scalar.yaml")},
      {"no_git_no_version.yaml", "", "",
       failure("Missing required version map node <git>", "no_git_no_version.yaml")},
      {"no_patch.yaml", "", "", failure("Missing required version value <patch>", "no_patch.yaml")},
      {"no_major_no_patch.yaml", "", "",
       failure("Missing required version value <major>", "no_major_no_patch.yaml")},
      {"word_major.yaml", "", "", "bad conversion"},
      {"missing.yaml", "", "", "bad file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ProductVersion::setVersionFilePath(kFixtures / c.file);
    if (c.error.empty()) {
      // Lives for this round only, so the next case makes a new instance from its own path.
      SingletonWrapper<ProductVersion const> version;
      EXPECT_EQ(version->name(), c.name);
      EXPECT_EQ(version->versionString(), c.version);
      continue;
    }
    try {
      SingletonWrapper<ProductVersion const> version;
      // Reached only when the construction did not throw. It records the failure without throwing,
      // so the remaining cases still run.
      ADD_FAILURE() << "read " << version->name();
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      // Every failure names the file, quoted.
      EXPECT_NE(text.find(failure("", c.file)), std::string::npos) << text;
    }
  }
}

// The texts are ones a conversion would alter: a commit with a leading zero, a branch with a slash
// and a timestamp in date form.
TEST_F(ProductVersionTest, KeepsTheTextsAsWritten) {
  ProductVersion::setVersionFilePath(kFixtures / "extras.yaml");
  SingletonWrapper<ProductVersion const> version;
  EXPECT_EQ(version->major(), 10);
  EXPECT_EQ(version->minor(), 0);
  EXPECT_EQ(version->patch(), 3);
  EXPECT_EQ(version->build(), 7);
  EXPECT_EQ(version->commit(), "0123456789abcdef");
  EXPECT_EQ(version->branch(), "release/10.0");
  EXPECT_EQ(version->timestamp(), "2024-01-02T03:04:05Z");
}

TEST_F(ProductVersionTest, AMissingFileIsLoggedOnceAndAFixedFileIsReadByTheNextHandle) {
  // The log service first: its set-up would drop an appender added before.
  const auto logger = getLogger("root");
  CaptureGuard capture(log4cxx::Logger::getRootLogger());
  const std::filesystem::path path = TestInstance::get().freshDir() / "version.yaml";
  // Counts afresh over everything captured so far, so the result is a running total. Only fatal
  // records that hold this test's path count; other log lines do not disturb it.
  const auto fatalLines = [&] {
    int found = 0;
    for (const auto& record : capture.records()) {
      found += record.level == log4cxx::Level::FATAL_INT &&
               record.message.find(path.string()) != std::string::npos;
    }
    return found;
  };
  ProductVersion::setVersionFilePath(path);
  EXPECT_THROW(SingletonWrapper<ProductVersion const>(), std::runtime_error);
  EXPECT_EQ(fatalLines(), 1);

  // The override still points at this path and the failed construction left no instance, so
  // putting the file there is all the next wrapper needs. The fatal count stays at 1 because the
  // second read succeeds.
  std::filesystem::copy_file(kFixtures / "extras.yaml", path);
  SingletonWrapper<ProductVersion const> version;
  EXPECT_EQ(version->name(), "Release 10.0.3.7");
  EXPECT_EQ(fatalLines(), 1);
}

TEST_F(ProductVersionTest, BannerLinesInOrderOnlyWhileInfoIsEnabled) {
  const ProductVersion version(4, 2, 0, 118, "abc123", "main", "2024-01-02");
  const auto logger = getLogger("test.banner");
  CaptureGuard capture(log4cxx::Logger::getLogger("test.banner"));

  // Warn ranks above info, so the whole banner, heading included, must be dropped.
  log4cxx::Logger::getLogger("test.banner")->setLevel(log4cxx::Level::getWarn());
  version.logVersion(logger, "Rizirov starting...");
  EXPECT_TRUE(capture.records().empty());

  log4cxx::Logger::getLogger("test.banner")->setLevel(log4cxx::Level::getInfo());
  version.logVersion(logger, "Rizirov starting...");
  std::string lines;
  // Each record starts with its source location ("productversion.cpp:<n> ").
  for (const auto& record : capture.records()) {
    // Cuts through the first space only, so the spaces inside the banner line stay. In a record
    // without a space, find() gives npos, npos + 1 wraps to 0 and the whole message is kept.
    lines += record.message.substr(record.message.find(' ') + 1) + "\n";
  }
  // 1252 is the software's feature level, not a value given to the constructor, so a new level
  // changes this text and the printed one below.
  EXPECT_EQ(lines,
            "Rizirov starting...\n"
            "version.name    : Release 4.2.0.118\n"
            "feature.version : 1252\n"
            "build.timestamp : 2024-01-02\n"
            "git.branch      : main\n"
            "git.commit      : abc123\n");

  std::ostringstream printed;
  version.print(printed, "quorumd");
  EXPECT_EQ(printed.str(),
            "quorumd\n"
            "Product Version : Release 4.2.0.118\n"
            "Feature Level   : 1252\n"
            "Build Timestamp : 2024-01-02\n"
            "Git Branch      : main\n"
            "Git Commit      : abc123\n"
            "\n");
}

}  // namespace

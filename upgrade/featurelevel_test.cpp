/*
 * Exercises the feature level store against the real file on disk. The fixture empties the
 * configuration folder, a test writes the starting JSON, and a SingletonWrapper made after that
 * loads it, so the file has to be in place before the wrapper. A recording subscriber keeps what
 * was published; tests compare its events, the levels in memory and the exact file text. Save
 * failures are injected through a substitute for the system calls, and the case that ends the
 * process runs in a child process.
 */
#include "upgrade/featurelevel.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include "common/classlib/testing/test_instance.h"
#include "testsupport/file_modes.h"
#include "upgrade/testing/childprocess.h"
#include "upgrade/testing/faultysyscalls.h"

namespace {

using upgrade::testing::FaultySyscalls;

struct Recorder : SynchronousEventSubscriber<FeatureLevelChangeEvent> {
  // Unsubscribing in this destructor's body means the vector below still exists for an event that
  // arrives until then.
  ~Recorder() override { unsubscribeAll(); }
  void onEvent(const FeatureLevelChangeEvent& event) override {
    // Recorded before the throw, so an event counts as delivered even when the subscriber then
    // fails.
    events.push_back(event);
    if (throws) throw std::runtime_error("subscriber failed");
  }
  std::vector<FeatureLevelChangeEvent> events;
  bool throws = false;
};

// Old and new current come first, then old and new cluster: a local commit from 1100 to 1252 reads
// "{1100, 1252, 1100, 1252}".
std::string describe(const FeatureLevelChangeEvent& e) {
  return "{" + std::to_string(e.oldCurrent) + ", " + std::to_string(e.newCurrent) + ", " +
         std::to_string(e.oldClusterCurrent) + ", " + std::to_string(e.newClusterCurrent) + "}";
}

// Events are joined without a separator and no events give an empty string, so one comparison
// checks number, order and content.
std::string describe(const std::vector<FeatureLevelChangeEvent>& events) {
  std::string text;
  for (const auto& e : events) text += describe(e);
  return text;
}

// The exact text a save produces: compact JSON, levels as quoted strings, and a newline at the
// end.
std::string fileFor(std::uint32_t current, std::uint32_t cluster) {
  return "{\"current\":\"" + std::to_string(current) + "\",\"cluster_current\":\"" +
         std::to_string(cluster) + "\"}\n";
}

class FeatureLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because filePath() is built from the global instance id.
    TestInstance::get();
    // Removes the folder as well as the file, so a test that writes nothing starts as a first
    // start does.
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

TEST_F(FeatureLevelTest, TheFileAndItsFolderAreOwnerOnlyWhateverTheUmask) {
  using testsupport::octalMode;
  using testsupport::permissionBits;
  // Mask 000 would let through group and other bits that the creating code asked for; 022 is a
  // common setting. Neither clears an owner bit.
  for (const mode_t mask : {000, 022}) {
    SCOPED_TRACE("umask " + octalMode(mask));
    // SetUp ran once for the whole test, so the second mask needs its own removal or it would
    // check the folder made under the first.
    std::filesystem::remove_all(FeatureLevel::filePath().parent_path());
    testsupport::ScopedUmask umask(mask);
    SingletonWrapper<FeatureLevel> level;
    EXPECT_EQ(octalMode(permissionBits(FeatureLevel::filePath().parent_path())), "0700");
    EXPECT_EQ(octalMode(permissionBits(FeatureLevel::filePath())), "0600");
  }
}

TEST_F(FeatureLevelTest, ReadsTheFileAndLeavesItAsItWas) {
  struct Case {
    std::string text;
    std::uint32_t current;
    std::uint32_t cluster;
  };
  // In turn: a missing cluster level takes the current one; two different levels stay apart; a
  // bare number and a string padded with blanks both convert; "12x" does not convert, so the
  // cluster level falls back to 1100.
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
  // The first two texts fail in the parser, the third has no "current", and in the last the
  // conversion stops after 11 with text left over. Unlike a bad cluster level, a bad current level
  // has no fallback.
  for (const std::string text :
       {"{\"current\":", "not json", "{\"cluster_current\":\"1100\"}", "{\"current\":\"11 00\"}"}) {
    SCOPED_TRACE(text);
    writeFile(text);
    EXPECT_THROW(SingletonWrapper<FeatureLevel const>(), boost::property_tree::ptree_error);
    // Nothing overwrote what an operator must look at.
    EXPECT_EQ(fileText(), text);
  }
}

TEST_F(FeatureLevelTest, CommitMovesTheLevelsToTheSoftwareLevelSavesThemAndPublishesOnce) {
  struct Case {
    const char* what;
    std::string file;
    bool cluster;
    std::string events;  // what the subscriber saw
    std::string fileAfter;
    std::uint32_t current;
    std::uint32_t clusterCurrent;
  };
  // These two lack the final newline that a save writes, so finding them unchanged afterwards
  // proves that no save took place, not merely that the same levels were saved.
  const std::string untouchedCurrent = "{\"current\":\"1252\",\"cluster_current\":\"1100\"}";
  const std::string untouchedCluster = "{\"current\":\"1100\",\"cluster_current\":\"1252\"}";
  // Two event values differ from what the file held. A local commit reports the old current level
  // as the old cluster level too, hence 1100 where the file says 1252; a cluster level of 0 is
  // reported as the node's own 1100.
  const Case cases[] = {
      {"local commit at the software level", untouchedCurrent, false, "", untouchedCurrent, 1252,
       1100},
      {"cluster commit at the software level", untouchedCluster, true, "", untouchedCluster, 1100,
       1252},
      {"cluster commit from 1100", fileFor(1100, 1100), true, "{1100, 1100, 1100, 1252}",
       fileFor(1100, 1252), 1100, 1252},
      {"local commit from 1100 with the cluster at 1252", fileFor(1100, 1252), false,
       "{1100, 1252, 1100, 1252}", fileFor(1252, 1252), 1252, 1252},
      {"cluster commit from a cluster level of 0",
       "{\"current\":\"1100\",\"cluster_current\":\"0\"}", true, "{1100, 1100, 1100, 1252}",
       fileFor(1100, 1252), 1100, 1252},
      {"local commit down from a newer level", fileFor(1300, 1300), false,
       "{1300, 1252, 1300, 1252}", fileFor(1252, 1252), 1252, 1252},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(c.file);
    SingletonWrapper<FeatureLevel> level;
    // Declared after the wrapper so that it is destroyed first and unsubscribes while the wrapper
    // still holds the publisher.
    Recorder recorder;
    recorder.subscribe(level->publisher());
    recorder.enable();
    level->commit(c.cluster);
    EXPECT_EQ(describe(recorder.events), c.events);
    EXPECT_EQ(fileText(), c.fileAfter);
    EXPECT_EQ(level->current(), c.current);
    EXPECT_EQ(level->clusterCurrent(), c.clusterCurrent);
    // A second commit finds nothing to do.
    level->commit(c.cluster);
    EXPECT_EQ(describe(recorder.events), c.events);
  }
}

TEST_F(FeatureLevelTest, AFailedSaveChangesNothingAndTheRetrySavesAndPublishesOnce) {
  writeFile(fileFor(1100, 1100));
  SingletonWrapper<FeatureLevel> level;
  FaultySyscalls syscalls;
  // The constructor has already read the file through the system's own calls, so the faults reach
  // commit() alone.
  level->setFileSyscallsForTesting(&syscalls);
  Recorder recorder;
  recorder.subscribe(level->publisher());
  recorder.enable();

  // The rename is the step that puts the new file in place, so failing there leaves the old file
  // whole.
  syscalls.failNext(FaultySyscalls::Step::rename);
  EXPECT_THROW(level->commit(false), std::system_error);
  EXPECT_EQ(syscalls.injected(), 1);
  EXPECT_EQ(level->current(), 1100u);
  EXPECT_EQ(level->clusterCurrent(), 1100u);
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(fileText(), fileFor(1100, 1100));

  // The injected fault is used up by the first commit, so the same call now goes through and
  // reports the full move from 1100 to 1252.
  const FeatureLevel::Transition transition = level->commit(false);
  EXPECT_EQ(describe(recorder.events), "{1100, 1252, 1100, 1252}");
  EXPECT_EQ(fileText(), fileFor(1252, 1252));
  EXPECT_EQ(transition.before, (FeatureLevel::Levels{1100, 1100}));
  EXPECT_EQ(transition.after, (FeatureLevel::Levels{1252, 1252}));
  // The substitute is destroyed before the wrapper, so the pointer to it must be taken back first.
  level->setFileSyscallsForTesting(nullptr);
}

TEST_F(FeatureLevelTest, ASaveThatIsNotDurableTakesEffectFailsAndIsSavedAgainByTheRetry) {
  writeFile(fileFor(1100, 1100));
  SingletonWrapper<FeatureLevel> level;
  FaultySyscalls syscalls;
  level->setFileSyscallsForTesting(&syscalls);
  Recorder recorder;
  recorder.subscribe(level->publisher());
  recorder.enable();

  // The directory sync follows the rename: the new file is already visible when this step fails.
  syscalls.failNext(FaultySyscalls::Step::directorySync);
  try {
    level->commit(true);
    ADD_FAILURE() << "the commit did not report the failure";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("durable"), std::string::npos) << e.what();
  }
  // The file holds the new pair: the process runs at it and everybody knows.
  EXPECT_EQ(fileText(), fileFor(1100, 1252));
  EXPECT_EQ(level->clusterCurrent(), 1252u);
  EXPECT_EQ(describe(recorder.events), "{1100, 1100, 1100, 1252}");

  // The retry finds the level in place, saves once more and tells nobody
  // again; a later retry has nothing left to do.
  syscalls.failNext(FaultySyscalls::Step::rename);
  // A save that throws leaves the owed save on record, which is why the next commit writes again
  // although the levels already match.
  EXPECT_THROW(level->commit(true), std::system_error);
  level->commit(true);
  EXPECT_EQ(syscalls.injected(), 2);
  // Armed but not reached: with nothing owed, commit() returns before it saves, and the injected
  // count stays at 2.
  syscalls.failNext(FaultySyscalls::Step::rename);
  level->commit(true);
  EXPECT_EQ(syscalls.injected(), 2);
  EXPECT_EQ(describe(recorder.events), "{1100, 1100, 1100, 1252}");
  EXPECT_EQ(fileText(), fileFor(1100, 1252));
  level->setFileSyscallsForTesting(nullptr);
}

TEST_F(FeatureLevelTest, ASubscriberThatThrowsEndsTheProcessWith243AfterTheFatalLine) {
  writeFile(fileFor(1100, 1100));
  // A throwing subscriber makes commit() exit the process, which would take the test runner with
  // it. The file the child writes remains for the check at the end.
  const auto outcome = upgrade::testing::runInChildProcess([] {
    SingletonWrapper<FeatureLevel> level;
    Recorder recorder;
    recorder.throws = true;
    recorder.subscribe(level->publisher());
    recorder.enable();
    level->commit(false);
  });
  EXPECT_EQ(outcome.status, 243) << outcome.log;
  const std::string fatal = upgrade::testing::lineWith(
      outcome.log,
      "Feature level commit failed due to exception: std::runtime_error: subscriber failed");
  // A search from the back limited to position 0 matches only when the line starts with "FATAL ".
  EXPECT_EQ(fatal.rfind("FATAL ", 0), 0u) << outcome.log;
  // The change was saved before the subscribers heard of it.
  EXPECT_EQ(fileText(), fileFor(1252, 1252));
}

TEST_F(FeatureLevelTest, ReadersDuringCommitsSeeOnlyPairsThatACommitLeft) {
  // Every commit moves both levels together (a local commit from a state
  // where they differ); a reader must never see one level of one state with
  // the other of another.
  writeFile(fileFor(1100, 1100));
  SingletonWrapper<FeatureLevel> level;
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const FeatureLevel::Levels seen = level->levels();
        // The pair left out is 1252 with 1100. No step of the loop below stores it, so seeing it
        // would mean that two states were mixed.
        const bool consistent = (seen.current == 1100 && seen.clusterCurrent == 1100) ||
                                (seen.current == 1100 && seen.clusterCurrent == 1252) ||
                                (seen.current == 1252 && seen.clusterCurrent == 1252);
        if (!consistent) ++mixed;
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    level->setForTesting(1100, 1100);
    // Even rounds commit the cluster level first, passing through 1100 and 1252 before the local
    // commit ends at 1252 for both. Odd rounds get there at once, and the second commit finds
    // nothing to change.
    level->commit(round % 2 == 0);
    level->commit(false);
  }
  done = true;
  // The readers hold references to the locals here, so they must end before the count is read and
  // before those locals go.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(level->levels(), (FeatureLevel::Levels{1252, 1252}));
}

TEST_F(FeatureLevelTest, SetForTestingPublishesOnlyChanges) {
  SingletonWrapper<FeatureLevel> level;
  Recorder recorder;
  // Both wrappers reach the same instance, so a change made through the writable one shows through
  // this one.
  SingletonWrapper<FeatureLevel const> readOnly;
  recorder.subscribe(readOnly->publisher());
  recorder.enable();

  // With no file both levels started at 1252, so this sets the pair already in place.
  level->setForTesting(1252, 1252);
  EXPECT_TRUE(recorder.events.empty());
  level->setForTesting(1300, 1252);
  EXPECT_EQ(describe(recorder.events), "{1252, 1300, 1252, 1252}");
  EXPECT_EQ(readOnly->current(), 1300u);

  // A subscriber's failure reaches the caller; the levels are set already.
  recorder.throws = true;
  // Here the exception passes through instead of ending the process, because setForTesting()
  // publishes directly, after it has exchanged the levels.
  EXPECT_THROW(level->setForTesting(1400, 1400), std::runtime_error);
  EXPECT_EQ(level->current(), 1400u);
}

}  // namespace

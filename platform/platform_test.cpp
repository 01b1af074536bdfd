#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "platform/backtrace.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/thread_name.h"
#include "testsupport/temp_dir.h"

namespace platform {
namespace {

TEST(Environment, SetThenGet) {
  ASSERT_FALSE(setEnvironment("QUORUMD_PLATFORM_TEST", "42"));
  EXPECT_EQ(getEnvironment("QUORUMD_PLATFORM_TEST"), "42");
  ::unsetenv("QUORUMD_PLATFORM_TEST");
  EXPECT_EQ(getEnvironment("QUORUMD_PLATFORM_TEST"), std::nullopt);
}

TEST(Environment, InstallDirUnsetOrEmptyIsMissing) {
  ::unsetenv(kInstallDirVariable);
  EXPECT_EQ(installDirFromEnvironment(), std::nullopt);
  ::setenv(kInstallDirVariable, "", 1);
  EXPECT_EQ(installDirFromEnvironment(), std::nullopt);
  ::setenv(kInstallDirVariable, "/opt/rizirov", 1);
  EXPECT_EQ(installDirFromEnvironment(), "/opt/rizirov");
  ::unsetenv(kInstallDirVariable);
}

TEST(Environment, ProgramPathIsThisTestBinary) {
  std::error_code ec;
  std::string path = programPath(ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(std::filesystem::path(path).filename(), "platform_tests");
}

TEST(ThreadName, LongNamesAreCutTo15Characters) {
  std::thread([] {
    setCurrentThreadName("LWRaruSvEvtLoop");
    EXPECT_EQ(currentThreadName(), "LWRaruSvEvtLoop");
    setCurrentThreadName("AVeryLongThreadNameIndeed");
    EXPECT_EQ(currentThreadName(), "AVeryLongThread");
  }).join();
}

TEST(ThreadName, NamesAnotherThreadByItsHandle) {
  std::mutex mutex;
  std::condition_variable changed;
  bool named = false;
  std::string seen;
  std::thread other([&] {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return named; });
    seen = currentThreadName();
  });
  setThreadName(other.native_handle(), "AnotherLongThreadName");
  {
    std::lock_guard<std::mutex> lock(mutex);
    named = true;
  }
  changed.notify_one();
  other.join();
  EXPECT_EQ(seen, "AnotherLongThre");
}

TEST(Backtrace, HasFramesAndHonoursTheLimit) {
  EXPECT_GT(captureBacktrace().size(), 1u);
  EXPECT_EQ(captureBacktrace(1).size(), 1u);
}

TEST(Clock, MonotonicNeverGoesBack) {
  std::int64_t previous = monotonicMicros();
  for (int i = 0; i < 1000; ++i) {
    std::int64_t now = monotonicMicros();
    ASSERT_GE(now, previous);
    previous = now;
  }
}

class AtomicFileTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  std::filesystem::path target_ = dir_ / "config.xml";

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(dir_.path()))
      if (entry.path() != target_) names.push_back(entry.path().filename());
    return names;
  }
};

TEST_F(AtomicFileTest, ReplacesContentWithExactMode) {
  testsupport::writeFile(target_, "old content that is longer");
  ASSERT_FALSE(replaceFileAtomically(target_, "new", 0600));
  EXPECT_EQ(testsupport::readFile(target_), "new");
  struct stat info {};
  ASSERT_EQ(::stat(target_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicFileTest, UncommittedWriterLeavesTargetAndNoTemporary) {
  testsupport::writeFile(target_, "kept");
  {
    AtomicFileWriter writer(target_, 0644);
    ASSERT_FALSE(writer.error());
    writer.write("half-written");
    EXPECT_TRUE(std::filesystem::exists(writer.tempPath()));
  }
  EXPECT_EQ(testsupport::readFile(target_), "kept");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicFileTest, MissingDirectoryIsAnError) {
  AtomicFileWriter writer(dir_ / "no/such/dir/file", 0644);
  EXPECT_EQ(writer.error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(writer.tempPath().empty());
  EXPECT_TRUE(writer.commit());
}

TEST_F(AtomicFileTest, ConcurrentWritersLeaveOneWholeVersion) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      std::string content(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_FALSE(replaceFileAtomically(target_, content, 0644));
    });
  }
  for (auto& thread : threads) thread.join();
  std::string content = testsupport::readFile(target_);
  ASSERT_EQ(content.size(), 4096u);
  EXPECT_EQ(content, std::string(4096, content[0]));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace platform

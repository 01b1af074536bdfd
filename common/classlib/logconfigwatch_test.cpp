#include "common/classlib/logconfigwatch.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Gives `path` a modification time unlike any it had, whatever the file
// system's time resolution. The new file appears at once with its final time
// (renamed into place), so the watch sees exactly one change.
void touch(const std::filesystem::path& path, int step) {
  std::filesystem::path next = path.string() + ".next";
  testsupport::writeFile(next, "content " + std::to_string(step));
  std::filesystem::last_write_time(
      next, std::filesystem::file_time_type::clock::now() + std::chrono::hours(step));
  std::filesystem::rename(next, path);
}

TEST(LogConfigWatch, ReportsChangesAndAppearanceUntilStopped) {
  testsupport::TempDir dir;
  auto file = dir / "watched.xml";
  auto other = dir / "other.xml";
  std::atomic<int> changes{0};
  std::atomic<int> otherChanges{0};
  std::mutex mutex;
  std::string seenPath;  // guarded by mutex
  LogConfigWatch watch(5ms);

  // Not there yet: its appearance is a change.
  watch.watch(file.string(), [&](const std::string& path) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      seenPath = path;
    }
    ++changes;
  });
  touch(file, 1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return changes == 1; }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seenPath, file.string());
  }
  touch(file, 2);
  ASSERT_TRUE(testsupport::waitUntil([&] { return changes == 2; }));

  watch.stop();
  touch(file, 3);
  // Watching another file shows the watch has looked again since.
  touch(other, 1);
  watch.watch(other.string(), [&](const std::string&) { ++otherChanges; });
  touch(other, 2);
  ASSERT_TRUE(testsupport::waitUntil([&] { return otherChanges == 1; }));
  EXPECT_EQ(changes, 2);
}

}  // namespace

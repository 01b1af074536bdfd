#include "platform/folder_lock.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testsupport/in_child.h"
#include "testsupport/temp_dir.h"

namespace platform {
namespace {

// "held", or "refused <holder>" / "error <errno text>".
std::string tryFolderLockText(const std::filesystem::path& file,
                              std::unique_ptr<FolderLock>* kept = nullptr) {
  std::error_code error;
  pid_t holder = -1;
  std::unique_ptr<FolderLock> lock = FolderLock::tryLock(file, error, holder);
  if (lock) {
    EXPECT_FALSE(error);
    if (kept != nullptr) *kept = std::move(lock);
    return "held";
  }
  if (error == std::errc::resource_unavailable_try_again) {
    return "refused " + std::to_string(holder);
  }
  return "error " + error.message();
}

// A second descriptor, in this process or in another, is refused and told
// the holder's process id; once the holder lets go, the next one gets it.
TEST(FolderLock, ASecondHolderIsRefusedAndToldTheHoldersPid) {
  testsupport::TempDir dir;
  const auto file = dir / "lock";
  std::unique_ptr<FolderLock> first;
  ASSERT_EQ(tryFolderLockText(file, &first), "held");
  const std::string self = std::to_string(::getpid());
  EXPECT_EQ(testsupport::readFile(file), self + "\n");

  EXPECT_EQ(tryFolderLockText(file), "refused " + self);
  EXPECT_EQ(testsupport::runInChild([&] { return tryFolderLockText(file); }), "refused " + self);
  // The refused attempts left the holder's id in place.
  EXPECT_EQ(testsupport::readFile(file), self + "\n");

  first.reset();
  EXPECT_EQ(tryFolderLockText(file, &first), "held");
}

// A holder that ends without letting go (a crash, SIGKILL) leaves its file
// with its id behind, but not the lock.
TEST(FolderLock, AnEndedHoldersFileDoesNotBlockTheNextOne) {
  testsupport::TempDir dir;
  const auto file = dir / "lock";
  std::string childPid;
  const std::string inChild = testsupport::runInChild([&] {
    std::unique_ptr<FolderLock> lock;
    const std::string text = tryFolderLockText(file, &lock);
    // runInChild's _exit skips the destructor, as a crash would.
    (void)lock.release();
    return text + " " + std::to_string(::getpid());
  });
  ASSERT_EQ(inChild.rfind("held ", 0), 0u) << inChild;
  EXPECT_EQ(testsupport::readFile(file), inChild.substr(5) + "\n");

  std::unique_ptr<FolderLock> lock;
  EXPECT_EQ(tryFolderLockText(file, &lock), "held");
  EXPECT_EQ(testsupport::readFile(file), std::to_string(::getpid()) + "\n");
}

TEST(FolderLock, AMissingFolderIsTheSystemsError) {
  testsupport::TempDir dir;
  EXPECT_EQ(tryFolderLockText(dir / "missing" / "lock"),
            "error " + std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
}  // namespace platform

/*
 * Runs the creation functions on real temporary folders and reads the permission bits back from
 * the file system. The cases cover new paths under several umasks, existing entries that must keep
 * their mode and content, and failures compared by errno value. The last case changes the umask of
 * the whole process and puts the old one back itself.
 */
#include "platform/file_modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/file_modes.h"
#include "testsupport/temp_dir.h"

namespace platform {
namespace {

using testsupport::octalMode;
using testsupport::permissionBits;

TEST(FileModes, FoldersAndFilesAreOwnerOnlyWhateverTheUmask) {
  // 0277 also takes the owner's write bit: a folder made under it could not
  // even hold the next one.
  for (const mode_t mask : {000, 002, 022, 027, 077, 0277}) {
    SCOPED_TRACE("umask " + octalMode(mask));
    testsupport::TempDir dir;
    // None of the three levels exists yet, so the one call below has to make a, a/b and a/b/c in
    // turn.
    const std::filesystem::path deepest = dir / "a/b/c";
    {
      // Under 0277, mkdir's 0700 becomes 0500 and open's 0600 becomes 0400; only the mode set
      // after each creation brings the owner's write bit back.
      testsupport::ScopedUmask umask(mask);
      std::error_code error;
      EXPECT_TRUE(createPrivateDirectories(deepest, error));
      ASSERT_FALSE(error) << error.message();
      EXPECT_TRUE(createPrivateFile(deepest / "file", error));
      ASSERT_FALSE(error) << error.message();
    }
    for (const auto* folder : {"a", "a/b", "a/b/c"}) {
      EXPECT_EQ(octalMode(permissionBits(dir / folder)), "0700") << folder;
    }
    EXPECT_EQ(octalMode(permissionBits(deepest / "file")), "0600");
  }
}

TEST(FileModes, WhatExistsIsLeftAsItIs) {
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir / "shared");
  // chmod gives 0755 whatever the umask is. The mode has to differ from 0700, or a wrongly
  // repeated chmod of an existing folder would go unnoticed.
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 0755), 0);
  testsupport::writeFile(dir / "shared/file", "kept");
  ASSERT_EQ(::chmod((dir / "shared/file").c_str(), 0644), 0);
  std::filesystem::create_directory_symlink(dir / "shared", dir / "link");

  std::error_code error;
  // False without an error means that every folder on the way was already there.
  EXPECT_FALSE(createPrivateDirectories(dir / "shared", error));
  EXPECT_FALSE(error);
  // A link to a folder is a folder to go through (a vault folder may be one).
  EXPECT_TRUE(createPrivateDirectories(dir / "link/new", error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(createPrivateFile(dir / "shared/file", error));
  EXPECT_FALSE(error);

  EXPECT_EQ(octalMode(permissionBits(dir / "shared")), "0755");
  EXPECT_EQ(octalMode(permissionBits(dir / "shared/file")), "0644");
  EXPECT_EQ(testsupport::readFile(dir / "shared/file"), "kept");
  // The folder was made through the link, so it turns up in the link's target.
  EXPECT_EQ(octalMode(permissionBits(dir / "shared/new")), "0700");
}

TEST(FileModes, FailuresNameTheSystemsReason) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "file", "x");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    const char* what;
    std::filesystem::path folder;
    int expected;
  };
  // For the first and the last case mkdir reports EEXIST, and the stat that follows tells them
  // apart. In the second the walk ends at "file" and never tries "below".
  const Case cases[] = {
      {"a file where a folder belongs", dir / "file", ENOTDIR},
      {"a file above the folder", dir / "file/below", ENOTDIR},
      {"a dangling link", dir / "dangling", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code error;
    EXPECT_FALSE(createPrivateDirectories(c.folder, error));
    EXPECT_EQ(error, std::error_code(c.expected, std::generic_category()));
  }
  EXPECT_THROW(createPrivateDirectories(dir / "file"), std::filesystem::filesystem_error);

  std::error_code error;
  EXPECT_FALSE(createPrivateFile(dir / "missing/file", error));
  EXPECT_EQ(error, std::error_code(ENOENT, std::generic_category()));
}

TEST(FileModes, ProcessUmaskLeavesNothingToGroupOrOthers) {
  const mode_t before = restrictProcessUmask();
  // The umask can only be read by setting it, so this call both restores the old mask and returns
  // the one under test.
  const mode_t set = ::umask(before);
  EXPECT_EQ(octalMode(set), "0077");
}

}  // namespace
}  // namespace platform

/*
 * Runs the key-wiping calls against real files in temporary directories, and the XML escaping on
 * plain strings. Sizing comes first in the file tests: keyFileSize() returns a status with size
 * and inode, and writeZeros() and readVerify() take that status together with the path. The tests
 * then check the outcome from outside, by the file's bytes, its inode and the exact error text,
 * which begins with the path.
 */
#include "keywipe/zeroize.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace keywipe {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

TEST(KeyFileSize, SizeOfFourGigabytesAndMoreIsExact) {
  testsupport::TempDir dir;
  const fs::path path = dir / "node.key";
  writeFile(path, "");
  // The value needs more than 32 bits: cut to 32 it would read 1073741827, so a narrowed size
  // fails the comparison.
  const std::uint64_t size = (std::uint64_t{5} << 30) + 3;  // sparse: no blocks are written
  fs::resize_file(path, size);
  EXPECT_EQ(keyFileSize(path.string()).size, size);
}

TEST(ReadVerify, EveryByteMustBeThereAndZero) {
  struct Case {
    const char* name;
    std::string content;
    std::uint64_t expected;
    bool passes;
    std::string why;  // after "<path>: "
  };
  const std::size_t big = (1 << 20) + 7;  // spans two reads
  // The one non-zero byte sits at offset 1048582, the very last, so a check that stops after its
  // first read or one byte early would wrongly pass.
  std::string lastNonZero(big, '\0');
  lastNonZero.back() = 1;
  const Case cases[] = {
      {"all zero", std::string(big, '\0'), big, true, ""},
      {"last byte not zero", lastNonZero, big, false,
       "read-back: byte " + std::to_string(big - 1) + " is not zero"},
      {"first byte not zero", std::string(1, '\x80') + std::string(9, '\0'), 10, false,
       "read-back: byte 0 is not zero"},
      {"shorter than expected", std::string(9, '\0'), 10, false,
       "pread at offset 9: end of file before 10 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path path = dir / "node.key";
    writeFile(path, c.content);
    KeyFileStatus status = keyFileSize(path.string());
    // The status comes from the real file, so it still identifies that file; just the size is
    // replaced. It differs in the short case, where 9 bytes exist and 10 are expected.
    status.size = c.expected;
    std::string why;
    EXPECT_EQ(readVerify(path.string(), status, &why), c.passes);
    EXPECT_EQ(why, c.why.empty() ? "" : path.string() + ": " + c.why);
  }
}

// A file put in the key's place after it was sized is neither written nor
// taken as proof.
TEST(WriteZeros, FileReplacedAfterSizingIsLeftAlone) {
  testsupport::TempDir dir;
  const fs::path path = dir / "node.key";
  writeFile(path, std::string(16, '\0'));
  const KeyFileStatus status = keyFileSize(path.string());
  // Both contents are 16 bytes long, so the size cannot tell the two files apart. The rename then
  // makes the path name another inode while status describes the first.
  writeFile(dir / "other", "replacement file");
  fs::rename(dir / "other", path);
  std::string why;
  EXPECT_FALSE(writeZeros(path.string(), status, &why));
  EXPECT_EQ(why, path.string() +
                     ": open(O_WRONLY|O_NOFOLLOW): not the file that was sized: another was put "
                     "at the path since");
  EXPECT_FALSE(readVerify(path.string(), status, &why));
  EXPECT_EQ(why, path.string() +
                     ": open(O_RDONLY|O_NOFOLLOW): not the file that was sized: another was put "
                     "at the path since");
  EXPECT_EQ(readFile(path), "replacement file");
}

TEST(WriteZeros, OverwritesInPlaceWithoutMovingOrTruncating) {
  testsupport::TempDir dir;
  const fs::path path = dir / "node.key";
  writeFile(path, "secret key material");
  const KeyFileStatus status = keyFileSize(path.string());
  ASSERT_TRUE(writeZeros(path.string(), status));
  EXPECT_EQ(readFile(path), std::string(19, '\0'));
  // The same inode shows that the zeros went into the existing file and not into a new one renamed
  // over it.
  EXPECT_EQ(keyFileSize(path.string()).inode, status.inode);
}

TEST(EscapeXml, SpecialCharactersBecomeEntities) {
  // An ampersand that is part of a produced entity must not be escaped again, or "<" would end up
  // as "&amp;lt;".
  EXPECT_EQ(escapeXml("/a&b/<c>/\"d\"/'e'"), "/a&amp;b/&lt;c&gt;/&quot;d&quot;/&apos;e&apos;");
  EXPECT_EQ(escapeXml("/plain/path"), "/plain/path");
}

}  // namespace
}  // namespace keywipe

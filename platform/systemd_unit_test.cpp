#include "platform/systemd_unit.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace platform {
namespace {

TEST(SystemdUnit, TextIsTheGoldenUnit) {
  EXPECT_EQ(systemdUnitText("/opt/rizirov/bin/quorumd", "/opt/rizirov"),
            "[Unit]\n"
            "Description=Ostrel Brakkar Rizirov\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/rizirov/bin/quorumd\"\n"
            "Environment=\"RIZIROV_INSTALL_DIR=/opt/rizirov\"\n"
            "KillSignal=SIGTERM\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(SystemdUnit, ValuesAreQuotedAndEscaped) {
  struct Case {
    const char* value;
    bool commandLine;
    const char* quoted;
  };
  const Case cases[] = {
      {"/a b/c", true, "\"/a b/c\""},
      {"say \"hi\"", false, "\"say \\\"hi\\\"\""},
      {"back\\slash", false, "\"back\\\\slash\""},
      {"50%", false, "\"50%%\""},
      {"$HOME/x", true, "\"$$HOME/x\""},
      {"$HOME/x", false, "\"$HOME/x\""},
      {"line\nbreak\t", false, "\"line\\x0abreak\\x09\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(systemdQuote(c.value, c.commandLine), c.quoted);
  }
}

TEST(SystemdUnit, FileIsCreatedOnceAndNeverReplaced) {
  testsupport::TempDir dir;
  ASSERT_FALSE(writeUnitFile(dir.path(), "first\n"));
  struct stat info {};
  ASSERT_EQ(::stat((dir / kUnitFileName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  const std::error_code again = writeUnitFile(dir.path(), "second\n");
  EXPECT_EQ(again, std::error_code(EEXIST, std::generic_category()));
  EXPECT_EQ(testsupport::readFile(dir / kUnitFileName), "first\n");

  EXPECT_EQ(writeUnitFile(dir / "missing", "x"), std::error_code(ENOENT, std::generic_category()));
}

}  // namespace
}  // namespace platform

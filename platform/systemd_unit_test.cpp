#include "platform/systemd_unit.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "testsupport/file_modes.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"

namespace platform {
namespace {

TEST(SystemdUnit, TextIsTheGoldenUnit) {
  EXPECT_EQ(systemdUnitText("/opt/rizirov/bin/quorumd", "/opt/rizirov"),
            "[Unit]\n"
            "Description=Ostrel Brakkar Rizirov\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/rizirov/bin/quorumd\"\n"
            "Environment=\"RIZIROV_INSTALL_DIR=/opt/rizirov\"\n"
            "WorkingDirectory=/opt/rizirov\n"
            "KillSignal=SIGTERM\n"
            "Restart=on-failure\n"
            "RestartSec=5s\n"
            "RestartPreventExitStatus=78\n"
            "UMask=0077\n"
            "NoNewPrivileges=yes\n"
            "ProtectSystem=strict\n"
            "ReadWritePaths=\"/opt/rizirov\"\n"
            "ProtectHome=yes\n"
            "PrivateTmp=yes\n"
            "PrivateMounts=yes\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectClock=yes\n"
            "ProtectHostname=yes\n"
            "ProtectProc=invisible\n"
            "ProcSubset=pid\n"
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
            "RestrictNamespaces=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\n"
            "LockPersonality=yes\n"
            "MemoryDenyWriteExecute=yes\n"
            "SystemCallArchitectures=native\n"
            "CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH "
            "CAP_FOWNER CAP_CHOWN\n"
            "SystemCallFilter=@system-service\n"
            "SystemCallErrorNumber=EPERM\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// The lines that differ from the golden unit when the program and the
// installation lie in home folders: only the paths there are shown, the
// program read-only.
TEST(SystemdUnit, AProgramAndAnInstallationUnderHomeAreBoundIntoEmptyReadOnlyHomes) {
  const std::string golden = systemdUnitText("/opt/rizirov/bin/quorumd", "/opt/rizirov");
  const std::string home =
      systemdUnitText("/home/op/quorumd/build/release/bin/quorumd", "/home/op/rizirov");
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) return std::string("missing: ") + from;
    return text.replace(at, from.size(), to);
  };
  std::string expected = golden;
  expected = replaced(expected, "\"/opt/rizirov/bin/quorumd\"",
                      "\"/home/op/quorumd/build/release/bin/quorumd\"");
  expected = replaced(expected, "RIZIROV_INSTALL_DIR=/opt/rizirov",
                      "RIZIROV_INSTALL_DIR=/home/op/rizirov");
  expected =
      replaced(expected, "WorkingDirectory=/opt/rizirov", "WorkingDirectory=/home/op/rizirov");
  expected = replaced(expected,
                      "ReadWritePaths=\"/opt/rizirov\"\n"
                      "ProtectHome=yes\n",
                      "ProtectHome=tmpfs\n"
                      "TemporaryFileSystem=/home:ro /root:ro /run/user:ro\n"
                      "BindPaths=\"/home/op/rizirov\"\n"
                      "BindReadOnlyPaths=\"/home/op/quorumd/build/release/bin/quorumd\"\n");
  EXPECT_EQ(home, expected);
}

// Each of the program and the installation directory is bound where it
// lies in a home folder, and left to the rest of the sandbox elsewhere.
TEST(SystemdUnit, OnlyWhatLiesInAHomeFolderIsBound) {
  struct Case {
    const char* program;
    const char* installDir;
    const char* homeLines;  // from ProtectSystem= up to PrivateTmp=
  };
  const Case cases[] = {
      {"/opt/rizirov/bin/quorumd", "/var/lib/rizirov",
       "ReadWritePaths=\"/var/lib/rizirov\"\nProtectHome=yes\n"},
      {"/home/op/bin/quorumd", "/var/lib/rizirov",
       "ReadWritePaths=\"/var/lib/rizirov\"\nProtectHome=tmpfs\n"
       "TemporaryFileSystem=/home:ro /root:ro /run/user:ro\n"
       "BindReadOnlyPaths=\"/home/op/bin/quorumd\"\n"},
      {"/opt/rizirov/bin/quorumd", "/root/rizirov",
       "ProtectHome=tmpfs\nTemporaryFileSystem=/home:ro /root:ro /run/user:ro\n"
       "BindPaths=\"/root/rizirov\"\n"},
      {"/root/rizirov/bin/quorumd", "/root/rizirov",
       "ProtectHome=tmpfs\nTemporaryFileSystem=/home:ro /root:ro /run/user:ro\n"
       "BindPaths=\"/root/rizirov\"\nBindReadOnlyPaths=\"/root/rizirov/bin/quorumd\"\n"},
      // Near misses of the home folders' names.
      {"/homework/bin/quorumd", "/run/users/rizirov",
       "ReadWritePaths=\"/run/users/rizirov\"\nProtectHome=yes\n"},
      // ":" would split a bound path into source and destination.
      {"/home/op/my: \"bin\"/50%/quorumd", "/home/op/a:b\\c $x",
       "ProtectHome=tmpfs\nTemporaryFileSystem=/home:ro /root:ro /run/user:ro\n"
       "BindPaths=\"/home/op/a\\:b\\\\c $x\"\n"
       "BindReadOnlyPaths=\"/home/op/my\\: \\\"bin\\\"/50%%/quorumd\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + std::string(" ") + c.installDir);
    const std::string text = systemdUnitText(c.program, c.installDir);
    const auto from = text.find("ProtectSystem=strict\n");
    const auto to = text.find("PrivateTmp=yes\n");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const auto start = from + std::string("ProtectSystem=strict\n").size();
    EXPECT_EQ(text.substr(start, to - start), c.homeLines);
  }
}

TEST(SystemdUnit, TheHomeFolderOfAPathIsFoundByItsComponents) {
  struct Case {
    const char* path;
    const char* home;
  };
  const Case cases[] = {
      {"/home", "/home"},
      {"/home/", "/home"},
      {"/home/op/rizirov", "/home"},
      {"/root", "/root"},
      {"/root/build/bin/quorumd", "/root"},
      {"/run/user", "/run/user"},
      {"/run/user/1000/rizirov", "/run/user"},
      {"/./home//op", "/home"},
      {"/", ""},
      {"/run", ""},
      {"/run/users", ""},
      {"/homework", ""},
      {"/rooted/x", ""},
      {"/var/home/op", ""},
      {"/opt/../home/op", "/home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(protectedHomeOf(c.path), c.home);
  }
}

// Where the unit could not run the service, install says which path and
// what to do instead.
TEST(SystemdUnit, APlaceTheServiceCannotRunFromIsRefusedWithWhatToDo) {
  struct Case {
    const char* program;
    const char* installDir;
    const char* problem;  // empty: the unit runs it
  };
  const Case cases[] = {
      {"/opt/rizirov/bin/quorumd", "/var/lib/rizirov", ""},
      {"/home/op/bin/quorumd", "/home/op/rizirov", ""},
      {"/root/bin/quorumd", "/root/rizirov", ""},
      {"/opt/tab\tdir/quorumd", "/var/lib/rizirov", ""},
      {"/run/user/1000/bin/quorumd", "/var/lib/rizirov",
       "the program /run/user/1000/bin/quorumd is under /run/user, which lasts only while its "
       "user is logged in and is missing at boot: copy it to a folder that lasts (such as "
       "/opt/rizirov/bin) and install from there"},
      {"/opt/rizirov/bin/quorumd", "/run/user/0/rizirov",
       "the installation directory /run/user/0/rizirov is under /run/user, which lasts only "
       "while its user is logged in and is missing at boot: move it to a folder that lasts (such "
       "as /var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR"},
      {"/home/op/tab\tdir/quorumd", "/var/lib/rizirov",
       "the program /home/op/tab\tdir/quorumd holds a control character, which a unit cannot "
       "bind into the service's view of /home: rename its folder or copy it elsewhere (such as "
       "/opt/rizirov/bin) and install from there"},
      {"/opt/rizirov/bin/quorumd", "/home",
       "the installation directory /home is the whole of /home, which the service sees only "
       "where a folder below it is bound: give the installation a folder of its own (such as "
       "/home/rizirov or /var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR"},
      {"/opt/rizirov/bin/quorumd", "/root/",
       "the installation directory /root/ is the whole of /root, which the service sees only "
       "where a folder below it is bound: give the installation a folder of its own (such as "
       "/root/rizirov or /var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + std::string(" ") + c.installDir);
    EXPECT_EQ(unitPlacementProblem(c.program, c.installDir), c.problem);
    if (*c.problem == '\0') {
      EXPECT_NO_THROW(systemdUnitText(c.program, c.installDir));
    } else {
      try {
        systemdUnitText(c.program, c.installDir);
        ADD_FAILURE() << "a unit was written";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), std::string(c.problem));
      }
    }
  }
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

// systemd takes a working directory as the rest of its line, so it is written
// unquoted, with only its specifier character doubled; the same folder in the
// list of writable paths is quoted.
TEST(SystemdUnit, TheInstallationDirectoryIsWrittenAsEachSettingReadsIt) {
  const std::string text = systemdUnitText("/opt/bin/quorumd", "/srv/50% of \"my\" $HOME\\rizirov");
  EXPECT_NE(text.find("\nWorkingDirectory=/srv/50%% of \"my\" $HOME\\rizirov\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nReadWritePaths=\"/srv/50%% of \\\"my\\\" $HOME\\\\rizirov\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nEnvironment=\"RIZIROV_INSTALL_DIR=/srv/50%% of \\\"my\\\" "
                      "$HOME\\\\rizirov\"\n"),
            std::string::npos)
      << text;
}

TEST(SystemdUnit, AnInstallationDirectoryAUnitCannotCarryIsRefused) {
  struct Case {
    const char* dir;
    const char* problem;  // empty: carried
  };
  const Case cases[] = {
      {"/opt/rizirov", ""},
      {"/", ""},
      {"/srv/a b/50% $x \"q\" back\\slash", ""},
      {"/opt/./rizirov/", ""},
      {"", "not an absolute path"},
      {"opt/rizirov", "not an absolute path"},
      {"/opt/../rizirov", "holds a \"..\" component"},
      {"/opt/line\nbreak", "holds a control character"},
      {"/opt/tab\there", "holds a control character"},
      {"/opt/rizirov ", "ends in a blank"},
      {"/opt/rizirov\\", "ends in a backslash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(unitDirectoryProblem(c.dir), c.problem);
    if (*c.problem == '\0') {
      EXPECT_NO_THROW(systemdUnitText("/opt/bin/quorumd", c.dir));
    } else {
      try {
        systemdUnitText("/opt/bin/quorumd", c.dir);
        ADD_FAILURE() << "a unit was written";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), "the installation directory " + std::string(c.dir) + " " + c.problem);
      }
    }
  }
}

// systemd itself reads the unit: an escape it reads otherwise than meant
// shows as a warning or an error (a path that is not absolute, an unknown
// specifier), which verify prints.
TEST(SystemdUnit, SystemdVerifiesTheUnitForAwkwardFolderNames) {
  const auto analyze = testsupport::findOnPath("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
  std::error_code error;
  const std::string program = programPath(error);
  ASSERT_FALSE(error) << error.message();
  for (const char* name : {"rizirov", "Brakkar Rizirov", "50% of $HOME", "a \"quoted\" name",
                           "back\\slash", "trailing blank /inside"}) {
    SCOPED_TRACE(name);
    testsupport::TempDir dir;
    const std::filesystem::path installDir = dir / name;
    std::filesystem::create_directories(installDir);
    ASSERT_FALSE(writeUnitFile(dir.path(), systemdUnitText(program, installDir.string())));
    const auto result =
        testsupport::runProgram({analyze->string(), "verify", (dir / kUnitFileName).string()});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "");
  }
}

TEST(SystemdUnit, FileIsCreatedOnceAndNeverReplaced) {
  testsupport::TempDir dir;
  {
    // Readable by all whatever the installer's umask (the program's own is
    // owner-only).
    testsupport::ScopedUmask umask(077);
    ASSERT_FALSE(writeUnitFile(dir.path(), "first\n"));
  }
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

/*
 * Checks the functions that turn a program path, an installation directory and an account into the
 * text of a systemd service unit, and those that refuse input such a unit could not serve. Most
 * tests walk a table: a row goes to a function that answers with an empty string or a problem
 * text, and often on to systemdUnitText, which throws std::invalid_argument where there is a
 * problem. Some write the text with writeUnitFile and have systemd-analyze verify read it. The
 * fixture's tests change owners and modes of real folders, so they skip unless run as root.
 */
#include "platform/systemd_unit.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "testsupport/file_modes.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/trusted_dir.h"

namespace platform {
namespace {

// The whole text is compared as one string, so the order of the lines counts as much as their
// values. No account is passed, which gives the form for root, and neither path lies in a home
// folder, which gives ProtectHome=yes with ReadWritePaths=. A new or moved line in the unit has to
// be entered here, while the tests that derive their expectation from systemdUnitText follow along
// by themselves.
TEST(SystemdUnit, TextIsTheGoldenUnit) {
  EXPECT_EQ(systemdUnitText("/opt/rizirov/bin/quorumd", "/opt/rizirov"),
            "[Unit]\n"
            "Description=Ostrel Brakkar Rizirov\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=root\n"
            "Group=root\n"
            "ExecStart=\"/opt/rizirov/bin/quorumd\"\n"
            "Environment=\"RIZIROV_INSTALL_DIR=/opt/rizirov\"\n"
            "WorkingDirectory=/opt/rizirov\n"
            "KillSignal=SIGTERM\n"
            "Restart=on-failure\n"
            "RestartSec=5s\n"
            "RestartPreventExitStatus=78\n"
            "LimitNOFILE=8192\n"
            "UMask=0077\n"
            "NoNewPrivileges=yes\n"
            "ProtectSystem=strict\n"
            "ReadWritePaths=\"/opt/rizirov\"\n"
            "ProtectHome=yes\n"
            "PrivateTmp=yes\n"
            "PrivateDevices=yes\n"
            "InaccessiblePaths=-/dev/shm -/dev/pts -/dev/hugepages\n"
            "PrivateIPC=yes\n"
            "PrivateMounts=yes\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectClock=yes\n"
            "ProtectHostname=yes\n"
            "ProtectProc=invisible\n"
            "ProcSubset=pid\n"
            "RestrictAddressFamilies=AF_INET AF_INET6 AF_NETLINK\n"
            "RestrictNamespaces=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\n"
            "LockPersonality=yes\n"
            "MemoryDenyWriteExecute=yes\n"
            "SystemCallArchitectures=native\n"
            "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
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
  // Changes the first match and nothing after it, on a copy, so golden stays whole. A fragment
  // that is not found yields a short message in place of the text; the comparison at the end then
  // fails, instead of passing because a replacement silently did nothing.
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) return std::string("missing: ") + from;
    return text.replace(at, from.size(), to);
  };
  std::string expected = golden;
  // The quotation marks belong to the fragment: ExecStart= is the one setting of the golden unit
  // that names the program, so the first match is the right one.
  expected = replaced(expected, "\"/opt/rizirov/bin/quorumd\"",
                      "\"/home/op/quorumd/build/release/bin/quorumd\"");
  expected = replaced(expected, "RIZIROV_INSTALL_DIR=/opt/rizirov",
                      "RIZIROV_INSTALL_DIR=/home/op/rizirov");
  expected =
      replaced(expected, "WorkingDirectory=/opt/rizirov", "WorkingDirectory=/home/op/rizirov");
  // The two golden lines are taken as one fragment, which also pins that they are neighbours.
  // ReadWritePaths= disappears rather than standing beside BindPaths=: the installation is named
  // in one or the other, depending on where it lies. ProtectHome=tmpfs has to come with the
  // TemporaryFileSystem= line, whose ":ro" makes the empty homes read-only around what is bound.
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
  // The program and the directory are judged separately, so the first four rows are the four
  // combinations of inside and outside a home. In the fourth the program lies within the bound
  // installation and still gets a BindReadOnlyPaths= of its own, which keeps it read-only inside a
  // writable folder. In the last row a:b\c "$x" turns into a\:b\\c \"$x\": the colon, the
  // backslash and the quotes gain a backslash, "$" stays single, and the "%" of the program is
  // doubled.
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
      {"/homework/bin/quorumd", "/rooted/rizirov",
       "ReadWritePaths=\"/rooted/rizirov\"\nProtectHome=yes\n"},
      // ":" would split a bound path into source and destination.
      {"/home/op/my: bin/50%/quorumd", "/home/op/a:b\\c \"$x\"",
       "ProtectHome=tmpfs\nTemporaryFileSystem=/home:ro /root:ro /run/user:ro\n"
       "BindPaths=\"/home/op/a\\:b\\\\c \\\"$x\\\"\"\n"
       "BindReadOnlyPaths=\"/home/op/my\\: bin/50%%/quorumd\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + std::string(" ") + c.installDir);
    const std::string text = systemdUnitText(c.program, c.installDir);
    const auto from = text.find("ProtectSystem=strict\n");
    const auto to = text.find("PrivateTmp=yes\n");
    // Both searches must succeed before the arithmetic below: npos plus a length wraps round to a
    // small offset, and the slice would then show unrelated text instead of saying which line was
    // absent.
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const auto start = from + std::string("ProtectSystem=strict\n").size();
    // Everything between the two neighbouring lines is compared, so a setting too many fails here
    // just as one too few does.
    EXPECT_EQ(text.substr(start, to - start), c.homeLines);
  }
}

// The answer is the private folder itself, not the path that was asked about, and an empty string
// means that PrivateTmp= does not hide the path. The path is tidied before it is compared:
// "/opt/../tmp/x" becomes "/tmp/x", whose first component is "tmp".
TEST(SystemdUnit, TheFolderThatTheSandboxMakesPrivateIsFoundByItsComponents) {
  struct Case {
    const char* path;
    const char* tmp;
  };
  // A component has to match as a whole and from the root on: "/tmpfs/x" and "/var/tmpx" merely
  // begin alike, and the "tmp" of "/srv/tmp" stands in the wrong place. "/dev/shm/qz" gives
  // nothing although the unit makes that folder inaccessible, because it does so by another
  // setting, InaccessiblePaths=.
  const Case cases[] = {
      {"/tmp", "/tmp"},
      {"/tmp/", "/tmp"},
      {"/tmp/qz/quorumd", "/tmp"},
      {"//tmp/qz", "/tmp"},
      {"/var/tmp", "/var/tmp"},
      {"/var/./tmp/rizirov", "/var/tmp"},
      {"/opt/../tmp/x", "/tmp"},
      {"/", ""},
      {"/var", ""},
      {"/tmpfs/x", ""},
      {"/var/tmpx", ""},
      {"/srv/tmp", ""},
      {"/dev/shm/qz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(privateTmpOf(c.path), c.tmp);
  }
}

// The three folders are those the unit covers with ProtectHome=, and the one found decides between
// binding a path and leaving it alone. A home folder itself counts as being in a home, so "/home"
// answers "/home"; whether it may serve as an installation directory is left to
// unitPlacementProblem.
TEST(SystemdUnit, TheHomeFolderOfAPathIsFoundByItsComponents) {
  struct Case {
    const char* path;
    const char* home;
  };
  // "/run/user" is two components long, so "/run" alone is too short and "/run/users" differs in
  // its second. "/var/home/op" is no match, since the comparison starts at the root and not
  // wherever "home" turns up.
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

// A path is followed as the system walks it: through every link, relative
// or absolute, and every "..", also one after a folder that does not exist
// (which text alone would tidy away, leaving the link after it unfollowed).
// Where the path exists, the system's own answer (canonical) agrees.
TEST(SystemdUnit, WhereAPathLeadsIsFoundThroughEveryLinkAndDotDot) {
  testsupport::TempDir dir;
  // The temporary folder may itself be reached through a link. Resolved once here, it can serve as
  // the start of the expected paths, which would otherwise differ from the result in their first
  // components.
  const std::filesystem::path base = std::filesystem::canonical(dir.path());
  const std::filesystem::path real = base / "real";
  std::filesystem::create_directories(real / "sub");
  testsupport::writeFile(base / "file", "");
  std::filesystem::create_directory_symlink(real, base / "absolute");
  std::filesystem::create_directory_symlink("real", base / "relative");
  std::filesystem::create_directory_symlink("absolute", base / "chain");
  // A relative target counts from the folder that holds the link, not from the working directory:
  // from real, "../relative/sub" goes up to base, through "relative" back into real, and ends in
  // real/sub.
  std::filesystem::create_directory_symlink("../relative/sub", real / "back");
  // Each of these two names the other, so following either has no end. A symbolic link may be made
  // before its target exists, which is what lets the first one name loop-b.
  std::filesystem::create_directory_symlink("loop-b", base / "loop-a");
  std::filesystem::create_directory_symlink("loop-a", base / "loop-b");
  struct Case {
    std::string path;
    std::filesystem::path leads;  // empty: fails with ELOOP
  };
  // A ".." applies to the place reached so far, not to the text before it. For
  // absolute/../relative the link leads to real, ".." goes up from there to base, and "relative"
  // leads to real again. In relative/missing/../sub the missing folder is kept as real/missing,
  // ".." takes it off, and the rest gives real/sub. A missing last component is no error either:
  // relative/missing is answered with real/missing.
  const Case cases[] = {
      {"/", "/"},
      {"/..", "/"},
      {real.string(), real},
      {base.string() + "//real/./", real},
      {(base / "absolute").string(), real},
      {(base / "relative" / "sub").string(), real / "sub"},
      {(base / "chain").string(), real},
      {(base / "real" / "back").string(), real / "sub"},
      {(base / "absolute" / ".." / "relative").string(), real},
      {(base / "real" / "back" / ".." / "..").string(), base},
      // A folder that does not exist, and a file, on the way.
      {(base / "missing" / ".." / "absolute").string(), real},
      {(base / "missing" / "deeper" / ".." / ".." / "chain").string(), real},
      {(base / "file" / ".." / "relative").string(), real},
      {(base / "relative" / "missing").string(), real / "missing"},
      {(base / "relative" / "missing" / ".." / "sub").string(), real / "sub"},
      {(base / "loop-a").string(), ""},
      {(base / "missing" / ".." / "loop-b" / "x").string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::error_code error;
    const std::filesystem::path leads = whereItLeads(c.path, error);
    if (c.leads.empty()) {
      // Comparing with std::errc tests the portable meaning of the error, not its number and
      // category. The path is printed on failure because a wrong result would come with an answer
      // where none is possible.
      EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels) << leads;
      continue;
    }
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(leads, c.leads);
    // A second error variable keeps the two answers apart. canonical needs a path that exists, so
    // for the rows through a missing folder it reports an error, the comparison is passed over,
    // and the value in the table is the sole expectation.
    std::error_code missing;
    const std::filesystem::path canonical = std::filesystem::canonical(c.path, missing);
    if (!missing) {
      EXPECT_EQ(leads, canonical);
    }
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
  // The program is looked at before the installation: where both lie in /var/tmp, the text speaks
  // of the program alone. /run/user is recognised ahead of the tree it lies in, so
  // "/run/user/0/rizirov" is told about logins while "/run" is told what it holds. The path is
  // repeated as it was given ("/root/", "//", "/./usr") although it is judged in its tidied form.
  // The system's trees restrict the installation directory and not the program, which may well be
  // in /usr/local/bin.
  const Case cases[] = {
      {"/opt/rizirov/bin/quorumd", "/var/lib/rizirov", ""},
      {"/home/op/bin/quorumd", "/home/op/rizirov", ""},
      {"/root/bin/quorumd", "/root/rizirov", ""},
      {"/run/user/1000/bin/quorumd", "/var/lib/rizirov",
       "the program /run/user/1000/bin/quorumd is under /run/user, which lasts only while its "
       "user is logged in and is missing at boot: copy it to a folder that lasts (such as "
       "/opt/rizirov/bin) and install from there"},
      {"/opt/rizirov/bin/quorumd", "/run/user/0/rizirov",
       "the installation directory /run/user/0/rizirov is under /run/user, which lasts only "
       "while its user is logged in and is missing at boot: move it to a folder that lasts (such "
       "as /var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR"},
      {"/opt/rizirov/bin/quorumd", "/home",
       "the installation directory /home is the whole of /home, which the service sees only "
       "where a folder below it is bound: give the installation a folder of its own (such as "
       "/home/rizirov or /var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR"},
      {"/opt/rizirov/bin/quorumd", "/root/",
       "the installation directory /root/ is the whole of /root, which the service sees only "
       "where a folder below it is bound: give the installation a folder of its own (such as "
       "/root/rizirov or /var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR"},
      // The sandbox's /tmp is a private, empty one.
      {"/tmp/qz/quorumd", "/var/lib/rizirov",
       "the program /tmp/qz/quorumd is under /tmp, which the service's sandbox replaces with an "
       "empty folder of its own (PrivateTmp=): copy it elsewhere (such as /opt/rizirov/bin) and "
       "install from there"},
      {"/var/tmp/quorumd", "/var/tmp/rizirov",
       "the program /var/tmp/quorumd is under /var/tmp, which the service's sandbox replaces "
       "with an empty folder of its own (PrivateTmp=): copy it elsewhere (such as "
       "/opt/rizirov/bin) and install from there"},
      {"/opt/rizirov/bin/quorumd", "/tmp",
       "the installation directory /tmp is under /tmp, which the service's sandbox replaces "
       "with an empty folder of its own (PrivateTmp=): move it elsewhere (such as "
       "/var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR"},
      {"/opt/rizirov/bin/quorumd", "/var/tmp/rizirov",
       "the installation directory /var/tmp/rizirov is under /var/tmp, which the service's "
       "sandbox replaces with an empty folder of its own (PrivateTmp=): move it elsewhere (such "
       "as /var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR"},
      // The service may write all that lies below its installation.
      {"/opt/rizirov/bin/quorumd", "/",
       "the installation directory / holds more than the installation: the service would be "
       "allowed to write everything below it, the whole file system included, which its sandbox "
       "keeps "
       "from it: give the installation a folder of its own (such as /var/lib/rizirov) and name "
       "that in RIZIROV_INSTALL_DIR"},
      {"/opt/rizirov/bin/quorumd", "//",
       "the installation directory // holds more than the installation: the service would be "
       "allowed to write everything below it, the whole file system included, which its sandbox "
       "keeps "
       "from it: give the installation a folder of its own (such as /var/lib/rizirov) and name "
       "that in RIZIROV_INSTALL_DIR"},
      {"/opt/rizirov/bin/quorumd", "/etc/",
       "the installation directory /etc/ holds more than the installation: the service would be "
       "allowed to write everything below it, the system's configuration included, which its "
       "sandbox "
       "keeps from it: give the installation a folder of its own (such as /var/lib/rizirov) and "
       "name that in RIZIROV_INSTALL_DIR"},
      {"/opt/rizirov/bin/quorumd", "/var",
       "the installation directory /var holds more than the installation: the service would be "
       "allowed to write everything below it, the state of the system and its other services "
       "(their "
       "databases, spools and logs) included, which its sandbox keeps from it: give the "
       "installation a folder of its own (such as /var/lib/rizirov) and name that in "
       "RIZIROV_INSTALL_DIR"},
      {"/opt/rizirov/bin/quorumd", "/./usr",
       "the installation directory /./usr holds more than the installation: the service would "
       "be allowed to write everything below it, the system's programs and libraries included, "
       "which "
       "its sandbox keeps from it: give the installation a folder of its own (such as "
       "/var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR"},
      {"/opt/rizirov/bin/quorumd", "/run",
       "the installation directory /run holds more than the installation: the service would be "
       "allowed to write everything below it, the runtime files of the system and its other "
       "services, "
       "and the users' own (/run/user) included, which its sandbox keeps from it: give the "
       "installation a folder of its own (such as /var/lib/rizirov) and name that in "
       "RIZIROV_INSTALL_DIR"},
      {"/opt/rizirov/bin/quorumd", "/boot",
       "the installation directory /boot holds more than the "
       "installation: the service would be allowed to write everything below it, the system's boot "
       "files included, which its sandbox keeps from it: give the installation a folder of its "
       "own (such as /var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR"},
      // Below the system's trees, every folder is the system's.
      {"/opt/rizirov/bin/quorumd", "/etc/systemd",
       "the installation directory /etc/systemd is a folder of the system's own (below /etc, "
       "which holds the system's configuration), which its sandbox keeps from the service: give "
       "the installation a folder of its own (such as /var/lib/rizirov) and name that in "
       "RIZIROV_INSTALL_DIR"},
      {"/opt/rizirov/bin/quorumd", "/var/lib",
       "the installation directory /var/lib holds more than the installation: the service would "
       "be allowed to write everything below it, the state of the system's other services (their "
       "databases) included, which its sandbox keeps from it: give the installation a folder of "
       "its own (such as /var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR"},
      // A folder of its own below the others opens only itself.
      {"/usr/local/bin/quorumd", "/srv/rizirov", ""},
      {"/tmpfs/bin/quorumd", "/var/tmpx/rizirov", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + std::string(" ") + c.installDir);
    EXPECT_EQ(unitPlacementProblem(c.program, c.installDir), c.problem);
    // The first character of a C string is its terminator when the string is empty. Both branches
    // go on to systemdUnitText, so that a unit is written exactly where unitPlacementProblem has
    // nothing to say, and the exception carries the same sentence word for word.
    if (*c.problem == '\0') {
      EXPECT_NO_THROW(systemdUnitText(c.program, c.installDir));
    } else {
      try {
        systemdUnitText(c.program, c.installDir);
        // Reached when the call above returns instead of throwing; without this line such a row
        // would pass, because the comparison in the handler would simply not run.
        ADD_FAILURE() << "a unit was written";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), std::string(c.problem));
      }
    }
  }
}

// An installation directory below a tree of the system's would open other
// units, libraries or services' runtime files to the service, and one of
// the system's folders that hold others' files would open them all: each
// is refused, naming the tree or what the folder holds. A folder of its own
// below the folders that are not trees is accepted, and so is a name that
// only looks like a system folder's.
TEST(SystemdUnit, TheSystemsFoldersAndWhatLiesBelowItsTreesAreRefused) {
  // Builds the sentence for a folder somewhere inside a system tree. The directory is passed as
  // the row spells it, doubled slashes included, since the text quotes it untouched while the tree
  // is named in its plain form.
  const auto below = [](const std::string& dir, const std::string& tree, const std::string& holds) {
    return "the installation directory " + dir + " is a folder of the system's own (below " + tree +
           ", which holds " + holds +
           "), which its sandbox keeps from the service: give the installation a folder of its "
           "own (such as /var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR";
  };
  // Builds the other sentence, for a folder that is itself one of the system's: it names what the
  // service would be able to write there, as no tree above it explains the refusal.
  const auto whole = [](const std::string& dir, const std::string& holds) {
    return "the installation directory " + dir +
           " holds more than the installation: the service would be allowed to write everything "
           "below it, " +
           holds +
           " included, which its sandbox keeps from it: give the installation a folder of its "
           "own (such as /var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR";
  };
  const std::string configuration = "the system's configuration";
  const std::string programs = "the system's programs and libraries";
  const std::string runtime =
      "the runtime files of the system and its other services, and the users' own (/run/user)";
  struct Case {
    const char* installDir;
    std::string problem;  // empty: accepted
  };
  // A tree such as /usr is refused as a whole and also at any depth, so "/usr/" gets the one
  // sentence and "/usr/local/rizirov" the other. /var/lib, /opt and /srv are refused themselves
  // but accept a folder below them. What counts is the tidied path: "/srv/../etc/rizirov" is
  // /etc/rizirov and is refused, whereas "/srv/etc/rizirov" merely has a component of that name
  // and passes.
  const Case cases[] = {
      {"/etc/systemd", below("/etc/systemd", "/etc", configuration)},
      {"/etc/systemd/system/", below("/etc/systemd/system/", "/etc", configuration)},
      {"//etc//systemd", below("//etc//systemd", "/etc", configuration)},
      {"/srv/../etc/rizirov", below("/srv/../etc/rizirov", "/etc", configuration)},
      {"/usr/lib", below("/usr/lib", "/usr", programs)},
      {"/usr/local", below("/usr/local", "/usr", programs)},
      {"/usr/local/rizirov", below("/usr/local/rizirov", "/usr", programs)},
      {"/run/systemd", below("/run/systemd", "/run", runtime)},
      {"/run/rizirov", below("/run/rizirov", "/run", runtime)},
      {"/boot/efi", below("/boot/efi", "/boot", "the system's boot files")},
      {"/efi/rizirov", below("/efi/rizirov", "/efi", "the system's boot files")},
      {"/dev/shm/rizirov",
       below("/dev/shm/rizirov", "/dev", "the system's devices, its disks among them")},
      {"/proc/1/root",
       below("/proc/1/root", "/proc", "the kernel's view of the processes and its settings")},
      {"/sys/fs/rizirov",
       below("/sys/fs/rizirov", "/sys", "the kernel's view of the devices and its settings")},
      {"/lib/rizirov", below("/lib/rizirov", "/lib", "the system's libraries")},
      {"/sbin/rizirov", below("/sbin/rizirov", "/sbin", "the system's programs")},
      {"/var/lib/",
       whole("/var/lib/", "the state of the system's other services (their databases)")},
      {"/var/lib/.",
       whole("/var/lib/.", "the state of the system's other services (their databases)")},
      {"/var/log", whole("/var/log", "the logs of the system and its other services")},
      {"/var/spool",
       whole("/var/spool",
             "the spools of the system and its other services (the crontabs among them)")},
      {"/var/cache",
       whole("/var/cache",
             "the caches of the system and its other services (the packages' among them)")},
      {"/var/mail", whole("/var/mail", "the users' mail")},
      {"/var/backups",
       whole("/var/backups",
             "the system's copies of its configuration (its password files among them)")},
      {"/opt", whole("/opt", "the programs of the other software installed there")},
      {"/srv/", whole("/srv/", "the data of the system's other services")},
      {"/dev", whole("/dev", "the system's devices, its disks among them")},
      {"/usr/", whole("/usr/", programs)},
      {"/var/lib/rizirov", ""},
      {"/var/log/rizirov", ""},
      {"/var/spool/rizirov", ""},
      {"/var/cache/rizirov", ""},
      {"/opt/rizirov", ""},
      {"/srv/rizirov", ""},
      {"/srv/etc/rizirov", ""},
      {"/home/op/rizirov", ""},
      {"/root/rizirov", ""},
      // Names that only begin like a system folder's.
      {"/etcetera/rizirov", ""},
      {"/usrlocal", ""},
      {"/runner/rizirov", ""},
      {"/devices/rizirov", ""},
      {"/var/library", ""},
      {"/var/lib32/rizirov", ""},
      {"/optional", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installDir);
    EXPECT_EQ(unitPlacementProblem("/opt/rizirov/bin/quorumd", c.installDir), c.problem);
    if (c.problem.empty()) {
      EXPECT_NO_THROW(systemdUnitText("/opt/rizirov/bin/quorumd", c.installDir));
    } else {
      // Just the type of the exception is asserted here. A row can break more than one rule:
      // "/srv/../etc/rizirov" lies in a system tree and also holds a "..", which
      // unitDirectoryProblem refuses with a text of its own.
      EXPECT_THROW(systemdUnitText("/opt/rizirov/bin/quorumd", c.installDir),
                   std::invalid_argument);
    }
  }
}

// The second argument tells whether the value stands in a command line. systemd expands "$" there,
// so it has to be doubled to stay a plain character, while in other settings a doubled one would
// be read as two. "%" begins a specifier in both places and is doubled in both.
TEST(SystemdUnit, ValuesAreQuotedAndEscaped) {
  struct Case {
    const char* value;
    bool commandLine;
    const char* quoted;
  };
  // Control characters are written as a backslash, "x" and two hexadecimal digits, the leading
  // zero included: a line break, 10, becomes \x0a and a tab, 9, becomes \x09. Left as it is, a
  // line break would end the setting in the middle of its value.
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
  // One directory holds the four characters that the settings treat differently: "%", the double
  // quote, "$" and the backslash. "%" is doubled throughout, the quote and the backslash are
  // escaped just inside quotation marks, and "$" stays single, as none of these settings is a
  // command line.
  const std::string text = systemdUnitText("/opt/bin/quorumd", "/srv/50% of \"my\" $HOME\\rizirov");
  // The line breaks at both ends of the fragment pin the complete line. Without them the search
  // would also succeed if something followed the value or if another setting's name ended in the
  // same words.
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

// This is about spelling, not place: unitDirectoryProblem tells whether the path could be written
// into a unit and read back unchanged. Whether the service should have that folder is the question
// of unitPlacementProblem, and systemdUnitText asks both.
TEST(SystemdUnit, AnInstallationDirectoryAUnitCannotCarryIsRefused) {
  struct Case {
    const char* dir;
    const char* problem;  // empty: carried
  };
  // The working directory is unquoted, so a blank at its end would be dropped by systemd and a
  // backslash there would join the next line to it; inside the path both are accepted. A "." and a
  // slash at the end pass, a ".." does not. Of the invalid byte sequences, \xe2\x82 is a
  // three-byte character without its last byte, \xc0\xaf spells "/" in two bytes where one is due,
  // and \xed\xa0\x80 encodes a surrogate. Literals are split before "e" because it would be read
  // as another digit of the hexadecimal escape.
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
      {"/srv/gr\xc3\xb6\xc3\x9f"
       "e",
       ""},
      {"/srv/latin1 gr\xf6\xdf"
       "e",
       "is not valid UTF-8"},
      {"/srv/cut \xe2\x82", "is not valid UTF-8"},
      {"/srv/overlong \xc0\xaf", "is not valid UTF-8"},
      {"/srv/surrogate \xed\xa0\x80", "is not valid UTF-8"},
      {"/opt/rizirov ", "ends in a blank"},
      {"/opt/rizirov\\", "ends in a backslash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(unitDirectoryProblem(c.dir), c.problem);
    // A unit could carry "/", but install refuses it for what it would open.
    if (*c.problem == '\0' && std::string(c.dir) == "/") {
      EXPECT_THROW(systemdUnitText("/opt/bin/quorumd", c.dir), std::invalid_argument);
    } else if (*c.problem == '\0') {
      EXPECT_NO_THROW(systemdUnitText("/opt/bin/quorumd", c.dir));
    } else {
      try {
        systemdUnitText("/opt/bin/quorumd", c.dir);
        ADD_FAILURE() << "a unit was written";
      } catch (const std::invalid_argument& e) {
        // unitDirectoryProblem gives a fragment, not a sentence as unitPlacementProblem does;
        // systemdUnitText puts the directory in front of it.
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
  // verify also looks at whether the program of ExecStart= exists and can be executed, so the unit
  // has to lead to a real executable. A made-up path would bring a complaint that has nothing to
  // do with the quoting under test.
  const std::string program = programPath(error);
  ASSERT_FALSE(error) << error.message();
  // In the last name the blank ends an inner folder and not the path, so it stays within what a
  // unit can carry. The others bring in a blank, "%" with "$", quotes and a backslash, the
  // characters that the settings escape differently.
  for (const char* name : {"rizirov", "Brakkar Rizirov", "50% of $HOME", "a \"quoted\" name",
                           "back\\slash", "trailing blank /inside"}) {
    SCOPED_TRACE(name);
    // Not under /tmp, where the unit could not run from (nor a checkout
    // there).
    std::string whyNot;
    const auto dir = testsupport::TrustedTempDir::make(whyNot);
    // GTEST_SKIP returns from the whole test and not just from this turn of the loop, so the
    // remaining names are not tried once no folder can be made.
    if (!dir) GTEST_SKIP() << whyNot;
    const std::filesystem::path installDir = *dir / name;
    std::filesystem::create_directories(installDir);
    // The unit names this link and not the executable behind it. The path of the build folder,
    // which may hold characters of its own that need escaping, thus stays out of the text that
    // verify reads.
    const std::string linked = (*dir / "quorumd").string();
    std::filesystem::create_symlink(program, linked);
    ASSERT_FALSE(writeUnitFile(dir->path(), systemdUnitText(linked, installDir.string())));
    const auto result =
        testsupport::runProgram({analyze->string(), "verify", (*dir / kUnitFileName).string()});
    // The status alone would not do: systemd passes over some lines that it cannot use with a mere
    // warning and can still finish with zero. The output has to be empty too.
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "");
  }
}

// The unit that systemdUnitText would write were it not to refuse: the same
// text, with the paths put in as each setting quotes them. For asking
// systemd itself about what is refused.
std::string unitWithoutChecks(const std::string& program, const std::string& installDir) {
  // Both placeholders pass the checks, which is what gets a complete text out of systemdUnitText.
  // Neither is part of the other, so replacing one leaves the other untouched. Both lie outside
  // the homes, so the result has the ReadWritePaths= form, whatever the real paths are.
  const std::string placeholderProgram = "/opt/placeholder/bin/quorumd";
  const std::string placeholderDir = "/srv/placeholder";
  std::string text = systemdUnitText(placeholderProgram, placeholderDir);
  // Goes on searching behind what it has just put in. A new value that contains the text being
  // replaced would otherwise be found again in itself, and the loop would not end.
  const auto replace = [&text](const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  // Takes one character off each end, which requires a value from systemdQuote: the marks it adds
  // are already in the text around the placeholder and would be doubled.
  const auto unquoted = [](const std::string& quoted) {
    return quoted.substr(1, quoted.size() - 2);
  };
  std::string workingDirectory;
  for (const char c : installDir) workingDirectory += c == '%' ? "%%" : std::string(1, c);
  // This has to come before the next replacement, which changes the directory wherever it is still
  // found and would put the escaped form into the working directory as well. Here just "%" is
  // doubled, as systemd reads the value to the end of the line, so a line break in it stays a real
  // one.
  replace("WorkingDirectory=" + placeholderDir, "WorkingDirectory=" + workingDirectory);
  replace(placeholderDir, unquoted(systemdQuote(installDir, false)));
  // Quoted as a value outside a command line, so that "$" stays single: systemd takes the
  // program's path as it is written, and a doubled "$" would name another file.
  replace(placeholderProgram, unquoted(systemdQuote(program, false)));
  return text;
}

// systemd refuses a unit whose program path holds a quote, a backslash or a
// control character, whatever the escape: such a path is refused before a
// unit is written, and every other runs as written ("$" included, which
// systemd does not expand in the program's path).
TEST(SystemdUnit, AProgramPathIsRefusedExactlyWhereSystemdRefusesIt) {
  struct Case {
    const char* folder;   // holding the program
    const char* problem;  // empty: the unit runs it
    const char* systemdSays = "Executable name contains special characters";  // when refused
  };
  const Case cases[] = {
      {"rizirov", ""},
      {"a b", ""},
      {"50%", ""},
      {"$HOME", ""},
      {"${HOME}", ""},
      {"co:lon", ""},
      {"semi;colon", ""},
      {"gr\xc3\xb6\xc3\x9f"
       "e",
       ""},

      {"tab\tdir", "holds a control character"},
      {"line\nbreak", "holds a control character"},
      {"del\x7f", "holds a control character"},
      {"say \"hi\"", "holds a double quote"},
      {"it's", "holds a single quote"},
      {"back\\slash", "holds a backslash"},
      {"latin1 \xf6", "is not valid UTF-8", "String is not UTF-8 clean"},
  };
  // A missing systemd-analyze does not end the test here. The answers of programPathProblem and
  // the exceptions are checked in any case; the part that asks systemd is left out in the loop,
  // and the skip is reported after it.
  const auto analyze = testsupport::findOnPath("systemd-analyze");
  std::error_code error;
  const std::string testProgram = programPath(error);
  ASSERT_FALSE(error) << error.message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // Not under /tmp, where the unit could not run from (nor a checkout
    // there).
    std::string whyNot;
    const auto dir = testsupport::TrustedTempDir::make(whyNot);
    if (!dir) GTEST_SKIP() << whyNot;
    std::filesystem::create_directories(*dir / c.folder);
    const std::string program = (*dir / c.folder / "quorumd").string();
    std::filesystem::create_symlink(testProgram, program);
    const std::string installDir = (*dir / "rizirov").string();
    std::filesystem::create_directories(installDir);
    // The full path is passed although the table varies one folder of it, because the problem may
    // lie in any component and the text calls for a rename of the folder, not of the program.
    EXPECT_EQ(programPathProblem(program), c.problem);
    std::string unit;
    if (*c.problem == '\0') {
      ASSERT_NO_THROW(unit = systemdUnitText(program, installDir));
    } else {
      try {
        systemdUnitText(program, installDir);
        ADD_FAILURE() << "a unit was written";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), "the program " + program + " " + c.problem +
                                ", which systemd refuses in the program of a unit: rename its "
                                "folder or copy it elsewhere (such as /opt/rizirov/bin) and "
                                "install from there");
      }
      // Goes round the refusal on purpose: to show that systemd would reject this path, a unit has
      // to exist that names it. If a later systemd accepted it, the expectations below would fail
      // and show that the refusal is stricter than needed.
      unit = unitWithoutChecks(program, installDir);
    }
    // Goes to the next row instead of skipping, so that the remaining rows still have their own
    // checks made.
    if (!analyze) continue;
    ASSERT_FALSE(writeUnitFile(dir->path(), unit));
    const auto result =
        testsupport::runProgram({analyze->string(), "verify", (*dir / kUnitFileName).string()});
    if (*c.problem == '\0') {
      EXPECT_EQ(result.status, 0) << result.output;
      EXPECT_EQ(result.output, "");
    } else {
      // A program that systemd cannot take makes the unit fail to load, so a status other than
      // zero is due here. The message is checked as well, since any other defect of the unit would
      // also give such a status.
      EXPECT_NE(result.status, 0) << result.output;
      EXPECT_NE(result.output.find(c.systemdSays), std::string::npos) << result.output;
    }
  }
  // Says at the end that half of the comparison was not made. The expectations above have been
  // evaluated by then, and a failure among them still counts.
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed: systemd did not read the units";
}

// What an installation directory is refused for systemd also refuses or
// reads otherwise (a line break ends the setting, and systemd reads the rest
// as a line of its own); one it carries, systemd reads without a word. (A
// tab is refused too: systemd 252 reads it, but not as the bound path of a
// home folder, which takes no escape.)
TEST(SystemdUnit, SystemdAgreesWithWhatAnInstallationDirectoryIsRefusedFor) {
  const auto analyze = testsupport::findOnPath("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
  std::error_code error;
  const std::string program = programPath(error);
  ASSERT_FALSE(error) << error.message();
  struct Case {
    const char* folder;
    bool carried;
    const char* systemdSays;  // when refused
  };
  // For the line break, unitWithoutChecks leaves the character unescaped in WorkingDirectory=.
  // systemd ends the setting after "line" and meets "break" as a line of its own, which has no "="
  // and is what the expected message is about. The first row joins non-ASCII letters, a blank, a
  // single quote and a colon in one folder, none of which needs a refusal in a directory, while a
  // single quote in the program's path does.
  const Case cases[] = {
      {"gr\xc3\xb6\xc3\x9f"
       "e it's co:lon",
       true, ""},
      {"latin1 \xf6", false, "String is not UTF-8 clean"},
      {"line\nbreak", false, "Missing '=', ignoring line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // Not under /tmp, where the unit could not run from (nor a checkout
    // there).
    std::string whyNot;
    const auto dir = testsupport::TrustedTempDir::make(whyNot);
    if (!dir) GTEST_SKIP() << whyNot;
    const std::string installDir = (*dir / c.folder).string();
    std::filesystem::create_directories(installDir);
    EXPECT_EQ(unitDirectoryProblem(installDir).empty(), c.carried);
    const std::string linked = (*dir / "quorumd").string();
    std::filesystem::create_symlink(program, linked);
    // A refused directory makes systemdUnitText throw, so those rows take their unit from the
    // helper that leaves the checks out.
    const std::string unit =
        c.carried ? systemdUnitText(linked, installDir) : unitWithoutChecks(linked, installDir);
    ASSERT_FALSE(writeUnitFile(dir->path(), unit));
    const auto result =
        testsupport::runProgram({analyze->string(), "verify", (*dir / kUnitFileName).string()});
    if (c.carried) {
      EXPECT_EQ(result.status, 0) << result.output;
      EXPECT_EQ(result.output, "");
    } else {
      // The status is left open here: a line that systemd ignores is a warning to it and need not
      // make verify fail. The message is what shows that the directory was not read as meant.
      EXPECT_NE(result.output.find(c.systemdSays), std::string::npos) << result.output;
    }
  }
}

// Another user's service: the same unit but for whom it runs as, and that
// user keeps no power of root's at all.
TEST(SystemdUnit, AServiceOfAUserOtherThanRootRunsAsThatUserWithoutCapabilities) {
  // The expectation is made from root's unit for the same paths, so any setting that came to
  // depend on the account besides the two replaced below would show up as a difference.
  const std::string root = systemdUnitText("/home/op/bin/quorumd", "/home/op/rizirov");
  const std::string op = systemdUnitText("/home/op/bin/quorumd", "/home/op/rizirov",
                                         ServiceAccount{4711, "op", "ops"});
  std::string expected = root;
  // An ASSERT returns from the lambda and not from the test; expected then stays as it was, and
  // the failure is already recorded with the fragment that was not found.
  const auto replace = [&expected](const std::string& from, const std::string& to) {
    const auto at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  replace("\nUser=root\nGroup=root\n", "\nUser=op\nGroup=ops\n");
  // An assignment with nothing after the "=" is not the same as leaving the setting out: it
  // empties the bounding set, whereas without the line systemd would keep the default one, which
  // holds capabilities.
  replace("\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "\nCapabilityBoundingSet=\n");
  EXPECT_EQ(op, expected);
  // Asked separately because the comparison above would also succeed if both units came to grant
  // ambient capabilities, one being derived from the other.
  EXPECT_EQ(op.find("AmbientCapabilities"), std::string::npos);
}

// The owner of a folder and the write bits of the folders above it: a test
// of who else could replace something needs root, to give files away, and
// a folder whose every folder above is root's alone (not /tmp).
class SystemdUnitTrust : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the body of the test from running. The bodies can therefore rely on
  // being root and on dir_ being set, and use it without a check.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
    std::string whyNot;
    dir_ = testsupport::TrustedTempDir::make(whyNot);
    if (!dir_) GTEST_SKIP() << whyNot;
  }

  // Sets owner, group and mode exactly, whatever the umask was when the entry was made. lchown
  // acts on a link itself, which the rows about another user's link need.
  static void own(const std::filesystem::path& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    // chmod follows a link and would change the mode of its target, so for a link the mode
    // argument has no effect.
    if (!std::filesystem::is_symlink(path)) {
      ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
  }

  std::unique_ptr<testsupport::TrustedTempDir> dir_;
};

// Users the machine does not know, so that the texts name them by number.
constexpr uid_t kServiceUid = 4711;
constexpr uid_t kOtherUid = 4712;

// What the text of a sticky folder adds.
const std::string kStickyToo =
    ", and its sticky bit does not keep others from making an entry there that is missing (as "
    "after a reboot that empties it)";

TEST_F(SystemdUnitTrust, AnEntryOnTheWayThatAnotherUserCouldReplaceIsNamed) {
  // arrange starts from a tree that is root's with mode 0755 throughout, so what a row changes is
  // the whole difference. An owner is accepted if it is root or serviceUid, which is why the same
  // change can be a finding in one row and none in the next.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& top)> arrange;  // on top/a/b/quorumd
    uid_t serviceUid;
    std::string found;  // relative to top, then what; empty: none
  };
  // The way is walked from the top and the first finding is reported: in the last row the link is
  // another user's too, but the folder holding it is named. Links are judged themselves and then
  // followed, so in the row that redirects "a" the folder "elsewhere" is found. With mode 0777 the
  // text speaks of every user and not of the group. On the program, 01757 has a sticky bit that
  // adds nothing to the text, as the bit matters for folders.
  const Case cases[] = {
      {"root's all the way", [](const auto&) {}, 0, ""},
      {"root's all the way, for another service user", [](const auto&) {}, kServiceUid, ""},
      {"the program is another user's",
       [](const auto& top) { own(top / "a/b/quorumd", kServiceUid, 0, 0755); }, 0,
       "a/b/quorumd is owned by uid 4711"},
      {"the program is the service user's",
       [](const auto& top) { own(top / "a/b/quorumd", kServiceUid, 0, 0755); }, kServiceUid, ""},
      {"a folder above is another user's",
       [](const auto& top) { own(top / "a", kOtherUid, 0, 0755); }, kServiceUid,
       "a is owned by uid 4712"},
      {"a folder above is the service user's",
       [](const auto& top) { own(top / "a", kServiceUid, 0, 0700); }, kServiceUid, ""},
      {"a folder above is writable by its group",
       [](const auto& top) { own(top / "a/b", 0, 0, 0775); }, 0,
       "a/b is writable by the group root (gid 0)"},
      {"a folder above is writable by every user",
       [](const auto& top) { own(top / "a", 0, 0, 0777); }, 0, "a is writable by every user"},
      // Emptied at boot like /tmp or /dev/shm, it is anyone's to make
      // the missing folder in.
      {"a folder above is writable by every user and sticky",
       [](const auto& top) { own(top / "a", 0, 0, 01777); }, 0,
       "a is writable by every user" + kStickyToo},
      {"a folder above is writable by its group and sticky",
       [](const auto& top) { own(top / "a/b", 0, 0, 01775); }, 0,
       "a/b is writable by the group root (gid 0)" + kStickyToo},
      {"the program is writable by its group",
       [](const auto& top) { own(top / "a/b/quorumd", 0, 0, 0775); }, 0,
       "a/b/quorumd is writable by the group root (gid 0)"},
      {"the program is writable by every user, sticky or not",
       [](const auto& top) { own(top / "a/b/quorumd", 0, 0, 01757); }, 0,
       "a/b/quorumd is writable by every user"},
      {"a link on the way leads into another user's folder",
       [](const auto& top) {
         std::filesystem::create_directories(top / "elsewhere/b");
         std::filesystem::copy_file(top / "a/b/quorumd", top / "elsewhere/b/quorumd");
         own(top / "elsewhere", kOtherUid, 0, 0755);
         std::filesystem::remove_all(top / "a");
         std::filesystem::create_directory_symlink(top / "elsewhere", top / "a");
       },
       0, "elsewhere is owned by uid 4712"},
      {"a link on the way is another user's",
       [](const auto& top) {
         std::filesystem::rename(top / "a/b", top / "real");
         std::filesystem::create_directory_symlink(top / "real", top / "a/b");
         own(top / "a/b", kOtherUid, 0, 0777);
       },
       0, "a/b is owned by uid 4712"},
      {"a link on the way is another user's in a sticky folder",
       [](const auto& top) {
         std::filesystem::rename(top / "a/b", top / "real");
         own(top / "a", 0, 0, 01777);
         std::filesystem::create_directory_symlink(top / "real", top / "a/b");
         own(top / "a/b", kOtherUid, 0, 0777);
       },
       0, "a is writable by every user" + kStickyToo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because a row may have turned a folder into a link or moved it
    // away, and owners left from the row before would be found in its place.
    const std::filesystem::path top = *dir_ / "top";
    std::filesystem::remove_all(top);
    std::filesystem::create_directories(top / "a/b");
    testsupport::writeFile(top / "a/b/quorumd", "#!/bin/sh\n");
    for (const auto& path : {top, top / "a", top / "a/b", top / "a/b/quorumd"}) {
      own(path, 0, 0, 0755);
    }
    c.arrange(top);
    std::error_code error;
    const std::string found = replaceableEntry(top / "a/b/quorumd", c.serviceUid, error);
    ASSERT_FALSE(error) << error.message();
    // Joining with "/" merely puts text together, so the words after the path travel along: "a is
    // owned by uid 4712" becomes the full path of "a" followed by the rest. The empty case is
    // handled apart, since joining an empty string would leave a path that ends in a slash.
    EXPECT_EQ(found, c.found.empty() ? "" : (top / c.found).string());
  }
  std::error_code error;
  // A path that cannot be looked at is reported through the error, apart from the text: an empty
  // answer on its own must not be taken to mean that nobody can replace the entry.
  replaceableEntry(*dir_ / "missing/quorumd", 0, error);
  EXPECT_EQ(error, std::error_code(ENOENT, std::generic_category()));
}

// With an access control list, the mode's group bits are its mask, the most
// that any named user or group may get: who may write is in the list, and
// that is whom the text names.
TEST_F(SystemdUnitTrust, WhoMayWriteThroughAnAccessControlListIsNamed) {
  const auto setfacl = testsupport::findOnPath("setfacl");
  if (!setfacl) GTEST_SKIP() << "setfacl is not installed (Debian's acl)";
  // A file system may lack access control lists even where the tool is installed. This harmless
  // entry, which grants no writing, finds that out, so that the rows below can demand success.
  const auto probed =
      testsupport::runProgram({setfacl->string(), "-m", "u:4712:r-x", dir_->path().string()});
  if (probed.status != 0) GTEST_SKIP() << "no access control lists here: " << probed.output;
  // The entry of the probe has to go again: the folder lies above the tree of each row and is
  // walked as well, and its list should have no part in what is found.
  ASSERT_EQ(testsupport::runProgram({setfacl->string(), "-b", dir_->path().string()}).status, 0);
  struct Case {
    const char* name;
    const char* entries;  // setfacl -m, on top/a (root's, 0755)
    uid_t serviceUid;
    std::string found;  // on top/a; empty: none
  };
  // setfacl widens the mask to what the entries grant unless the mask is given. After "u:4711:rwx"
  // the mode therefore reads 0775 although the owning group still has r-x; going by the mode,
  // root's group would be named in a row that expects nothing. In the row with "m::r-x" it is the
  // other way round: uid 4712 is granted rwx, but the mask leaves r-x, so it cannot write. With
  // two named users the service's own is passed over and the other reported.
  const Case cases[] = {
      {"another user may write", "u:4712:rwx", 0,
       "is writable by uid 4712 through its access control list"},
      {"another group may write", "g:4713:rwx", 0,
       "is writable by the group gid 4713 through its access control list"},
      {"the owning group may write", "u:4711:r-x,g::rwx", 0,
       "is writable by the group root (gid 0)"},
      {"the service's user may write", "u:4711:rwx", kServiceUid, ""},
      {"root may write", "u:0:rwx", kServiceUid, ""},
      {"the mask withholds what another user is granted", "u:4712:rwx,g::r-x,m::r-x", 0, ""},
      {"the service's user may write, and another user too", "u:4711:rwx,u:4712:rwx", kServiceUid,
       "is writable by uid 4712 through its access control list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path top = *dir_ / "top";
    std::filesystem::remove_all(top);
    std::filesystem::create_directories(top / "a/b");
    testsupport::writeFile(top / "a/b/quorumd", "#!/bin/sh\n");
    for (const auto& path : {top, top / "a", top / "a/b", top / "a/b/quorumd"}) {
      own(path, 0, 0, 0755);
    }
    // Has to follow the calls of own: on an entry with a list, chmod sets the mask through the
    // group bits, and 0755 would take the writing away again.
    const auto set =
        testsupport::runProgram({setfacl->string(), "-m", c.entries, (top / "a").string()});
    ASSERT_EQ(set.status, 0) << set.output;
    std::error_code error;
    const std::string found = replaceableEntry(top / "a/b/quorumd", c.serviceUid, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(found, c.found.empty() ? "" : (top / "a").string() + " " + c.found);
  }
}

// The sentence install prints names what could be replaced, by whom the
// service would run it, and what to do.
TEST_F(SystemdUnitTrust, TheProblemNamesTheProgramOrTheInstallationAndWhatToDo) {
  // Both the program and the installation start out with something to report. The test removes one
  // cause after the other, so the order of the three answers also shows that the program is
  // examined first.
  const std::filesystem::path bin = *dir_ / "bin";
  const std::filesystem::path installation = *dir_ / "shared" / "rizirov";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(installation);
  testsupport::writeFile(bin / "quorumd", "#!/bin/sh\n");
  own(dir_->path(), 0, 0, 0755);
  own(bin, 0, 0, 0755);
  own(bin / "quorumd", kOtherUid, 0, 0755);
  own(*dir_ / "shared", 0, 0, 0777);
  own(installation, kServiceUid, 0, 0700);
  const std::string program = (bin / "quorumd").string();
  std::error_code error;
  // A default ServiceAccount is root, so the text says "a user other than root". The shared folder
  // is already writable by every user at this point and is not mentioned, as one problem is
  // reported at a time.
  EXPECT_EQ(unitTrustProblem(program, installation.string(), ServiceAccount(), error),
            "the program " + program +
                " could be replaced by a user other than root, and the service would run it as "
                "root: " +
                program +
                " is owned by uid 4712; copy it to a folder that only root can write (such as "
                "/opt/rizirov/bin) and install from there");
  ASSERT_FALSE(error);
  // Owned by the service's user, the program is no longer a finding for op, though it would still
  // be one for a service that runs as root. The answer moves on to the installation, where the
  // fault lies in the folder above it: who may write in "shared" can rename what is in it,
  // whatever the mode of the installation itself.
  own(bin / "quorumd", kServiceUid, 0, 0755);
  const ServiceAccount op{kServiceUid, "op", "op"};
  EXPECT_EQ(unitTrustProblem(program, installation.string(), op, error),
            "the installation directory " + installation.string() +
                " could be replaced by a user other than root and op, and the service would run "
                "as op on it: " +
                (*dir_ / "shared").string() +
                " is writable by every user; move it to a folder that only root and op can write "
                "(such as /var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR");
  ASSERT_FALSE(error);
  // With the folder above closed the owner 4711 of the installation is accepted, being the account
  // that was passed. Accounts are compared by uid; the names "op" serve the text.
  own(*dir_ / "shared", 0, 0, 0755);
  EXPECT_EQ(unitTrustProblem(program, installation.string(), op, error), "");
  ASSERT_FALSE(error);
}

// The service runs as the installation's owner, with that user's own group;
// a number stands where the system has no name.
TEST_F(SystemdUnitTrust, TheServiceRunsAsTheOwnerOfTheInstallation) {
  const std::filesystem::path installation = *dir_ / "rizirov";
  std::filesystem::create_directories(installation);
  std::error_code error;
  own(installation, 0, 0, 0700);
  ServiceAccount account = serviceAccountOf(installation.string(), error);
  ASSERT_FALSE(error);
  EXPECT_EQ(account.uid, 0u);
  EXPECT_EQ(account.user, "root");
  EXPECT_EQ(account.group, "root");

  // No account with this uid is expected, so there is no primary group to look up either, and the
  // group is taken from the folder. Both come out as decimal text, which systemd accepts in User=
  // and Group=.
  own(installation, kServiceUid, 4713, 0700);
  account = serviceAccountOf(installation.string(), error);
  ASSERT_FALSE(error);
  EXPECT_EQ(account.uid, kServiceUid);
  EXPECT_EQ(account.user, "4711");
  EXPECT_EQ(account.group, "4713");

  // Debian's nobody, whose own group has another name.
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody) {
    // The folder is given group 0 on purpose: the expected group is the one in the user's own
    // account entry, so an answer taken from the folder would be root's group and fail below.
    own(installation, nobody->pw_uid, 0, 0700);
    account = serviceAccountOf(installation.string(), error);
    ASSERT_FALSE(error);
    EXPECT_EQ(account.uid, nobody->pw_uid);
    EXPECT_EQ(account.user, "nobody");
    const group* primary = ::getgrgid(nobody->pw_gid);
    ASSERT_NE(primary, nullptr);
    EXPECT_EQ(account.group, primary->gr_name);
  }

  // A folder that does not exist has no owner to run as. The error tells so, and the account
  // returned with it is not looked at.
  serviceAccountOf((*dir_ / "missing").string(), error);
  EXPECT_EQ(error, std::error_code(ENOENT, std::generic_category()));
}

// install writes a unit only for a folder that holds what every start
// reads, as scripts/make-instance makes it; it names what is lacking, and
// an entry it cannot look at, with the system's reason.
TEST(SystemdUnit, AFolderIsAnInstallationOnlyWithTheFilesEveryStartReads) {
  testsupport::TempDir dir;
  const std::filesystem::path elsewhere = dir / "elsewhere";
  testsupport::writeFile(elsewhere / "version.yaml", "version:\n");
  const std::string version = "etc/version.yaml";
  const std::string guid = "var/keldafs/0/myguid";
  const std::string config = "var/keldafs/0/myconf/static/quorumd.xml";
  // Nothing here makes the folders above a file, so writeFile has to make them; the content is of
  // no interest, since the layout check asks for the kind of entry and not what is in it.
  const auto file = [](const std::filesystem::path& path) { testsupport::writeFile(path, "x"); };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& top)> arrange;
    std::string lacks;  // empty: an installation
  };
  // What is lacking is listed in the order asked for, with commas and a last "and": three names
  // read "a, b and c", two "a and b". A folder in a file's place counts as lacking, and so does a
  // link without a target, while a link to a file is as good as the file. With a file where
  // "var/keldafs/0" should be, the two paths below it are lacking; that is an ordinary answer and
  // sets no error.
  const Case cases[] = {
      {"every file", [](const auto&) {}, ""},
      {"empty",
       [](const auto& top) {
         std::filesystem::remove_all(top / "etc");
         std::filesystem::remove_all(top / "var");
       },
       version + ", " + guid + " and " + config},
      {"no node id", [&](const auto& top) { std::filesystem::remove(top / guid); }, guid},
      {"no version file and no configuration",
       [&](const auto& top) {
         std::filesystem::remove(top / version);
         std::filesystem::remove(top / config);
       },
       version + " and " + config},
      {"a folder where the configuration is",
       [&](const auto& top) {
         std::filesystem::remove(top / config);
         std::filesystem::create_directory(top / config);
       },
       config},
      {"a file where the instance folder is",
       [&](const auto& top) {
         std::filesystem::remove_all(top / "var/keldafs/0");
         file(top / "var/keldafs/0");
       },
       guid + " and " + config},
      {"a link to a version file elsewhere",
       [&](const auto& top) {
         std::filesystem::remove(top / version);
         std::filesystem::create_symlink(elsewhere / "version.yaml", top / version);
       },
       ""},
      {"a link that leads nowhere",
       [&](const auto& top) {
         std::filesystem::remove(top / version);
         std::filesystem::create_symlink(elsewhere / "missing", top / version);
       },
       version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path top = dir / "rizirov";
    // The rows take files away or put something else in their place, so the complete set is made
    // again before each of them.
    std::filesystem::remove_all(top);
    for (const std::string& name : {version, guid, config}) file(top / name);
    c.arrange(top);
    std::error_code error;
    const std::string problem =
        installationLayoutProblem(top.string(), {version, guid, config}, error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(problem, c.lacks.empty()
                           ? ""
                           : "the installation directory " + top.string() +
                                 " holds no quorumd installation: it lacks " + c.lacks +
                                 "; make one there with scripts/make-instance, or name the "
                                 "folder of one in RIZIROV_INSTALL_DIR");
  }

  // A link that leads to itself cannot be looked at.
  const std::filesystem::path top = dir / "looped";
  // The configuration has to be written first: that creates "var/keldafs/0", the folder in which
  // the link below is made. The node id is left out of the list because its name is taken by the
  // link.
  for (const std::string& name : {version, config}) file(top / name);
  std::filesystem::create_symlink(top / guid, top / guid);
  std::error_code error;
  // Unlike a missing file, this sets the error as well as the text. Whether the entry is there
  // cannot be told, so the text gives the path and the system's reason instead of counting it as
  // lacking.
  EXPECT_EQ(installationLayoutProblem(top.string(), {version, guid, config}, error),
            "the installation directory " + top.string() +
                " cannot be read as a quorumd installation: " + guid + ": " +
                std::error_code(ELOOP, std::generic_category()).message());
  EXPECT_EQ(error, std::error_code(ELOOP, std::generic_category()));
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

  // A second write must fail with EEXIST and leave the content as it was; checking the code alone
  // would miss a file that was emptied before the error came. A unit that an administrator has
  // edited is thus not overwritten by installing again.
  const std::error_code again = writeUnitFile(dir.path(), "second\n");
  EXPECT_EQ(again, std::error_code(EEXIST, std::generic_category()));
  EXPECT_EQ(testsupport::readFile(dir / kUnitFileName), "first\n");

  // The folder has to exist already: it is not created on the way, and the system's own error
  // comes back to the caller.
  EXPECT_EQ(writeUnitFile(dir / "missing", "x"), std::error_code(ENOENT, std::generic_category()));
}

}  // namespace
}  // namespace platform

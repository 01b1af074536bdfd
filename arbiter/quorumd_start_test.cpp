// What quorumd checks before it says "Running...": the node's TLS files and
// id, that no other quorumd works on the same instance folder, that its user
// may read and write the installation and bind its port, and that its
// databases open; and what it does on a full disk. Each refusal names the
// file, folder or port, and exits 78 when only an operator can mend it, 1
// when a later start may pass.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "arbiter/testing/quorumdprocess.h"
#include "arbiter/testing/smallfilesystem.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "platform/descriptor_limit.h"
#include "testsupport/temp_dir.h"

namespace arbiter::testing {
namespace quorumd_start_test {
namespace {

class QuorumdProgramStart : public ::testing::Test {
 protected:
  void SetUp() override {
    TestInstance::get();
    ::setenv("TZ", "UTC", 1);
  }
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Each broken file fails the start with exit status 78; the console's reason
// names the file and says why: the system's error for a file that cannot be
// read, OpenSSL's ("error:<code>:...") for one that does not parse.
TEST_F(QuorumdProgramStart, BrokenFilesFailTheStartNamingTheFile) {
  // Its key belongs to another certificate than every other instance's.
  const QuorumdInstance donor = makeQuorumdInstance("127.0.0.1");
  struct Case {
    const char* name;
    std::function<void(const QuorumdInstance&)> breakIt;
    // The reason's start and a part of its rest; "{static}" stands for the
    // static configuration folder, "{instance}" for the instance folder.
    std::string reason;
    std::string detail;
    // Run without root's powers, which read any file.
    bool withoutRootPowers = false;
  };
  const auto removeFile = [](const char* name) {
    return [name](const QuorumdInstance& instance) {
      std::filesystem::remove(instance.staticDir() / name);
    };
  };
  const auto writeStatic = [](const char* name, std::string content) {
    return [name, content](const QuorumdInstance& instance) {
      testsupport::writeFile(instance.staticDir() / name, content);
    };
  };
  const std::string noFile = std::make_error_code(std::errc::no_such_file_or_directory).message();
  const Case cases[] = {
      {"key missing", removeFile("node.key"),
       "Unable to read the TLS file \"{static}/node.key\": ", noFile},
      {"certificate missing", removeFile("node.pem"),
       "Unable to read the TLS file \"{static}/node.pem\": ", noFile},
      {"DH parameters missing", removeFile("dhfile.pem"),
       "Unable to read the TLS file \"{static}/dhfile.pem\": ", noFile},
      {"key is a folder",
       [](const QuorumdInstance& instance) {
         std::filesystem::remove(instance.staticDir() / "node.key");
         std::filesystem::create_directory(instance.staticDir() / "node.key");
       },
       "Unable to read the TLS file \"{static}/node.key\": ",
       std::make_error_code(std::errc::is_a_directory).message()},
      {"key unreadable",
       [](const QuorumdInstance& instance) {
         ::chmod((instance.staticDir() / "node.key").c_str(), 0);
       },
       "Unable to read the TLS file \"{static}/node.key\": ",
       std::make_error_code(std::errc::permission_denied).message(), true},
      {"key garbage",
       writeStatic("node.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       "Unable to load the private key \"{static}/node.key\": ", "error:"},
      {"certificate garbage", writeStatic("node.pem", "garbage\n"),
       "Unable to load the certificate chain \"{static}/node.pem\": ", "error:"},
      {"key of another certificate",
       [&donor](const QuorumdInstance& instance) {
         std::filesystem::copy_file(donor.staticDir() / "node.key",
                                    instance.staticDir() / "node.key",
                                    std::filesystem::copy_options::overwrite_existing);
       },
       "The private key \"{static}/node.key\" does not match the certificate "
       "\"{static}/node.pem\": ",
       "key values mismatch"},
      {"DH parameters garbage", writeStatic("dhfile.pem", "garbage\n"),
       "Unable to load the DH parameters \"{static}/dhfile.pem\": ", "error:"},
      {"nil node id",
       [](const QuorumdInstance& instance) {
         testsupport::writeFile(instance.instanceDir() / "myguid",
                                "00000000-0000-0000-0000-000000000000");
       },
       "Node id file \"{instance}/myguid\" holds the nil id "
       "00000000-0000-0000-0000-000000000000",
       ", which no peer can reach"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
    c.breakIt(instance);
    std::string reason = c.reason;
    for (const auto& [mark, path] :
         {std::pair<std::string, std::filesystem::path>{"{static}", instance.staticDir()},
          {"{instance}", instance.instanceDir()}}) {
      for (auto at = reason.find(mark); at != std::string::npos; at = reason.find(mark)) {
        reason.replace(at, mark.size(), path.string());
      }
    }
    QuorumdProcess::Options options;
    options.withoutRootPowers = c.withoutRootPowers;
    QuorumdProcess quorumd(instance, options);
    EXPECT_EQ(quorumd.waitForExit(), 78) << quorumd.output();
    const auto lines = quorumd.lines();
    ASSERT_FALSE(lines.empty());
    const std::string expected = "Failed to start the Rizirov: " + reason;
    EXPECT_EQ(lines.back().rfind(expected, 0), 0u) << lines.back() << "\nexpected: " << expected;
    EXPECT_NE(lines.back().find(c.detail, expected.size()), std::string::npos) << lines.back();
    // The log holds the fatal line with the same reason.
    const std::string log = testsupport::readFile(instance.logFile());
    EXPECT_NE(log.find("Failed to start Rizirov: " + reason), std::string::npos) << log;
    ::chmod((instance.staticDir() / "node.key").c_str(), 0600);
  }
}

// A private key that group or others may read still starts, with one
// warning at start; one that only its owner reads gives none.
TEST_F(QuorumdProgramStart, AKeyReadableByOthersIsWarnedOnceAtStart) {
  QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
  const auto key = instance.staticDir() / "node.key";
  const std::string warning =
      "The private key file \"" + key.string() + "\" can be read by group or others";
  struct Round {
    mode_t mode;
    std::size_t warnings;  // in the whole log, after the round
    const char* modeText;
  };
  for (const Round& round :
       {Round{0600, 0, ""}, Round{0640, 1, "(mode 0640)"}, Round{0604, 2, "(mode 0604)"}}) {
    SCOPED_TRACE(round.modeText);
    ASSERT_EQ(::chmod(key.c_str(), round.mode), 0);
    auto quorumd = startQuorumd(instance);
    ASSERT_TRUE(quorumd);
    quorumd->signal(SIGTERM);
    EXPECT_EQ(quorumd->waitForExit(), 0) << quorumd->output();
    const std::string log = testsupport::readFile(instance.logFile());
    EXPECT_EQ(occurrences(log, warning), round.warnings) << log;
    if (round.warnings > 0) {
      EXPECT_NE(log.find(warning + " " + round.modeText), std::string::npos) << log;
    }
  }
}

// With secure channels disabled nothing loads the TLS files, so their
// absence does not stop the start. (The setting is kept at the current
// schema version only: an upgrade from an older one drops it.)
TEST_F(QuorumdProgramStart, WithSecureChannelsDisabledTheTlsFilesAreNotNeeded) {
  QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
  for (const char* name : {"node.key", "node.pem", "dhfile.pem"}) {
    std::filesystem::remove(instance.staticDir() / name);
  }
  std::string config = testsupport::readFile(instance.configFile());
  const auto root = config.find("<root>");
  const auto end = config.rfind("</root>");
  ASSERT_NE(root, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  config.insert(end,
                "<Net><Federation><SecureChannels>disabled</SecureChannels></Federation></Net>\n");
  config.replace(root, std::string("<root>").size(), "<root version=\"7\">");
  testsupport::writeFile(instance.configFile(), config);
  auto quorumd = startQuorumd(instance);
  ASSERT_TRUE(quorumd);
  quorumd->signal(SIGTERM);
  EXPECT_EQ(quorumd->waitForExit(), 0) << quorumd->output();
}

// While one quorumd runs on an instance folder, a second one on the same
// folder (at another port) fails with exit status 1, naming the folder and
// the first one's process id; the first goes on answering. Once the first
// has stopped, a new one starts on the folder.
TEST_F(QuorumdProgramStart, ASecondProcessOnTheSameInstanceFolderIsRefused) {
  QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
  auto first = startQuorumd(instance);
  ASSERT_TRUE(first);
  const std::string firstEndpoint = instance.endpoint();

  QuorumdInstance second = instance;
  setListenPort(second, net::messaging::testing::freePort(second.address));
  for (const bool service : {false, true}) {
    SCOPED_TRACE(service ? "service" : "console");
    QuorumdProcess::Options options;
    if (service) {
      options.args = {};
      options.eventLogCapture = instance.root / "eventlog";
    }
    QuorumdProcess refused(second, options);
    EXPECT_EQ(refused.waitForExit(), 1) << refused.output();
    const std::string reason = "The instance folder \"" + instance.instanceDir().string() +
                               "\" is in use by process " + std::to_string(first->pid());
    EXPECT_NE(refused.output().find(reason), std::string::npos) << refused.output();
    if (service) {
      EXPECT_NE(testsupport::readFile(options.eventLogCapture).find(reason), std::string::npos);
    }
  }

  const auto client = TestInstance::get().freshDir();
  const ArbctlResult info = runArbctl(client, "127.0.0.1", firstEndpoint, "info");
  EXPECT_EQ(info.status, 0) << info.line;
  EXPECT_EQ(info.line.rfind("info " + instance.guid + " ", 0), 0u) << info.line;

  first->signal(SIGTERM);
  EXPECT_EQ(first->waitForExit(), 0) << first->output();
  auto next = startQuorumd(second);
  ASSERT_TRUE(next);
  next->signal(SIGTERM);
  EXPECT_EQ(next->waitForExit(), 0) << next->output();
}

// Starts quorumd on `instance` and stops it with SIGTERM, so that it has
// made everything it makes at a start: "feature", the vault directory and
// both databases.
void startAndStop(QuorumdInstance& instance) {
  auto quorumd = startQuorumd(instance);
  ASSERT_TRUE(quorumd);
  quorumd->signal(SIGTERM);
  ASSERT_EQ(quorumd->waitForExit(), 0) << quorumd->output();
}

// Starts quorumd on `instance`, asks it for "info" with arbctl from the
// client folder `client` (answered with its own node id), and stops it with
// SIGTERM (exit status 0).
void startAnswerAndStop(QuorumdInstance& instance, const std::filesystem::path& client) {
  auto quorumd = startQuorumd(instance);
  ASSERT_TRUE(quorumd);
  const ArbctlResult info = runArbctl(client, "127.0.0.1", instance.endpoint(), "info");
  EXPECT_EQ(info.status, 0) << info.line;
  EXPECT_EQ(info.line.rfind("info " + instance.guid + " ", 0), 0u) << info.line;
  quorumd->signal(SIGTERM);
  EXPECT_EQ(quorumd->waitForExit(), 0) << quorumd->output();
}

// Runs `sql` on the database `file` with SQLite itself; fails the test when
// it fails.
void runSql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  char* error = nullptr;
  const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(result, SQLITE_OK) << message;
}

// A file or folder of the installation that quorumd's user may not read or
// write fails the start with exit status 78, whichever it is, with a reason
// that names it and says why: no restart mends it. The instance folder
// missing altogether fails the same way at its lock. (Run without root's
// powers, as a user's installation is: root would read and write anything.)
TEST_F(QuorumdProgramStart, EveryPathTheServiceMayNotUseFailsTheStartAsAFaultOfTheConfiguration) {
  const std::string denied = std::make_error_code(std::errc::permission_denied).message();
  const std::string missing = std::make_error_code(std::errc::no_such_file_or_directory).message();
  struct Case {
    const char* name;
    // The path made unusable, below the instance folder ("" for the instance
    // folder itself, removed with var/).
    std::string below;
    // What the reason holds besides the path: the system's text.
    std::string why;
  };
  const Case cases[] = {
      {"node id", "myguid", denied},
      {"configuration", "myconf/static/quorumd.xml", denied},
      {"private key", "myconf/static/node.key", denied},
      {"feature levels", "myconf/nonstatic/feature", denied},
      {"folder of the feature levels", "myconf/nonstatic", denied},
      {"vault directory", "raru", denied},
      {"vault database", "raru/raru.db", denied},
      {"consensus database", "raru/paxos.db", denied},
      {"folder of the lock", "", denied},
      {"instance folder missing", "", missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
    ASSERT_NO_FATAL_FAILURE(startAndStop(instance));
    const std::filesystem::path path =
        c.below.empty() ? instance.instanceDir() : instance.instanceDir() / c.below;
    if (c.why == missing) {
      std::filesystem::remove_all(instance.root / "var");
    } else if (c.below.empty()) {
      ASSERT_EQ(::chmod((instance.root / "var").c_str(), 0), 0);
    } else {
      ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    }
    QuorumdProcess::Options options;
    options.withoutRootPowers = true;
    QuorumdProcess quorumd(instance, options);
    EXPECT_EQ(quorumd.waitForExit(), 78) << quorumd.output();
    const auto lines = quorumd.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Failed to start the Rizirov: ", 0), 0u) << quorumd.output();
    const std::string& line = lines.back();
    const auto at = line.find(path.string());
    EXPECT_NE(at, std::string::npos) << "the path " << path << " is not named: " << line;
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    ::chmod((instance.root / "var").c_str(), 0700);
  }
}

// A port below 1024 is refused to a user's installation ("Permission denied",
// which reads like a file's) at every start: exit status 78, and a reason
// that says what it needs.
TEST_F(QuorumdProgramStart, APortBelow1024WithoutThePowerToBindItIsAFaultOfTheConfiguration) {
  const std::string threshold =
      testsupport::readFile("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  const int firstFree = std::atoi(threshold.c_str());
  if (firstFree <= 1) GTEST_SKIP() << "every port may be bound here without a power";
  const int port = std::min(firstFree, 1024) - 1;
  QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
  setListenPort(instance, static_cast<unsigned short>(port));
  QuorumdProcess::Options options;
  options.withoutRootPowers = true;
  options.standardError = instance.root / "stderr";
  QuorumdProcess quorumd(instance, options);
  EXPECT_EQ(quorumd.waitForExit(), 78) << quorumd.output();
  const std::string errors = testsupport::readFile(options.standardError);
  EXPECT_NE(errors.find("Failed to start the Rizirov: Unable to start Message Service: cannot "
                        "listen on 127.0.0.1:" +
                        std::to_string(port)),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find(std::make_error_code(std::errc::permission_denied).message() +
                        ": a port below 1024 takes the power to bind it (CAP_NET_BIND_SERVICE), "
                        "which this process lacks; listen on a port above 1023, or grant the "
                        "service that power\n"),
            std::string::npos)
      << errors;
}

// Any value in the ranges of the bounds on what connects in starts under a
// limit on descriptors that cannot hold it, with the bounds that do not fit
// lowered and said so, and answers: the largest number of accepted peers at
// the unit's own limit, and a single pending negotiation at systemd's
// default one, whose share of the room would round to nothing.
TEST_F(QuorumdProgramStart, EveryBoundInItsRangeStartsAndAnswersUnderALimitThatCannotHoldIt) {
  std::error_code error;
  const platform::DescriptorLimit own = platform::descriptorLimit(error);
  struct Case {
    const char* name;
    const char* setting;  // below /Net/Messaging
    const char* value;
    std::uint64_t limit;  // soft and hard, as the unit or systemd gives it
    const char* warning;
  };
  const Case cases[] = {
      {"the most accepted peers at the unit's limit", "MaxAcceptedPeers", "2147483647", 8192,
       "The descriptor limit 8192 is below the 4294968448 descriptors that "
       "/Net/Messaging/MaxPendingNegotiations 1024 and /Net/Messaging/MaxAcceptedPeers "
       "2147483647 need (one per negotiation, two per peer, 130 of quorumd's own): using 1024 "
       "and 3519; raise the limit (LimitNOFILE=) to 4294968448 to keep them"},
      {"one pending negotiation at systemd's default limit", "MaxPendingNegotiations", "1", 1024,
       "The descriptor limit 1024 is below the 2179 descriptors that "
       "/Net/Messaging/MaxPendingNegotiations 1 and /Net/Messaging/MaxAcceptedPeers 1024 need "
       "(one per negotiation, two per peer, 130 of quorumd's own): using 1 and 446; raise the "
       "limit (LimitNOFILE=) to 2179 to keep them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (error || (::geteuid() != 0 && own.hard < c.limit)) {
      std::cout << c.name << ": skipped, this process may not give a hard limit of " << c.limit
                << std::endl;
      continue;
    }
    QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
    std::string config = testsupport::readFile(instance.configFile());
    const auto end = config.rfind("</root>");
    ASSERT_NE(end, std::string::npos);
    config.insert(end, std::string("<Net><Messaging><") + c.setting + ">" + c.value + "</" +
                           c.setting + "></Messaging></Net>\n");
    testsupport::writeFile(instance.configFile(), config);
    QuorumdProcess::Options options;
    options.descriptorLimit = {{c.limit, c.limit}};
    auto quorumd = startQuorumd(instance, options);
    if (!quorumd) continue;  // startQuorumd() failed the test with the output
    const auto lines = quorumd->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.warning), 1) << quorumd->output();
    const ArbctlResult info =
        runArbctl(TestInstance::get().freshDir(), "127.0.0.1", instance.endpoint(), "info");
    EXPECT_EQ(info.status, 0) << info.line;
    EXPECT_EQ(info.line.rfind("info " + instance.guid + " ", 0), 0u) << info.line;
    quorumd->signal(SIGTERM);
    EXPECT_EQ(quorumd->waitForExit(), 0) << quorumd->output();
  }
}

// A consensus database ("paxos.db") that does not open says why on standard
// error, where the log may not reach (its text, not "std::exception"), with
// the file: SQLite's reason, or the schema check's for a database of newer
// software, which no restart mends (exit status 78); the other failures may
// pass (1), as a file mended from a backup would.
TEST_F(QuorumdProgramStart, AConsensusDatabaseThatDoesNotOpenSaysWhyOnStandardError) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& file)> breakIt;
    int status;
    std::string why;  // after "Failed to open Paxos database "<file>": "
  };
  const Case cases[] = {
      {"newer schema",
       [](const std::filesystem::path& file) { runSql(file, "PRAGMA user_version = 5000"); }, 78,
       "Version of {file} is greater than the current feature level(5000 > 1252)"},
      {"table dropped",
       [](const std::filesystem::path& file) { runSql(file, "DROP TABLE accepted"); }, 1,
       "no such table: accepted"},
      {"truncated",
       [](const std::filesystem::path& file) { std::filesystem::resize_file(file, 1000); }, 1,
       "database disk image is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
    ASSERT_NO_FATAL_FAILURE(startAndStop(instance));
    const std::filesystem::path file = instance.instanceDir() / "raru" / "paxos.db";
    c.breakIt(file);
    std::string why = c.why;
    if (const auto at = why.find("{file}"); at != std::string::npos) {
      why.replace(at, 6, file.string());
    }
    QuorumdProcess::Options options;
    options.standardError = instance.root / "stderr";
    QuorumdProcess quorumd(instance, options);
    EXPECT_EQ(quorumd.waitForExit(), c.status) << quorumd.output();
    const std::string errors = testsupport::readFile(options.standardError);
    EXPECT_NE(errors.find("Failed to start the Rizirov: Unable to start Raru Service Provider: "
                          "Failed to open Paxos database \"" +
                          file.string() + "\": " + why + "\n"),
              std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("std::exception"), std::string::npos) << errors;
  }
}

// An installation on a small file system, quorumd killed with -9 (as a
// storage failure leaves it) and the disk then filled: quorumd starts again
// and answers, since the clean-ups of its databases give way to a full disk.
// A start that has to write (a vault database made afresh) fails with exit
// status 1, which the unit restarts, and SQLite's reason on standard error,
// where the log on the full disk cannot have it; once the disk has room,
// the same instance starts.
TEST_F(QuorumdProgramStart, OnAFullDiskItStartsOrFailsAsAStartThatMayPass) {
  std::string whyNot;
  const auto disk = SmallFileSystem::mount(8, whyNot);
  if (!disk) GTEST_SKIP() << "No small file system here: " << whyNot;
  QuorumdInstance instance =
      makeQuorumdInstance("127.0.0.1", std::nullopt, disk->path() / "rizirov");
  const auto client = TestInstance::get().freshDir();
  {
    auto first = startQuorumd(instance);
    ASSERT_TRUE(first);
    first->signal(SIGKILL);
    first->waitForExit();
  }
  disk->fill();
  ASSERT_LT(disk->freeBytes(), 4096u);
  {
    auto restarted = startQuorumd(instance);
    ASSERT_TRUE(restarted) << "a restart on a full disk failed";
    const ArbctlResult info = runArbctl(client, "127.0.0.1", instance.endpoint(), "info");
    EXPECT_EQ(info.status, 0) << info.line;
    EXPECT_EQ(info.line.rfind("info " + instance.guid + " ", 0), 0u) << info.line;
    restarted->signal(SIGTERM);
    EXPECT_EQ(restarted->waitForExit(), 0) << restarted->output();
  }

  disk->freeRoom();
  std::filesystem::remove_all(instance.instanceDir() / "raru");
  disk->fill();
  QuorumdProcess::Options options;
  options.args = {};
  const auto outside = TestInstance::get().freshDir();
  options.standardError = outside / "stderr";
  options.eventLogCapture = outside / "eventlog";
  {
    QuorumdProcess failed(instance, options);
    EXPECT_EQ(failed.waitForExit(), 1);
    const std::string errors = testsupport::readFile(options.standardError);
    EXPECT_NE(errors.find("Rizirov Start failed... failed with 1: Unable to start Raru Service "
                          "Provider: Failed to open Raru database: Unable to open database: "
                          "database or disk is full: the disk is full: " +
                          (instance.instanceDir() / "raru").string() + "\n"),
              std::string::npos)
        << errors;
  }

  disk->freeRoom();
  startAnswerAndStop(instance, client);
}

// A clean stop (SIGTERM) leaves the databases' -wal and -shm files in
// place, emptied: a WAL database needs its -shm file to open, and a new one
// could not be made on a full disk. So an installation stopped cleanly and
// then left without room starts again and answers, as after kill -9. Files
// that older software removed at its stop are made afresh at the open,
// which a full disk refuses: that start fails with exit status 1 (the unit
// tries again) and standard error says that the disk is full, and where;
// once it has room, it starts.
TEST_F(QuorumdProgramStart, OnAFullDiskItStartsAfterACleanStopToo) {
  std::string whyNot;
  const auto disk = SmallFileSystem::mount(8, whyNot);
  if (!disk) GTEST_SKIP() << "No small file system here: " << whyNot;
  QuorumdInstance instance =
      makeQuorumdInstance("127.0.0.1", std::nullopt, disk->path() / "rizirov");
  const auto client = TestInstance::get().freshDir();
  const std::filesystem::path vaults = instance.instanceDir() / "raru";
  ASSERT_NO_FATAL_FAILURE(startAndStop(instance));
  for (const char* name : {"raru.db-shm", "raru.db-wal", "paxos.db-shm", "paxos.db-wal"}) {
    EXPECT_TRUE(std::filesystem::exists(vaults / name)) << name;
  }
  disk->fill();
  ASSERT_LT(disk->freeBytes(), 4096u);
  {
    SCOPED_TRACE("a restart on a full disk after a clean stop");
    startAnswerAndStop(instance, client);
  }

  disk->freeRoom();
  for (const char* name : {"raru.db-shm", "raru.db-wal", "paxos.db-shm", "paxos.db-wal"}) {
    std::filesystem::remove(vaults / name);
  }
  disk->fill();
  QuorumdProcess::Options options;
  const auto outside = TestInstance::get().freshDir();
  options.standardError = outside / "stderr";
  {
    QuorumdProcess failed(instance, options);
    EXPECT_EQ(failed.waitForExit(), 1);
    const std::string errors = testsupport::readFile(options.standardError);
    EXPECT_NE(errors.find("Failed to start the Rizirov: Unable to start Raru Service Provider: "
                          "Failed to open Raru database: Unable to open database: "),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find(": the disk is full: " + vaults.string() + "\n"), std::string::npos)
        << errors;
  }

  disk->freeRoom();
  startAnswerAndStop(instance, client);
}

// The consensus database made for the first time on a full disk: standard
// error has SQLite's reason and says that the disk is full, where the log on
// that disk cannot; exit status 1, and the start passes once there is room.
TEST_F(QuorumdProgramStart, AConsensusDatabaseThatCannotBeMadeOnAFullDiskSaysSo) {
  std::string whyNot;
  const auto disk = SmallFileSystem::mount(8, whyNot);
  if (!disk) GTEST_SKIP() << "No small file system here: " << whyNot;
  QuorumdInstance instance =
      makeQuorumdInstance("127.0.0.1", std::nullopt, disk->path() / "rizirov");
  const std::filesystem::path vaults = instance.instanceDir() / "raru";
  ASSERT_NO_FATAL_FAILURE(startAndStop(instance));
  for (const char* name : {"paxos.db", "paxos.db-shm", "paxos.db-wal"}) {
    std::filesystem::remove(vaults / name);
  }
  disk->fill();
  QuorumdProcess::Options options;
  const auto outside = TestInstance::get().freshDir();
  options.standardError = outside / "stderr";
  {
    QuorumdProcess failed(instance, options);
    EXPECT_EQ(failed.waitForExit(), 1);
    const std::string errors = testsupport::readFile(options.standardError);
    EXPECT_NE(errors.find("Failed to start the Rizirov: Unable to start Raru Service Provider: "
                          "Failed to open Paxos database \"" +
                          (vaults / "paxos.db").string() + "\": "),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find(": the disk is full: " + vaults.string() + "\n"), std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("std::exception"), std::string::npos) << errors;
  }
  disk->freeRoom();
  auto mended = startQuorumd(instance);
  ASSERT_TRUE(mended);
  mended->signal(SIGTERM);
  EXPECT_EQ(mended->waitForExit(), 0) << mended->output();
}

}  // namespace
}  // namespace quorumd_start_test
}  // namespace arbiter::testing

// What quorumd checks before it says "Running...": the node's TLS files and
// id, and that no other quorumd works on the same instance folder. Each
// refusal exits 1 and names the file or folder.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "arbiter/testing/quorumdprocess.h"
#include "arbiter/testing/smallfilesystem.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/testing/testnodeprocess.h"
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
    bool needsNonRoot = false;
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
    if (c.needsNonRoot && ::geteuid() == 0) continue;  // root reads any file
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
    QuorumdProcess quorumd(instance, QuorumdProcess::Options());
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
                          "database or disk is full\n"),
              std::string::npos)
        << errors;
  }

  disk->freeRoom();
  auto mended = startQuorumd(instance);
  ASSERT_TRUE(mended);
  const ArbctlResult info = runArbctl(client, "127.0.0.1", instance.endpoint(), "info");
  EXPECT_EQ(info.status, 0) << info.line;
  mended->signal(SIGTERM);
  EXPECT_EQ(mended->waitForExit(), 0) << mended->output();
}

}  // namespace
}  // namespace quorumd_start_test
}  // namespace arbiter::testing

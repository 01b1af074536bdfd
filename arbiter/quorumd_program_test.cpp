// The program quorumd as a whole: started on an instance made by
// scripts/make-instance, queried by arbctl, stopped by signals; its failed
// starts, in the console and as a service; the unit installation.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "arbiter/testing/quorumdprocess.h"
#include "common/classlib/testing/test_instance.h"
#include "testsupport/temp_dir.h"

namespace arbiter::testing {
namespace {

class QuorumdProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    TestInstance::get();
    // Every process of a test on the same clock zone.
    ::setenv("TZ", "UTC", 1);
  }
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(QuorumdProgram, StartsAnswersInfoAndStopsCleanlyOnEachStopSignal) {
  for (const int stopSignal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stopSignal);
    QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
    auto quorumd = startQuorumd(instance);
    ASSERT_TRUE(quorumd);
    EXPECT_EQ(quorumd->lines().front(), "Starting...");

    const auto client = TestInstance::get().freshDir();
    const ArbctlResult info = runArbctl(client, "127.0.0.1", instance.endpoint(), "info");
    EXPECT_EQ(info.status, 0) << info.line;
    EXPECT_EQ(info.line, "info " + instance.guid + " 1252 1252 1252 0 Release 1.0.0.0");

    quorumd->signal(stopSignal);
    // Exit 0 also says the at-exit singleton check found nothing left.
    EXPECT_EQ(quorumd->waitForExit(), 0) << quorumd->output();
    const std::string log = testsupport::readFile(instance.logFile());
    EXPECT_NE(log.find("Rizirov stopping..."), std::string::npos);
    EXPECT_NE(log.find("FIPS mode    : off"), std::string::npos);
  }
}

bool fipsProviderInstalled() {
  OSSL_PROVIDER* provider = OSSL_PROVIDER_try_load(nullptr, "fips", 1);
  if (provider == nullptr) return false;
  OSSL_PROVIDER_unload(provider);
  return true;
}

// Each failed start exits 1 and says why: on standard error in the console,
// in one event-log entry as a service. One table, run in each mode.
class QuorumdFailedStart : public QuorumdProgram, public ::testing::WithParamInterface<bool> {};

TEST_P(QuorumdFailedStart, EveryFailedStartExitsOneWithItsReason) {
  const bool service = GetParam();
  struct Case {
    const char* name;
    // Changes the instance (and may hold a resource in `held`), returns the
    // environment changes.
    std::function<std::map<std::string, std::optional<std::string>>(QuorumdInstance&)> prepare;
    std::string reason;  // what the line must hold; filled in for some rows below
    bool needsNoFips = false;
    // Whether logging is up when it fails, so that the log holds the fatal
    // line too.
    bool logged = true;
  };
  auto editConfig = [](QuorumdInstance& instance, const std::string& from, const std::string& to) {
    testsupport::writeFile(instance.configFile(),
                           replaced(testsupport::readFile(instance.configFile()), from, to));
  };
  auto port = [&](const std::string& text) {
    return [&, text](QuorumdInstance& instance) {
      editConfig(instance, "<ListenPort>" + std::to_string(instance.port) + "</ListenPort>",
                 text.empty() ? "" : "<ListenPort>" + text + "</ListenPort>");
      return std::map<std::string, std::optional<std::string>>();
    };
  };
  std::unique_ptr<boost::asio::io_context> io;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> holder;
  const std::vector<Case> cases = {
      {"install dir unset",
       [](QuorumdInstance&) {
         return std::map<std::string, std::optional<std::string>>{
             {"RIZIROV_INSTALL_DIR", std::nullopt}};
       },
       "Environment variable error: RIZIROV_INSTALL_DIR", false, false},
      {"port missing", port(""), "KeldaConfig::StatusEx element not found, Rizirov/ListenPort"},
      {"port 0", port("0"), "Invalid listen port: 0"},
      {"port 70000", port("70000"), "Invalid listen port: 70000"},
      {"port abc", port("abc"), "bad lexical cast"},
      {"schema 8",
       [&](QuorumdInstance& instance) {
         editConfig(instance, "<root>", "<root version=\"8\">");
         return std::map<std::string, std::optional<std::string>>();
       },
       "XML file schema (8) is newer than software recognizes (7)"},
      {"corrupt feature",
       [](QuorumdInstance& instance) {
         testsupport::writeFile(instance.featureFile(), "{\"current\": ");
         return std::map<std::string, std::optional<std::string>>();
       },
       "feature(", false, false},
      {"no version file",
       [](QuorumdInstance& instance) {
         std::filesystem::remove(instance.root / "etc" / "version.yaml");
         return std::map<std::string, std::optional<std::string>>();
       },
       "version.yaml"},
      {"port in use",
       [&](QuorumdInstance& instance) {
         io = std::make_unique<boost::asio::io_context>();
         holder = std::make_unique<boost::asio::ip::tcp::acceptor>(
             *io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(instance.address),
                                                 instance.port));
         return std::map<std::string, std::optional<std::string>>();
       },
       "Unable to start Message Service"},
      {"vault directory is a plain file",
       [&](QuorumdInstance& instance) {
         const auto file = instance.root / "plain";
         testsupport::writeFile(file, "not a directory");
         editConfig(instance, "</root>",
                    "<Raru><DirLocation>" + file.string() + "</DirLocation></Raru></root>");
         return std::map<std::string, std::optional<std::string>>();
       },
       "Unable to start Raru Service Provider"},
      {"FIPS requested in the configuration",
       [&](QuorumdInstance& instance) {
         editConfig(instance, "<root>", "<root>\n<FIPSMode>true</FIPSMode>");
         return std::map<std::string, std::optional<std::string>>();
       },
       "FIPS mode requested but not available", true},
      {"FIPS forced by the environment",
       [](QuorumdInstance&) {
         return std::map<std::string, std::optional<std::string>>{
             {"KELDA_FORCE_FIPS_MODE", std::string("0")}};
       },
       "FIPS mode requested but not available", true},
  };
  const bool fips = fipsProviderInstalled();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNoFips && fips) continue;  // the request would be honoured here
    QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
    QuorumdProcess::Options options;
    options.environment = c.prepare(instance);
    if (service) {
      options.args = {};
      options.eventLogCapture = instance.root / "eventlog";
    }
    QuorumdProcess quorumd(instance, options);
    EXPECT_EQ(quorumd.waitForExit(), 1) << quorumd.output();
    if (service) {
      const std::string entries = testsupport::readFile(options.eventLogCapture);
      EXPECT_EQ(std::count(entries.begin(), entries.end(), '\n'), 1) << entries;
      EXPECT_EQ(entries.rfind("Brakkar Rizirov: Rizirov Start failed... failed with 1: ", 0), 0u)
          << entries;
      EXPECT_NE(entries.find(c.reason), std::string::npos) << entries;
      // The service writes no console line of its own.
      EXPECT_EQ(quorumd.output().find("Failed to start the Rizirov"), std::string::npos);
    } else {
      const auto lines = quorumd.lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front(), "Starting...");
      EXPECT_EQ(lines.back().rfind("Failed to start the Rizirov: ", 0), 0u) << lines.back();
      EXPECT_NE(lines.back().find(c.reason), std::string::npos) << lines.back();
      if (c.logged) {
        const std::string log = testsupport::readFile(instance.logFile());
        const auto fatal = log.find("Failed to start Rizirov: ");
        ASSERT_NE(fatal, std::string::npos) << log;
        EXPECT_NE(log.find(c.reason, fatal), std::string::npos) << log;
      }
    }
    holder.reset();
    io.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, QuorumdFailedStart, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Service" : "Console";
                         });

// The XML of one setting at `path` ("A/B/C") holding `value`, for the end of
// the root element.
std::string settingXml(const std::string& path, const std::string& value) {
  const auto slash = path.find('/');
  if (slash == std::string::npos) return "<" + path + ">" + value + "</" + path + ">";
  const std::string head = path.substr(0, slash);
  return "<" + head + ">" + settingXml(path.substr(slash + 1), value) + "</" + head + ">";
}

// A setting that does not parse fails the start with exit status 1, and the
// reason on standard error names where the value is and the value, instead
// of a start that refuses every peer later, or a bare "bad lexical cast".
TEST_F(QuorumdProgram, SettingsThatDoNotParseFailTheStartNamingTheirPathAndValue) {
  QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
  const std::string original = testsupport::readFile(instance.configFile());
  const std::string file = instance.configFile().string();
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;  // the original text to the tested one
    std::string reason;                            // what the failure line must hold
    bool logged = true;  // logging is up when it fails, so the log holds the fatal line too
  };
  auto added = [](const std::string& path, const std::string& value) {
    return [path, value](std::string text) {
      return replaced(std::move(text), "</root>", settingXml(path, value) + "</root>");
    };
  };
  auto rootVersion = [](const std::string& version) {
    return [version](std::string text) {
      return replaced(std::move(text), "<root>", "<root version=\"" + version + "\">");
    };
  };
  const std::vector<Case> cases = {
      {"multi-socket support", added("Net/PeerMsgMultiSocketSupport/Enable", "maybe"),
       "Net/PeerMsgMultiSocketSupport/Enable: \"maybe\" is not a valid boolean"},
      {"listen port",
       [&](std::string text) {
         return replaced(std::move(text), "<ListenPort>" + std::to_string(instance.port),
                         "<ListenPort>abc");
       },
       "Rizirov/ListenPort: \"abc\" is not a valid 32-bit integer"},
      {"listen address",
       [&](std::string text) {
         return replaced(std::move(text), "<Address>127.0.0.1", "<Address>127.0.0.300");
       },
       "/Rizirov/Addresses/[0]: \"127.0.0.300\" is not a valid IPv4 or IPv6 address"},
      {"schema version abc", rootVersion("abc"),
       file + ", attribute \"version\" of the root element: \"abc\" is not a valid schema version"},
      {"schema version -1", rootVersion("-1"),
       file + ", attribute \"version\" of the root element: \"-1\" is not a valid schema version"},
      {"peer timeout", added("Net/PeerTimeout", "30s"),
       "Net/PeerTimeout: \"30s\" is not a valid 32-bit integer"},
      {"accepted peers overflow", added("Net/Messaging/MaxAcceptedPeers", "99999999999"),
       "/Net/Messaging/MaxAcceptedPeers: \"99999999999\" is not a valid 32-bit integer"},
      {"pending negotiations", added("Net/Messaging/MaxPendingNegotiationsPerAddress", "-"),
       "/Net/Messaging/MaxPendingNegotiationsPerAddress: \"-\" is not a valid 32-bit integer"},
      {"channel time budget", added("Net/SessionCallback/Handle/TimeBudgetUs", "10ms"),
       "/Net/SessionCallback/Handle/TimeBudgetUs: \"10ms\" is not a valid 32-bit integer"},
      {"heartbeat interval", added("Raru/Paxos/HeartbeatIntervalInSeconds", "3s"),
       "/Raru/Paxos/HeartbeatIntervalInSeconds: \"3s\" is not a valid 64-bit integer"},
      {"SQLite slab", added("Sqlite/MemorySlabSizeMB", "lots"),
       "/Sqlite/MemorySlabSizeMB: \"lots\" is not a valid 32-bit integer"},
      {"logging key", added("Logging/LogFileSize", "50MB"),
       "/Logging/LogFileSize: \"50MB\" is not a valid 32-bit integer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::writeFile(instance.configFile(), c.edit(original));
    std::filesystem::remove(instance.logFile());
    QuorumdProcess quorumd(instance, QuorumdProcess::Options());
    EXPECT_EQ(quorumd.waitForExit(), 1) << quorumd.output();
    const auto lines = quorumd.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Running..."), 0);
    EXPECT_EQ(lines.back().rfind("Failed to start the Rizirov: ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find(c.reason), std::string::npos) << lines.back();
    if (c.logged) {
      const std::string log = testsupport::readFile(instance.logFile());
      const auto fatal = log.find("Failed to start Rizirov: ");
      ASSERT_NE(fatal, std::string::npos) << log;
      EXPECT_NE(log.find(c.reason, fatal), std::string::npos) << log;
    }
  }
  // The same instance starts once its settings parse again.
  testsupport::writeFile(instance.configFile(), original);
  auto quorumd = startQuorumd(instance);
  ASSERT_TRUE(quorumd);
  quorumd->signal(SIGTERM);
  EXPECT_EQ(quorumd->waitForExit(), 0) << quorumd->output();
}

// The golden unit: the program's absolute path and the installer's
// installation directory, quoted for systemd.
TEST_F(QuorumdProgram, InstallWritesTheUnitOnceAndFailsAfterwards) {
  testsupport::TempDir units;
  QuorumdInstance instance;
  instance.root = TestInstance::get().freshDir();
  const std::string installDir = (instance.root / "50% of $HOME").string();
  QuorumdProcess::Options options;
  options.args = {"install"};
  options.environment = {{"RIZIROV_UNIT_DIR", units.path().string()}};
  instance.root = installDir;
  std::filesystem::create_directories(installDir);

  QuorumdProcess first(instance, options);
  EXPECT_EQ(first.waitForExit(), 0);
  EXPECT_EQ(first.output(), "Service installed successfully\n");
  const std::string program = std::filesystem::canonical(QUORUMD_PATH).string();
  EXPECT_EQ(testsupport::readFile(units / "brakkar-rizirov.service"),
            "[Unit]\n"
            "Description=Ostrel Brakkar Rizirov\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"" +
                program +
                "\"\n"
                "Environment=\"RIZIROV_INSTALL_DIR=" +
                replaced(installDir, "%", "%%") +
                "\"\n"
                "KillSignal=SIGTERM\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");

  QuorumdProcess second(instance, options);
  EXPECT_EQ(second.waitForExit(), 1);
  EXPECT_EQ(second.output(), "Unit file creation failed (17)\n");

  options.environment["RIZIROV_INSTALL_DIR"] = std::nullopt;
  QuorumdProcess unset(instance, options);
  EXPECT_EQ(unset.waitForExit(), 1);
  EXPECT_EQ(unset.output(),
            "Cannot install service (6)\n"
            "KeldaConfig::StatusEx error, Environment variable error: RIZIROV_INSTALL_DIR\n");
}

}  // namespace
}  // namespace arbiter::testing

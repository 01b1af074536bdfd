// The program quorumd as a whole: started on an instance made by
// scripts/make-instance, queried by arbctl, stopped by signals; its failed
// starts, in the console and as a service; the unit installation.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "arbiter/testing/quorumdprocess.h"
#include "common/classlib/testing/test_instance.h"
#include "platform/systemd_unit.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/trusted_dir.h"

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

// A failed start as the program tells it: its last console line (of the
// non-empty `lines`) is the failure naming `reason`, and when `logged` the
// log at `logFile` holds the fatal line naming it too.
void expectFailedStartTold(const std::vector<std::string>& lines,
                           const std::filesystem::path& logFile, const std::string& reason,
                           bool logged) {
  EXPECT_EQ(lines.back().rfind("Failed to start the Rizirov: ", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find(reason), std::string::npos) << lines.back();
  if (logged) {
    const std::string log = testsupport::readFile(logFile);
    const auto fatal = log.find("Failed to start Rizirov: ");
    ASSERT_NE(fatal, std::string::npos) << log;
    EXPECT_NE(log.find(reason, fatal), std::string::npos) << log;
  }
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

// `kill -HUP`, an operator's habit for "reload": the service says that it
// has nothing to reload (on standard error, which reaches the journal, and
// in the log) and answers on until a stop; the console ends at it, as at the
// hang-up of its terminal.
TEST_F(QuorumdProgram, AServiceRunsOnAtSIGHUPAndAConsoleEndsAtIt) {
  const std::string told = "Received SIGHUP: quorumd has nothing to reload and runs on";
  {
    SCOPED_TRACE("service");
    QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
    QuorumdProcess::Options options;
    options.args = {};
    QuorumdProcess quorumd(instance, options);
    const std::string answer = "info " + instance.guid + " 1252 1252 1252 0 Release 1.0.0.0";
    ASSERT_EQ(infoOnceListening(instance).line, answer) << quorumd.output();
    for (int hangup = 1; hangup <= 2; ++hangup) {
      SCOPED_TRACE(hangup);
      quorumd.signal(SIGHUP);
      // Also over once the output ends: a process that ended at the signal.
      ASSERT_TRUE(quorumd.waitForLine(told)) << quorumd.output();
      ASSERT_TRUE(testsupport::waitUntil(
          [&] {
            const auto lines = quorumd.lines();
            return std::count(lines.begin(), lines.end(), told) == hangup;
          },
          kProgramDeadline))
          << quorumd.output();
      EXPECT_EQ(infoOnceListening(instance).line, answer) << quorumd.output();
    }
    const std::string log = testsupport::readFile(instance.logFile());
    EXPECT_NE(log.find(told), std::string::npos) << log;
    quorumd.signal(SIGTERM);
    EXPECT_EQ(quorumd.waitForExit(), 0) << quorumd.output();
  }
  {
    SCOPED_TRACE("console");
    QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
    auto quorumd = startQuorumd(instance);
    ASSERT_TRUE(quorumd);
    quorumd->signal(SIGHUP);
    EXPECT_EQ(quorumd->waitForExit(), 128 + SIGHUP) << quorumd->output();
  }
}

bool fipsProviderInstalled() {
  OSSL_PROVIDER* provider = OSSL_PROVIDER_try_load(nullptr, "fips", 1);
  if (provider == nullptr) return false;
  OSSL_PROVIDER_unload(provider);
  return true;
}

// Each failed start says why: on standard error in the console, in one
// event-log entry and on standard error as a service. A fault of the
// configuration itself exits 78, which the unit does not restart; a failure
// that a later start may pass (a port another program holds, the vault
// directory) exits 1, which it restarts. One table, run in each mode.
class QuorumdFailedStart : public QuorumdProgram, public ::testing::WithParamInterface<bool> {};

TEST_P(QuorumdFailedStart, EveryFailedStartExitsWithItsClassAndReason) {
  const bool service = GetParam();
  constexpr int kConfig = 78;
  constexpr int kMayPass = 1;
  struct Case {
    const char* name;
    int status;  // the exit status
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
      {"install dir unset", kConfig,
       [](QuorumdInstance&) {
         return std::map<std::string, std::optional<std::string>>{
             {"RIZIROV_INSTALL_DIR", std::nullopt}};
       },
       "Environment variable error: RIZIROV_INSTALL_DIR", false, false},
      {"port missing", kConfig, port(""),
       "KeldaConfig::StatusEx element not found, Rizirov/ListenPort"},
      {"port 0", kConfig, port("0"), "Invalid listen port: 0"},
      {"port 70000", kConfig, port("70000"), "Invalid listen port: 70000"},
      {"port abc", kConfig, port("abc"), "bad lexical cast"},
      {"schema 8", kConfig,
       [&](QuorumdInstance& instance) {
         editConfig(instance, "<root>", "<root version=\"8\">");
         return std::map<std::string, std::optional<std::string>>();
       },
       "XML file schema (8) is newer than software recognizes (7)"},
      {"corrupt feature", kConfig,
       [](QuorumdInstance& instance) {
         testsupport::writeFile(instance.featureFile(), "{\"current\": ");
         return std::map<std::string, std::optional<std::string>>();
       },
       "feature(", false, false},
      {"no version file", kConfig,
       [](QuorumdInstance& instance) {
         std::filesystem::remove(instance.root / "etc" / "version.yaml");
         return std::map<std::string, std::optional<std::string>>();
       },
       "version.yaml"},
      {"port in use", kMayPass,
       [&](QuorumdInstance& instance) {
         io = std::make_unique<boost::asio::io_context>();
         holder = std::make_unique<boost::asio::ip::tcp::acceptor>(
             *io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(instance.address),
                                                 instance.port));
         return std::map<std::string, std::optional<std::string>>();
       },
       "Unable to start Message Service"},
      {"vault directory is a plain file", kMayPass,
       [&](QuorumdInstance& instance) {
         const auto file = instance.root / "plain";
         testsupport::writeFile(file, "not a directory");
         editConfig(instance, "</root>",
                    "<Raru><DirLocation>" + file.string() + "</DirLocation></Raru></root>");
         return std::map<std::string, std::optional<std::string>>();
       },
       "Unable to start Raru Service Provider"},
      // Values that started before and then refused every node, or read a
      // boolean word as a number.
      {"no accepted peer", kConfig,
       [&](QuorumdInstance& instance) {
         editConfig(
             instance, "</root>",
             "<Net><Messaging><MaxAcceptedPeers>0</MaxAcceptedPeers></Messaging></Net></root>");
         return std::map<std::string, std::optional<std::string>>();
       },
       "/Net/Messaging/MaxAcceptedPeers: \"0\" is out of range: it must be from 1 to 2147483647"},
      {"a boolean word for a number", kConfig,
       [&](QuorumdInstance& instance) {
         editConfig(instance, "</root>", "<Net><PeerTimeout>true</PeerTimeout></Net></root>");
         return std::map<std::string, std::optional<std::string>>();
       },
       "Net/PeerTimeout: \"true\" is not a valid 32-bit integer"},
      {"FIPS requested in the configuration", kConfig,
       [&](QuorumdInstance& instance) {
         editConfig(instance, "<root>", "<root>\n<FIPSMode>true</FIPSMode>");
         return std::map<std::string, std::optional<std::string>>();
       },
       "FIPS mode requested but not available", true},
      {"FIPS forced by the environment", kConfig,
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
    EXPECT_EQ(quorumd.waitForExit(), c.status) << quorumd.output();
    if (service) {
      const std::string entries = testsupport::readFile(options.eventLogCapture);
      EXPECT_EQ(std::count(entries.begin(), entries.end(), '\n'), 1) << entries;
      EXPECT_EQ(entries.rfind("Brakkar Rizirov: Rizirov Start failed... failed with " +
                                  std::to_string(c.status) + ": ",
                              0),
                0u)
          << entries;
      EXPECT_NE(entries.find(c.reason), std::string::npos) << entries;
      // The service writes no console line of its own.
      EXPECT_EQ(quorumd.output().find("Failed to start the Rizirov"), std::string::npos);
      // The same entry also goes to standard error, which the journal keeps
      // when the system log is missing.
      const auto lines = quorumd.lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back() + "\n", entries.substr(std::string("Brakkar Rizirov: ").size()))
          << quorumd.output();
    } else {
      const auto lines = quorumd.lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front(), "Starting...");
      expectFailedStartTold(lines, instance.logFile(), c.reason, c.logged);
    }
    holder.reset();
    io.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, QuorumdFailedStart, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Service" : "Console";
                         });

// A listen endpoint that cannot be had ends the start and says on standard
// error which address, which port (and which of the two sockets of an
// endpoint) and why; standard output has the start line only. A later start
// may have a port held by another program, or an address or an interface
// not there yet: exit status 1, which the unit restarts. An address that no
// socket can bind, that binds but no node can connect to (the broadcast
// address of an interface among them), or two that overlap on the port, is
// a fault of the configuration: exit status 78, which it does not.
TEST_F(QuorumdProgram, AListenFailureNamesTheAddressThePortAndTheReasonOnStandardError) {
  using boost::asio::ip::make_address;
  struct Case {
    const char* name;
    int status;
    // Changes the instance or holds its port in `io`; returns the expected
    // text after "Failed to start the Rizirov: ".
    std::function<std::string(QuorumdInstance&)> prepare;
  };
  boost::asio::io_context io;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> tcpHolder;
  std::unique_ptr<boost::asio::ip::udp::socket> udpHolder;
  auto where = [](const QuorumdInstance& instance, const std::string& address) {
    return "Unable to start Message Service: cannot listen on " + address + ":" +
           std::to_string(instance.port);
  };
  auto listenAll = [](const QuorumdInstance& instance, const std::vector<std::string>& addresses) {
    std::string list;
    for (const std::string& address : addresses) list += "<Address>" + address + "</Address>";
    testsupport::writeFile(instance.configFile(),
                           replaced(testsupport::readFile(instance.configFile()),
                                    "<Address>" + instance.address + "</Address>", list));
  };
  auto listen = [&](const QuorumdInstance& instance, const std::string& address) {
    listenAll(instance, {address});
  };
  auto overlapping = [&](const std::vector<std::string>& addresses, const std::string& why) {
    return [&, addresses, why](QuorumdInstance& instance) {
      listenAll(instance, addresses);
      return "/Rizirov/Addresses/[0]: \"" + addresses[0] + "\" and /Rizirov/Addresses/[1]: \"" +
             addresses[1] + "\" overlap on port " + std::to_string(instance.port) + ", since " +
             why;
    };
  };
  auto unreachable = [&](const std::string& address, const std::string& what) {
    return [&, address, what](QuorumdInstance& instance) {
      listen(instance, address);
      return "/Rizirov/Addresses/[0]: \"" + address + "\" is " + what +
             ", which no node can connect to";
    };
  };
  const Case cases[] = {
      {"port held by another program's listener", 1,
       [&](QuorumdInstance& instance) {
         tcpHolder = std::make_unique<boost::asio::ip::tcp::acceptor>(
             io, boost::asio::ip::tcp::endpoint(make_address(instance.address), instance.port));
         return where(instance, instance.address) + " (TCP): Address already in use";
       }},
      {"port's datagram socket held, as another arbiter would", 1,
       [&](QuorumdInstance& instance) {
         udpHolder = std::make_unique<boost::asio::ip::udp::socket>(
             io, boost::asio::ip::udp::endpoint(make_address(instance.address), instance.port));
         return where(instance, instance.address) + " (UDP): Address already in use";
       }},
      {"address of no local interface", 1,
       [&](QuorumdInstance& instance) {
         // A documentation address (TEST-NET-1): never assigned here.
         listen(instance, "192.0.2.1");
         return where(instance, "192.0.2.1") + " (UDP): Cannot assign requested address";
       }},
      {"link-local address without its interface", 78,
       [&](QuorumdInstance& instance) {
         listen(instance, "fe80::1");
         return where(instance, "[fe80::1]") +
                " (UDP): " + std::make_error_code(std::errc::invalid_argument).message() +
                ": fe80::1 is a link-local address, which is bound only on the interface it is "
                "on: name that interface, as in fe80::1%<interface>";
       }},
      {"multicast address", 78, unreachable("224.0.0.1", "a multicast address")},
      {"IPv6 multicast address", 78, unreachable("ff02::1", "a multicast address")},
      {"broadcast address", 78, unreachable("255.255.255.255", "the broadcast address")},
      {"broadcast address of the loopback interface", 78,
       unreachable("127.255.255.255", "the broadcast address of lo")},
      // A later start may find the interface: the unit tries again.
      {"link-local address on an interface not there yet", 1,
       [&](QuorumdInstance& instance) {
         listen(instance, "fe80::1%qzmissing0");
         return std::string(
             "/Rizirov/Addresses/[0]: \"fe80::1%qzmissing0\" names the interface qzmissing0, "
             "which this machine does not have (yet)");
       }},
      {"a wildcard and an address of its family", 78,
       overlapping({"0.0.0.0", "127.0.0.1"},
                   "\"0.0.0.0\" listens on every IPv4 address: list only one of them")},
      {"one address listed twice", 78,
       overlapping({"127.0.0.1", "127.0.0.1"}, "both are 127.0.0.1: list it once")},
  };
  const bool nonLocalBind = testsupport::readFile("/proc/sys/net/ipv4/ip_nonlocal_bind") == "1\n";
  boost::system::error_code noIpv6;
  boost::asio::ip::udp::socket(io).open(boost::asio::ip::udp::v6(), noIpv6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (nonLocalBind && std::string(c.name) == "address of no local interface") continue;
    if (noIpv6 && std::string(c.name) == "link-local address without its interface") {
      std::cout << c.name << ": skipped, no IPv6 here: " << noIpv6.message() << std::endl;
      continue;
    }
    QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
    const std::string reason = c.prepare(instance);
    QuorumdProcess::Options options;
    options.standardError = instance.root / "stderr";
    QuorumdProcess quorumd(instance, options);
    EXPECT_EQ(quorumd.waitForExit(), c.status) << quorumd.output();
    EXPECT_EQ(quorumd.lines(), std::vector<std::string>{"Starting..."});
    const std::string errors = testsupport::readFile(options.standardError);
    EXPECT_NE(errors.find("Failed to start the Rizirov: " + reason + "\n"), std::string::npos)
        << errors;
    const std::string log = testsupport::readFile(instance.logFile());
    EXPECT_NE(log.find("Failed to start Rizirov: " + reason), std::string::npos) << log;
    tcpHolder.reset();
    udpHolder.reset();
  }
}

// The XML of one setting at `path` ("A/B/C") holding `value`, for the end of
// the root element.
std::string settingXml(const std::string& path, const std::string& value) {
  const auto slash = path.find('/');
  if (slash == std::string::npos) return "<" + path + ">" + value + "</" + path + ">";
  const std::string head = path.substr(0, slash);
  return "<" + head + ">" + settingXml(path.substr(slash + 1), value) + "</" + head + ">";
}

// A setting that does not parse, or lies outside the range its readers can
// use, fails the start with exit status 78 (a fault of the configuration,
// which no restart mends), and the reason on standard error names where the
// value is and the value (and the range), instead of a start that refuses
// every peer later, fails at every restart, or a bare "bad lexical cast".
TEST_F(QuorumdProgram, SettingsThatDoNotParseOrLieOutsideTheirRangeFailTheStartNamingThem) {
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
      {"accepted peers per address", added("Net/Messaging/MaxAcceptedPeersPerAddress", "eight"),
       "/Net/Messaging/MaxAcceptedPeersPerAddress: \"eight\" is not a valid 32-bit integer"},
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
      // Values that converted and then failed later, exit status 1 at every
      // restart: wrapped to the largest unsigned, or a queue or pool of -1.
      {"recovery retries -1", added("Raru/MaxRecoveryRetries", "-1"),
       "/Raru/MaxRecoveryRetries: \"-1\" is out of range: it must be from 0 to 1000"},
      {"send queue depth -1", added("Raru/Paxos/SendQueueDepth", "-1"),
       "/Raru/Paxos/SendQueueDepth: \"-1\" is out of range: it must be from 1 to 1048576"},
      {"session queue depth -1", added("Net/Messaging/DefaultSessionQueueDepth", "-1"),
       "/Net/Messaging/DefaultSessionQueueDepth: \"-1\" is out of range: it must be from 1 to "
       "1048576"},
      {"queue node pool -1", added("Net/Messaging/QueueNodePoolSize", "-1"),
       "/Net/Messaging/QueueNodePoolSize: \"-1\" is out of range: it must be from 1 to 1048576"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::writeFile(instance.configFile(), c.edit(original));
    std::filesystem::remove(instance.logFile());
    QuorumdProcess quorumd(instance, QuorumdProcess::Options());
    EXPECT_EQ(quorumd.waitForExit(), 78) << quorumd.output();
    const auto lines = quorumd.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Running..."), 0);
    expectFailedStartTold(lines, instance.logFile(), c.reason, c.logged);
  }
  // The same instance starts once its settings parse again.
  testsupport::writeFile(instance.configFile(), original);
  auto quorumd = startQuorumd(instance);
  ASSERT_TRUE(quorumd);
  quorumd->signal(SIGTERM);
  EXPECT_EQ(quorumd->waitForExit(), 0) << quorumd->output();
}

// The unit names the program's absolute path and the installer's
// installation directory, quoted for systemd (the golden unit is in
// platform's test), and systemd reads it without a complaint. Both lie
// where install takes them (not under /tmp, where a checkout may be).
TEST_F(QuorumdProgram, InstallWritesTheUnitOnceAndFailsAfterwards) {
  testsupport::TempDir units;
  std::string whyNot;
  const auto trusted = testsupport::TrustedTempDir::make(whyNot);
  if (!trusted) GTEST_SKIP() << whyNot;
  QuorumdInstance instance;
  const std::string installDir = (*trusted / "50% of $HOME").string();
  QuorumdProcess::Options options;
  options.args = {"install"};
  options.environment = {{"RIZIROV_UNIT_DIR", units.path().string()}};
  options.program = trusted->placeProgram(QUORUMD_PATH, "bin/quorumd");
  instance.root = installDir;
  makeQuorumdInstance("127.0.0.1", std::nullopt, installDir);

  QuorumdProcess first(instance, options);
  EXPECT_EQ(first.waitForExit(), 0);
  EXPECT_EQ(first.output(), "Service installed successfully\n");
  const std::string program = options.program.string();
  const std::string unit = testsupport::readFile(units / "brakkar-rizirov.service");
  // Run as the installation's owner: root here when the tests run as root.
  std::error_code error;
  const platform::ServiceAccount account = platform::serviceAccountOf(installDir, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(account.uid, ::geteuid());
  EXPECT_EQ(unit, platform::systemdUnitText(program, installDir, account));
  EXPECT_NE(unit.find("\nExecStart=\"" + program + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(
      unit.find("\nEnvironment=\"RIZIROV_INSTALL_DIR=" + replaced(installDir, "%", "%%") + "\"\n"),
      std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nWorkingDirectory=" + replaced(installDir, "%", "%%") + "\n"),
            std::string::npos)
      << unit;
  if (const auto analyze = testsupport::findOnPath("systemd-analyze")) {
    const auto verified = testsupport::runProgram(
        {analyze->string(), "verify", (units / "brakkar-rizirov.service").string()});
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(verified.output, "");
  }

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

// systemd refuses a working directory with ".." and cannot carry some names
// at all: the first is resolved, the second refused before any unit exists.
// A folder the service could not run from (a system's folder, or one below
// the system's trees) is refused alike, with what to do, and so is one that
// holds no installation; a link into a home folder is resolved first, since
// the unit binds where the files really are, and so is one to where the unit
// could not run it, so that the refusal names where it leads (systemd would
// follow it), also through a ".." after a folder that does not exist.
TEST_F(QuorumdProgram, InstallResolvesDotDotAndRefusesAFolderNoUnitCanCarry) {
  std::string whyNot;
  const auto trusted = testsupport::TrustedTempDir::make(whyNot);
  if (!trusted) GTEST_SKIP() << whyNot;
  const std::filesystem::path root = trusted->path();
  const std::filesystem::path program = trusted->placeProgram(QUORUMD_PATH, "bin/quorumd");
  makeQuorumdInstance("127.0.0.1", std::nullopt, root / "real");
  std::filesystem::create_directory_symlink("/root", root / "to-root");
  std::filesystem::create_directory_symlink("/", root / "to-slash");
  std::filesystem::create_directory_symlink("/tmp", root / "to-tmp");
  std::filesystem::create_directory_symlink("/etc/systemd", root / "to-etc-systemd");
  std::filesystem::create_directory_symlink("/var/lib", root / "to-var-lib");
  std::filesystem::create_directory_symlink("to-loop", root / "to-loop");
  const std::string wholeFileSystem =
      "Cannot install service (22)\nthe installation directory / holds more than the "
      "installation: the service would be allowed to write everything below it, the whole file "
      "system "
      "included, which its sandbox keeps from it: give the installation a folder of its own "
      "(such as /var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR\n";
  const std::string wholeRoot =
      "Cannot install service (22)\nthe installation directory /root is the whole of /root, "
      "which the service sees only where a folder below it is bound: give the installation a "
      "folder of its own (such as /root/rizirov or /var/lib/rizirov) and name that in "
      "RIZIROV_INSTALL_DIR\n";
  const std::string belowUsr =
      "Cannot install service (22)\nthe installation directory /usr/lib is a folder of the "
      "system's own (below /usr, which holds the system's programs and libraries), which its "
      "sandbox keeps from the service: give the installation a folder of its own (such as "
      "/var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR\n";
  const std::string belowEtc =
      "Cannot install service (22)\nthe installation directory /etc/systemd is a folder of the "
      "system's own (below /etc, which holds the system's configuration), which its sandbox "
      "keeps from the service: give the installation a folder of its own (such as "
      "/var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR\n";
  struct Case {
    std::string installDir;
    int status;
    std::string output;
    std::string workingDirectory;  // expected in the unit when written
  };
  const Case cases[] = {
      {(root / "real" / ".." / "real").string(), 0, "Service installed successfully\n",
       (root / "real").string()},
      {(root / "line\nbreak").string(), 1,
       "Cannot install service (22)\nthe installation directory " +
           (root / "line\nbreak").string() + " holds a control character\n",
       ""},
      {(root / "blank ").string(), 1,
       "Cannot install service (22)\nthe installation directory " + (root / "blank ").string() +
           " ends in a blank\n",
       ""},
      {"/run/user/4242/rizirov", 1,
       "Cannot install service (22)\nthe installation directory /run/user/4242/rizirov is under "
       "/run/user, which lasts only while its user is logged in and is missing at boot: move it "
       "to a folder that lasts (such as /var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR\n",
       ""},
      {"/root", 1, wholeRoot, ""},
      {(root / "to-root").string(), 1, wholeRoot, ""},
      {"/", 1, wholeFileSystem, ""},
      {(root / "to-slash").string(), 1, wholeFileSystem, ""},
      {(root / "to-tmp").string(), 1,
       "Cannot install service (22)\nthe installation directory /tmp is under /tmp, which the "
       "service's sandbox replaces with an empty folder of its own (PrivateTmp=): move it "
       "elsewhere (such as /var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR\n",
       ""},
      // Below a tree of the system's, whether named or led to.
      {"/usr/lib", 1, belowUsr, ""},
      {"/usr/share/../lib", 1, belowUsr, ""},
      {(root / "to-etc-systemd").string(), 1, belowEtc, ""},
      // Through a ".." after a folder that does not exist, the link is
      // followed all the same.
      {(root / "missing" / ".." / "to-etc-systemd").string(), 1, belowEtc, ""},
      {(root / "missing" / "deeper" / ".." / ".." / "to-etc-systemd").string(), 1, belowEtc, ""},
      {(root / "to-loop").string(), 1,
       "Cannot install service (40)\nthe installation directory " + (root / "to-loop").string() +
           ": " + std::make_error_code(std::errc::too_many_symbolic_link_levels).message() + "\n",
       ""},
      {(root / "to-var-lib").string(), 1,
       "Cannot install service (22)\nthe installation directory /var/lib holds more than the "
       "installation: the service would be allowed to write everything below it, the state of "
       "the system's other services (their databases) included, which its sandbox keeps from "
       "it: give the installation a folder of its own (such as /var/lib/rizirov) and name that "
       "in RIZIROV_INSTALL_DIR\n",
       ""},
      // A folder that exists, but holds no installation.
      {root.string(), 1,
       "Cannot install service (22)\nthe installation directory " + root.string() +
           " holds no quorumd installation: it lacks etc/version.yaml, var/keldafs/0/myguid and "
           "var/keldafs/0/myconf/static/quorumd.xml; make one there with scripts/make-instance, "
           "or name the folder of one in RIZIROV_INSTALL_DIR\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installDir);
    testsupport::TempDir units;
    QuorumdInstance instance;
    instance.root = root;
    QuorumdProcess::Options options;
    options.args = {"install"};
    options.program = program;
    options.environment = {{"RIZIROV_UNIT_DIR", units.path().string()},
                           {"RIZIROV_INSTALL_DIR", c.installDir}};
    QuorumdProcess install(instance, options);
    EXPECT_EQ(install.waitForExit(), c.status);
    EXPECT_EQ(install.output(), c.output);
    const auto unitFile = units / "brakkar-rizirov.service";
    if (c.workingDirectory.empty()) {
      EXPECT_FALSE(std::filesystem::exists(unitFile));
    } else {
      EXPECT_NE(
          testsupport::readFile(unitFile).find("\nWorkingDirectory=" + c.workingDirectory + "\n"),
          std::string::npos);
    }
  }
}

}  // namespace
}  // namespace arbiter::testing

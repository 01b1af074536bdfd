#include "arbiter/rizirov.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include "arbiter/programentry.h"
#include "common/classlib/keldaconfig.h"
#include "common/classlib/testing/test_instance.h"
#include "common/sqlite/opendatabase.h"
#include "platform/atomic_file.h"
#include "platform/interfaces.h"
#include "platform/systemd_unit.h"
#include "raru/paxos/roles/storageerror.h"
#include "raru/paxos/storage/sqlite/storageerror.h"

namespace arbiter {
namespace {

std::uint32_t v4(const char* text) {
  return boost::asio::ip::make_address_v4(text).to_uint();
}

// An arbiter on a machine of two interfaces: the loopback one, and eth0 on
// 192.0.2.10/24.
template <typename Arbiter>
class OnTwoInterfaces : public Arbiter {
 protected:
  std::vector<platform::Ipv4InterfaceAddress> interfaceAddresses() const override {
    return {{"lo", v4("127.0.0.1"), v4("255.0.0.0"), std::nullopt},
            {"eth0", v4("192.0.2.10"), v4("255.255.255.0"), v4("192.0.2.255")}};
  }
};

// Where the arbiter listens, from the configuration and the machine's
// interfaces alone (nothing binds).
class ListenEndpoints : public ::testing::Test {
 protected:
  void SetUp() override { TestInstance::get(); }

  // The endpoints as "address port" texts, "fails (may pass): <text>" for a
  // failure that a later start may not meet, or "throws: <text>".
  std::vector<std::string> endpointsFor(const std::string& rizirovBody, bool scanning) {
    TestInstance::get().writeStaticConfig("<Rizirov>" + rizirovBody + "</Rizirov>");
    SingletonWrapper<StaticConfig>()->reload();
    std::unique_ptr<Rizirov> arbiter;
    if (scanning) {
      arbiter = std::make_unique<OnTwoInterfaces<InterfaceScanningRizirov>>();
    } else {
      arbiter = std::make_unique<OnTwoInterfaces<Rizirov>>();
    }
    std::vector<std::string> texts;
    try {
      for (const auto& listen : arbiter->getListenEndpoints()) {
        EXPECT_TRUE(listen.preferred);
        texts.push_back(listen.endpoint.address().to_string() + " " +
                        std::to_string(listen.endpoint.port()));
      }
    } catch (const StartFault& e) {
      EXPECT_EQ(e.kind(), StartFailure::mayPass) << e.what();
      texts = {std::string("fails (may pass): ") + e.what()};
    } catch (const std::exception& e) {
      texts = {std::string("throws: ") + e.what()};
    }
    return texts;
  }

  // The list of `addresses` at port 7800.
  static std::string listed(const std::vector<std::string>& addresses) {
    std::string list = "<ListenPort>7800</ListenPort><Addresses>";
    for (const std::string& address : addresses) list += "<Address>" + address + "</Address>";
    return list + "</Addresses>";
  }
};

TEST_F(ListenEndpoints, ListedAddressesReplaceTheInterfaceScan) {
  const std::string list =
      "<Addresses><Address>127.0.0.3</Address><Address>::1</Address></Addresses>";
  for (const bool scanning : {false, true}) {
    SCOPED_TRACE(scanning);
    EXPECT_EQ(endpointsFor("<ListenPort>7800</ListenPort>" + list, scanning),
              (std::vector<std::string>{"127.0.0.3 7800", "::1 7800"}));
  }
}

// Two addresses that no two sockets can bind on one port at once (the same
// address in any spelling, or an unspecified address and another of its
// family) would fail every start as if the port were taken: a fault of the
// configuration, naming both. "::" takes IPv4 as well where the system's
// IPv6 sockets do.
TEST_F(ListenEndpoints, AddressesThatOverlapOnThePortAreRefusedNamingBoth) {
  const bool dualStack = platform::ipv6WildcardTakesIPv4();
  const auto overlap = [](int first, const std::string& a, int second, const std::string& b,
                          const std::string& why) {
    return std::vector<std::string>{"throws: /Rizirov/Addresses/[" + std::to_string(first) +
                                    "]: \"" + a + "\" and /Rizirov/Addresses/[" +
                                    std::to_string(second) + "]: \"" + b +
                                    "\" overlap on port 7800, since " + why};
  };
  const auto wildcard = [](const std::string& text, const std::string& every) {
    return "\"" + text + "\" listens on " + every + ": list only one of them";
  };
  struct Case {
    std::vector<std::string> addresses;
    std::vector<std::string> outcome;
  };
  const Case cases[] = {
      {{"127.0.0.3", "::1", "127.0.0.3"},
       overlap(0, "127.0.0.3", 2, "127.0.0.3", "both are 127.0.0.3: list it once")},
      {{"::1", "0:0::1"}, overlap(0, "::1", 1, "0:0::1", "both are ::1: list it once")},
      {{"::ffff:127.0.0.3", "127.0.0.3"},
       overlap(0, "::ffff:127.0.0.3", 1, "127.0.0.3", "both are 127.0.0.3: list it once")},
      {{"0.0.0.0", "127.0.0.1"},
       overlap(0, "0.0.0.0", 1, "127.0.0.1", wildcard("0.0.0.0", "every IPv4 address"))},
      {{"127.0.0.1", "::1", "0.0.0.0"},
       overlap(0, "127.0.0.1", 2, "0.0.0.0", wildcard("0.0.0.0", "every IPv4 address"))},
      {{"::ffff:0.0.0.0", "127.0.0.1"},
       overlap(0, "::ffff:0.0.0.0", 1, "127.0.0.1",
               wildcard("::ffff:0.0.0.0", "every IPv4 address"))},
      {{"::1", "::"}, overlap(0, "::1", 1, "::", wildcard("::", "every IPv6 address"))},
      {{"::", "127.0.0.1"},
       dualStack ? overlap(0, "::", 1, "127.0.0.1", wildcard("::", "every IPv6 and IPv4 address"))
                 : std::vector<std::string>{":: 7800", "127.0.0.1 7800"}},
      {{"0.0.0.0", "::"},
       dualStack ? overlap(0, "0.0.0.0", 1, "::", wildcard("::", "every IPv6 and IPv4 address"))
                 : std::vector<std::string>{"0.0.0.0 7800", ":: 7800"}},
      {{"0.0.0.0", "::1"}, {"0.0.0.0 7800", "::1 7800"}},
      {{"127.0.0.1", "127.0.0.2", "::1"}, {"127.0.0.1 7800", "127.0.0.2 7800", "::1 7800"}},
  };
  for (const Case& c : cases) {
    for (const bool scanning : {false, true}) {
      SCOPED_TRACE(c.addresses.front() + " " + c.addresses.back() + (scanning ? " scanning" : ""));
      EXPECT_EQ(endpointsFor(listed(c.addresses), scanning), c.outcome);
    }
  }
}

// A link-local address scoped to an interface that the machine does not
// have yet (a VLAN, a tunnel, a USB device to come) is a failure that a
// later start may pass, naming the interface; the faults of the
// configuration in the same list go first.
TEST_F(ListenEndpoints, AScopedAddressOnAnInterfaceNotThereYetMayPassALaterStart) {
  const std::string missing =
      "fails (may pass): /Rizirov/Addresses/[0]: \"fe80::1%qzmissing0\" names the interface "
      "qzmissing0, which this machine does not have (yet)";
  struct Case {
    std::vector<std::string> addresses;
    std::string outcome;  // the one line, or the start of the first
  };
  const Case cases[] = {
      {{"fe80::1%qzmissing0"}, missing},
      {{"fe80::1%qzmissing0", "127.0.0.3"}, missing},
      {{"fe80::1%qzmissing0", "0.0.0.0", "127.0.0.1"},
       "throws: /Rizirov/Addresses/[1]: \"0.0.0.0\" and /Rizirov/Addresses/[2]: \"127.0.0.1\" "
       "overlap"},
      {{"fe80::1%qzmissing0", "127.255.255.255"},
       "throws: /Rizirov/Addresses/[1]: \"127.255.255.255\" is the broadcast address of lo"},
      // Two interfaces missing alike are no one address.
      {{"fe80::1%qzmissing0", "fe80::1%qzmissing1"}, missing},
      // An interface that exists, and an index, are the bind's to judge.
      {{"fe80::1%lo"}, "fe80::1%lo 7800"},
      {{"fe80::1%4242"}, "fe80::1%4242 7800"},
  };
  for (const Case& c : cases) {
    for (const bool scanning : {false, true}) {
      SCOPED_TRACE(c.addresses.back() + (scanning ? " scanning" : ""));
      const std::vector<std::string> outcome = endpointsFor(listed(c.addresses), scanning);
      ASSERT_FALSE(outcome.empty());
      EXPECT_EQ(outcome.front().rfind(c.outcome, 0), 0u) << outcome.front();
    }
  }
}

TEST_F(ListenEndpoints, WithoutAListTheUpInterfacesAreScanned) {
  const auto endpoints = endpointsFor("<ListenPort>7800</ListenPort>", true);
  EXPECT_NE(std::find(endpoints.begin(), endpoints.end(), "127.0.0.1 7800"), endpoints.end());
  for (const auto& endpoint : endpoints) EXPECT_EQ(endpoint.find(':'), std::string::npos);
  // The base form has nothing to listen on then.
  EXPECT_EQ(endpointsFor("<ListenPort>7800</ListenPort>", false),
            (std::vector<std::string>{
                "throws: No addresses or interfaces to bind to in the configuration file"}));
}

// A port outside 1..65535 is refused rather than cut to 16 bits, and a text
// that is no number is refused naming the key and the text. Both forms read
// the port the one same way.
TEST_F(ListenEndpoints, PortsOutsideTheRangeAreRefused) {
  const std::string list = "<Addresses><Address>127.0.0.3</Address></Addresses>";
  struct Case {
    const char* port;  // nullptr: no ListenPort element
    std::string scanned;
  };
  const Case cases[] = {
      {"1", "127.0.0.3 1"},
      {"65535", "127.0.0.3 65535"},
      {"0", "throws: Invalid listen port: 0: Rizirov/ListenPort must be from 1 to 65535"},
      {"65536", "throws: Invalid listen port: 65536: Rizirov/ListenPort must be from 1 to 65535"},
      {"70000", "throws: Invalid listen port: 70000: Rizirov/ListenPort must be from 1 to 65535"},
      {"-1", "throws: Invalid listen port: -1: Rizirov/ListenPort must be from 1 to 65535"},
      {"abc", std::string("throws: ") + boost::bad_lexical_cast().what() +
                  ": Rizirov/ListenPort: \"abc\" is not a valid 32-bit integer"},
      {"4294967297", std::string("throws: ") + boost::bad_lexical_cast().what() +
                         ": Rizirov/ListenPort: \"4294967297\" is not a valid 32-bit integer"},
      {nullptr, "throws: KeldaConfig::StatusEx element not found, Rizirov/ListenPort"},
  };
  for (const Case& c : cases) {
    for (const bool scanning : {false, true}) {
      SCOPED_TRACE(std::string(c.port ? c.port : "missing") + (scanning ? " scanning" : " base"));
      const std::string port =
          c.port ? std::string("<ListenPort>") + c.port + "</ListenPort>" : std::string();
      EXPECT_EQ(endpointsFor(port + list, scanning), std::vector<std::string>{c.scanned});
    }
  }
}

// An address that does not parse is refused naming its place in the list
// and its text, beside the parser's reason.
TEST_F(ListenEndpoints, AddressesThatDoNotParseAreNamed) {
  const std::string port = "<ListenPort>7800</ListenPort>";
  const std::string expected =
      "throws: /Rizirov/Addresses/[1]: \"127.0.0.300\" is not a valid IPv4 or IPv6 address: ";
  for (const bool scanning : {false, true}) {
    SCOPED_TRACE(scanning);
    const auto outcome = endpointsFor(
        port + "<Addresses><Address>127.0.0.3</Address><Address>127.0.0.300</Address></Addresses>",
        scanning);
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome.front().rfind(expected, 0), 0u) << outcome.front();
    EXPECT_GT(outcome.front().size(), expected.size()) << "the parser's reason is kept";
  }
}

// An address that binds but on which no node can ever connect (multicast,
// the limited broadcast address, also written as IPv4-mapped IPv6) is
// refused, naming its place in the list and its text; every other address
// is the bind's to judge, the unspecified ones (every interface) among them.
// Each is listed after a companion that it does not overlap, or alone.
TEST_F(ListenEndpoints, AddressesNoNodeCanConnectToAreRefused) {
  struct Case {
    const char* address;
    const char* refusedAs;  // nullptr: listened on
    std::string companion = "127.0.0.3";
  };
  const Case cases[] = {
      {"224.0.0.1", "a multicast address"},
      {"239.255.255.255", "a multicast address"},
      {"255.255.255.255", "the broadcast address"},
      {"ff02::1", "a multicast address"},
      {"ff0e::1", "a multicast address"},
      {"::ffff:224.0.0.1", "a multicast address"},
      {"::ffff:255.255.255.255", "the broadcast address"},
      // The broadcast address of an interface of the machine's.
      {"127.255.255.255", "the broadcast address of lo"},
      {"192.0.2.255", "the broadcast address of eth0"},
      {"::ffff:192.0.2.255", "the broadcast address of eth0"},
      {"0.0.0.0", nullptr, "::1"},
      {"::", nullptr, ""},
      {"223.255.255.255", nullptr},
      {"240.0.0.1", nullptr},
      {"192.168.1.255", nullptr},
      {"192.0.2.254", nullptr},
      {"127.255.255.254", nullptr},
      {"fe80::1", nullptr},
      {"::ffff:127.0.0.3", nullptr, "::1"},
  };
  for (const Case& c : cases) {
    for (const bool scanning : {false, true}) {
      SCOPED_TRACE(std::string(c.address) + (scanning ? " scanning" : " base"));
      std::vector<std::string> addresses = {c.companion, c.address};
      if (c.companion.empty()) addresses.erase(addresses.begin());
      const auto outcome = endpointsFor(listed(addresses), scanning);
      if (c.refusedAs == nullptr) {
        ASSERT_EQ(outcome.size(), addresses.size()) << outcome.front();
        EXPECT_EQ(outcome.back().rfind(" 7800"), outcome.back().size() - 5) << outcome.back();
      } else {
        EXPECT_EQ(outcome, std::vector<std::string>{
                               "throws: /Rizirov/Addresses/[1]: \"" + std::string(c.address) +
                               "\" is " + c.refusedAs + ", which no node can connect to"});
      }
    }
  }
}

// How a failure before anything started is classed, and the exit status of
// each class: only what the operator wrote or installed is a fault of the
// configuration (78, which the unit does not restart); the disk and other
// processes may mend themselves (1, restarted).
TEST(StartFailureClass, OnlyFaultsOfTheConfigurationItselfExitSeventyEight) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    StartFailure kind;
  };
  const Case cases[] = {
      {"installation directory unknown",
       [] { throw KeldaConfig::StatusEx(KeldaConfig::StatusEx::Error, "RIZIROV_INSTALL_DIR"); },
       StartFailure::configuration},
      {"newer schema", [] { throw std::runtime_error("XML file schema (8) is newer"); },
       StartFailure::configuration},
      {"setting that does not convert",
       [] { KeldaConfig::convertValue<std::int32_t>("Rizirov/ListenPort", "abc"); },
       StartFailure::configuration},
      {"feature file not written on a full disk",
       [] {
         throw std::system_error(std::make_error_code(std::errc::no_space_on_device),
                                 "feature level file");
       },
       StartFailure::mayPass},
      {"feature file's folder failing",
       [] {
         throw std::filesystem::filesystem_error("feature level file",
                                                 std::make_error_code(std::errc::io_error));
       },
       StartFailure::mayPass},
      {"feature file's folder not the user's to read",
       [] {
         throw std::filesystem::filesystem_error(
             "feature level file", std::make_error_code(std::errc::permission_denied));
       },
       StartFailure::configuration},
      {"feature file not made durable",
       [] {
         throw std::system_error(platform::AtomicFileError::replacedNotDurable,
                                 "feature level file");
       },
       StartFailure::mayPass},
      {"instance folder in use",
       [] { throw StartFault(StartFailure::mayPass, "in use by process 7"); },
       StartFailure::mayPass},
      {"explicit configuration fault",
       [] { throw StartFault(StartFailure::configuration, "nil id"); },
       StartFailure::configuration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& e) {
      EXPECT_EQ(classifyStartException(e), c.kind);
    }
  }
  EXPECT_EQ(exitStatusOf(StartFailure::configuration), 78);
  EXPECT_EQ(exitStatusOf(StartFailure::configuration), platform::kConfigurationFaultExitStatus);
  EXPECT_EQ(exitStatusOf(StartFailure::mayPass), 1);
}

// One rule per cause, whichever service and file it came from: a path or a
// port that the process may not use, a request the system refuses at every
// try (an address no socket can bind), and a database of newer software, are
// the configuration's; any other failure of the system or of a database may
// pass; a cause nested below a service's text decides; and a failure that
// says nothing of either is left to the caller.
TEST(StartFailureClass, EachCauseIsClassedAlikeWhereverItComesFrom) {
  const auto nestedIn = [](std::function<void()> raise) {
    return [raise] {
      try {
        raise();
      } catch (...) {
        std::throw_with_nested(std::runtime_error("Failed to open Raru database: ..."));
      }
    };
  };
  const auto storageError = [](int systemError) {
    return [systemError] { raru::paxos::sqlite::raiseStorageError(14, "unable", systemError); };
  };
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::optional<StartFailure> kind;
  };
  const Case cases[] = {
      {"folder not the user's to write",
       [] {
         throw std::filesystem::filesystem_error(
             "Cannot create the vault directory",
             std::make_error_code(std::errc::permission_denied));
       },
       StartFailure::configuration},
      {"file system read-only",
       [] { throw std::system_error(std::make_error_code(std::errc::read_only_file_system), "x"); },
       StartFailure::configuration},
      {"port below 1024",
       [] {
         throw boost::system::system_error(
             boost::system::errc::make_error_code(boost::system::errc::permission_denied),
             "cannot listen on 127.0.0.1:80 (TCP)");
       },
       StartFailure::configuration},
      {"port in use",
       [] {
         throw boost::system::system_error(
             boost::system::errc::make_error_code(boost::system::errc::address_in_use),
             "cannot listen on 127.0.0.1:7800 (TCP)");
       },
       StartFailure::mayPass},
      {"address no socket can bind",
       [] {
         throw boost::system::system_error(
             boost::system::errc::make_error_code(boost::system::errc::invalid_argument),
             "cannot listen on [fe80::1]:7800 (UDP)");
       },
       StartFailure::configuration},
      {"address on no interface yet",
       [] {
         throw boost::system::system_error(
             boost::system::errc::make_error_code(boost::system::errc::address_not_available),
             "cannot listen on 192.0.2.1:7800 (UDP)");
       },
       StartFailure::mayPass},
      {"request refused for good, carried by a filesystem error",
       [] {
         throw std::filesystem::filesystem_error("x",
                                                 std::make_error_code(std::errc::invalid_argument));
       },
       StartFailure::configuration},
      {"vault database not readable", [] { throw sqlite::OpenError(14, "unable", EACCES); },
       StartFailure::configuration},
      {"vault database on a full disk", [] { throw sqlite::OpenError(10, "disk I/O", ENOSPC); },
       StartFailure::mayPass},
      {"vault database malformed", [] { throw sqlite::OpenError(11, "malformed"); },
       StartFailure::mayPass},
      {"consensus database not readable", storageError(EACCES), StartFailure::configuration},
      {"consensus database failing", storageError(0), StartFailure::mayPass},
      {"consensus database of newer software",
       [] {
         BOOST_THROW_EXCEPTION(raru::paxos::NewerSchema()
                               << raru::paxos::sqlite::tag_sqlite_errmsg("Version of x"));
       },
       StartFailure::configuration},
      {"nested: not readable", nestedIn([] { throw sqlite::OpenError(14, "unable", EPERM); }),
       StartFailure::configuration},
      {"nested: full disk", nestedIn([] { throw sqlite::OpenError(13, "full", ENOSPC); }),
       StartFailure::mayPass},
      {"nested: newer schema", nestedIn([] { BOOST_THROW_EXCEPTION(raru::paxos::NewerSchema()); }),
       StartFailure::configuration},
      {"nested: says nothing", nestedIn([] { throw std::runtime_error("no replicator"); }),
       std::nullopt},
      {"says nothing", [] { throw std::runtime_error("No replicator was made"); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& e) {
      EXPECT_EQ(causeOfStartFailure(e), c.kind);
      EXPECT_EQ(causeOfStartFailure(std::current_exception()), c.kind);
    }
  }
  EXPECT_EQ(causeOfStartFailure(std::exception_ptr()), std::nullopt);
}

}  // namespace
}  // namespace arbiter

/*
 * Runs operator command lines against the parser alone and against a service started over a core
 * that can count its enumerations. The fixture's startCounting has to come before run, since run
 * uses the service it starts. Most tests then check three things for a line: the error code, the
 * log records and the state left behind. Several tables run their rows on one service, so the
 * order of those rows matters.
 */
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/singleton.h"
#include "common/classlib/testing/capture_appender.h"
#include "raru/testing/lightweighttesting.h"
#include "raru/testing/opmachinefixture.h"
#include "upgrade/featurelevel.h"

namespace raru {
namespace {

using boost::system::error_code;
using testing::baseOf;
using testing::systemCode;

// A core that counts its enumerations.
class CountingCore : public CoreRaruService {
 public:
  using CoreRaruService::CoreRaruService;
  // Counts before passing the call on, so an enumeration that fails is counted too.
  error_code enumerateVaults(std::map<std::string, KeyValueSet>& vaults) override {
    ++enumerations;
    return CoreRaruService::enumerateVaults(vaults);
  }
  // Atomic, so a test can read it whichever thread enumerates.
  std::atomic<int> enumerations{0};
};

class ControlCommandTest : public testing::OpMachineTest {
 protected:
  // Starts the service over a CountingCore holding the given records. The maker lambda keeps a
  // plain pointer to the core while the returned shared pointer carries the ownership.
  void startCounting(const std::map<std::string, KeyValueSet>& persisted = {}) {
    start(persisted, [this](CoreRaruService::ReplicatorMaker maker) {
      auto core = std::make_shared<CountingCore>(std::move(maker));
      core_ = core.get();
      return core;
    });
  }
  std::pair<error_code, std::string> run(const std::string& line) {
    return service_->executeControlCommand(line);
  }
  std::set<std::string> registeredConversions() {
    return testing::registeredConversionIds(*service_);
  }

  // Not owned, and null until startCounting has made the core; valid only while that core lives.
  CountingCore* core_ = nullptr;
};

// Calls the static parser without a service. The rows cover text glued to a name, both separators,
// empty arguments, trimming at the ends and lines that match nothing.
TEST(ControlCommandParseTest, NamesArePrefixesAndEverySeparatorSplits) {
  struct Row {
    const char* line;
    std::uint32_t id;
    std::vector<std::string> arguments;
  };
  const Row rows[] = {
      {"trace enable", 1, {""}},
      {"trace enablex", 1, {"x"}},
      {"trace disable", 2, {""}},
      {"legacy vault create enable", 3, {""}},
      {"legacy vault create disable", 4, {""}},
      {"legacy vault convert a b", 5, {"a", "b"}},
      {"legacy vault convert a,b", 5, {"a", "b"}},
      {"legacy vault convert ,a", 5, {"", "a"}},
      {"legacy vault convert a  b", 5, {"a", "", "b"}},
      {"legacy vault convert \t a \r\n", 5, {"a"}},
      {"legacy vault conversion info", 6, {""}},
      {"legacy vault drain timeout set 5", 7, {"5"}},
      {"unused base vaults erase n", 8, {"n"}},
      {"old migration base vaults erase", 9, {""}},
      {"new migration base vaults erase", 10, {""}},
      {" trace enable", 0, {}},
      {"Trace enable", 0, {}},
      {"", 0, {}},
      {"trace", 0, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("'") + row.line + "'");
    // The id 99 and the "stale" argument must both be gone afterwards, which shows that the parser
    // resets its outputs even for an unrecognised line.
    std::uint32_t id = 99;
    std::vector<std::string> arguments{"stale"};
    LightWeightRaruService::parseControlCommand(row.line, id, arguments);
    EXPECT_EQ(id, row.id);
    EXPECT_EQ(arguments, row.arguments);
  }
}

// The rows build on each other: a refused line must leave the timeout of the last accepted one.
// After 60 is set, the values 61, 0 and -1 all leave 60; "+5" then gives 5, and "7 9" gives 7
// because the second argument is ignored.
TEST_F(ControlCommandTest, SwitchesAndTheDrainTimeOut) {
  struct Row {
    const char* line;
    int ec;  // system category
    const char* logged;
    std::int32_t drainTimeout;  // after the command
  };
  const Row rows[] = {
      {"legacy vault drain timeout set 60", 0, "Vault conversion drain timeout set to 60 seconds",
       60},
      {"legacy vault drain timeout set 61", EINVAL, "value 61 is out of range [1..60]", 60},
      {"legacy vault drain timeout set 0", EINVAL, "value 0 is out of range [1..60]", 60},
      {"legacy vault drain timeout set -1", EINVAL, "value 4294967295 is out of range", 60},
      {"legacy vault drain timeout set +5", 0, "set to 5 seconds", 5},
      {"legacy vault drain timeout set 7 9", 0, "set to 7 seconds", 7},
      {"legacy vault drain timeout set 5x", EINVAL, "Invalid vault conversion drain timeout '5x'",
       7},
      {"legacy vault drain timeout set", EINVAL, "Invalid vault conversion drain timeout ''", 7},
      {"legacy vault drain timeout set 4294967301", EINVAL, "Invalid vault conversion drain", 7},
      {"trace enable", 0, "Raru call tracing enabled", 7},
      {"trace disable", 0, "Raru call tracing disabled", 7},
      {"no such command", EINVAL, nullptr, 7},
      {"", EINVAL, nullptr, 7},
  };
  startCounting();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    // A new capture for each row, so the counts below do not include the records of earlier rows.
    CaptureGuard log(log4cxx::Logger::getRootLogger());
    const auto result = run(row.line);
    EXPECT_EQ(result.first, systemCode(row.ec));
    EXPECT_EQ(result.second, "");
    if (row.logged) {
      EXPECT_EQ(log.count(row.logged), 1);
    } else {
      // A row without a log text expects complete silence, not just the absence of one message.
      EXPECT_TRUE(log.records().empty());
    }
    EXPECT_EQ(service_->getDrainTimeout(), row.drainTimeout);
  }
  // The table ends with tracing disabled, so this shows that the switch takes effect and is not
  // merely logged.
  run("trace enable");
  EXPECT_TRUE(service_->isCallTracingEnabled());
}

// At level 1070 the disable command succeeds and logs as usual, yet creation still reads as
// enabled; at 1100 the same command turns it off. The reply alone therefore does not tell whether
// creation is off.
TEST_F(ControlCommandTest, LegacyCreationBelowLevel1100StaysOn) {
  SingletonWrapper<FeatureLevel> levels;
  // The feature level is shared by the process. Both values are saved here and put back at the
  // end, so that later tests do not run at 1100.
  const std::uint32_t current = levels->current();
  const std::uint32_t cluster = levels->clusterCurrent();
  levels->setForTesting(1070, 1070);
  startCounting();
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  EXPECT_EQ(run("legacy vault create disable").first, systemCode(0));
  EXPECT_EQ(log.count("Disabled legacy vault creation"), 1);
  EXPECT_TRUE(service_->isLegacyVaultCreationEnabled());
  levels->setForTesting(1100, 1100);
  EXPECT_EQ(run("legacy vault create disable").first, systemCode(0));
  EXPECT_FALSE(service_->isLegacyVaultCreationEnabled());
  EXPECT_EQ(run("legacy vault create enable").first, systemCode(0));
  EXPECT_TRUE(service_->isLegacyVaultCreationEnabled());
  levels->setForTesting(current, cluster);
}

// The answer must equal the service's own status text, line feeds included.
TEST_F(ControlCommandTest, ConversionInfoKeepsItsLineFeedsInTheAnswerOnly) {
  startCounting({{"legacy", {{"k", "v"}}}});
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  const auto result = run("legacy vault conversion info");
  EXPECT_EQ(result.first, systemCode(0));
  EXPECT_EQ(result.second, service_->getConversionStatus());
  EXPECT_NE(result.second.find("Number of legacy vaults:       1\n"), std::string::npos);
  // The searched text spans the join of two lines, so it is found only if the line feed between
  // them became '|'.
  EXPECT_EQ(log.count("Vault conversion status: Number of legacy vaults:       1|Number of"), 1);
}

// One service runs all rows in order: the first starts V, which is why the second is refused.
// "busy" is refused once for a set-view and once for a recovery, and the last row starts W while
// ignoring V.
TEST_F(ControlCommandTest, AConversionStartsOnceOnALegacyVaultThatIsFree) {
  // Makes the fixture's service offer conversions; the test below that leaves this out gets
  // EOPNOTSUPP.
  record_conversions_ = true;
  startCounting({{"V", {{"k", "v"}}}, {"busy", {{"k", "v"}}}, {"W", {{"k", "v"}}}});
  struct Row {
    const char* line;
    const char* setView;
    const char* recovery;
    int ec;
    const char* logged;
  };
  const Row rows[] = {
      {"legacy vault convert V", nullptr, nullptr, 0,
       "Starting legacy vault conversion: vaultId=V"},
      {"legacy vault convert V", nullptr, nullptr, EINPROGRESS,
       "Vault V is already undergoing conversion. New conversion request rejected."},
      {"legacy vault convert", nullptr, nullptr, EINVAL, "Vault  is not a valid legacy vault"},
      {"legacy vault convert ,V", nullptr, nullptr, EINVAL, "Vault  is not a valid legacy vault"},
      {"legacy vault convert nope", nullptr, nullptr, EINVAL,
       "Vault nope is not a valid legacy vault"},
      {"legacy vault convert busy", "busy", nullptr, EINPROGRESS,
       "setView for vault busy is in progress"},
      {"legacy vault convert busy", nullptr, "busy", EINPROGRESS,
       "Failure recovery for vault busy is in progress"},
      {"legacy vault convert W,V", nullptr, nullptr, 0, "vaultId=W"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    {
      LightWeightRaruService& service = *service_;
      kelda::RecursiveMutexLock lock(service.getMutex());
      // Marks from the row before are cleared first; otherwise the set-view mark on "busy" would
      // hide the recovery check, which comes later in startConversion.
      service.getSetViewsInProgress().clear();
      service.getRecoveriesInProgress().clear();
      if (row.setView) service.getSetViewsInProgress().insert(row.setView);
      if (row.recovery) service.getRecoveriesInProgress().insert(row.recovery);
    }
    CaptureGuard log(log4cxx::Logger::getRootLogger());
    EXPECT_EQ(run(row.line).first, systemCode(row.ec));
    EXPECT_EQ(log.count(row.logged), 1);
  }
  // One machine each for V and W, each told to convert once.
  const auto machines = service_->madeConversions();
  // Stops the test on a wrong count, because the lines below index the list. Refused rows must
  // have made no machine.
  ASSERT_EQ(machines.size(), 2u);
  EXPECT_EQ(machines[0]->vaultId, "V");
  EXPECT_EQ(machines[1]->vaultId, "W");
  for (const auto& machine : machines)
    EXPECT_EQ(machine->calls(), std::vector<std::string>{"convert"});
  EXPECT_EQ(registeredConversions(), (std::set<std::string>{"V", "W"}));
}

// The vault passes every earlier check, so the refusal comes from the machine that was not made.
// Its code is in the generic category, unlike the system codes expected elsewhere, and is
// therefore written out.
TEST_F(ControlCommandTest, WithoutConversionsOfferedConvertIsNotSupported) {
  startCounting({{"V", {{"k", "v"}}}});
  EXPECT_EQ(run("legacy vault convert V").first,
            error_code(EOPNOTSUPP, boost::system::generic_category()));
  EXPECT_TRUE(registeredConversions().empty());
}

// The erasure accepts a node id in upper case but not a part of one. The first 35 characters do
// occur in the stored view, so a plain text search would have selected the base vault; the
// argument has to be refused before that.
TEST_F(ControlCommandTest, UnusedBaseVaultsEraseTakesOnlyAWholeNodeId) {
  const Guid removed = Guid::generate();
  const std::string id = removed.toString();
  std::string upper = id;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string line;
    int ec;
    const char* logged;
    // Whether the command gets as far as enumerating the store; refused arguments must not.
    bool read;
  };
  const Row rows[] = {
      {"unused base vaults erase", EINVAL, "Missing the removed node argument", false},
      {"unused base vaults erase ,x", EINVAL, "Missing the removed node argument", false},
      {"unused base vaults erase -", EINVAL, "Invalid removed node argument '-'", false},
      {"unused base vaults erase " + id.substr(0, 35), EINVAL, "Invalid removed node argument",
       false},
      {"unused base vaults erase " + upper, 0, "Destroying unused vault", true},
  };
  // The base vault holds a view record naming the removed node and nothing else, which is what the
  // collection selects; another kind of record would keep it.
  const std::string view = "[ " + id + "(1), " + Guid::generate().toString() + "(1), ]";
  startCounting({{baseOf('b'), {{"_VIEW", view}}}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    CaptureGuard log(log4cxx::Logger::getRootLogger());
    const int before = core_->enumerations.load();
    EXPECT_EQ(run(row.line).first, systemCode(row.ec));
    EXPECT_EQ(log.count(row.logged), 1);
    // Compared as a difference because the counter runs on over the rows and may already have
    // counted enumerations during the start.
    EXPECT_EQ(core_->enumerations.load() - before, row.read ? 1 : 0);
  }
  // The last row is the one that destroys the base vault, so its records must be gone by now.
  EXPECT_TRUE(records(baseOf('b')).empty());
}

}  // namespace
}  // namespace raru

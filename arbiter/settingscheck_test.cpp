#include "arbiter/settingscheck.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arbiter/testing/settingreads.h"
#include "common/classlib/keldaconfig.h"

namespace arbiter {
namespace {

// What checking a document holding `key` = `text` (and nothing else) comes
// to: "ok", or "refused: <description>" when it throws KeldaConfig::BadValue.
std::string checkedOutcome(const std::string& key, const std::string& text) {
  KeldaConfig config;
  config.addValue(key, text);
  try {
    checkSettings(config);
    return "ok";
  } catch (const KeldaConfig::BadValue& e) {
    return std::string("refused: ") + e.description();
  }
}

TEST(SettingsCheck, ADocumentWithoutSettingsPasses) {
  KeldaConfig config;
  EXPECT_NO_THROW(checkSettings(config));
}

// Every listed setting is read: a text that no number or boolean reader takes
// is refused, naming that setting and the text; "1" suits every type.
TEST(SettingsCheck, EverySettingIsReadAndNamedWhenItsTextDoesNotConvert) {
  std::set<std::string> keys;
  for (const CheckedSetting& setting : checkedSettings()) {
    SCOPED_TRACE(setting.key);
    EXPECT_TRUE(keys.insert(setting.key).second) << "listed twice";
    const std::string outcome = checkedOutcome(setting.key, "x1");
    EXPECT_EQ(outcome.rfind(std::string("refused: ") + setting.key + ": \"x1\" is not a valid ", 0),
              0u)
        << outcome;
    EXPECT_EQ(checkedOutcome(setting.key, "1"), "ok");
  }
  // The ones the issue was found with are among them.
  for (const char* key :
       {"Net/PeerMsgMultiSocketSupport/Enable", "Net/PeerTimeout",
        "/Net/Messaging/MaxAcceptedPeers", "/Raru/Paxos/P1ARetryTimeoutInSeconds"}) {
    EXPECT_EQ(keys.count(key), 1u) << key;
  }
}

// Each setting is read with its reader's type; ranges stay the reader's.
TEST(SettingsCheck, EachSettingIsReadWithItsReadersType) {
  struct Case {
    const char* key;
    const char* text;
    std::string outcome;
  };
  const Case cases[] = {
      {"Net/PeerMsgMultiSocketSupport/Enable", "maybe",
       "refused: Net/PeerMsgMultiSocketSupport/Enable: \"maybe\" is not a valid boolean (0, 1, "
       "true or false)"},
      {"Net/PeerMsgMultiSocketSupport/Enable", "false", "ok"},
      // The key is found with or without its leading slash, as its reader finds it.
      {"/Net/PeerMsgMultiSocketSupport/Enable", "2",
       "refused: Net/PeerMsgMultiSocketSupport/Enable: \"2\" is not a valid boolean (0, 1, true or "
       "false)"},
      {"Net/PeerTimeout", "30s", "refused: Net/PeerTimeout: \"30s\" is not a valid 32-bit integer"},
      {"/Net/Messaging/MaxAcceptedPeers", "2147483648",
       "refused: /Net/Messaging/MaxAcceptedPeers: \"2147483648\" is not a valid 32-bit integer"},
      {"/Net/Messaging/MaxAcceptedPeersPerAddress", "eight",
       "refused: /Net/Messaging/MaxAcceptedPeersPerAddress: \"eight\" is not a valid 32-bit "
       "integer"},
      // Negative or zero: the reader's own range rule applies, not this check.
      {"/Net/Messaging/MaxAcceptedPeers", "-1", "ok"},
      {"/Raru/Paxos/P1ARetryTimeoutInSeconds", "0", "ok"},
      {"/Raru/Paxos/P1ARetryTimeoutInSeconds", "2147483648",
       "refused: /Raru/Paxos/P1ARetryTimeoutInSeconds: \"2147483648\" is not a valid 32-bit "
       "integer"},
      {"/Net/Messaging/MaxReceiveMessageSize", "4294967296", "ok"},
      // Unsigned readers take a leading "-" modulo 2^N, as they always have.
      {"/Raru/Paxos/SendQueueDepth", "-1", "ok"},
      {"/Raru/Paxos/SendQueueDepth", "4294967296",
       "refused: /Raru/Paxos/SendQueueDepth: \"4294967296\" is not a valid unsigned 32-bit "
       "integer"},
      {"/Raru/Paxos/MaxStateMachines", "18446744073709551615", "ok"},
      {"/Logging/LoggingBlocksOnFullBuffer", "yes",
       "refused: /Logging/LoggingBlocksOnFullBuffer: \"yes\" is not a valid boolean (0, 1, true "
       "or false)"},
      // Text settings and unknown keys are not this check's business.
      {"Net/Federation/SecureChannels", "anything", "ok"},
      {"/Net/NoSuchSetting", "x1", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.text);
    EXPECT_EQ(checkedOutcome(c.key, c.text), c.outcome);
  }
}

// --- What the services read, against the check ------------------------------------------

using testing::scanSettingReads;
using testing::SettingRead;

// "key|type|where" for each read, and "unresolved <where>" for each read the
// scan cannot follow, of the sources `files` (name to text), sorted.
std::vector<std::string> scannedReadsOf(const std::map<std::string, std::string>& files) {
  const testing::SettingReadScan scan = scanSettingReads(files);
  std::vector<std::string> found;
  for (const SettingRead& read : scan.reads) {
    found.push_back(read.key + "|" + read.type + "|" + read.where);
  }
  for (const std::string& unresolved : scan.unresolved) {
    found.push_back("unresolved " + unresolved.substr(0, unresolved.find(": ")));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The ways the sources write a read: the scan finds each key however the
// code spells it, and says where it cannot follow one rather than pass it.
TEST(SettingReadScan, FindsEachKeyHoweverTheReadIsWritten) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> reads;
  };
  const Case cases[] = {
      {"a literal on the line after the reader",
       {{"a.cpp", "int f() {\n  return getStaticConfigValue<int>(\n      \"/A/B\", 4);\n}\n"}},
       {"/A/B|int|a.cpp:3"}},
      {"adjacent literals",
       {{"a.cpp", "bool b = getStaticConfigValueStrict<bool>(\"/A/\"\n \"C\", true);"}},
       {"/A/C|bool|a.cpp:1"}},
      {"a constant of the same file, on a member read",
       {{"a.cpp",
         "const char kKey[] = \"/A/D\";\nstd::int64_t f() { return "
         "config->getValue<std::int64_t>(\n"
         "  kKey, 5); }"}},
       {"/A/D|std::int64_t|a.cpp:3"}},
      {"a qualified constant of another file",
       {{"r.h", "struct R {\n  static constexpr const char* kKey = \"/A/E\";\n};"},
        {"r.cpp", "unsigned f() { return getStaticConfigValue<unsigned int>(R::kKey, 1u); }"}},
       {"/A/E|unsigned int|r.cpp:1"}},
      {"a helper's parameter, through two helpers",
       {{"a.cpp",
         "int readSetting(const char* key, int d) {\n  return getStaticConfigValue<int>(key, "
         "d);\n}\n"
         "int positive(const Logger& log, const std::string& name) {\n"
         "  return readSetting(name, 1);\n}\n"
         "int a = readSetting(\"/A/F\", 2);\nint b = positive(logger_,\n  \"/A/G\");\n"}},
       {"/A/F|int|a.cpp:7", "/A/G|int|a.cpp:9"}},
      {"a template helper: its caller decides the type",
       {{"a.cpp",
         "template <typename T>\nvoid readOptional(const KeldaConfig& c, const char* key, T& v) {\n"
         "  v = c.getValue<T>(key, v);\n}\nvoid f() { readOptional(*config, \"/A/H\", s.size); }"}},
       {"/A/H||a.cpp:5"}},
      {"a raw text read of a configuration, and a store's get that is none",
       {{"a.cpp",
         "auto t = config->get(\"/A/I\");\nauto u = staticConfig_->get(node, \"/A/J\");\n"
         "bool v = store_->get(id, \"/Not/A/Setting\", out);"}},
       {"/A/I||a.cpp:1", "/A/J||a.cpp:2"}},
      {"the Paxos roles' whole-number reader",
       {{"a.cpp",
         "const char* const Replica::kTimeoutKey = \"/A/K\";\n"
         "auto d = read_seconds_setting(Replica::kTimeoutKey, seconds(20));"}},
       {"/A/K|whole number|a.cpp:2"}},
      {"comments, texts and character literals that look like reads",
       {{"a.cpp",
         "// getStaticConfigValue<int>(\"/No/1\", 1)\n/* getStaticConfigValue<int>(\"/No/2\", 1) "
         "*/\n"
         "const char* s = \"getStaticConfigValue<int>(\\\"/No/3\\\", 1)\";\nchar q = '\"';\n"
         "#define READ getStaticConfigValue<int>(\"/No/4\", 1)\n"
         "auto r = R\"x(getStaticConfigValue<int>(\"/No/5\", 1))x\";\n"
         "int n = 1'000 + getStaticConfigValue<int>(\"/A/L\", 1);"}},
       {"/A/L|int|a.cpp:7"}},
      {"the readers' own declarations and bodies",
       {{"a.h",
         "template <typename T>\nT getStaticConfigValue(const std::string& key, const T& d) {\n"
         "  return config->getValue<T>(key, d);\n}\n"
         "time_duration read_seconds_setting(const std::string& key, time_duration d);\n"
         "time_duration read_retry_seconds_setting(const std::string& key) {\n"
         "  return read_seconds_setting(key, seconds(7));\n}\n"}},
       {}},
      {"keys it cannot follow",
       {{"a.cpp",
         "int a = getStaticConfigValue<int>(prefix + \"/X\", 1);\n"
         "int b = getStaticConfigValue<int>(someVariable, 1);\n"
         "auto c = [](const char* key) { return getStaticConfigValue<int>(key, 1); };\n"
         "int helper(const char* key) { return getStaticConfigValue<int>(key, 1); }\n"}},
       {"unresolved a.cpp:1", "unresolved a.cpp:2", "unresolved a.cpp:3", "unresolved a.cpp:4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scannedReadsOf(c.files), c.reads);
  }
}

// Whether a reader of T takes `text` in the document, as getValue<T> with a
// default reads it.
template <typename T>
bool readerTakes(const std::string& text) {
  KeldaConfig config;
  config.addValue("/Probe", text);
  try {
    config.getValue<T>("/Probe", typename KeldaConfig::ValueType<T>::type{});
    return true;
  } catch (const KeldaConfig::BadValue&) {
    return false;
  }
}

// The types that readers convert to, by the way the sources write them.
const std::map<std::string, bool (*)(const std::string&)>& readerTypes() {
  static const std::map<std::string, bool (*)(const std::string&)> types = {
      {"bool", readerTakes<bool>},
      {"int", readerTakes<int>},
      {"std::int32_t", readerTakes<std::int32_t>},
      {"unsigned", readerTakes<unsigned int>},
      {"unsigned int", readerTakes<unsigned int>},
      {"std::uint32_t", readerTakes<std::uint32_t>},
      {"long", readerTakes<long>},
      {"long long", readerTakes<long long>},
      {"std::int64_t", readerTakes<std::int64_t>},
      {"unsigned long", readerTakes<unsigned long>},
      {"unsigned long long", readerTakes<unsigned long long>},
      {"std::uint64_t", readerTakes<std::uint64_t>},
      {"KeldaConfig::milliseconds", readerTakes<std::chrono::milliseconds>},
      {"KeldaConfig::seconds", readerTakes<std::chrono::seconds>},
      {"KeldaConfig::minutes", readerTakes<std::chrono::minutes>},
      {"KeldaConfig::hours", readerTakes<std::chrono::hours>},
      // The Paxos roles' own reader takes exactly the signed 32-bit texts.
      {"whole number", readerTakes<std::int32_t>},
  };
  return types;
}

// A key as the configuration finds it: with or without its leading slash.
std::string comparableKey(const std::string& key) {
  return !key.empty() && key[0] == '/' ? key.substr(1) : key;
}

// Settings read as numbers or booleans that the start's check leaves out,
// each with the reason.
const std::map<std::string, std::string>& uncheckedSettings() {
  static const std::map<std::string, std::string> unchecked = {
      {"Rizirov/ListenPort",
       "the start reads it itself, before the services, and fails naming it and its text"},
  };
  return unchecked;
}

// A number or boolean setting that a service reads and the start does not
// check starts silently with its default (the fault: a per-address bound of
// peers set to "eight"). Every read that the sources make, found by reading
// them, must be in the check, read there with its reader's type; and every
// key of the check must still be read somewhere.
TEST(SettingsCheck, EverySettingThatTheServicesReadAsANumberOrABooleanIsChecked) {
  auto sources = testing::programSources(QUORUMD_SOURCE_DIR);
  // The check itself reads every key through a function pointer.
  ASSERT_EQ(sources.erase("arbiter/settingscheck.cpp"), 1u);
  const testing::SettingReadScan scan = scanSettingReads(sources);
  for (const std::string& unresolved : scan.unresolved) {
    ADD_FAILURE() << "a setting read whose key the scan cannot follow (write its key as a literal "
                     "or a constant, or teach the scan): "
                  << unresolved;
  }
  std::map<std::string, std::string> checked;  // comparable key -> key
  for (const CheckedSetting& setting : checkedSettings()) {
    checked.emplace(comparableKey(setting.key), setting.key);
  }

  std::set<std::string> read;
  const char* const probes[] = {"1",
                                "0",
                                "-1",
                                "true",
                                "2147483648",
                                "-2147483649",
                                "4294967296",
                                "9223372036854775808",
                                "18446744073709551616",
                                "x1"};
  for (const SettingRead& setting : scan.reads) {
    if (setting.type == "std::string") continue;
    SCOPED_TRACE(setting.key + " read as \"" + setting.type + "\" at " + setting.where);
    const std::string key = comparableKey(setting.key);
    read.insert(key);
    if (uncheckedSettings().count(key) != 0) continue;
    EXPECT_EQ(checked.count(key), 1u) << "read as a number or a boolean, but not checked at start";
    if (checked.count(key) == 0 || setting.type.empty()) continue;
    const auto type = readerTypes().find(setting.type);
    if (type == readerTypes().end()) {
      ADD_FAILURE() << "a reader type that this test does not know";
      continue;
    }
    for (const char* probe : probes) {
      EXPECT_EQ(checkedOutcome(setting.key, probe) == "ok", type->second(probe))
          << "the check and the reader differ on \"" << probe << "\"";
    }
  }
  EXPECT_GT(read.size(), 50u) << "the scan found too few reads to be looking at the sources";
  for (const auto& [key, spelled] : checked) {
    EXPECT_EQ(read.count(key), 1u) << spelled << " is checked, but no service reads it";
  }
  for (const auto& [key, reason] : uncheckedSettings()) {
    EXPECT_EQ(read.count(key), 1u)
        << key << " is left unchecked (" << reason << "), but no service reads it";
  }
}

}  // namespace
}  // namespace arbiter

#include "arbiter/settingscheck.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/keldaconfig.h"
#include "common/classlib/settings.h"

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

// Every declared setting is read: a text that no number or boolean reader takes
// is refused, naming that setting and the text; "1" suits every type.
TEST(SettingsCheck, EverySettingIsReadAndNamedWhenItsTextDoesNotConvert) {
  std::set<std::string> keys;
  std::set<std::string> comparableKeys;  // as the configuration finds them
  for (const settings::DeclaredSetting& setting : settings::kDeclared) {
    SCOPED_TRACE(setting.key);
    keys.insert(setting.key);
    const std::string key = setting.key;
    EXPECT_TRUE(comparableKeys.insert(key[0] == '/' ? key.substr(1) : key).second)
        << "declared twice";
    EXPECT_EQ(checkedOutcome(setting.key, "x1"),
              std::string("refused: ") + setting.key + ": \"x1\" is not a valid " + setting.type());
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

// --- The declared settings, against the check ------------------------------------------

// A number or boolean setting that a service reads and the start does not
// check starts silently with its default (the fault: a per-address bound of
// peers set to "eight"). Every such setting is read through its declaration
// in common/classlib/settings.def (StaticConfig refuses such reads by key), so
// the check must refuse a bad text at every declared key, naming it, and at
// no other key: a document with a bad text at each declared key, and at keys
// that are not declared (a text setting, an unknown key), is refused once per
// declared key, in the table's order, until it passes.
TEST(SettingsCheck, EverySettingThatTheServicesReadAsANumberOrABooleanIsChecked) {
  KeldaConfig config;
  std::vector<std::string> declared;
  for (const settings::DeclaredSetting& setting : settings::kDeclared) {
    declared.push_back(setting.key);
    config.addValue(setting.key, "x1");
  }
  ASSERT_GT(declared.size(), 50u) << "the table is not the one the services read through";
  for (const char* undeclared :
       {"Net/Federation/SecureChannels", "/Raru/DirLocation", "/Logging/LogLevel",
        "/Net/NoSuchSetting", "/Rizirov/ListenPort"}) {
    config.addValue(undeclared, "x1");
  }

  std::vector<std::string> named;
  for (std::size_t round = 0; round <= declared.size(); ++round) {
    try {
      checkSettings(config);
      break;
    } catch (const KeldaConfig::BadValue& e) {
      const std::string description = e.description();
      const std::size_t end = description.find(": \"x1\" is not a valid ");
      ASSERT_NE(end, std::string::npos) << description;
      const std::string key = description.substr(0, end);
      named.push_back(key);
      ASSERT_TRUE(config.exists(key)) << key;
      config.remove(key);
    }
  }
  EXPECT_EQ(named, declared);
  EXPECT_NO_THROW(checkSettings(config)) << "the check still refuses a key that is not declared";
}

}  // namespace
}  // namespace arbiter

#include "arbiter/settingscheck.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/keldaconfig.h"
#include "common/classlib/settings.h"

namespace arbiter {
namespace {

// What checking a document holding `key` = `text` (and nothing else) comes
// to: "ok", or "refused: <description>" when it throws KeldaConfig::BadValue
// or settings::OutOfRange.
std::string checkedOutcome(const std::string& key, const std::string& text) {
  KeldaConfig config;
  config.addValue(key, text);
  try {
    checkSettings(config);
    return "ok";
  } catch (const KeldaConfig::BadValue& e) {
    return std::string("refused: ") + e.description();
  } catch (const settings::OutOfRange& e) {
    return std::string("refused: ") + e.what();
  }
}

// As checkedOutcome, for `setting`'s own check alone (no rule between
// settings).
std::string checkedAlone(const settings::DeclaredSetting& setting, const std::string& text) {
  KeldaConfig config;
  config.addValue(setting.key, text);
  try {
    setting.check(config);
    return "ok";
  } catch (const KeldaConfig::BadValue& e) {
    return std::string("refused: ") + e.description();
  } catch (const settings::OutOfRange& e) {
    return std::string("refused: ") + e.what();
  }
}

// The refusal of `text` at `key` for lying outside [minimum, maximum].
std::string outOfRange(const std::string& key, const std::string& text, const std::string& minimum,
                       const std::string& maximum) {
  return "refused: " + key + ": \"" + text + "\" is out of range: it must be from " + minimum +
         " to " + maximum;
}

// `number` (decimal, with an optional minus sign) plus `delta` (-1 or +1),
// in decimal; digit by digit, since the ends of the 64-bit types are among
// the numbers.
std::string decimalStep(std::string number, int delta) {
  const bool negative = !number.empty() && number[0] == '-';
  std::string digits = negative ? number.substr(1) : number;
  // Moving away from zero adds one to the magnitude, towards it subtracts one.
  const bool away = negative ? delta < 0 : delta > 0;
  if (digits == "0") return delta > 0 ? "1" : "-1";
  int i = static_cast<int>(digits.size()) - 1;
  if (away) {
    for (; i >= 0 && digits[i] == '9'; --i) digits[i] = '0';
    if (i < 0) {
      digits.insert(digits.begin(), '1');
    } else {
      ++digits[i];
    }
  } else {
    for (; digits[i] == '0'; --i) digits[i] = '9';
    --digits[i];
    if (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  }
  if (digits == "0") return "0";
  return (negative ? "-" : "") + digits;
}

TEST(SettingsCheck, ADocumentWithoutSettingsPasses) {
  KeldaConfig config;
  EXPECT_NO_THROW(checkSettings(config));
}

// Every declared setting is read: a text that no number or boolean reader takes
// is refused, naming that setting and the text; its default's text passes.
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
  }
  // The ones the issues were found with are among them.
  for (const char* key :
       {"Net/PeerMsgMultiSocketSupport/Enable", "Net/PeerTimeout",
        "/Net/Messaging/MaxAcceptedPeers", "/Raru/Paxos/P1ARetryTimeoutInSeconds",
        "/Raru/MaxRecoveryRetries", "/Raru/Paxos/SendQueueDepth",
        "/Net/Messaging/DefaultSessionQueueDepth", "/Net/Messaging/QueueNodePoolSize"}) {
    EXPECT_EQ(keys.count(key), 1u) << key;
  }
}

// Every setting takes both ends of its range and refuses the number just
// beyond each (where its type can hold that number: beyond, the text does not
// convert at all), naming the key, the text and the range. A boolean takes
// 0, 1, true and false.
TEST(SettingsCheck, EverySettingTakesTheEndsOfItsRangeAndRefusesWhatLiesBeyond) {
  for (const settings::DeclaredSetting& setting : settings::kDeclared) {
    SCOPED_TRACE(setting.key);
    const std::string minimum = setting.minimum();
    const std::string maximum = setting.maximum();
    if (setting.type() == KeldaConfig::typeDescription<bool>()) {
      EXPECT_EQ(minimum + " " + maximum, "0 1");
      for (const char* text : {"0", "1", "true", "false"}) {
        EXPECT_EQ(checkedAlone(setting, text), "ok") << text;
      }
      continue;
    }
    EXPECT_EQ(checkedAlone(setting, minimum), "ok");
    EXPECT_EQ(checkedAlone(setting, maximum), "ok");
    for (const std::string& beyond : {decimalStep(minimum, -1), decimalStep(maximum, +1)}) {
      SCOPED_TRACE(beyond);
      const std::string outcome = checkedAlone(setting, beyond);
      const std::string notConverted = std::string("refused: ") + setting.key + ": \"" + beyond +
                                       "\" is not a valid " + setting.type();
      if (outcome != notConverted) {
        EXPECT_EQ(outcome, outOfRange(setting.key, beyond, minimum, maximum));
      }
    }
    // No setting takes a negative value; an unsigned one's readers would
    // wrap "-1" to the largest value, which must not slip into the range.
    EXPECT_EQ(checkedAlone(setting, "-1"), outOfRange(setting.key, "-1", minimum, maximum));
  }
}

// Each setting is read with its reader's type and held to its range. The
// values that started and then misbehaved: a bound of 0 that refused every
// node, an unsigned -1 read as 4294967295, a boolean word read as 1, queue
// depths and a pool size that failed later as "Could not initialize
// semaphore" or "std::bad_alloc".
TEST(SettingsCheck, EachSettingIsReadWithItsReadersTypeAndHeldToItsRange) {
  struct Case {
    const char* key;
    const char* text;
    std::string outcome;
  };
  const std::string int32Max = "2147483647";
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
      // A boolean word is a value of a boolean setting only.
      {"Net/PeerTimeout", "true",
       "refused: Net/PeerTimeout: \"true\" is not a valid 32-bit integer"},
      {"/Raru/Paxos/SendQueueDepth", "false",
       "refused: /Raru/Paxos/SendQueueDepth: \"false\" is not a valid unsigned 32-bit integer"},
      {"/Net/Messaging/MaxAcceptedPeers", "2147483648",
       "refused: /Net/Messaging/MaxAcceptedPeers: \"2147483648\" is not a valid 32-bit integer"},
      {"/Net/Messaging/MaxAcceptedPeersPerAddress", "eight",
       "refused: /Net/Messaging/MaxAcceptedPeersPerAddress: \"eight\" is not a valid 32-bit "
       "integer"},
      {"/Net/Messaging/MaxAcceptedPeers", "0",
       outOfRange("/Net/Messaging/MaxAcceptedPeers", "0", "1", int32Max)},
      {"/Net/Messaging/MaxAcceptedPeers", "-1",
       outOfRange("/Net/Messaging/MaxAcceptedPeers", "-1", "1", int32Max)},
      {"/Net/Messaging/MaxAcceptedPeers", "1", "ok"},
      // Unsigned readers would take a leading "-" modulo 2^N: it counts as
      // the negative number it says.
      {"/Raru/MaxRecoveryRetries", "-1", outOfRange("/Raru/MaxRecoveryRetries", "-1", "0", "1000")},
      {"/Raru/MaxRecoveryRetries", "4294967295",
       outOfRange("/Raru/MaxRecoveryRetries", "4294967295", "0", "1000")},
      {"/Raru/MaxRecoveryRetries", "0", "ok"},
      {"/Raru/MaxRecoveryRetries", "-0", "ok"},
      {"/Raru/Paxos/StatsReportingFrequencyInMinutes", "-1",
       outOfRange("/Raru/Paxos/StatsReportingFrequencyInMinutes", "-1", "0", "4294967295")},
      {"/Raru/Paxos/StatsReportingFrequencyInMinutes", "4294967295", "ok"},
      {"/Raru/Paxos/MaxStateMachines", "-1",
       outOfRange("/Raru/Paxos/MaxStateMachines", "-1", "1", "18446744073709551615")},
      {"/Raru/Paxos/MaxStateMachines", "18446744073709551615", "ok"},
      {"/Raru/Paxos/SendQueueDepth", "-1",
       outOfRange("/Raru/Paxos/SendQueueDepth", "-1", "1", "1048576")},
      {"/Raru/Paxos/SendQueueDepth", "4294967296",
       "refused: /Raru/Paxos/SendQueueDepth: \"4294967296\" is not a valid unsigned 32-bit "
       "integer"},
      {"/Net/Messaging/DefaultSessionQueueDepth", "-1",
       outOfRange("/Net/Messaging/DefaultSessionQueueDepth", "-1", "1", "1048576")},
      {"/Net/Messaging/DefaultSessionQueueDepth", "0",
       outOfRange("/Net/Messaging/DefaultSessionQueueDepth", "0", "1", "1048576")},
      {"/Net/Messaging/QueueNodePoolSize", "-1",
       outOfRange("/Net/Messaging/QueueNodePoolSize", "-1", "1", "1048576")},
      {"/Net/Messaging/QueueNodePoolSize", "1048577",
       outOfRange("/Net/Messaging/QueueNodePoolSize", "1048577", "1", "1048576")},
      {"/Raru/Paxos/P1ARetryTimeoutInSeconds", "0",
       outOfRange("/Raru/Paxos/P1ARetryTimeoutInSeconds", "0", "1", int32Max)},
      {"/Raru/Paxos/P1ARetryTimeoutInSeconds", "2147483648",
       "refused: /Raru/Paxos/P1ARetryTimeoutInSeconds: \"2147483648\" is not a valid 32-bit "
       "integer"},
      {"/Net/Messaging/MaxReceiveMessageSize", "4294967296",
       outOfRange("/Net/Messaging/MaxReceiveMessageSize", "4294967296", "1049674", "16777216")},
      {"/Net/Proto/Forwarding/DefaultTTL", "256",
       outOfRange("/Net/Proto/Forwarding/DefaultTTL", "256", "0", "255")},
      {"/Logging/LoggingBlocksOnFullBuffer", "yes",
       "refused: /Logging/LoggingBlocksOnFullBuffer: \"yes\" is not a valid boolean (0, 1, true "
       "or false)"},
      // The text is quoted as the configuration's values always are.
      {"/Logging/NumLogFiles", "\"1\"",
       "refused: /Logging/NumLogFiles: \"\\x221\\x22\" is not a valid 32-bit integer"},
      {"/Logging/NumLogFiles", "1", outOfRange("/Logging/NumLogFiles", "1", "2", "14")},
      // Text settings and unknown keys are not this check's business.
      {"Net/Federation/SecureChannels", "anything", "ok"},
      {"/Net/NoSuchSetting", "x1", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.text);
    EXPECT_EQ(checkedOutcome(c.key, c.text), c.outcome);
  }
}

// A vault service's loop refuses a quota limit that is not above the quota:
// the check refuses the pair, naming both settings and their values, whichever
// of them the document sets.
TEST(SettingsCheck, TheEventQuotaLimitMustBeAboveTheQuota) {
  struct Case {
    std::optional<std::string> quota;
    std::optional<std::string> limit;
    std::string outcome;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "ok"},
      {std::string("59"), std::nullopt, "ok"},
      {std::string("60"), std::nullopt,
       "refused: /Raru/EventQuotaLimit (60) must be above /Raru/EventQuota (60)"},
      {std::nullopt, std::string("20"),
       "refused: /Raru/EventQuotaLimit (20) must be above /Raru/EventQuota (20)"},
      {std::nullopt, std::string("21"), "ok"},
      {std::string("1"), std::string("2"), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quota.value_or("-") + " " + c.limit.value_or("-"));
    KeldaConfig config;
    if (c.quota) config.addValue("/Raru/EventQuota", *c.quota);
    if (c.limit) config.addValue("/Raru/EventQuotaLimit", *c.limit);
    std::string outcome = "ok";
    try {
      checkSettings(config);
    } catch (const settings::OutOfRange& e) {
      outcome = std::string("refused: ") + e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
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

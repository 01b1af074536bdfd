#include "common/classlib/settings.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/classlib/keldaconfig.h"
#include "common/classlib/testing/config_overrides.h"

namespace {

// The row of the start's table for `key`; null when it has none.
const settings::DeclaredSetting* declaredRow(const char* key) {
  for (const settings::DeclaredSetting& row : settings::kDeclared) {
    if (std::string(row.key) == key) return &row;
  }
  return nullptr;
}

// Texts around the edges of every declared type.
const char* const kSettingProbes[] = {"1",
                                      "0",
                                      "-1",
                                      "true",
                                      "false",
                                      "+7",
                                      " 7",
                                      "",
                                      "2147483647",
                                      "2147483648",
                                      "-2147483649",
                                      "4294967295",
                                      "4294967296",
                                      "9223372036854775808",
                                      "18446744073709551615",
                                      "18446744073709551616",
                                      "x1",
                                      "1.5"};

// For each probe: the start's check takes the text only when a strict read
// takes it and reads a value in the setting's range, a lenient read gives
// what the strict one gives or else the default, and a missing key gives the
// default to both.
template <typename T>
void expectReadersAndCheckAgree(const settings::Setting<T>& setting) {
  SCOPED_TRACE(setting.key);
  const settings::DeclaredSetting* row = declaredRow(setting.key);
  ASSERT_NE(row, nullptr) << "a declared setting without a row of the start's table";
  EXPECT_EQ(row->type(), KeldaConfig::typeDescription<T>());
  for (const char* probe : kSettingProbes) {
    SCOPED_TRACE(std::string("text \"") + probe + "\"");
    ConfigOverrides overrides;
    overrides.set(setting.key, std::string(probe));
    KeldaConfig document;
    document.addValue(setting.key, probe);
    bool checked = true;
    try {
      row->check(document);
    } catch (const KeldaConfig::BadValue&) {
      checked = false;
    } catch (const settings::OutOfRange&) {
      checked = false;
    }
    std::optional<T> strict;
    try {
      strict = setting.getStrict();
    } catch (const KeldaConfig::BadValue&) {
    }
    if (!strict) {
      EXPECT_FALSE(checked);
    }
    if (checked) {
      ASSERT_TRUE(strict);
      EXPECT_LE(setting.minimum, *strict);
      EXPECT_LE(*strict, setting.maximum);
    }
    EXPECT_EQ(setting.get(), strict.value_or(setting.defaultValue));
  }
  ConfigOverrides overrides;
  overrides.set(setting.key, std::nullopt);
  EXPECT_EQ(setting.get(), setting.defaultValue);
  EXPECT_EQ(setting.getStrict(), setting.defaultValue);
  EXPECT_NO_THROW(row->check(KeldaConfig()));
}

TEST(DeclaredSettings, ReadersAndTheStartCheckConvertEveryTypeAlike) {
  expectReadersAndCheckAgree(settings::kLoggingBlocksOnFullBuffer);  // bool
  expectReadersAndCheckAgree(settings::kMaxAcceptedPeers);           // int
  expectReadersAndCheckAgree(settings::kSendQueueDepth);             // unsigned int
  expectReadersAndCheckAgree(settings::kMaxSyncStateSize);           // std::int64_t
  expectReadersAndCheckAgree(settings::kMaxStateMachines);           // std::uint64_t
}

// The key is found with or without its leading slash, as the readers find it.
TEST(DeclaredSettings, AKeyIsFoundWithOrWithoutItsLeadingSlash) {
  ConfigOverrides overrides;
  overrides.set("Net/Messaging/MaxAcceptedPeers", std::string("12"));
  overrides.set("/Net/PeerTimeout", std::string("40"));
  EXPECT_EQ(settings::kMaxAcceptedPeers.get(), 12);
  EXPECT_EQ(settings::kPeerTimeout.get(), 40);
}

}  // namespace

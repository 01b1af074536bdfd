/*
 * Pins the text forms of the generated types and the number that serves as the software's feature
 * level. Most expectations are exact strings, so a changed field order, separator or default value
 * shows up. One test writes a struct field by field into a memory buffer and reads it back through
 * the generated code, to bring in values that a well-behaved sender would not produce.
 */
#include "upgrade/upgradetypes.h"

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "upgrade/featurelevel.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

// The operator is found through the namespace of the argument's type, so one helper serves the
// types of both RPC and RPC::Upgrade.
template <typename T>
std::string text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(UpgradeTypesTest, EnumerationsPrintTheirNameOrElseTheNumber) {
  using RPC::Upgrade::FeatureLevelValue;
  using RPC::Upgrade::UpgradeErrorCode;
  // 515 lies between the smallest level, 4, and the largest, 1252, but has no name: the levels
  // have gaps, and a value within the range may still print as a number.
  EXPECT_EQ(text(static_cast<FeatureLevelValue::type>(515)), "515");
  EXPECT_EQ(text(static_cast<FeatureLevelValue::type>(1252)), "LEVEL_1252");
  EXPECT_EQ(text(static_cast<UpgradeErrorCode::type>(3)), "NOOP");
  EXPECT_EQ(text(static_cast<UpgradeErrorCode::type>(2)), "2");
  EXPECT_EQ(text(RPC::SortOrder::DESCENDING), "DESCENDING");
  EXPECT_EQ(text(RPC::Upgrade::UpgradeOutcome::SUCCESS_MIXED_VERSION), "SUCCESS_MIXED_VERSION");
}

TEST(UpgradeTypesTest, TheSoftwareLevelIsTheLargestFeatureLevelValue) {
  const auto& names = RPC::Upgrade::_FeatureLevelValue_VALUES_TO_NAMES;
  // A level added to the enumeration changes this count, and the 1252 below as well if it is the
  // new largest.
  EXPECT_EQ(names.size(), 80u);
  EXPECT_EQ(names.begin()->first, 4);
  EXPECT_EQ(names.count(515), 0u);
  EXPECT_EQ(RPC::Upgrade::largestFeatureLevelValue(), 1252);
  // Both constants must move together with the table's last key. The cast is needed because the
  // keys are signed and the constants are not.
  EXPECT_EQ(FeatureLevel::kSoftwareLevel, static_cast<std::uint32_t>(names.rbegin()->first));
  EXPECT_EQ(FeatureLevel::kDefaultLevel, static_cast<std::uint32_t>(names.rbegin()->first));
}

TEST(UpgradeTypesTest, VersionPrintsEveryFieldWithTheUpgradeStateByName) {
  RPC::Upgrade::Version version;
  EXPECT_EQ(text(version),
            "Version(verMajor=0, verMinor=0, verPatch=0, verBuild=0, verName=, "
            "currentFeatureLevel=0, potentialFeatureLevel=0, canRollback=0, controlLevel=0, "
            "upgradeState=SUCCESS, currentClusterFeatureLevel=0)");
  version.verMajor = 4;
  version.verName = "Release 4.2.0.118";
  version.canRollback = true;
  // 2 has a name and 7 has none, so the same field is shown in both of its forms within the full
  // text.
  for (const auto& [state, shown] : {std::pair<int, std::string>{2, "IN_PROGRESS"}, {7, "7"}}) {
    SCOPED_TRACE(state);
    version.upgradeState = static_cast<RPC::Upgrade::UpgradeState::type>(state);
    EXPECT_EQ(text(version),
              "Version(verMajor=4, verMinor=0, verPatch=0, verBuild=0, verName=Release 4.2.0.118, "
              "currentFeatureLevel=0, potentialFeatureLevel=0, canRollback=1, controlLevel=0, "
              "upgradeState=" +
                  shown + ", currentClusterFeatureLevel=0)");
  }
}

TEST(UpgradeTypesTest, AVersionReadKeepsAnyUpgradeStateAndSkipsAMistypedField) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol out(buffer);
  out.writeStructBegin("Version");
  // Field 8 is sent as an i32, though the reader expects a bool there.
  out.writeFieldBegin("canRollback", apache::thrift::protocol::T_I32, 8);
  out.writeI32(1);
  out.writeFieldEnd();
  out.writeFieldBegin("upgradeState", apache::thrift::protocol::T_I32, 10);
  out.writeI32(9);
  out.writeFieldEnd();
  // The stop mark ends the reader's loop over the fields; without it the reader would look for
  // another field past the end of the data.
  out.writeFieldStop();
  out.writeStructEnd();

  RPC::Upgrade::Version version;
  TBinaryProtocol in(buffer);
  version.read(&in);
  // The state 9 has no name, yet it is kept and marked as set. canRollback stays false and unset,
  // so the 1 that was sent was passed over and not converted.
  EXPECT_EQ(static_cast<int>(version.upgradeState), 9);
  EXPECT_TRUE(version.__isset.upgradeState);
  EXPECT_FALSE(version.canRollback);
  EXPECT_FALSE(version.__isset.canRollback);
  // The comma in the searched text makes sure that the number is exactly 9 and not the start of a
  // longer one.
  EXPECT_NE(text(version).find("upgradeState=9,"), std::string::npos) << text(version);
}

TEST(UpgradeTypesTest, TaskExceptionSaysWhatTheServiceThrew) {
  RPC::TaskException failure;
  EXPECT_EQ(std::string(failure.what()),
            "TException - service has thrown: TaskException(errorCode=0, extendedResponse=[])");
  // The fields change after what() has already been called once, so the second call must build its
  // text anew.
  failure.errorCode = 12;
  failure.extendedResponse = {"one", "two"};
  EXPECT_EQ(std::string(failure.what()),
            "TException - service has thrown: TaskException(errorCode=12, "
            "extendedResponse=[one, two])");
  EXPECT_EQ(text(RPC::Interface()), "Interface(ip=, mask=, mtu=0)");
}

}  // namespace

/*
 * Writes the generated Thrift types as text and finds the largest feature level value. The
 * enumeration operators share one lookup in the generated tables of names, and the Version
 * operator reaches it too when it prints its upgradeState.
 */
#include "upgrade/upgradetypes.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Takes the value as a plain integer, so a number outside the enumerators gets through as well.
// For UpgradeErrorCode, 3 prints NOOP, while 2 has no name and prints 2.
std::ostream& printEnum(std::ostream& out, const std::map<int, const char*>& names,
                        std::int32_t value) {
  const auto found = names.find(value);
  if (found != names.end()) return out << found->second;
  // The value is an integer here, so the stream's own number output is chosen; an enumeration
  // would lead back to the operators below.
  return out << value;
}

}  // namespace

namespace RPC {

std::ostream& operator<<(std::ostream& out, const SortOrder::type& value) {
  return printEnum(out, _SortOrder_VALUES_TO_NAMES, value);
}

std::ostream& operator<<(std::ostream& out, const Interface& value) {
  return out << "Interface(ip=" << value.ip << ", mask=" << value.mask << ", mtu=" << value.mtu
             << ")";
}

std::ostream& operator<<(std::ostream& out, const TaskException& value) {
  out << "TaskException(errorCode=" << value.errorCode << ", extendedResponse=[";
  for (std::size_t i = 0; i < value.extendedResponse.size(); ++i) {
    // The separator goes before every element but the first: two entries give [one, two], and an
    // empty list gives [].
    if (i > 0) out << ", ";
    out << value.extendedResponse[i];
  }
  return out << "])";
}

}  // namespace RPC

namespace RPC::Upgrade {

std::int32_t largestFeatureLevelValue() {
  // The map is ordered by key, so its last entry has the largest. The table must not be empty.
  return _FeatureLevelValue_VALUES_TO_NAMES.rbegin()->first;
}

std::ostream& operator<<(std::ostream& out, const UpgradeState::type& value) {
  return printEnum(out, _UpgradeState_VALUES_TO_NAMES, value);
}

std::ostream& operator<<(std::ostream& out, const UpgradeOutcome::type& value) {
  return printEnum(out, _UpgradeOutcome_VALUES_TO_NAMES, value);
}

std::ostream& operator<<(std::ostream& out, const UpgradeErrorCode::type& value) {
  return printEnum(out, _UpgradeErrorCode_VALUES_TO_NAMES, value);
}

std::ostream& operator<<(std::ostream& out, const FeatureLevelValue::type& value) {
  return printEnum(out, _FeatureLevelValue_VALUES_TO_NAMES, value);
}

// A field appears only if it is named in this chain. canRollback is turned into text here, so the
// stream's boolalpha flag cannot change it.
std::ostream& operator<<(std::ostream& out, const Version& value) {
  return out << "Version(verMajor=" << value.verMajor << ", verMinor=" << value.verMinor
             << ", verPatch=" << value.verPatch << ", verBuild=" << value.verBuild
             << ", verName=" << value.verName
             << ", currentFeatureLevel=" << value.currentFeatureLevel
             << ", potentialFeatureLevel=" << value.potentialFeatureLevel
             << ", canRollback=" << (value.canRollback ? "1" : "0")
             << ", controlLevel=" << value.controlLevel << ", upgradeState=" << value.upgradeState
             << ", currentClusterFeatureLevel=" << value.currentClusterFeatureLevel << ")";
}

}  // namespace RPC::Upgrade

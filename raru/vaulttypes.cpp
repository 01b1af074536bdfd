/*
 * Maps enumeration values to text in two ways: fixed name tables indexed by the number, with a
 * fallback text, and stream operators that share one lookup in the generated name maps.
 */
#include "raru/vaulttypes.h"

#include <ostream>

namespace raru {

namespace {

// A template, so that one lookup serves each of the generated maps; a value without a name is
// printed as its number.
template <typename Map>
std::ostream& printEnum(std::ostream& out, const Map& names, std::int32_t value) {
  const auto found = names.find(value);
  if (found != names.end()) return out << found->second;
  return out << value;
}

}  // namespace

const char* actionTypeName(std::int32_t type) {
  static const char* const kNames[] = {"Set", "Get", "Erase", "Add"};
  if (type < 0 || type > 3) return "Unknown Action";
  return kNames[type];
}

const char* comparatorTypeName(std::int32_t type) {
  // The position is the value, so the order must not change and the bound below must follow the
  // length: 6 gives "StringEq", and 14 is the last of 15.
  static const char* const kNames[] = {
      "NumericEq", "NumericNEq", "NumericLT", "NumericGT", "NumericLE",
      "NumericGE", "StringEq",   "StringNEq", "StringLT",  "StringGT",
      "StringLE",  "StringGE",   "Exists",    "NotExists", "NumericLTOrNotExists"};
  if (type < 0 || type > 14) return "Unknown Comparator";
  return kNames[type];
}

std::ostream& operator<<(std::ostream& out, const ActionType::type& value) {
  return printEnum(out, _ActionType_VALUES_TO_NAMES, static_cast<std::int32_t>(value));
}

std::ostream& operator<<(std::ostream& out, const ComparatorType::type& value) {
  return printEnum(out, _ComparatorType_VALUES_TO_NAMES, static_cast<std::int32_t>(value));
}

namespace msg {
std::ostream& operator<<(std::ostream& out, const StateMachineRequestType::type& value) {
  return printEnum(out, _StateMachineRequestType_VALUES_TO_NAMES, static_cast<std::int32_t>(value));
}
}  // namespace msg

}  // namespace raru

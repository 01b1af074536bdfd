#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include <boost/optional.hpp>

#include "raru/vaultmessages_types.h"
#include "raru/vaulttypes_types.h"

// Names, printed forms and change events of the vault's key-value types.
namespace raru {

// "Set", "Get", "Erase", "Add"; "Unknown Action" for any other value.
const char* actionTypeName(std::int32_t type);
// "NumericEq" ... "NumericLTOrNotExists" for 0 to 14; "Unknown Comparator"
// for any other value.
const char* comparatorTypeName(std::int32_t type);

// Each enumeration prints its enumerator name ("NUMERIC_EQ", "SET", ...),
// or its number when it has none.
std::ostream& operator<<(std::ostream& out, const ActionType::type& value);
std::ostream& operator<<(std::ostream& out, const ComparatorType::type& value);

// A key of a vault was set by a compare-and-execute.
struct SetEvent {
  std::string vaultId;
  std::string key;
  boost::optional<std::int64_t> intValue;
  boost::optional<std::string> stringValue;
};

// A number was added to a key of a vault.
struct AddEvent {
  std::string vaultId;
  std::string key;
  std::int64_t increment = 0;
  std::int64_t newValue = 0;
};

// A key of a vault was erased (also one that did not exist).
struct EraseEvent {
  std::string vaultId;
  std::string key;
};

namespace msg {
std::ostream& operator<<(std::ostream& out, const StateMachineRequestType::type& value);
}  // namespace msg

}  // namespace raru

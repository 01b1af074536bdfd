#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <stdexcept>
#include <string>

#include <boost/optional.hpp>

#include "raru/vault/vaultmessages_types.h"
#include "raru/vault/vaulttypes_types.h"

// Names, makers, printed forms and change events of the vault's key-value
// types. Values: one thread at a time, or copied. The name tables are built
// before main and only read afterwards.
namespace raru {

// The records of a vault, or the values a read or a GET returned: key ->
// value, ordered byte-wise.
using KeyValueSet = std::map<std::string, std::string>;

// What getValue throws for a key the set does not hold: "No such key".
class NoSuchKeyException : public std::runtime_error {
 public:
  NoSuchKeyException() : std::runtime_error("No such key") {}
};

// The value of `key` in `values`; throws NoSuchKeyException when absent.
const std::string& getValue(const KeyValueSet& values, const std::string& key);
std::string& getValue(KeyValueSet& values, const std::string& key);

// Renders an id, key or value taken from outside (any bytes, any length) for
// a log line, a trace or a printed form: printable ASCII passes unchanged
// except \ < > & and ", which are written as \xHH like every byte outside
// 0x20..0x7e (two lower-case hex digits); a text longer than 256 bytes is cut
// after its first 256 bytes and "...(<n> bytes)" with its whole length is
// appended. So no text can forge a line, a trace element or a quote, and
// none floods the log.
std::string renderTraceText(const std::string& text);

// "Set", "Get", "Erase", "Add"; "Unknown Action" for any other value.
const char* actionTypeName(std::int32_t type);
// "NumericEq" ... "NumericLTOrNotExists" for 0 to 14; "Unknown Comparator"
// for any other value.
const char* comparatorTypeName(std::int32_t type);

// Makers: the listed type and fields set, every other field at its default,
// no isset flag set.
Action makeSetAction(const std::string& key, const std::string& value);
Action makeGetAction(const std::string& key);
Action makeEraseAction(const std::string& key);
Action makeAddAction(const std::string& key, std::int64_t amount);
Comparator makeNumericEqComparator(const std::string& key, std::int64_t value);
Comparator makeNumericNEqComparator(const std::string& key, std::int64_t value);
Comparator makeNumericLTComparator(const std::string& key, std::int64_t value);
Comparator makeNumericGTComparator(const std::string& key, std::int64_t value);
Comparator makeNumericLEComparator(const std::string& key, std::int64_t value);
Comparator makeNumericGEComparator(const std::string& key, std::int64_t value);
Comparator makeNumericLTOrNotExistsComparator(const std::string& key, std::int64_t value);
Comparator makeStringEqComparator(const std::string& key, const std::string& value);
Comparator makeStringNEqComparator(const std::string& key, const std::string& value);
Comparator makeStringLTComparator(const std::string& key, const std::string& value);
Comparator makeStringGTComparator(const std::string& key, const std::string& value);
Comparator makeStringLEComparator(const std::string& key, const std::string& value);
Comparator makeStringGEComparator(const std::string& key, const std::string& value);
Comparator makeExistsComparator(const std::string& key);
Comparator makeNotExistsComparator(const std::string& key);

// Copies whose keyName is scopeKey(vaultId, keyName), or unscopeKey(keyName);
// every other field and isset flag unchanged.
Action scopeAction(const std::string& vaultId, const Action& action);
Comparator scopeComparator(const std::string& vaultId, const Comparator& comparator);
Action unscopeAction(const Action& action);
Comparator unscopeComparator(const Comparator& comparator);

// Classes of comparator types: numeric 0-5 and 14, string 6-11, existence
// 12-14 (NUMERIC_LT_OR_NOT_EXISTS is numeric and existence).
bool isNumericComparator(std::int32_t type);
bool isStringComparator(std::int32_t type);
bool isExistenceComparator(std::int32_t type);

// The trace forms of the call traces, texts rendered by renderTraceText:
//   <action name="Set"><key>k</key><value>v</value></action>
// with a value element only for SET (the text) and ADD (intValue in
// decimal);
//   <comparator name="StringEq"><key>k</key><value>v</value></comparator>
// with the text for string types, intValue for numeric ones, nothing for
// EXISTS, NOT_EXISTS and unknown types.
std::string actionToXml(const Action& action);
std::string comparatorToXml(const Comparator& comparator);

// Printed forms of the structures: "Action(type=SET, keyName=k,
// stringValue=v, intValue=0)" and alike; flags as 1 or 0, lists "[a, b]",
// maps "{k: v, ...}", an unset optional as "<null>", and every text through
// renderTraceText.
std::ostream& operator<<(std::ostream& out, const Action& value);
std::ostream& operator<<(std::ostream& out, const Comparator& value);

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
std::ostream& operator<<(std::ostream& out, const StateMachineRequestHeader& value);
std::ostream& operator<<(std::ostream& out, const CompareAndExecuteRequest& value);
std::ostream& operator<<(std::ostream& out, const CompareAndExecuteResult& value);
std::ostream& operator<<(std::ostream& out, const ReadValuesRequest& value);
std::ostream& operator<<(std::ostream& out, const ReadValuesResult& value);
std::ostream& operator<<(std::ostream& out, const ConditionalReconfigureResult& value);
std::ostream& operator<<(std::ostream& out, const ExecuteControlCommandResult& value);
}  // namespace msg

}  // namespace raru

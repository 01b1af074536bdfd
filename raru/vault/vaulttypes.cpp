/*
 * Builds, scopes, classifies and prints vault actions and comparators. A maker fills a structure,
 * a scope function copies it with another key, and the trace and printed forms turn it into text.
 * Keys and string values reach that text through renderTraceText, which escapes and cuts them,
 * while type names come from fixed tables here or from the generated name maps. A type number
 * outside those tables still gets a text, so decoded input can be printed before its type is
 * checked.
 */
#include "raru/vault/vaulttypes.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <vector>

#include "raru/vault/view.h"

namespace raru {

// find, unlike operator[], adds no entry for an absent key and works on a const map. The returned
// reference points into the map and stays valid until that entry is erased or the map is
// destroyed.
const std::string& getValue(const KeyValueSet& values, const std::string& key) {
  const auto found = values.find(key);
  if (found == values.end()) throw NoSuchKeyException();
  return found->second;
}

std::string& getValue(KeyValueSet& values, const std::string& key) {
  const auto found = values.find(key);
  if (found == values.end()) throw NoSuchKeyException();
  return found->second;
}

namespace {

// The fallback keeps a value without an enumerator readable: an action of type 7 prints as 7.
template <typename Map>
std::ostream& printEnum(std::ostream& out, const Map& names, std::int32_t value) {
  const auto found = names.find(value);
  if (found != names.end()) return out << found->second;
  return out << value;
}

// Counts bytes of the input, not of the output: 256 escaped bytes render as 1024 characters before
// the length note.
const std::size_t kTraceTextLimit = 256;

// Assigns the fields directly rather than through the generated setters, so the isset flags stay
// as the constructor left them.
Action makeAction(ActionType::type type, const std::string& key) {
  Action action;
  action.type = type;
  action.keyName = key;
  return action;
}

Comparator makeComparator(ComparatorType::type type, const std::string& key) {
  Comparator comparator;
  comparator.type = type;
  comparator.keyName = key;
  return comparator;
}

Comparator makeNumeric(ComparatorType::type type, const std::string& key, std::int64_t value) {
  Comparator comparator = makeComparator(type, key);
  comparator.intValue = value;
  return comparator;
}

Comparator makeString(ComparatorType::type type, const std::string& key, const std::string& value) {
  Comparator comparator = makeComparator(type, key);
  comparator.stringValue = value;
  return comparator;
}

template <typename Element>
void printList(std::ostream& out, const std::vector<Element>& list) {
  out << '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out << ", ";
    out << list[i];
  }
  out << ']';
}

// Separate from printList, because a plain string streamed with << would go out unescaped and
// uncut.
void printTexts(std::ostream& out, const std::vector<std::string>& list) {
  out << '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out << ", ";
    out << renderTraceText(list[i]);
  }
  out << ']';
}

// The map iterates in key order, so equal maps give equal text whatever the order of insertion.
void printMap(std::ostream& out, const std::map<std::string, std::string>& map) {
  out << '{';
  bool first = true;
  for (const auto& entry : map) {
    if (!first) out << ", ";
    first = false;
    out << renderTraceText(entry.first) << ": " << renderTraceText(entry.second);
  }
  out << '}';
}

// Prints both operands whatever the type, unlike the trace forms. The caller has written the
// opening parenthesis and the type; the closing one comes from here.
template <typename Struct>
void printOperands(std::ostream& out, const Struct& value) {
  out << ", keyName=" << renderTraceText(value.keyName)
      << ", stringValue=" << renderTraceText(value.stringValue) << ", intValue=" << value.intValue
      << ')';
}

}  // namespace

// Works byte by byte with no regard to character encoding, so a two-byte UTF-8 character comes out
// as two escapes and the cut may fall inside it.
std::string renderTraceText(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  const std::size_t shown = std::min(text.size(), kTraceTextLimit);
  std::string rendered;
  rendered.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) {
    // With a signed char, 0x80 would be negative and byte >> 4 would index outside kHex.
    const auto byte = static_cast<unsigned char>(text[i]);
    // Escaping the backslash itself keeps an escape apart from the same characters in the input: a
    // newline gives \x0a, while the four literal characters \x0a give \x5cx0a.
    if (byte < 0x20 || byte > 0x7e || byte == '\\' || byte == '<' || byte == '>' || byte == '&' ||
        byte == '"') {
      rendered += "\\x";
      rendered += kHex[byte >> 4];
      rendered += kHex[byte & 0x0f];
    } else {
      rendered += static_cast<char>(byte);
    }
  }
  // 300 bytes end in ...(300 bytes), while exactly 256 bytes get no note because nothing was cut.
  if (text.size() > shown) rendered += "...(" + std::to_string(text.size()) + " bytes)";
  return rendered;
}

Action makeSetAction(const std::string& key, const std::string& value) {
  Action action = makeAction(ActionType::SET, key);
  action.stringValue = value;
  return action;
}
Action makeGetAction(const std::string& key) {
  return makeAction(ActionType::GET, key);
}
Action makeEraseAction(const std::string& key) {
  return makeAction(ActionType::ERASE, key);
}
Action makeAddAction(const std::string& key, std::int64_t amount) {
  Action action = makeAction(ActionType::ADD, key);
  action.intValue = amount;
  return action;
}

Comparator makeNumericEqComparator(const std::string& key, std::int64_t value) {
  return makeNumeric(ComparatorType::NUMERIC_EQ, key, value);
}
Comparator makeNumericNEqComparator(const std::string& key, std::int64_t value) {
  return makeNumeric(ComparatorType::NUMERIC_NEQ, key, value);
}
Comparator makeNumericLTComparator(const std::string& key, std::int64_t value) {
  return makeNumeric(ComparatorType::NUMERIC_LT, key, value);
}
Comparator makeNumericGTComparator(const std::string& key, std::int64_t value) {
  return makeNumeric(ComparatorType::NUMERIC_GT, key, value);
}
Comparator makeNumericLEComparator(const std::string& key, std::int64_t value) {
  return makeNumeric(ComparatorType::NUMERIC_LE, key, value);
}
Comparator makeNumericGEComparator(const std::string& key, std::int64_t value) {
  return makeNumeric(ComparatorType::NUMERIC_GE, key, value);
}
Comparator makeNumericLTOrNotExistsComparator(const std::string& key, std::int64_t value) {
  return makeNumeric(ComparatorType::NUMERIC_LT_OR_NOT_EXISTS, key, value);
}
Comparator makeStringEqComparator(const std::string& key, const std::string& value) {
  return makeString(ComparatorType::STRING_EQ, key, value);
}
Comparator makeStringNEqComparator(const std::string& key, const std::string& value) {
  return makeString(ComparatorType::STRING_NEQ, key, value);
}
Comparator makeStringLTComparator(const std::string& key, const std::string& value) {
  return makeString(ComparatorType::STRING_LT, key, value);
}
Comparator makeStringGTComparator(const std::string& key, const std::string& value) {
  return makeString(ComparatorType::STRING_GT, key, value);
}
Comparator makeStringLEComparator(const std::string& key, const std::string& value) {
  return makeString(ComparatorType::STRING_LE, key, value);
}
Comparator makeStringGEComparator(const std::string& key, const std::string& value) {
  return makeString(ComparatorType::STRING_GE, key, value);
}
Comparator makeExistsComparator(const std::string& key) {
  return makeComparator(ComparatorType::EXISTS, key);
}
Comparator makeNotExistsComparator(const std::string& key) {
  return makeComparator(ComparatorType::NOT_EXISTS, key);
}

// Copying first carries over the type, operands and isset flags; keyName is then assigned
// directly, so its own flag stays as it was, even if unset.
Action scopeAction(const std::string& vaultId, const Action& action) {
  Action scoped(action);
  scoped.keyName = scopeKey(vaultId, action.keyName);
  return scoped;
}
Comparator scopeComparator(const std::string& vaultId, const Comparator& comparator) {
  Comparator scoped(comparator);
  scoped.keyName = scopeKey(vaultId, comparator.keyName);
  return scoped;
}
Action unscopeAction(const Action& action) {
  Action unscoped(action);
  unscoped.keyName = unscopeKey(action.keyName);
  return unscoped;
}
Comparator unscopeComparator(const Comparator& comparator) {
  Comparator unscoped(comparator);
  unscoped.keyName = unscopeKey(comparator.keyName);
  return unscoped;
}

// The numbers are enumerator values and also index the table in comparatorTypeName, so the classes
// and that table must change together. An unlisted number, such as -1 or 15, is in no class.
bool isNumericComparator(std::int32_t type) {
  return (type >= 0 && type <= 5) || type == 14;
}
bool isStringComparator(std::int32_t type) {
  return type >= 6 && type <= 11;
}
bool isExistenceComparator(std::int32_t type) {
  return type >= 12 && type <= 14;
}

// The name needs no rendering, as actionTypeName returns fixed texts. GET, ERASE and unknown types
// get no value element, even when an operand is set.
std::string actionToXml(const Action& action) {
  std::string xml = "<action name=\"";
  xml += actionTypeName(action.type);
  xml += "\"><key>" + renderTraceText(action.keyName) + "</key>";
  if (action.type == ActionType::SET) {
    xml += "<value>" + renderTraceText(action.stringValue) + "</value>";
  } else if (action.type == ActionType::ADD) {
    xml += "<value>" + std::to_string(action.intValue) + "</value>";
  }
  return xml + "</action>";
}

std::string comparatorToXml(const Comparator& comparator) {
  std::string xml = "<comparator name=\"";
  xml += comparatorTypeName(comparator.type);
  xml += "\"><key>" + renderTraceText(comparator.keyName) + "</key>";
  // Type 14 is numeric as well as existence and so gets its number here; EXISTS and NOT_EXISTS
  // match neither test and get no value.
  if (isStringComparator(comparator.type)) {
    xml += "<value>" + renderTraceText(comparator.stringValue) + "</value>";
  } else if (isNumericComparator(comparator.type)) {
    xml += "<value>" + std::to_string(comparator.intValue) + "</value>";
  }
  return xml + "</comparator>";
}

std::ostream& operator<<(std::ostream& out, const Action& value) {
  out << "Action(type=" << value.type;
  printOperands(out, value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Comparator& value) {
  out << "Comparator(type=" << value.type;
  printOperands(out, value);
  return out;
}

// The type indexes the table, so the names follow the order of the enumerator numbers and 3 is the
// last index. The range check must come before the lookup, as a decoded type can lie outside the
// table.
const char* actionTypeName(std::int32_t type) {
  static const char* const kNames[] = {"Set", "Get", "Erase", "Add"};
  if (type < 0 || type > 3) return "Unknown Action";
  return kNames[type];
}

// Position is meaning here too: 6 gives StringEq and 14 the last name. A new type needs a name, a
// larger bound and a place in the class tests above.
const char* comparatorTypeName(std::int32_t type) {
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
// The overloads from here on sit in the namespace of their types, so argument-dependent lookup
// finds them from templates elsewhere.
std::ostream& operator<<(std::ostream& out, const StateMachineRequestType::type& value) {
  return printEnum(out, _StateMachineRequestType_VALUES_TO_NAMES, static_cast<std::int32_t>(value));
}

std::ostream& operator<<(std::ostream& out, const StateMachineRequestHeader& value) {
  return out << "StateMachineRequestHeader(type=" << value.type << ')';
}

std::ostream& operator<<(std::ostream& out, const CompareAndExecuteRequest& value) {
  out << "CompareAndExecuteRequest(comparators=";
  printList(out, value.comparators);
  out << ", actions=";
  printList(out, value.actions);
  return out << ')';
}

std::ostream& operator<<(std::ostream& out, const CompareAndExecuteResult& value) {
  out << "CompareAndExecuteResult(compareSuccess=" << (value.compareSuccess ? 1 : 0) << ", values=";
  printMap(out, value.values);
  out << ", firstMismatchComparatorIndex=";
  // The flag decides, not the number, so an index of 0 that was set prints as 0 and stays apart
  // from an absent one.
  if (value.__isset.firstMismatchComparatorIndex) {
    out << value.firstMismatchComparatorIndex;
  } else {
    out << "<null>";
  }
  return out << ')';
}

std::ostream& operator<<(std::ostream& out, const ReadValuesRequest& value) {
  out << "ReadValuesRequest(keyNames=";
  printTexts(out, value.keyNames);
  return out << ')';
}

std::ostream& operator<<(std::ostream& out, const ReadValuesResult& value) {
  out << "ReadValuesResult(values=";
  printMap(out, value.values);
  return out << ')';
}

std::ostream& operator<<(std::ostream& out, const ConditionalReconfigureResult& value) {
  return out << "ConditionalReconfigureResult(reconfigureOccurred="
             << (value.reconfigureOccurred ? 1 : 0) << ')';
}

std::ostream& operator<<(std::ostream& out, const ExecuteControlCommandResult& value) {
  return out << "ExecuteControlCommandResult(data=" << renderTraceText(value.data) << ')';
}
}  // namespace msg

}  // namespace raru

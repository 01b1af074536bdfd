#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include "raru/vault/vaulttypes.h"

// The call trace of the vault services: one log line when an operation is
// entered (CALL), one when it returns (RET) and one just before its
// completion callback runs (CB), all tagged with the call's number so the
// lines of one call can be matched. The functions here only build texts;
// the services decide when a line is written (tracing on and the logger at
// info). Every text taken from a caller (ids, keys, values) goes through
// renderTraceText, so no argument can forge a line or an element, and none
// floods the log. Pure functions: any thread.
namespace raru {

// One argument of a trace line: its name and its text, rendered already by
// the functions below (or renderTraceText for an id).
struct TraceArgument {
  std::string name;
  std::string text;
};

// "CALL <n> <method name="<method>"><arg name="<name>">text</arg>...</method>"
// for one to three arguments. Throws std::invalid_argument for another
// count: no line of the trace has one.
std::string callTraceLine(std::uint64_t callNumber, const std::string& method,
                          const std::vector<TraceArgument>& arguments);

// "RET <n> <method name="<method>"><category>c</category><value>v</value>
// </method>" with the result's category name and signed value.
std::string returnTraceLine(std::uint64_t callNumber, const std::string& method,
                            const boost::system::error_code& result);

// "CB <n> <method name="<method>"><category>c</category><value>v</value>",
// zero to two arguments as in callTraceLine, then "</method>". Throws
// std::invalid_argument for another count.
std::string callbackTraceLine(std::uint64_t callNumber, const std::string& method,
                              const boost::system::error_code& result,
                              const std::vector<TraceArgument>& arguments);

// "1" or "0".
std::string boolTraceText(bool value);

// boost.date_time's simple form: "HH:MM:SS", ".ffffff" when the fraction is
// not zero, a leading "-" when negative; "not-a-date-time", "+infinity",
// "-infinity" for the special values.
std::string timeoutTraceText(const boost::posix_time::time_duration& timeout);

// Writes "<element>", what `format` gives for `element`, "</element>".
template <typename Formatter, typename Element>
void elementTraceText(std::ostream& out, const Formatter& format, const Element& element) {
  out << "<element>" << format(element) << "</element>";
}

// "<container>", elementTraceText of each element in order, "</container>".
template <typename Container, typename Formatter>
std::string containerTraceText(const Container& elements, const Formatter& format) {
  std::ostringstream out;
  out << "<container>";
  for (const auto& element : elements) elementTraceText(out, format, element);
  out << "</container>";
  return out.str();
}

// The container text of keys (each through renderTraceText), comparators
// (comparatorToXml) and actions (actionToXml).
std::string keysTraceText(const std::vector<std::string>& keys);
std::string comparatorsTraceText(const std::vector<Comparator>& comparators);
std::string actionsTraceText(const std::vector<Action>& actions);

// The key-value set text: the number of entries, "|", then for each entry in
// key order "<key bytes>:<key>:<value bytes>:<value>|". The counts are the
// raw byte lengths; key and value are written through renderTraceText, so a
// long value shows its first 256 bytes and its length. A named function, not
// a stream operator: KeyValueSet is an alias of std::map, and
// argument-dependent lookup would not find an operator declared here.
void writeKeyValueSetTraceText(std::ostream& out, const KeyValueSet& values);
std::string keyValueSetTraceText(const KeyValueSet& values);

}  // namespace raru

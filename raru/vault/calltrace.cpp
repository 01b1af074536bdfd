/*
 * Builds the trace lines from fixed boost::format patterns, chosen by the number of arguments and
 * filled strictly in order: call number, method, the result where there is one, then the name and
 * text of each argument. The remaining functions render the values that become those argument
 * texts, lists through containerTraceText and records through a stream writer.
 */
#include "raru/vault/calltrace.h"

#include <stdexcept>

#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/format.hpp>

namespace raru {

namespace {

// The line forms, by number of arguments. Readers of the trace match these
// texts, so they stay exactly as they are.
const char* const kCallForms[] = {
    nullptr,
    "CALL %1% <method name=\"%2%\"><arg name=\"%3%\">%4%</arg></method>",
    "CALL %1% <method name=\"%2%\"><arg name=\"%3%\">%4%</arg><arg name=\"%5%\">%6%</arg>"
    "</method>",
    "CALL %1% <method name=\"%2%\"><arg name=\"%3%\">%4%</arg><arg name=\"%5%\">%6%</arg>"
    "<arg name=\"%7%\">%8%</arg></method>",
};
const char* const kReturnForm =
    "RET %1% <method name=\"%2%\"><category>%3%</category><value>%4%</value></method>";
// Entry 0 is a real form here, since a callback may carry no argument, whereas kCallForms has null
// there.
const char* const kCallbackForms[] = {
    "CB %1% <method name=\"%2%\"><category>%3%</category><value>%4%</value></method>",
    "CB %1% <method name=\"%2%\"><category>%3%</category><value>%4%</value><arg "
    "name=\"%5%\">%6%</arg></method>",
    "CB %1% <method name=\"%2%\"><category>%3%</category><value>%4%</value><arg "
    "name=\"%5%\">%6%</arg><arg name=\"%7%\">%8%</arg></method>",
};

// Expects a form already fed its leading values, and feeds two more per argument: two arguments
// fill places 3 to 6 of a CALL form, or 5 to 8 of a CB form. By default boost::format throws when
// the number of values does not match the places, so form and argument count must agree.
std::string fill(boost::format& form, const std::vector<TraceArgument>& arguments) {
  for (const auto& argument : arguments) form % argument.name % argument.text;
  return form.str();
}

}  // namespace

std::string callTraceLine(std::uint64_t callNumber, const std::string& method,
                          const std::vector<TraceArgument>& arguments) {
  // Checked before the table is indexed: 0 would pick the null entry and 4 would read past the
  // end.
  if (arguments.empty() || arguments.size() > 3)
    throw std::invalid_argument("a CALL line has one to three arguments");
  boost::format form(kCallForms[arguments.size()]);
  form % callNumber % method;
  return fill(form, arguments);
}

std::string returnTraceLine(std::uint64_t callNumber, const std::string& method,
                            const boost::system::error_code& result) {
  // Success is written as well, with value 0, so a RET line does not by itself mean a failure.
  return (boost::format(kReturnForm) % callNumber % method % result.category().name() %
          result.value())
      .str();
}

std::string callbackTraceLine(std::uint64_t callNumber, const std::string& method,
                              const boost::system::error_code& result,
                              const std::vector<TraceArgument>& arguments) {
  if (arguments.size() > 2) throw std::invalid_argument("a CB line has up to two arguments");
  boost::format form(kCallbackForms[arguments.size()]);
  form % callNumber % method % result.category().name() % result.value();
  return fill(form, arguments);
}

std::string boolTraceText(bool value) {
  return value ? "1" : "0";
}

// A timeout of 90 seconds gives "00:01:30", one of 1500 milliseconds "00:00:01.500000".
std::string timeoutTraceText(const boost::posix_time::time_duration& timeout) {
  return boost::posix_time::to_simple_string(timeout);
}

// Each key is rendered before its element tags are added, so the rendering does not touch the
// tags.
std::string keysTraceText(const std::vector<std::string>& keys) {
  return containerTraceText(keys, [](const std::string& key) { return renderTraceText(key); });
}

std::string comparatorsTraceText(const std::vector<Comparator>& comparators) {
  return containerTraceText(
      comparators, [](const Comparator& comparator) { return comparatorToXml(comparator); });
}

std::string actionsTraceText(const std::vector<Action>& actions) {
  return containerTraceText(actions, [](const Action& action) { return actionToXml(action); });
}

void writeKeyValueSetTraceText(std::ostream& out, const KeyValueSet& values) {
  out << values.size() << '|';
  for (const auto& entry : values) {
    // The lengths come from the raw strings, not from the rendered text: a value of 300 bytes is
    // announced as 300 although its text is cut. A single plain record a holding "one" gives
    // "1|1:a:3:one|", and an empty set "0|".
    out << entry.first.size() << ':' << renderTraceText(entry.first) << ':' << entry.second.size()
        << ':' << renderTraceText(entry.second) << '|';
  }
}

std::string keyValueSetTraceText(const KeyValueSet& values) {
  std::ostringstream out;
  writeKeyValueSetTraceText(out, values);
  return out.str();
}

}  // namespace raru

/*
 * Pins the exact text of the trace lines for vault calls: CALL for the request, RET for the
 * immediate result, CB for what the callback delivers. Small helpers first turn keys, comparators,
 * actions, timeouts, booleans and key-value sets into text, and one of three line builders then
 * sets those texts between the tags. Whole strings are compared, so a changed tag, order or escape
 * fails a test. Later tests take the pieces alone: refused argument counts, special timeouts,
 * empty containers, and caller text that is hostile or very large.
 */
#include "raru/vault/calltrace.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raru/vault/raruerrorcategory.h"
#include "raru/vault/view.h"

namespace raru {
namespace calltracetest {
namespace {

using boost::system::error_code;
namespace pt = boost::posix_time;

// A default-constructed code has value 0 in the system category, which is why the successful RET
// and CB lines expect "system" and 0.
const error_code kOk;
// The golden line spells this value as 17, so the expectation rests on the platform's number for
// EEXIST.
const error_code kExists(EEXIST, boost::system::system_category());

// One golden line per method and kind, with the arguments each method's
// line carries, built as the services build them.
TEST(CallTrace, GoldenLinesPerMethodAndKind) {
  // Traced as "1|1:a:2:xy|": one pair, then key length 1, key, value length 2, value, each pair
  // closed by a bar.
  KeyValueSet values{{"a", "xy"}};
  // The lines are built while the table is initialised, so a builder that throws ends the test
  // before any case is compared.
  const struct {
    const char* name;
    std::string line;
    std::string expected;
  } cases[] = {
      {"createVault CALL", callTraceLine(7, "createVault", {{"vaultId", renderTraceText("alpha")}}),
       R"(CALL 7 <method name="createVault"><arg name="vaultId">alpha</arg></method>)"},
      {"createVault RET", returnTraceLine(7, "createVault", kOk),
       R"(RET 7 <method name="createVault"><category>system</category><value>0</value></method>)"},
      {"createVault RET exists", returnTraceLine(8, "createVault", kExists),
       R"(RET 8 <method name="createVault"><category>system</category><value>17</value></method>)"},
      {"destroyVault CALL", callTraceLine(9, "destroyVault", {{"vaultId", "v"}}),
       R"(CALL 9 <method name="destroyVault"><arg name="vaultId">v</arg></method>)"},
      {"readView CALL",
       callTraceLine(10, "readView",
                     {{"vaultId", "v"}, {"timeout", timeoutTraceText(pt::seconds(5))}}),
       R"(CALL 10 <method name="readView"><arg name="vaultId">v</arg><arg name="timeout">)"
       R"(00:00:05</arg></method>)"},
      {"readView CB",
       callbackTraceLine(10, "readView", kOk, {{"viewStr", View().toString()}, {"viewId", "-1"}}),
       R"(CB 10 <method name="readView"><category>system</category><value>0</value>)"
       R"(<arg name="viewStr">[ ]</arg><arg name="viewId">-1</arg></method>)"},
      {"setView CALL",
       callTraceLine(11, "setView",
                     {{"vaultId", "v"},
                      {"view", View().toString()},
                      {"isTransitionalView", boolTraceText(true)}}),
       R"(CALL 11 <method name="setView"><arg name="vaultId">v</arg><arg name="view">[ ]</arg>)"
       R"(<arg name="isTransitionalView">1</arg></method>)"},
      {"setView RET refused", returnTraceLine(11, "setView", makeRaruError(raru_not_ready)),
       R"(RET 11 <method name="setView"><category>Raru</category><value>5</value></method>)"},
      {"setView CB", callbackTraceLine(11, "setView", kOk, {}),
       R"(CB 11 <method name="setView"><category>system</category><value>0</value></method>)"},
      {"setViewConditional CALL",
       callTraceLine(12, "setViewConditional",
                     {{"vaultId", "v"}, {"view", "[ ]"}, {"maxViewId", "-3"}}),
       R"(CALL 12 <method name="setViewConditional"><arg name="vaultId">v</arg>)"
       R"(<arg name="view">[ ]</arg><arg name="maxViewId">-3</arg></method>)"},
      {"setViewConditional CB",
       callbackTraceLine(12, "setViewConditional", kOk, {{"reconfigured", boolTraceText(false)}}),
       R"(CB 12 <method name="setViewConditional"><category>system</category><value>0</value>)"
       R"(<arg name="reconfigured">0</arg></method>)"},
      {"read CALL",
       callTraceLine(13, "read",
                     {{"vaultId", "v"},
                      {"keys", keysTraceText({"a", "b"})},
                      {"timeout", timeoutTraceText(pt::milliseconds(1500))}}),
       R"(CALL 13 <method name="read"><arg name="vaultId">v</arg><arg name="keys"><container>)"
       R"(<element>a</element><element>b</element></container></arg><arg name="timeout">)"
       R"(00:00:01.500000</arg></method>)"},
      {"read CB", callbackTraceLine(13, "read", kOk, {{"values", keyValueSetTraceText(values)}}),
       R"(CB 13 <method name="read"><category>system</category><value>0</value>)"
       R"(<arg name="values">1|1:a:2:xy|</arg></method>)"},
      {"compareAndExecute CALL",
       callTraceLine(14, "compareAndExecute",
                     {{"vaultId", "v"},
                      {"comparators", comparatorsTraceText({makeExistsComparator("k")})},
                      {"actions", actionsTraceText({makeAddAction("k", -2)})}}),
       R"(CALL 14 <method name="compareAndExecute"><arg name="vaultId">v</arg>)"
       R"(<arg name="comparators"><container><element><comparator name="Exists"><key>k</key>)"
       R"(</comparator></element></container></arg><arg name="actions"><container><element>)"
       R"(<action name="Add"><key>k</key><value>-2</value></action></element></container>)"
       R"(</arg></method>)"},
      {"compareAndExecute CB",
       callbackTraceLine(
           14, "compareAndExecute", makeRaruError(raru_timed_out),
           {{"compareMatched", boolTraceText(false)}, {"values", keyValueSetTraceText({})}}),
       R"(CB 14 <method name="compareAndExecute"><category>Raru</category><value>4</value>)"
       R"(<arg name="compareMatched">0</arg><arg name="values">0|</arg></method>)"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every wrong line, each under its
  // case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.expected);
  }
}

// A CALL line takes one to three arguments and a CB line at most two. The golden cases cover the
// accepted counts, including the CB of setView with none; these are the first counts beyond each
// end.
TEST(CallTrace, ArgumentCountsOutsideTheFormsAreRefused) {
  EXPECT_THROW(callTraceLine(1, "m", {}), std::invalid_argument);
  EXPECT_THROW(callTraceLine(1, "m", {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}}),
               std::invalid_argument);
  EXPECT_THROW(callbackTraceLine(1, "m", kOk, {{"a", ""}, {"b", ""}, {"c", ""}}),
               std::invalid_argument);
}

// The fraction appears only when it is not zero, and then with six digits: 1500 ms gives
// "00:00:01.500000". Hours are not folded into days, so 123 hours stay "123". The special values
// have texts of their own in place of a clock time.
TEST(CallTrace, TimeoutTexts) {
  const struct {
    pt::time_duration timeout;
    const char* expected;
  } cases[] = {
      {pt::seconds(5), "00:00:05"},
      {pt::milliseconds(1500), "00:00:01.500000"},
      {pt::hours(123) + pt::minutes(4), "123:04:00"},
      {-pt::seconds(5), "-00:00:05"},
      {pt::time_duration(pt::not_a_date_time), "not-a-date-time"},
      {pt::time_duration(pt::pos_infin), "+infinity"},
      {pt::time_duration(pt::neg_infin), "-infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(timeoutTraceText(c.timeout), c.expected);
  }
}

TEST(CallTrace, ContainersAndKeyValueSets) {
  EXPECT_EQ(keysTraceText({}), "<container></container>");
  EXPECT_EQ(comparatorsTraceText({}), "<container></container>");
  EXPECT_EQ(actionsTraceText({}), "<container></container>");
  // The leading count is written even for an empty set, and no pair follows its bar.
  EXPECT_EQ(keyValueSetTraceText({}), "0|");
  // Any element type through a formatter of the caller's.
  EXPECT_EQ(containerTraceText(std::vector<int>{1, 2}, [](int i) { return i * 10; }),
            "<container><element>10</element><element>20</element></container>");
  // An empty value keeps its length 0 and both colons, so the pair still has all its fields. In
  // the second pair the last 1 is the value and the 1 before it is its length.
  EXPECT_EQ(keyValueSetTraceText({{"a", ""}, {"b", "1"}}), "2|1:a:0:|1:b:1:1|");
}

// Ids, keys and values come from callers: a newline, a quote or an element
// in them cannot forge a line or an element, and a large value does not
// flood the log. The counts of the key-value text stay the raw lengths.
TEST(CallTrace, CallerTextsAreRendered) {
  // Holds a line break followed by what looks like a RET line, plus the angle brackets and quotes
  // that would open a tag.
  const std::string forged = "k\nRET 1 <method name=\"x\">";
  // The doubled backslashes are C++ escapes: the output holds a backslash, an x and two hex digits
  // for each replaced character. Letters, digits, spaces and the equals sign come through as they
  // are.
  EXPECT_EQ(keysTraceText({forged}),
            "<container><element>k\\x0aRET 1 \\x3cmethod name=\\x22x\\x22\\x3e</element>"
            "</container>");
  // The 11 counts the raw value, 5 + 1 + 5 characters, while its rendered form is 14 long. The
  // count therefore cannot be used to cut the value out of the logged text.
  EXPECT_EQ(keyValueSetTraceText({{"k", "line1\nline2"}}), "1|1:k:11:line1\\x0aline2|");
  // The builder must let markup through, since the container texts reach it with their tags.
  // Escaping an id is therefore done by renderTraceText before the id is passed in.
  const std::string callLine =
      callTraceLine(3, "createVault", {{"vaultId", renderTraceText(forged)}});
  EXPECT_EQ(callLine.find('\n'), std::string::npos);
  // Searches for the quoted x and not for a bare quote, because the line's own name attributes
  // contain quotes.
  EXPECT_EQ(callLine.find("\"x\""), std::string::npos);

  const std::string mebibyte(1 << 20, 'v');
  const std::string text = keyValueSetTraceText({{"big", mebibyte}});
  // Only the first 256 bytes are kept. The full size shows twice, as the value's length field and
  // in the note after the cut.
  EXPECT_EQ(text, "1|3:big:1048576:" + std::string(256, 'v') + "...(1048576 bytes)|");
  const std::string line = callbackTraceLine(4, "read", kOk, {{"values", text}});
  // The shortened text is 291 characters and the tags bring the line to 393, so the limit leaves
  // some room while still catching an uncut value.
  EXPECT_LT(line.size(), 512u);
}

}  // namespace
}  // namespace calltracetest
}  // namespace raru

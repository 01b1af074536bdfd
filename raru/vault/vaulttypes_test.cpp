/*
 * Checks the vault types from their Thrift bytes up to their text forms. encode and decode run a
 * structure through the serializer and the deserializer, while bytes spells out data by hand, so a
 * test can pin an encoding or feed the reader something the writer would not produce. The
 * remaining tests build structures with the makers and compare names, scoped keys, trace forms and
 * printed forms. The tests share no state and can run in any order.
 */
#include "raru/vault/vaulttypes.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/thriftio/buffer.h"
#include "common/thriftio/thriftdeserializer.h"

namespace raru {
namespace {

template <typename Struct>
std::string encode(const Struct& value) {
  net::messaging::ThriftSerializer serializer;
  value.write(&serializer.protocol());
  // The explicit size keeps the zero bytes that make up much of an encoding, and the copy outlives
  // the serializer.
  return std::string(reinterpret_cast<const char*>(serializer.data()), serializer.size());
}

template <typename Struct>
Struct decode(const std::string& bytes) {
  net::messaging::ThriftDeserializer reader;
  reader.reset(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // Starts from defaults, so a field absent from the bytes keeps its default. An exception from
  // read reaches the caller, which the EXPECT_THROW checks rely on.
  Struct value;
  reader.read(value);
  return value;
}

// Appending one char at a time keeps zero bytes, at which a string made from a plain literal would
// end. A value above 127, such as 0xff, keeps its low eight bits.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

template <typename T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Fixed bytes pin the encoding itself; a round trip alone would still pass if writer and reader
// changed together.
TEST(VaultTypes, GoldenEncodings) {
  struct Case {
    const char* name;
    std::string encoded;
    std::string expected;
  };
  msg::StateMachineRequestHeader cae;
  msg::StateMachineRequestHeader read;
  // cae keeps the default type, so the two header encodings differ in one byte: 0 for cae, 1 for
  // read.
  read.type = msg::StateMachineRequestType::READ_VALUES;
  msg::CompareAndExecuteResult matched;
  matched.compareSuccess = true;
  matched.values["k"] = "v";
  msg::CompareAndExecuteResult mismatched;
  // The setter also raises the isset flag; without it the optional field would be left out, as in
  // the matched case.
  mismatched.__set_firstMismatchComparatorIndex(1);
  const Case cases[] = {
      {"compare-and-execute header", encode(cae), bytes({8, 0, 1, 0, 0, 0, 0, 0})},
      {"read header", encode(read), bytes({8, 0, 1, 0, 0, 0, 1, 0})},
      {"empty request", encode(msg::CompareAndExecuteRequest()),
       bytes({15, 0, 1, 12, 0, 0, 0, 0, 15, 0, 2, 12, 0, 0, 0, 0, 0})},
      {"result without index", encode(matched),
       bytes({2, 0, 1, 1, 13, 0, 2, 11, 11, 0, 0, 0, 1, 0, 0, 0, 1, 'k', 0, 0, 0, 1, 'v', 0})},
      {"result with index", encode(mismatched),
       bytes({2, 0, 1, 0, 13, 0, 2, 11, 11, 0, 0, 0, 0, 8, 0, 3, 0, 0, 0, 1, 0})},
      {"action at defaults", encode(Action()),
       bytes({8, 0, 1, 0, 0,  0, 0,  11, 0, 2, 0, 0, 0, 0, 11, 0, 10,
              0, 0, 0, 0, 10, 0, 11, 0,  0, 0, 0, 0, 0, 0, 0,  0})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.name;
}

TEST(VaultTypes, DecodingRules) {
  // An empty request comes back as two empty lists, both present.
  const auto empty = decode<msg::CompareAndExecuteRequest>(encode(msg::CompareAndExecuteRequest()));
  EXPECT_TRUE(empty.comparators.empty() && empty.actions.empty());
  // Neither list was set before encoding; the reader raises the flags on finding both fields in
  // the bytes.
  EXPECT_TRUE(empty.__isset.comparators && empty.__isset.actions);

  msg::CompareAndExecuteResult withIndex;
  withIndex.__set_firstMismatchComparatorIndex(3);
  const auto decoded = decode<msg::CompareAndExecuteResult>(encode(withIndex));
  EXPECT_TRUE(decoded.__isset.firstMismatchComparatorIndex);
  EXPECT_EQ(decoded.firstMismatchComparatorIndex, 3);
  EXPECT_FALSE(decode<msg::CompareAndExecuteResult>(encode(msg::CompareAndExecuteResult()))
                   .__isset.firstMismatchComparatorIndex);

  // keyName (id 2) sent as an i32 is skipped; the field keeps its default.
  const auto skipped = decode<Action>(bytes({8, 0, 2, 0, 0, 0, 7, 8, 0, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(skipped.keyName, "");
  EXPECT_FALSE(skipped.__isset.keyName);
  // The type follows the mistyped field in the input. Reading it as 1, GET, shows that the skip
  // consumed the whole number 7 and left the reader at the start of the next field.
  EXPECT_EQ(skipped.type, ActionType::GET);

  // A repeated map key: the later value wins.
  const auto repeated =
      decode<msg::ReadValuesResult>(bytes({13, 0, 1, 11,  11, 0, 0, 0, 2,   0, 0, 0, 1, 'k', 0,
                                           0,  0, 1, 'a', 0,  0, 0, 1, 'k', 0, 0, 0, 1, 'b', 0}));
  EXPECT_EQ(repeated.values, (KeyValueSet{{"k", "b"}}));

  // A type outside the list survives.
  Action unknown;
  unknown.type = static_cast<ActionType::type>(7);
  EXPECT_EQ(static_cast<int>(decode<Action>(encode(unknown)).type), 7);

  // Truncated input and a count beyond the bytes present fail cleanly.
  const std::string full = encode(withIndex);
  // Dropping two bytes removes the closing stop byte and the last byte of the index, so the input
  // ends inside a number.
  EXPECT_THROW(decode<msg::CompareAndExecuteResult>(full.substr(0, full.size() - 2)),
               std::exception);
  // The list header announces 0x7fffffff strings and nothing follows, so the read has to end in an
  // exception.
  EXPECT_THROW(decode<msg::ReadValuesRequest>(bytes({15, 0, 1, 11, 0x7f, 0xff, 0xff, 0xff})),
               std::exception);
}

TEST(VaultTypes, Names) {
  const char* actions[] = {"Set", "Get", "Erase", "Add", "Unknown Action", "Unknown Action"};
  // Runs parallel to the names above; 4 and -1 lie just outside the table on either side.
  const int actionTypes[] = {0, 1, 2, 3, 4, -1};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(actionTypeName(actionTypes[i]), actions[i]);
  const char* comparators[] = {
      "NumericEq", "NumericNEq", "NumericLT", "NumericGT", "NumericLE",
      "NumericGE", "StringEq",   "StringNEq", "StringLT",  "StringGT",
      "StringLE",  "StringGE",   "Exists",    "NotExists", "NumericLTOrNotExists"};
  for (int i = 0; i < 15; ++i) EXPECT_STREQ(comparatorTypeName(i), comparators[i]);
  EXPECT_STREQ(comparatorTypeName(15), "Unknown Comparator");
  EXPECT_STREQ(comparatorTypeName(-1), "Unknown Comparator");
  // Goes one step past each end of the range. Type 14 has to answer true both as numeric and as
  // existence.
  for (int type = -1; type <= 15; ++type) {
    EXPECT_EQ(isNumericComparator(type), (type >= 0 && type <= 5) || type == 14) << type;
    EXPECT_EQ(isStringComparator(type), type >= 6 && type <= 11) << type;
    EXPECT_EQ(isExistenceComparator(type), type >= 12 && type <= 14) << type;
  }
}

TEST(VaultTypes, MakersAndScoping) {
  const Action set = makeSetAction("k", "v");
  EXPECT_EQ(set.type, ActionType::SET);
  EXPECT_EQ(set.stringValue, "v");
  // No flag beyond what a default-constructed action has.
  EXPECT_FALSE(set.__isset.keyName || set.__isset.stringValue || set.__isset.intValue);
  // Compared with a fresh Action instead of false, so the check holds whichever way the
  // constructor leaves this flag.
  EXPECT_EQ(set.__isset.type, Action().__isset.type);
  EXPECT_EQ(makeAddAction("k", -3).intValue, -3);
  EXPECT_EQ(makeNumericLTOrNotExistsComparator("k", 9).type,
            ComparatorType::NUMERIC_LT_OR_NOT_EXISTS);
  EXPECT_EQ(makeStringGEComparator("k", "x").stringValue, "x");
  EXPECT_EQ(makeNotExistsComparator("k").type, ComparatorType::NOT_EXISTS);

  // The round trip raises the isset flags, which a maker leaves alone; the copy made by
  // scopeAction can then be seen to keep them.
  Action decoded = decode<Action>(encode(makeAddAction("key", 5)));
  const Action scoped = scopeAction("vault", decoded);
  EXPECT_EQ(scoped.keyName, "vault+key");
  EXPECT_EQ(scoped.type, ActionType::ADD);
  EXPECT_EQ(scoped.intValue, 5);
  EXPECT_TRUE(scoped.__isset.keyName && scoped.__isset.intValue && scoped.__isset.type);
  EXPECT_EQ(unscopeAction(scoped).keyName, "key");
  // A key with its own plus shows that the vault id ends at the first one: v+a+b gives back a+b,
  // where a cut at the last plus would give b.
  const Comparator scopedComparator = scopeComparator("v", makeStringEqComparator("a+b", "x"));
  EXPECT_EQ(scopedComparator.keyName, "v+a+b");
  EXPECT_EQ(unscopeComparator(scopedComparator).keyName, "a+b");
}

TEST(VaultTypes, TraceFormsAndPrintedForms) {
  Action unknown = makeGetAction("k");
  // 7 has no name: the trace form falls back to Unknown Action, the printed form to the number.
  unknown.type = static_cast<ActionType::type>(7);
  Comparator exists = makeExistsComparator("k");
  // A number left on an EXISTS comparator must not show up in its trace form.
  exists.intValue = 4;
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {actionToXml(makeSetAction("k", "v")),
       "<action name=\"Set\"><key>k</key><value>v</value></action>"},
      {actionToXml(makeAddAction("k", -2)),
       "<action name=\"Add\"><key>k</key><value>-2</value></action>"},
      {actionToXml(makeEraseAction("k")), "<action name=\"Erase\"><key>k</key></action>"},
      {actionToXml(unknown), "<action name=\"Unknown Action\"><key>k</key></action>"},
      {comparatorToXml(makeNumericLTOrNotExistsComparator("k", 3)),
       "<comparator name=\"NumericLTOrNotExists\"><key>k</key><value>3</value></comparator>"},
      {comparatorToXml(exists), "<comparator name=\"Exists\"><key>k</key></comparator>"},
      {comparatorToXml(makeStringNEqComparator("k", "a<b")),
       "<comparator name=\"StringNEq\"><key>k</key><value>a\\x3cb</value></comparator>"},
      {printed(unknown), "Action(type=7, keyName=k, stringValue=, intValue=0)"},
      {printed(makeNumericGEComparator("k", 1)),
       "Comparator(type=NUMERIC_GE, keyName=k, stringValue=, intValue=1)"},
      {printed(msg::StateMachineRequestHeader()),
       "StateMachineRequestHeader(type=COMPARE_AND_EXECUTE)"},
      {printed(msg::CompareAndExecuteResult()),
       "CompareAndExecuteResult(compareSuccess=0, values={}, firstMismatchComparatorIndex=<null>)"},
      {printed(decode<msg::ReadValuesResult>(encode(msg::ReadValuesResult()))),
       "ReadValuesResult(values={})"},
      {[] {
         // One comparator and two actions show a list both without and with a separator.
         msg::CompareAndExecuteRequest request;
         request.comparators.push_back(makeExistsComparator("a"));
         request.actions.push_back(makeSetAction("a", "1"));
         request.actions.push_back(makeGetAction("b"));
         return printed(request);
       }(),
       "CompareAndExecuteRequest(comparators=[Comparator(type=EXISTS, keyName=a, stringValue=, "
       "intValue=0)], actions=[Action(type=SET, keyName=a, stringValue=1, intValue=0), "
       "Action(type=GET, keyName=b, stringValue=, intValue=0)])"},
      {[] {
         msg::ReadValuesResult result;
         // b is given first, yet a is printed first, as the map sorts its keys; the newline in the
         // value of a comes out as \x0a.
         result.values = {{"b", "2"}, {"a", "x\ny"}};
         return printed(result);
       }(),
       "ReadValuesResult(values={a: x\\x0ay, b: 2})"},
      {printed(msg::ConditionalReconfigureResult()),
       "ConditionalReconfigureResult(reconfigureOccurred=0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(VaultTypes, RenderingEscapesAndCaps) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string long300(300, 'a');
  // The row that starts with a zero byte passes its length, 4, as the string would otherwise be
  // empty. The rows of 256 and 257 bytes sit on either side of the cut.
  const Case cases[] = {
      {"plain-Text_0.9:/%+ ~", "plain-Text_0.9:/%+ ~"},
      {"", ""},
      {"a\nb\r", "a\\x0ab\\x0d"},
      {"\\<>&\"", "\\x5c\\x3c\\x3e\\x26\\x22"},
      {std::string("\0\x7f\x80\xff", 4), "\\x00\\x7f\\x80\\xff"},
      {std::string(256, 'b'), std::string(256, 'b')},
      {long300, std::string(256, 'a') + "...(300 bytes)"},
      {std::string(257, '\n'),
       [] {
         std::string out;
         // The cut counts bytes before escaping, so 256 escapes are expected; the 257th newline
         // shows up only in the length.
         for (int i = 0; i < 256; ++i) out += "\\x0a";
         return out + "...(257 bytes)";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(renderTraceText(c.text), c.expected);
  // A forged element cannot close the trace's own.
  EXPECT_EQ(actionToXml(makeSetAction("k</key>", "\"")),
            "<action name=\"Set\"><key>k\\x3c/key\\x3e</key><value>\\x22</value></action>");
}

}  // namespace
}  // namespace raru

/*
 * Pins down the observable behaviour of KeldaConfig, a settings store held as an XML tree: typed
 * reads by path, writes, saving, loading, node handles and directory lookup. Table-driven tests
 * turn a call into text through outcome(), so a value and an exception can be compared with the
 * same kind of string. File tests work in a TempDir of their own and check both the content left
 * behind and the list of names in the directory. The concurrency tests run threads over one shared
 * store, count contradictions in atomics and check them after joining. The installation tests
 * change process-wide state, an environment variable and an override, which their fixture puts
 * back afterwards.
 */
#include "common/classlib/keldaconfig.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/lexical_cast.hpp>

#include "platform/environment.h"
#include "platform/file_syscalls.h"
#include "testsupport/file_modes.h"
#include "testsupport/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// What a call came to, as one comparable text: its value, "bad_cast", or
// "status <code>: <what()>".
std::string outcome(const std::function<std::string()>& call) {
  try {
    return call();
  } catch (const KeldaConfig::StatusEx& e) {
    return "status " + std::to_string(e.code()) + ": " + e.what();
  } catch (const std::bad_cast&) {
    // KeldaConfig::BadValue ends up here too, since it converts to std::bad_cast through
    // boost::bad_lexical_cast, so tables built on this helper say "bad_cast" for a refused
    // conversion and do not show its description. An exception of another kind, such as
    // std::logic_error, is not translated and leaves the helper; the handle tests use EXPECT_THROW
    // for those.
    return "bad_cast";
  }
}

// Keeps an absent element apart from one that is present but empty: the first gives "(none)", the
// second "". An element whose own text was "(none)" would look absent, so the sample must not hold
// one.
std::string text(const std::optional<std::string>& value) {
  return value ? *value : "(none)";
}

// The order of the elements is part of the test data. "[0]" has to be Int and position 1 has to be
// Neg, so new elements belong after these two. Big is 4294967296, one more than an unsigned 32-bit
// integer can hold, which makes it readable as unsigned long long but not as unsigned int.
const char* const kSampleConfig = R"(<?xml version="1.0"?>
<root version="3">
  <Int>42</Int>
  <Neg>-7</Neg>
  <Bad>12abc</Bad>
  <Yes>true</Yes>
  <No>false</No>
  <MinusOne>-1</MinusOne>
  <Big>4294967296</Big>
  <Five>5</Five>
  <Ms>250</Ms>
  <Text>hello world</Text>
  <Plus>+1</Plus>
  <Zeros>001</Zeros>
  <Two>2</Two>
  <Empty/>
  <Sqlite><MemorySlabSizeMB>64</MemorySlabSizeMB></Sqlite>
  <List><Item>a</Item><Item>b</Item></List>
</root>
)";

// Gives a test a store loaded from a real file, so the reads go through the parser and not through
// addValue. Members are destroyed in reverse order, so config_ goes before the directory it was
// loaded from.
class KeldaConfigSample : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_ / "sample.xml", kSampleConfig);
    config_.load(dir_ / "sample.xml");
  }

  TempDir dir_;
  KeldaConfig config_;
};

TEST_F(KeldaConfigSample, Reads) {
  // Reading through a const reference makes the table compile only while the reading methods stay
  // const.
  const KeldaConfig& c = config_;
  using ms = KeldaConfig::milliseconds;
  using s = KeldaConfig::seconds;
  struct Case {
    const char* what;
    // The read is stored as a callable and not as its result, because several rows throw: the
    // exception has to arise inside outcome(), not while the table is being built.
    std::function<std::string()> read;
    std::string expected;
  };
  // Durations come back in microseconds: 5 seconds is 5 * 1000000 = 5000000, and 5 hours is 5 *
  // 3600 * 1000000 = 18000000000. Seconds are read as signed, so -1 gives -1000000, while
  // milliseconds are read as unsigned 32-bit, so -1 wraps to 4294967295 and gives 4294967295000. A
  // default is returned unscaled: 7 stays 7. Defaults stand in for missing elements only; text
  // that does not convert throws even when a default was passed.
  const Case cases[] = {
      // Types and the leading-slash forms.
      {"int", [&] { return std::to_string(c.getValue<int>("/Int")); }, "42"},
      {"int without leading slash", [&] { return std::to_string(c.getValue<int>("Int", 0)); },
       "42"},
      {"negative int", [&] { return std::to_string(c.getValue<int>(c.root(), "/Neg")); }, "-7"},
      {"doubled slash",
       [&] { return std::to_string(c.getValue<int>("/Sqlite//MemorySlabSizeMB", 0)); }, "64"},
      {"long long", [&] { return std::to_string(c.getValue<long long>("/Neg", 0)); }, "-7"},
      {"unsigned long long",
       [&] { return std::to_string(c.getValue<unsigned long long>("/Big", 0)); }, "4294967296"},
      {"unsigned -1", [&] { return std::to_string(c.getValue<unsigned int>("/MinusOne")); },
       "4294967295"},
      {"unsigned overflow", [&] { return std::to_string(c.getValue<unsigned int>("/Big", 0u)); },
       "bad_cast"},
      {"unconvertible int", [&] { return std::to_string(c.getValue<int>("/Bad", 5)); }, "bad_cast"},
      {"missing with default", [&] { return std::to_string(c.getValue<int>("/Missing", 5)); }, "5"},
      {"missing required", [&] { return std::to_string(c.getValue<int>("/Raru/DirLocation")); },
       "status 4: KeldaConfig::StatusEx element not found, /Raru/DirLocation"},
      {"missing required string", [&] { return c.getValue<std::string>("Nope"); },
       "status 4: KeldaConfig::StatusEx element not found, Nope"},
      {"string default", [&] { return c.getValue<std::string>("/Missing", "dflt"); }, "dflt"},
      // The "true"/"false" mapping, string reads included.
      {"bool true", [&] { return std::to_string(c.getValue<bool>("/Yes", false)); }, "1"},
      {"bool false", [&] { return std::to_string(c.getValue<bool>("/No", true)); }, "0"},
      {"bool +1", [&] { return std::to_string(c.getValue<bool>("/Plus", false)); }, "1"},
      {"bool 001", [&] { return std::to_string(c.getValue<bool>("/Zeros", false)); }, "1"},
      {"bool 2", [&] { return std::to_string(c.getValue<bool>("/Two", false)); }, "bad_cast"},
      {"bool empty", [&] { return std::to_string(c.getValue<bool>("/Empty", false)); }, "bad_cast"},
      {"string of false", [&] { return c.getValue<std::string>("/No"); }, "0"},
      {"get of true", [&] { return text(c.get("/Yes")); }, "1"},
      {"plain text", [&] { return text(c.get("Text")); }, "hello world"},
      // Durations, returned in microseconds.
      {"seconds", [&] { return std::to_string(c.getValue<s>("/Five", 0)); }, "5000000"},
      {"milliseconds", [&] { return std::to_string(c.getValue<ms>("/Ms", 0)); }, "250000"},
      {"minutes", [&] { return std::to_string(c.getValue<KeldaConfig::minutes>("/Five", 0)); },
       "300000000"},
      {"hours", [&] { return std::to_string(c.getValue<KeldaConfig::hours>("/Five", 0)); },
       "18000000000"},
      {"seconds of -1", [&] { return std::to_string(c.getValue<s>("/MinusOne", 0)); }, "-1000000"},
      {"milliseconds of -1", [&] { return std::to_string(c.getValue<ms>("/MinusOne", 0)); },
       "4294967295000"},
      {"duration default", [&] { return std::to_string(c.getValue<s>("/Missing", 7)); }, "7"},
      {"duration unconvertible", [&] { return std::to_string(c.getValue<s>("/Bad", 7)); },
       "bad_cast"},
      // Key syntax.
      {"index [0]", [&] { return text(c.get("[0]")); }, "42"},
      {"index [x] reads as 0", [&] { return text(c.get("[x]")); }, "42"},
      {"index [ 1]", [&] { return text(c.get("[ 1]")); }, "-7"},
      {"index beyond", [&] { return text(c.get("[99]")); }, "(none)"},
      {"negative index", [&] { return text(c.get("[-1]")); }, "(none)"},
      {"index beyond inside parent", [&] { return text(c.get("/[99]/X")); }, "(none)"},
      {"index in list", [&] { return text(c.get("/List/[1]")); }, "b"},
      {"first of same name", [&] { return text(c.get("/List/Item")); }, "a"},
      {"trailing slash", [&] { return text(c.get("/Sqlite/")); }, "(none)"},
      {"case-sensitive", [&] { return text(c.get("/int")); }, "(none)"},
      {"exists /", [&] { return std::to_string(c.exists("/")); }, "0"},
      {"exists", [&] { return std::to_string(c.exists("Sqlite/MemorySlabSizeMB")); }, "1"},
      {"node of / is root", [&] { return c.getNode("/").name(); }, "root"},
      {"node size", [&] { return std::to_string(c.getNode("/List").size()); }, "2"},
      {"list value", [&] { return c.getListValue(c.getNode("/List"), 1); }, "b"},
      {"index by number", [&] { return text(c.get(c.getNode("List"), 0)); }, "a"},
      {"list value beyond", [&] { return c.getListValue(c.getNode("/List"), 2); },
       "status 5: KeldaConfig::StatusEx index out of range, 2"},
      {"list node beyond", [&] { return c.getListNode(c.getNode("/List"), 2).name(); },
       "status 5: KeldaConfig::StatusEx index out of range, 2"},
      {"list node", [&] { return c.getListNode(1).name(); }, "Neg"},
      {"required node missing component", [&] { return c.getNode("/Nope/X").name(); },
       "status 4: KeldaConfig::StatusEx element not found, Nope"},
      {"required node missing index", [&] { return c.getNode("/List/[5]").name(); },
       "status 5: KeldaConfig::StatusEx index out of range"},
      {"optional node missing",
       [&] { return std::to_string(c.getNode(c.root(), "/Nope/X", false).valid()); }, "0"},
      {"version", [&] { return c.getVersion(); }, "3"},
  };
  for (const Case& test : cases) {
    // The label is streamed only when the comparison fails, and EXPECT lets the remaining rows
    // run, so one run shows each row that broke.
    EXPECT_EQ(outcome(test.read), test.expected) << test.what;
  }
}

// Codes 1 to 5 have a text of their own, while 6 and the unlisted 99 share the general "error"
// text. Callers that need to tell those two apart have to look at code().
TEST(KeldaConfigStatusEx, CodesAndTexts) {
  const std::pair<int, const char*> cases[] = {
      {1, "KeldaConfig::StatusEx parse error"},
      {2, "KeldaConfig::StatusEx invalid element name"},
      {3, "KeldaConfig::StatusEx invalid variable name"},
      {4, "KeldaConfig::StatusEx element not found"},
      {5, "KeldaConfig::StatusEx index out of range"},
      {6, "KeldaConfig::StatusEx error"},
      {99, "KeldaConfig::StatusEx error"},
  };
  for (const auto& [code, fixed] : cases) {
    KeldaConfig::StatusEx bare(code);
    EXPECT_STREQ(bare.what(), fixed);
    KeldaConfig::StatusEx detailed(code, "detail");
    // The detail is joined to the fixed text with ", ", and without a detail there is no trailing
    // separator. Other tests in this file compare whole messages, so a change of this format
    // breaks them as well.
    EXPECT_EQ(detailed.what(), std::string(fixed) + ", detail");
    EXPECT_EQ(detailed.code(), code);
    EXPECT_EQ(detailed.detail(), "detail");
    // The copy must carry the composed text along, because an exception object may be copied after
    // it was thrown, as the save test does when it assigns one to a variable outside its try
    // block.
    KeldaConfig::StatusEx copy = detailed;
    EXPECT_STREQ(copy.what(), detailed.what());
  }
}

// A setting that does not convert names its key and its text, beside the
// conversion's own words, whatever the type; one that converts reads as before.
TEST(KeldaConfigBadValue, ARefusedTextNamesTheKeyTheTextAndTheType) {
  KeldaConfig c;
  // Three hundred digits serve two purposes: the number is far too large for an int, so it is
  // refused, and the text is longer than the 200 characters a message quotes.
  const std::string longText(300, '7');
  // What reading "/K" (holding `text`) as the row's type gives: the value, or
  // "refused: <description>" after checking what() and the exception types.
  struct Case {
    const char* type;
    std::string text;
    std::string expected;
  };
  // Maps the type name in a row to the read it stands for. The callables hold the store by
  // reference, so they see whatever the loop has just put under "K". The "int required" reader
  // passes "K" without a slash, and its expected message starts with "K:" and not "/K:", because
  // the key is quoted as the caller wrote it.
  const std::map<std::string, std::function<std::string()>> readers = {
      {"bool", [&] { return std::to_string(c.getValue<bool>("/K", false)); }},
      {"int", [&] { return std::to_string(c.getValue<int>("/K", 0)); }},
      {"int required", [&] { return std::to_string(c.getValue<int>("K")); }},
      {"unsigned", [&] { return std::to_string(c.getValue<unsigned int>("/K", 0u)); }},
      {"int64", [&] { return std::to_string(c.getValue<std::int64_t>("/K", 0)); }},
      {"uint64", [&] { return std::to_string(c.getValue<std::uint64_t>("/K", 0)); }},
      {"seconds", [&] { return std::to_string(c.getValue<KeldaConfig::seconds>("/K", 0)); }},
      {"milliseconds",
       [&] { return std::to_string(c.getValue<KeldaConfig::milliseconds>("/K", 0)); }},
  };
  // Quoting turns a newline into \x0a, a double quote into \x22 and a backslash into \x5c, so the
  // quoted text stays on one line and its end can be recognised. For the 300 sevens the message
  // holds the first 200 followed by "..." inside the quotes. The integer limits come in pairs:
  // 2147483647 reads back unchanged, 2147483648 is refused.
  const Case cases[] = {
      // Booleans.
      {"bool", "maybe", "refused: /K: \"maybe\" is not a valid boolean (0, 1, true or false)"},
      {"bool", "2", "refused: /K: \"2\" is not a valid boolean (0, 1, true or false)"},
      {"bool", "-1", "refused: /K: \"-1\" is not a valid boolean (0, 1, true or false)"},
      {"bool", "", "refused: /K: \"\" is not a valid boolean (0, 1, true or false)"},
      {"bool", "True", "refused: /K: \"True\" is not a valid boolean (0, 1, true or false)"},
      {"bool", "true", "1"},
      {"bool", "0", "0"},
      // 32-bit integers: both ends, one beyond each, blanks and trailing text.
      {"int", "2147483647", "2147483647"},
      {"int", "-2147483648", "-2147483648"},
      {"int", "2147483648", "refused: /K: \"2147483648\" is not a valid 32-bit integer"},
      {"int", "-2147483649", "refused: /K: \"-2147483649\" is not a valid 32-bit integer"},
      {"int", " 1", "refused: /K: \" 1\" is not a valid 32-bit integer"},
      {"int", "12abc", "refused: /K: \"12abc\" is not a valid 32-bit integer"},
      {"int required", "abc", "refused: K: \"abc\" is not a valid 32-bit integer"},
      // Unsigned: overflow is refused; a leading "-" still wraps, as it always has.
      {"unsigned", "4294967295", "4294967295"},
      {"unsigned", "4294967296",
       "refused: /K: \"4294967296\" is not a valid unsigned 32-bit integer"},
      {"unsigned", "-1", "4294967295"},
      {"unsigned", "-", "refused: /K: \"-\" is not a valid unsigned 32-bit integer"},
      // 64 bits.
      {"int64", "-9223372036854775808", "-9223372036854775808"},
      {"int64", "9223372036854775808",
       "refused: /K: \"9223372036854775808\" is not a valid 64-bit integer"},
      {"uint64", "18446744073709551616",
       "refused: /K: \"18446744073709551616\" is not a valid unsigned 64-bit integer"},
      // Durations.
      {"seconds", "5s", "refused: /K: \"5s\" is not a valid number of seconds (32-bit integer)"},
      {"milliseconds", "4294967296",
       "refused: /K: \"4294967296\" is not a valid number of milliseconds (unsigned 32-bit "
       "integer)"},
      // The text is quoted so that it cannot forge a log line, and cut when long.
      {"int", "1\n2014-01-01 FATAL \"x\\",
       "refused: /K: \"1\\x0a2014-01-01 FATAL \\x22x\\x5c\" is not a valid 32-bit integer"},
      {"int", longText,
       "refused: /K: \"" + longText.substr(0, 200) + "...\" is not a valid 32-bit integer"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.type) + " " + test.text);
    // Without this, addValue would append a second K beside the one from the previous row, and the
    // read would keep returning the first.
    c.clear();
    c.addValue("K", test.text);
    // This variable hides the outcome() helper inside the loop. The helper would reduce the
    // exception to "bad_cast", whereas this test needs the BadValue object itself to check its
    // description.
    std::string outcome;
    try {
      // at() throws std::out_of_range for a row whose type has no reader, so a misspelt type fails
      // the test and cannot be skipped unnoticed.
      outcome = readers.at(test.type)();
    } catch (const KeldaConfig::BadValue& e) {
      outcome = "refused: " + e.description();
      EXPECT_EQ(e.what(), std::string(boost::bad_lexical_cast().what()) + ": " + e.description());
      // Code that catches the conversion's own error still does.
      const boost::bad_lexical_cast* cast = &e;
      // The two pointer conversions compile only while BadValue derives publicly from
      // boost::bad_lexical_cast, which in turn is a std::bad_cast. Reading what() through the base
      // pointer shows that the longer text also reaches handlers that know only the base type.
      const std::bad_cast* bad = cast;
      EXPECT_STREQ(bad->what(), e.what());
    }
    EXPECT_EQ(outcome, test.expected);
  }
}

TEST(KeldaConfigBadValue, TheDocumentKnowsTheFileItWasLoadedFrom) {
  TempDir dir;
  writeFile(dir / "a.xml", "<root/>");
  KeldaConfig loaded(dir / "a.xml");
  EXPECT_EQ(loaded.sourceFile(), dir / "a.xml");
  KeldaConfig made;
  EXPECT_EQ(made.sourceFile(), std::filesystem::path());
  // The source path belongs to the document and travels with it: after the swap the store that was
  // made empty reports a.xml and the loaded one reports an empty path. clear() drops the path
  // together with the content.
  made.swap(loaded);
  EXPECT_EQ(made.sourceFile(), dir / "a.xml");
  EXPECT_EQ(loaded.sourceFile(), std::filesystem::path());
  made.clear();
  EXPECT_EQ(made.sourceFile(), std::filesystem::path());
}

// The append path has two rules: missing parents are created and existing ones reused, but the
// last element is always added anew. Adding "/A/B/C" twice therefore leaves one A, one B and two
// C, and a read by name returns the first C.
TEST(KeldaConfigWriters, AppendCreatesParentsAndSecondAppendMakesAList) {
  KeldaConfig c;
  c.addValue("/A/B/C", "x");
  c.addValue("/A/B/C", std::string("y"));
  EXPECT_EQ(c.getValue<std::string>("/A/B/C"), "x");
  KeldaConfig::Node b = c.getNode("/A/B");
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(c.getListValue(b, 1), "y");
  EXPECT_EQ(c.getNode("/A").size(), 1u) << "existing parents are reused";

  // Paths given with a node are resolved from that node, so "N" lands in /A/B. The handle was
  // taken before these appends and stays usable after them.
  c.addValue(b, "N", -5);
  c.addValue(b, "F", false);
  EXPECT_EQ(c.get(b, "N"), "-5");
  EXPECT_EQ(c.get("/A/B/F"), "0");

  EXPECT_EQ(outcome([&] {
              // The trailing slash leaves an empty last component. A read of such a path finds
              // nothing, but a write needs a name for the new element and is refused.
              c.addValue("/A/", "x");
              return "added";
            }),
            "status 2: KeldaConfig::StatusEx invalid element name, (empty name)");
}

TEST(KeldaConfigWriters, SetValueNeedsAnExistingElement) {
  KeldaConfig c;
  c.addValue("/A/B/C", "x");
  c.addValue("/A/B/C", "y");
  c.setValue("/A/B/C", "changed");
  // The overload with a number addresses a child by position, counted from 0, so this changes the
  // second C. The boolean reads back as "1", because reads map "true" to "1".
  c.setValue(c.getNode("/A/B"), 1, true);
  EXPECT_EQ(c.get("/A/B/C"), "changed");
  EXPECT_EQ(c.get("/A/B/[1]"), "1");

  // The detail tells which step failed. When only the last element is missing it holds the whole
  // key, when a parent is missing it holds just that component, as with "Nope", and an index
  // inside the path gives no detail at all. An index passed as a number, checked further down, is
  // reported with its value.
  const std::pair<const char*, const char*> failures[] = {
      {"/A/B/Missing", "status 4: KeldaConfig::StatusEx element not found, /A/B/Missing"},
      {"/A/Nope/C", "status 4: KeldaConfig::StatusEx element not found, Nope"},
      {"/A/B/", "status 3: KeldaConfig::StatusEx invalid variable name, /A/B/"},
      {"/A/[7]/C", "status 5: KeldaConfig::StatusEx index out of range"},
      {"/A/B/[2]", "status 5: KeldaConfig::StatusEx index out of range"},
  };
  for (const auto& [key, expected] : failures) {
    // The key is captured by an initialiser because a C++17 lambda cannot capture a structured
    // binding directly; expected is used only outside the lambda and needs no such copy.
    EXPECT_EQ(outcome([&, key = key] {
                c.setValue(key, "v");
                return "set";
              }),
              expected)
        << key;
  }
  EXPECT_EQ(outcome([&] {
              c.setValue(c.getNode("/A/B"), 2, "v");
              return "set";
            }),
            "status 5: KeldaConfig::StatusEx index out of range, 2");
  // setValue never creates what it does not find, unlike addValue and setDefault, so the failed
  // calls above must have left no element behind.
  EXPECT_FALSE(c.exists("/A/B/Missing"));
}

TEST(KeldaConfigWriters, RemoveSetDefaultRenameCreateNode) {
  KeldaConfig c;
  c.addValue("/A/B/C", "x");
  c.addValue("/Keep", 1);

  // setDefault writes only where nothing exists: Keep already holds 1 and stays 1, while /New/Deep
  // is created together with its parent.
  c.setDefault("/Keep", "2");
  c.setDefault("/New/Deep", 3u);
  c.setDefault<const char*>("Other", "text");
  EXPECT_EQ(c.get("/Keep"), "1");
  EXPECT_EQ(c.get("/New/Deep"), "3");
  EXPECT_EQ(c.get("/Other"), "text");

  c.rename("/A/B", "Z");
  EXPECT_EQ(c.get("/A/Z/C"), "x");
  EXPECT_FALSE(c.exists("/A/B"));
  EXPECT_EQ(outcome([&] {
              // By now /A/B is called Z, so the old path is gone. rename() reports a missing
              // element, while remove() below accepts a path that does not exist and does nothing.
              c.rename("/A/B", "Y");
              return "renamed";
            }),
            "status 4: KeldaConfig::StatusEx element not found, /A/B");

  c.remove("/A/Z");
  c.remove("/A/Missing/Too");
  EXPECT_FALSE(c.exists("/A/Z/C"));
  EXPECT_TRUE(c.exists("/A"));

  KeldaConfig::Node made = c.createNode("/A/P/Q");
  EXPECT_EQ(made.name(), "Q");
  // Renaming through the handle changes the element in the store, so it is found under its new
  // name. The following createNode then adds another element to P, which holds R and Q, while A
  // still has just the one P.
  made.setName("R");
  EXPECT_TRUE(c.exists("/A/P/R"));
  c.createNode("/A/P/Q");
  EXPECT_EQ(c.getNode("/A").size(), 1u) << "the leading part of the path is reused";
  EXPECT_EQ(c.getNode("/A/P").size(), 2u) << "the last element is always new";
}

TEST(KeldaConfigWriters, NamesAndTextsThatWouldBreakTheFileAreRefused) {
  KeldaConfig c;
  // The detail names the offending component and not the whole path. A name may not contain a
  // blank or "<", start with a digit or be empty. Values are refused when they hold a control
  // character that XML does not allow, such as 0x01, or bytes that are not UTF-8, such as 0xff
  // 0xfe.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { c.addValue("/Good/bad name/x", "v"); },
       "status 2: KeldaConfig::StatusEx invalid element name, bad name"},
      {[&] { c.addValue("/Good/1x", "v"); },
       "status 2: KeldaConfig::StatusEx invalid element name, 1x"},
      {[&] { c.createNode("/Good/a<b"); },
       "status 2: KeldaConfig::StatusEx invalid element name, a<b"},
      {[&] { c.createNode("//"); },
       "status 2: KeldaConfig::StatusEx invalid element name, (empty name)"},
      {[&] { c.addValue("/Good/x", std::string("a\x01z")); },
       "status 6: KeldaConfig::StatusEx error, invalid character in value"},
      {[&] { c.addValue("/Good/x", "\xff\xfe"); },
       "status 6: KeldaConfig::StatusEx error, invalid character in value"},
      {[&] { c.setVersion("\x02"); },
       "status 6: KeldaConfig::StatusEx error, xmlSetProp failed to set root version"},
  };
  for (const auto& [call, expected] : cases) {
    EXPECT_EQ(outcome([&, &call = call] {
                call();
                return "accepted";
              }),
              expected);
  }
  // Several of the refused paths begin with the valid name Good. It must not exist now, which
  // means the whole path and the value are checked before the first element is created.
  EXPECT_FALSE(c.exists("/Good")) << "a refused write changes nothing";
  c.addValue("/Good", "ok");
  EXPECT_EQ(outcome([&] {
              c.rename("/Good", "no good");
              return "renamed";
            }),
            "status 2: KeldaConfig::StatusEx invalid element name, no good");
}

TEST(KeldaConfigWriters, CharacterReferencesInTextsAreDecodedOthersKept) {
  TempDir dir;
  KeldaConfig c;
  // Decoded are &amp;, &lt;, &#65; (A) and &#x42; (B). Kept as typed are the lone "&", the unknown
  // &bogus;, &#1;, which names a character XML 1.0 does not allow, and the final "&amp", which
  // lacks its semicolon.
  c.addValue("/E", "a &amp; b &lt;&#65;&#x42; & c &bogus; d&#1;&amp");
  const std::string expected = "a & b <AB & c &bogus; d&#1;&amp";
  EXPECT_EQ(c.get("/E"), expected);
  // The text in the store still holds plain ampersands and a "<". Saving has to escape them so
  // that loading gives back the same text; otherwise &bogus; would be read as an undeclared entity
  // and the load would fail.
  c.save(dir / "e.xml");
  KeldaConfig reloaded(dir / "e.xml");
  EXPECT_EQ(reloaded.get("/E"), expected);
}

TEST(KeldaConfigVisit, LeavesWithPathsAndListIndexes) {
  TempDir dir;
  writeFile(dir / "v.xml",
            "<root><A><X> one </X><Y>2</Y></A><L><I>a</I><I>b</I><J>c</J></L><E/></root>");
  KeldaConfig c(dir / "v.xml");
  std::vector<std::pair<std::string, std::string>> seen;
  // The callback adds elements to the store that is being visited, yet /Visited is absent from the
  // expected list: the walk covers the document as it was when visit() began. The callback must be
  // able to call back into the store, so visit() cannot hold a lock that addValue would wait for.
  c.visit([&](const std::string& path, const std::string& value) {
    seen.emplace_back(path, value);
    c.addValue("/Visited", "yes");  // the store may be used from the callback
  });
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/A/X", "one"}, {"/A/Y", "2"},   {"/L/[0]", "a"},
      {"/L/[1]", "b"}, {"/L/[2]", "c"}, {"/E", ""}};
  EXPECT_EQ(seen, expected);

  KeldaConfig empty;
  seen.clear();
  empty.visit(
      [&](const std::string& path, const std::string& value) { seen.emplace_back(path, value); });
  // An empty document still produces one call: the root has no children, so it is itself a leaf,
  // with an empty path and an empty value.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"", ""}}));
}

TEST(KeldaConfigSave, EmptyDocument) {
  TempDir dir;
  KeldaConfig c;
  // "0" is what getVersion() answers when the root has no version attribute. It is not written
  // out, as the saved root below shows.
  EXPECT_EQ(c.getVersion(), "0");
  c.save(dir / "empty.xml");
  EXPECT_EQ(readFile(dir / "empty.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root/>\n");
  EXPECT_EQ(std::filesystem::status(dir / "empty.xml").permissions(), std::filesystem::perms(0600));
}

TEST(KeldaConfigSave, RoundTripIsByteExact) {
  // The exact layout of a saved file: UTF-8, two blanks per level, a newline at the end and
  // childless empty elements in the short form. Three different routes to the same content have to
  // produce these bytes.
  const std::string golden =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<root version=\"7\">\n"
      "  <Rizirov>\n"
      "    <ListenPort>7400</ListenPort>\n"
      "    <Addresses>\n"
      "      <Address>127.0.0.1</Address>\n"
      "      <Address>127.0.0.2</Address>\n"
      "    </Addresses>\n"
      "  </Rizirov>\n"
      "  <Name>caf\xc3\xa9 &amp; &lt;b&gt;</Name>\n"
      "  <Flag>true</Flag>\n"
      "  <Empty/>\n"
      "</root>\n";
  TempDir dir;
  KeldaConfig built;
  built.setVersion("7");
  built.addValue("/Rizirov/ListenPort", 7400);
  built.addValue("/Rizirov/Addresses/Address", "127.0.0.1");
  built.addValue("/Rizirov/Addresses/Address", "127.0.0.2");
  // The value is given partly escaped. "&amp;" is decoded on the way in while "<b>" is taken
  // literally, so the store holds "& <b>", and saving escapes all of it again.
  built.addValue("/Name", "caf\xc3\xa9 &amp; <b>");
  built.addValue("/Flag", true);
  built.addValue("/Empty", "");
  built.save(dir / "built.xml");
  EXPECT_EQ(readFile(dir / "built.xml"), golden);

  // A hand-written file with other blanks and another encoding comes out in
  // the same layout.
  writeFile(dir / "hand.xml",
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<root version=\"7\">\n\t<Rizirov>"
            "<ListenPort>7400</ListenPort>\n   <Addresses>  <Address>127.0.0.1</Address>"
            "<Address>127.0.0.2</Address></Addresses></Rizirov>\n<Name>caf\xe9 &amp; &lt;b&gt;"
            "</Name><Flag>true</Flag><Empty></Empty>\n</root>");
  // The single ISO-8859-1 byte 0xe9 has to come out as the UTF-8 pair 0xc3 0xa9, the tabs and
  // uneven blanks between elements are replaced by the standard indentation, and <Empty></Empty>
  // becomes <Empty/>.
  KeldaConfig hand(dir / "hand.xml");
  hand.save(dir / "hand-saved.xml");
  EXPECT_EQ(readFile(dir / "hand-saved.xml"), golden);

  // Loading a file the store wrote itself and saving it again must not change a byte, so the
  // indentation is not taken for content and does not grow with each save.
  KeldaConfig again(dir / "built.xml");
  again.save(dir / "again.xml");
  EXPECT_EQ(readFile(dir / "again.xml"), golden);
  EXPECT_EQ(again.getVersion(), "7");
}

// A save (a commit's upgrade of quorumd.xml) keeps the mode the operator gave
// the file; a file it makes is the owner's alone.
TEST(KeldaConfigSave, KeepsTheFilesModeAndMakesNewFilesOwnerOnly) {
  using testsupport::octalMode;
  using testsupport::permissionBits;
  struct Case {
    const char* what;
    // No value means that the target does not exist before the save.
    std::optional<mode_t> existing;
    mode_t umask;
    const char* expected;
  };
  // Each kind of target is tried under two umasks where that matters. A new file has to be 0600
  // even with umask 000, so its mode cannot be left to the umask, and 0640 has to come back as
  // 0640, so the mode is taken over from the existing file and not fixed at 0600.
  const Case cases[] = {
      {"owner-only, umask 022", 0600, 022, "0600"},  {"owner-only, umask 000", 0600, 000, "0600"},
      {"group-readable", 0640, 022, "0640"},         {"new, umask 022", std::nullopt, 022, "0600"},
      {"new, umask 000", std::nullopt, 000, "0600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.existing) {
      writeFile(dir / "quorumd.xml", "<root/>");
      // chmod is not subject to the umask, so the starting mode is exact whatever mode writeFile
      // used.
      ASSERT_EQ(::chmod((dir / "quorumd.xml").c_str(), *c.existing), 0);
    }
    KeldaConfig config;
    config.addValue("/A", "saved");
    {
      // The changed umask covers the save alone and ends with the block, so neither the
      // preparation of the file nor the reload depends on it.
      testsupport::ScopedUmask umask(c.umask);
      config.save(dir / "quorumd.xml");
    }
    EXPECT_EQ(KeldaConfig(dir / "quorumd.xml").get("/A"), "saved");
    EXPECT_EQ(octalMode(permissionBits(dir / "quorumd.xml")), c.expected);
  }
}

TEST(KeldaConfigSave, FailuresKeepTheTargetAndLeaveNoTemporary) {
  TempDir dir;
  KeldaConfig c;
  c.addValue("/A", "x");

  // Starts with code 0, which the save is not expected to report, so the check for 6 below proves
  // that the assignment in the handler took place.
  KeldaConfig::StatusEx missingDir(0);
  try {
    c.save(dir / "missing" / "c.xml");
    FAIL() << "saved into a missing directory";
  } catch (const KeldaConfig::StatusEx& e) {
    missingDir = e;
  }
  EXPECT_EQ(missingDir.code(), 6);
  EXPECT_THAT(missingDir.detail(),
              StartsWith("error writing file " + (dir / "missing" / "c.xml").string()));

  // A non-empty directory in the target's place cannot be replaced.
  writeFile(dir / "target" / "inside", "keep");
  try {
    c.save(dir / "target");
    FAIL() << "replaced a directory";
  } catch (const KeldaConfig::StatusEx& e) {
    EXPECT_EQ(e.code(), 6);
    // The save writes a temporary beside the target and then moves it over. Here only the move
    // fails, so the message names both paths. The part after ".tmp." differs between saves and is
    // left out of the comparison.
    EXPECT_THAT(e.detail(), StartsWith("error " + std::to_string(EISDIR) + " moving file " +
                                       (dir / "target").string() + ".tmp."));
    EXPECT_THAT(e.detail(), HasSubstr(" over " + (dir / "target").string()));
  }
  EXPECT_EQ(readFile(dir / "target" / "inside"), "keep");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Only the directory that stood in the way may remain: the temporary of the failed move has been
  // removed, and the save into the missing directory has created nothing.
  EXPECT_EQ(names, std::vector<std::string>{"target"});
}

// The system's calls, except that syncing a directory fails with EIO.
class FailingDirectorySync : public platform::FileSyscallsImpl {
 public:
  // Opens through the real call and merely remembers the descriptor when a directory was asked
  // for, because fsync() later receives a number and no path.
  int open(const char* path, int flags, mode_t mode) override {
    int fd = FileSyscallsImpl::open(path, flags, mode);
    if ((flags & O_DIRECTORY) != 0) directoryFd_ = fd;
    return fd;
  }
  int fsync(int fd) override {
    // Ordinary files are still synced for real, so the save gets past writing and moving and fails
    // only at the directory step. The initial -1 matches no open descriptor.
    if (fd != directoryFd_) return FileSyscallsImpl::fsync(fd);
    errno = EIO;
    return -1;
  }

 private:
  int directoryFd_ = -1;
};

TEST(KeldaConfigSave, ReplacedButNotDurableIsNotReportedAsAFailedMove) {
  TempDir dir;
  writeFile(dir / "c.xml", "<root/>");
  KeldaConfig c;
  c.addValue("/A", "new");
  FailingDirectorySync syscalls;
  try {
    c.save(dir / "c.xml", syscalls);
    FAIL() << "a failed directory sync went unreported";
  } catch (const KeldaConfig::StatusEx& e) {
    EXPECT_EQ(e.code(), 6);
    // At this point the new content is already in place. The message therefore must not say that
    // the move failed: a caller who believed that would assume the old file was still there.
    EXPECT_EQ(e.detail(), "error " + std::to_string(EIO) + " making " + (dir / "c.xml").string() +
                              " durable: the file was replaced but may not survive a crash");
  }
  EXPECT_EQ(KeldaConfig(dir / "c.xml").get("/A"), "new");
}

TEST(KeldaConfigSave, SuccessfulSaveRemovesTemporariesThatKilledSavesLeft) {
  TempDir dir;
  // The leftover holds a half-written document under the name pattern of a temporary for c.xml.
  // The second leftover follows the same pattern but belongs to d.xml, and saving c.xml must leave
  // it alone.
  writeFile(dir / "c.xml.tmp.00112233445566ff", "<root><Half");
  writeFile(dir / "d.xml.tmp.00112233445566ff", "another file's");
  KeldaConfig c;
  c.save(dir / "c.xml");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator returns entries in no particular order, so the names are sorted before
  // they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"c.xml", "d.xml.tmp.00112233445566ff"}));
}

TEST(KeldaConfigLoad, FailedLoadKeepsTheDocument) {
  TempDir dir;
  // Each entity repeats the previous one ten times: a is 10 characters, b is 100, and i would be
  // 1000000000. The load has to end with a parse error instead of expanding that.
  const std::string lol =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
      "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\"><!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">"
      "]><root><x>&i;</x></root>";
  struct Case {
    const char* what;
    std::string content;  // "(none)": no file; "(dir)": a directory
    // The check below appends the file's path to this text, so the path must follow directly after
    // it in the detail. The last two rows show the system's errors in the same form as the
    // parser's, with the error number in parentheses.
    std::string detailPart;
  };
  const Case cases[] = {
      {"mismatched tag", "<root><a></root>", "tag root line 1(77): "},
      {"truncated", "<root><a>", "(77): "},
      {"empty file", "", "(4): "},
      {"text only", "hello", "(4): "},
      {"undeclared entity", "<root>&nope;</root>", "(26): "},
      {"entity expansion bomb", lol, "): "},
      {"missing file", "(none)", "No such file or directory(2): "},
      {"directory", "(dir)", "Is a directory(21): "},
  };
  KeldaConfig c;
  c.addValue("/Kept", "old");
  int n = 0;
  for (const Case& test : cases) {
    // Numbering the files keeps the rows apart, and the first row becomes bad0.xml, which the
    // constructor check after the loop uses again. A row placed first must therefore create a file
    // that cannot be loaded.
    std::filesystem::path file = dir / ("bad" + std::to_string(n++) + ".xml");
    if (test.content == "(dir)") {
      std::filesystem::create_directory(file);
    } else if (test.content != "(none)") {
      writeFile(file, test.content);
    }
    try {
      c.load(file);
      // ADD_FAILURE records the failure and goes on, where FAIL would leave the test and skip the
      // remaining rows.
      ADD_FAILURE() << test.what << ": loaded";
    } catch (const KeldaConfig::StatusEx& e) {
      EXPECT_EQ(e.code(), 1) << test.what;
      EXPECT_THAT(e.what(), StartsWith("KeldaConfig::StatusEx parse error, ")) << test.what;
      EXPECT_THAT(e.detail(), HasSubstr(test.detailPart + file.string())) << test.what;
      // The detail has to be one line, so line breaks in the parser's own message must not reach
      // it.
      EXPECT_THAT(e.detail(), ::testing::Not(HasSubstr("\n"))) << test.what;
    }
    // A load has to parse the new file completely before it replaces anything, so the old value is
    // still readable after each failure. The store is shared by all rows, which also shows that
    // repeated failures do no harm.
    EXPECT_EQ(c.get("/Kept"), "old") << test.what;
  }
  EXPECT_THROW(KeldaConfig(dir / "bad0.xml"), KeldaConfig::StatusEx);
  // An empty path is not treated as a missing file: the constructor accepts it and gives an empty
  // document.
  EXPECT_EQ(KeldaConfig(std::filesystem::path()).getVersion(), "0");
}

TEST(KeldaConfigLoad, ExternalEntitiesAreNotRead) {
  TempDir dir;
  writeFile(dir / "secret.txt", "SECRET");
  writeFile(dir / "x.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" +
                               (dir / "secret.txt").string() + "\">]>\n<root><a>&x;</a></root>");
  KeldaConfig c(dir / "x.xml");
  // The entity is declared, so the document loads, unlike one with an undeclared entity, but the
  // reference contributes no text. The save is checked too, because the content could otherwise
  // reappear when the tree is written out.
  EXPECT_EQ(c.get("/a"), "");
  c.save(dir / "saved.xml");
  EXPECT_THAT(readFile(dir / "saved.xml"), ::testing::Not(HasSubstr("SECRET")));
}

TEST(KeldaConfigConcurrency, ConcurrentSavesLeaveAWholeFileAndNoTemporaries) {
  TempDir dir;
  KeldaConfig c;
  for (int i = 0; i < 50; ++i) c.addValue("/Items/Item", i);
  const std::filesystem::path target = dir / "c.xml";
  std::atomic<bool> failed{false};
  // An exception that left the thread's function would end the whole program through
  // std::terminate, so it is caught here and recorded in a flag for the main thread.
  auto saver = [&] {
    for (int i = 0; i < 100; ++i) {
      try {
        c.save(target);
      } catch (const std::exception&) {
        failed = true;
      }
    }
  };
  auto writer = [&] {
    // Changes a text while the savers are writing, but never the number of items, so any state of
    // the store that gets saved has exactly 50 of them.
    for (int i = 0; i < 100; ++i) c.setValue("/Items/[0]", i);
  };
  std::thread a(saver), b(saver), w(writer);
  a.join();
  b.join();
  w.join();
  // A successful save clears away leftover temporaries of the same target. With two savers at
  // work, neither may remove the file the other is still writing, since that save would then fail
  // and set this flag.
  EXPECT_FALSE(failed);
  KeldaConfig loaded(target);
  EXPECT_EQ(loaded.getNode("/Items").size(), 50u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"c.xml"});
}

TEST(KeldaConfigConcurrency, ReadersSeeTheOldOrTheNewDocumentAcrossLoads) {
  TempDir dir;
  writeFile(dir / "one.xml", "<root><V>1</V><Name>one</Name></root>");
  writeFile(dir / "two.xml", "<root><V>2</V><Name>two</Name></root>");
  KeldaConfig c(dir / "one.xml");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> reads{0};
  auto reader = [&] {
    // The root handle is taken once, before the loads and swaps, and used throughout. If it
    // stopped working, the read below would return its default 0, which counts as bad.
    KeldaConfig::Node root = c.root();
    while (!stop) {
      int v = c.getValue<int>(root, "/V", 0);
      // The number and the name are judged separately because the document may be replaced between
      // the two reads; only each single read has to come from a whole document.
      if (v != 1 && v != 2) ++bad;
      std::optional<std::string> name = c.get("Name");
      if (name != "one" && name != "two") ++bad;
      ++reads;
    }
  };
  std::thread r1(reader), r2(reader);
  KeldaConfig other;
  for (int i = 0; i < 200; ++i) {
    // Even rounds load two.xml and odd rounds one.xml, and the swap then brings in the other
    // store's copy of one.xml. The readers therefore meet replacement by load() as well as by
    // swap().
    c.load(dir / (i % 2 ? "one.xml" : "two.xml"));
    other.load(dir / "one.xml");
    c.swap(other);
  }
  // The 200 rounds may finish before the readers have had a turn, so the test waits for some
  // completed reads; zero reads would otherwise pass as zero errors.
  ASSERT_TRUE(testsupport::waitUntil([&] { return reads > 10; }));
  stop = true;
  r1.join();
  r2.join();
  EXPECT_EQ(bad, 0);
}

TEST(KeldaConfigHandles, HandleOfAGoneElementDesignatesNothing) {
  TempDir dir;
  writeFile(dir / "other.xml", "<root><A><B><C>1</C></B></A></root>");
  struct Case {
    const char* what;
    std::function<void(KeldaConfig&)> change;
  };
  // Each change takes away the C that the handle was obtained for. After load and swap there is a
  // new element at the same path /A/B/C, and the old handle must not attach itself to it: a handle
  // stands for an element, not for a path.
  const Case cases[] = {
      {"remove the element", [](KeldaConfig& c) { c.remove("/A/B/C"); }},
      {"remove an ancestor", [](KeldaConfig& c) { c.remove("/A"); }},
      {"setValue on an ancestor", [](KeldaConfig& c) { c.setValue("/A/B", "flat"); }},
      {"setValue by index on the parent",
       [](KeldaConfig& c) { c.setValue(c.getNode("/A"), 0, "flat"); }},
      {"load", [&dir](KeldaConfig& c) { c.load(dir / "other.xml"); }},
      {"clear", [](KeldaConfig& c) { c.clear(); }},
      {"swap",
       [](KeldaConfig& c) {
         // After the swap this local store owns the original tree and destroys it when the lambda
         // returns, so the handle's element is really gone by the time it is used.
         KeldaConfig other;
         other.addValue("/A/B/C", "2");
         c.swap(other);
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    KeldaConfig c;
    // C gets a child so that its size, its name and the lookup of "D" would all give something
    // other than the empty answers expected below if the handle still worked.
    c.addValue("/A/B/C/D", "deep");
    KeldaConfig::Node node = c.getNode("/A/B/C");
    ASSERT_TRUE(node.valid());
    ASSERT_EQ(node.name(), "C");
    test.change(c);

    // Every use goes through the check; AddressSanitizer would report any
    // read of the freed element.
    EXPECT_FALSE(node.valid());
    // For a gone element the answer depends on the kind of call. Plain reads and optional lookups
    // give empty results, required ones and setValue throw a StatusEx as for a missing element,
    // and calls that need the element itself, to rename it or to add below it, throw
    // std::logic_error. remove() has nothing to do and returns.
    EXPECT_EQ(node.size(), 0u);
    EXPECT_EQ(node.name(), "");
    EXPECT_EQ(c.get(node, "D"), std::nullopt);
    EXPECT_EQ(c.get(node, 0), std::nullopt);
    EXPECT_FALSE(c.getNode(node, "D", false).valid());
    EXPECT_FALSE(c.getListNode(node, 0, false).valid());
    EXPECT_EQ(outcome([&] { return c.getListValue(node, 0); }),
              "status 5: KeldaConfig::StatusEx index out of range, 0");
    EXPECT_EQ(outcome([&] {
                c.setValue(node, "D", "x");
                return std::string("set");
              }),
              "status 4: KeldaConfig::StatusEx element not found, D");
    EXPECT_THROW(node.setName("E"), std::logic_error);
    EXPECT_THROW(c.addValue(node, "D", "x"), std::logic_error);
    EXPECT_THROW(c.createNode(node, "D"), std::logic_error);
    c.remove(node, "D");  // nothing
    EXPECT_TRUE(c.root().valid());
  }
}

TEST(KeldaConfigHandles, HandlesOfElementsStillThereKeepWorking) {
  KeldaConfig c;
  c.addValue("/A/B/T", "t");
  c.addValue("/A/Other/X", "x");
  c.addValue("/A/List/Item", "0");
  c.addValue("/A/List/Item", "1");
  KeldaConfig::Node a = c.getNode("/A");
  KeldaConfig::Node b = c.getNode("/A/B");
  KeldaConfig::Node list = c.getNode("/A/List");
  KeldaConfig::Node second = c.getListNode(list, 1);

  // Changes close to the held elements must not disturb them. Replacing the text of T affects what
  // is below B but not B itself, and changing item 0 of the list leaves the handle to item 1
  // intact.
  c.remove("/A/Other");              // a sibling
  c.setValue("/A/B/T", "changed");   // a child's text
  c.setValue(list, 0, "zero");       // a sibling's text
  c.addValue("/A/New", "appended");  // growth elsewhere
  c.getNode("/A/New").setName("Renamed");

  EXPECT_EQ(c.get(b, "T"), "changed");
  EXPECT_EQ(b.name(), "B");
  // B, List and Renamed remain: Other was removed and New was added, then renamed through a
  // temporary handle.
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(c.getListValue(list, 0), "zero");
  EXPECT_EQ(second.name(), "Item");
  // A handle taken again on the same element works alongside the first.
  KeldaConfig::Node again = c.getNode("/A/List/[1]");
  // Both handles refer to the one element, so a name set through one is seen through the other,
  // and removing the element invalidates both together.
  again.setName("Last");
  EXPECT_EQ(second.name(), "Last");
  c.remove(list, "[1]");
  EXPECT_FALSE(second.valid());
  EXPECT_FALSE(again.valid());
  EXPECT_TRUE(list.valid());
}

TEST(KeldaConfigConcurrency, HandlesUsedWhileTheirElementsAreRemoved) {
  KeldaConfig c;
  c.addValue("/A/B/C", "c");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> uses{0};
  auto user = [&] {
    while (!stop) {
      // Asks for an optional node because /A/B is often absent here. A required lookup would throw
      // inside the thread and end the program.
      KeldaConfig::Node node = c.getNode(c.root(), "/A/B", false);
      std::optional<std::string> text = c.get(node, "C");
      if (text && *text != "c") ++bad;
      std::string name = node.name();
      // The element may vanish between any two of these calls, so each result is judged alone: an
      // empty name or an absent text is as correct as "B" or "c", and only something else is an
      // error.
      if (!name.empty() && name != "B") ++bad;
      if (node.size() > 1) ++bad;
      ++uses;
    }
  };
  std::thread u1(user), u2(user);
  for (int i = 0; i < 2000; ++i) {
    // Removing A first keeps the tree at one C. Without it a second addValue would append another
    // C to B, and the users would count the size of 2 as bad.
    c.remove("/A");
    c.addValue("/A/B/C", "c");
    // Setting a text on A replaces its children, so B disappears in a second way besides remove();
    // clear() every fifth round is the third.
    if (i % 3 == 0) c.setValue("/A", "flat");
    if (i % 5 == 0) c.clear();
  }
  ASSERT_TRUE(testsupport::waitUntil([&] { return uses > 10; }));
  stop = true;
  u1.join();
  u2.join();
  EXPECT_EQ(bad, 0);
}

// Sets RIZIROV_INSTALL_DIR for one test and restores the variable and the
// instance override afterwards.
class InstallLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = platform::getEnvironment(platform::kInstallDirVariable);
    platform::setEnvironment(platform::kInstallDirVariable, "/opt/prog");
  }
  void TearDown() override {
    // The override is shared by the whole process and would redirect the directories of later
    // tests, so it is cleared even though not every test sets it. An empty path means no override.
    KeldaConfig::setInstanceDirOverride({});
    // An unset variable is restored by unsetting it and not by setting it to "", so that later
    // tests find the environment as it was.
    if (saved_) {
      platform::setEnvironment(platform::kInstallDirVariable, *saved_);
    } else {
      ::unsetenv(platform::kInstallDirVariable);
    }
  }

  std::optional<std::string> saved_;
};

TEST_F(InstallLayout, DirectoriesFollowTheInstallationAndTheInstanceId) {
  EXPECT_EQ(KeldaConfig::installDir(), "/opt/prog");
  EXPECT_EQ(KeldaConfig::instanceDir(0), "/opt/prog/var/keldafs/0");
  EXPECT_EQ(KeldaConfig::instanceDir(-3), "/opt/prog/var/keldafs/-3");
  EXPECT_EQ(KeldaConfig::staticDir(0), "/opt/prog/var/keldafs/0/myconf/static");
  EXPECT_EQ(KeldaConfig::nonstaticDir(12), "/opt/prog/var/keldafs/12/myconf/nonstatic");

  KeldaConfig::setInstanceDirOverride("/elsewhere/inst");
  // With an override in force the instance id no longer matters: the same directory comes back for
  // 0, 1 and -1, with the subdirectories still appended to it.
  for (int id : {0, 1, -1}) {
    EXPECT_EQ(KeldaConfig::instanceDir(id), "/elsewhere/inst");
    EXPECT_EQ(KeldaConfig::staticDir(id), "/elsewhere/inst/myconf/static");
  }
  KeldaConfig::setInstanceDirOverride({});
  EXPECT_EQ(KeldaConfig::instanceDir(1), "/opt/prog/var/keldafs/1");
}

TEST_F(InstallLayout, MissingInstallationVariableIsCode6) {
  // A variable that is set but empty has to be treated like an unset one; otherwise the results
  // would be paths starting at the file system's root.
  for (bool empty : {false, true}) {
    if (empty) {
      platform::setEnvironment(platform::kInstallDirVariable, "");
    } else {
      ::unsetenv(platform::kInstallDirVariable);
    }
    // No override is set here, so the directories of an instance depend on the variable as well,
    // and their functions must pass on the same error as installDir().
    for (const auto& call : std::vector<std::function<void()>>{
             [] { KeldaConfig::installDir(); }, [] { KeldaConfig::staticDir(0); },
             [] { KeldaConfig::nonstaticDir(0); }}) {
      EXPECT_EQ(outcome([&] {
                  call();
                  return "found";
                }),
                "status 6: KeldaConfig::StatusEx error, Environment variable error: "
                "RIZIROV_INSTALL_DIR")
          << (empty ? "empty" : "unset");
    }
  }
}

TEST(KeldaConfigModulePath, IsThisProgram) {
  std::filesystem::path path = KeldaConfig::modulePath();
  EXPECT_TRUE(path.is_absolute());
  // This is the name of the program the tests are linked into, so renaming that program means
  // changing the name here.
  EXPECT_EQ(path.filename(), "common_tests");
}

}  // namespace

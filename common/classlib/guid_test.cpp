/*
 * Checks Guid parsing, streaming, ordering, hashing and generation directly, and the process-wide
 * node identifier in child processes. Tables of inputs are compared with one sample value,
 * kSample. For the node identifier, inFreshInstallation builds a temporary instance directory and
 * sets the environment and the global instance id before the steps of a case run. Those steps
 * collect their results in a string stream, mostly through tryLoad, and EXPECT_IN_CHILD compares
 * the whole string with the expected one.
 */
#include "common/classlib/guid.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>
#include <boost/uuid/uuid.hpp>

#include "common/classlib/keldaconfig.h"
#include "common/classlib/singleton.h"
#include "platform/environment.h"
#include "testsupport/temp_dir.h"

namespace {

const char kSample[] = "01234567-89ab-cdef-0123-456789abcdef";

TEST(GuidTest, ParsesAcceptedFormsAndPrintsTheCanonicalOne) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: rejected
  };
  const Case cases[] = {
      {"01234567-89ab-cdef-0123-456789abcdef", kSample},
      {"01234567-89AB-CDEF-0123-456789ABCDEF", kSample},
      {"0123456789abcdef0123456789ABCDEF", kSample},
      {"{01234567-89Ab-cdef-0123-456789abcdef}", kSample},
      {"{0123456789abcdef0123456789abcdef}", kSample},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"0123456789abcdef0123456789abcde", nullptr},        // 31 digits
      {"0123456789abcdef0123456789abcdef0", nullptr},      // 33 digits
      {"01234567-89ab-cdef0123-456789abcdef", nullptr},    // one dash missing
      {"01234567-89abcdef0123456789abcdef", nullptr},      // only the first dash
      {"0123456-789ab-cdef-0123-456789abcdef", nullptr},   // dash out of place
      {"{01234567-89ab-cdef-0123-456789abcdef", nullptr},  // "{" without "}"
      {"01234567-89ab-cdef-0123-456789abcdef}", nullptr},  // "}" without "{"
      {"01234567-89ab-cdef-0123-456789abcdef ", nullptr},  // trailing character
      {"01234567-89ab-cdef-0123-456789abcdeg", nullptr},   // not hexadecimal
      {" 01234567-89ab-cdef-0123-456789abcdef", nullptr},  // leading blank
      {"", nullptr},
      {"{}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Accepted texts are checked by a round trip: parsing and printing must give the dashed
    // lower-case form, so "0123456789abcdef0123456789ABCDEF" comes back as kSample.
    if (c.canonical != nullptr) {
      EXPECT_EQ(Guid::fromString(c.text).toString(), c.canonical);
      continue;
    }
    try {
      Guid::fromString(c.text);
      // Reached when fromString returns normally for a text that has to be rejected. An exception
      // of another type passes the handler below and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid uuid string");
    }
  }
}

TEST(GuidTest, StreamsTheDashedFormOnly) {
  struct Case {
    const char* input;
    bool ok;
  };
  const Case cases[] = {
      {"01234567-89ab-cdef-0123-456789abcdef", true},
      {" \n\t01234567-89AB-CDEF-0123-456789ABCDEF and more", true},
      {"0123456789abcdef0123456789abcdef", false},
      {"{01234567-89ab-cdef-0123-456789abcdef}", false},
      {"01234567-89ab-cdef-0123-456789abcde", false},  // ends early
      {"01234567_89ab-cdef-0123-456789abcdef", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    // Starts from a value that no row contains, so a failed read that changed its target, even to
    // nil, would show in the last comparison.
    Guid guid = allFdGuid;
    in >> guid;
    // fail() ignores the end-of-file bit. A good identifier that ends the input may set that bit,
    // and the read still counts as successful.
    EXPECT_EQ(!in.fail(), c.ok);
    EXPECT_EQ(guid, c.ok ? Guid::fromString(kSample) : allFdGuid);
  }
  std::ostringstream out;
  out << Guid::fromString("01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(out.str(), kSample);
}

TEST(GuidTest, ConstantsAndBytes) {
  EXPECT_TRUE(nilGuid.isNil());
  EXPECT_TRUE(Guid().isNil());
  EXPECT_FALSE(allOnesGuid.isNil());
  EXPECT_EQ(nilGuid.toString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(allOnesGuid.toString(), "ffffffff-ffff-ffff-ffff-ffffffffffff");
  EXPECT_EQ(allFdGuid.toString(), "fdfdfdfd-fdfd-fdfd-fdfd-fdfdfdfdfdfd");

  const unsigned char raw[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  Guid fromRaw = Guid::fromBytes(raw);
  EXPECT_EQ(fromRaw.toString(), kSample);
  // Compares the stored bytes with the input directly, so an error that cancels out between
  // storing and printing would still be found.
  EXPECT_TRUE(std::equal(fromRaw.bytes().begin(), fromRaw.bytes().end(), raw));
}

// The leading byte 0x80 is negative when taken as a signed char and would then sort before 0x00.
// Expecting low < high therefore pins the unsigned comparison.
TEST(GuidTest, OrdersBytesAsUnsigned) {
  Guid low = Guid::fromString("00000000-0000-0000-0000-000000000001");
  Guid high = Guid::fromString("80000000-0000-0000-0000-000000000000");
  Guid last = Guid::fromString("80000000-0000-0000-0000-0000000000ff");
  EXPECT_LT(low, high);
  EXPECT_LT(high, last);
  EXPECT_GT(allOnesGuid, last);
  EXPECT_LE(low, low);
  EXPECT_GE(high, low);
  EXPECT_NE(low, high);

  // The set sorts with operator<, while is_sorted compares the printed strings. Both orders must
  // agree, which works because the digits come before the letters a to f in ASCII.
  std::set<Guid> ordered = {allOnesGuid, last, nilGuid, high, low};
  std::vector<std::string> texts;
  for (const auto& g : ordered) texts.push_back(g.toString());
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
  EXPECT_EQ(texts.size(), 5u);
}

TEST(GuidTest, HashesLikeBoostUuid) {
  Guid g = Guid::fromString(kSample);
  boost::uuids::uuid u;
  std::copy(g.bytes().begin(), g.bytes().end(), u.begin());
  EXPECT_EQ(hash_value(g), boost::uuids::hash_value(u));
  // The std::hash specialisation has to give the same value as hash_value, since unordered
  // containers use the former.
  EXPECT_EQ(std::hash<Guid>()(g), boost::uuids::hash_value(u));

  // The sample is listed twice and must collapse into one entry, so three initial values leave a
  // set of two.
  std::unordered_set<Guid> set = {g, nilGuid, g};
  EXPECT_EQ(set.size(), 2u);
}

TEST(GuidTest, GeneratedIdsAreRandomVersion4AndDistinct) {
  std::mutex mutex;
  std::set<Guid> seen;  // guarded by mutex
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Generated outside the lock so that calls from the four threads can overlap; the mutex
        // protects just the set.
        Guid g = Guid::generate();
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert(g);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads times 500 identifiers make 2000. The set drops duplicates, so a repeated
  // identifier would lower the count.
  ASSERT_EQ(seen.size(), 2000u);
  for (const auto& g : seen) {
    std::string text = g.toString();
    // In the text, index 14 is the first digit of the third group (8 digits, dash, 4 digits, dash)
    // and holds the version. Index 19 starts the fourth group, whose top two bits are 10 for this
    // variant, which leaves the digits 8, 9, a and b.
    ASSERT_EQ(text[14], '4') << text;
    ASSERT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
  }
}

// --- This node's identifier -------------------------------------------------
//
// getNodeId() loads once per process, so each case runs in a child process of
// its own (a fresh run of this test binary) and prints what it saw on standard
// error, which the parent matches.

// In a fresh installation directory: writes "myguid" (unless `content` is
// null), runs `steps` and returns what they printed.
std::string inFreshInstallation(
    const char* content, size_t size,
    const std::function<void(const std::filesystem::path&, std::ostream&)>& steps) {
  testsupport::TempDir install;
  // Must match the path that KeldaConfig::instanceDir() builds for instance 0, because getNodeId()
  // looks for the file there.
  std::filesystem::path instance = install.path() / "var" / "keldafs" / "0";
  std::filesystem::create_directories(instance);
  // The explicit size keeps an empty file (size 0) distinct from no file (null), two cases with
  // different expected errors.
  if (content != nullptr) testsupport::writeFile(instance / "myguid", std::string(content, size));
  platform::setEnvironment(platform::kInstallDirVariable, install.path().string());
  setGlobalInstanceId(0);
  std::ostringstream out;
  steps(instance / "myguid", out);
  return out.str();
}

// Turns the outcome of one load into a short text ending in ";", so that several loads can be
// chained in one expected string. filesystem_error derives from runtime_error and has to be caught
// first, or a missing file would be reported through the second handler.
void tryLoad(std::ostream& out) {
  try {
    Guid id = getNodeId();
    out << "id " << id << ";";
  } catch (const std::filesystem::filesystem_error&) {
    out << "file-system error;";
  } catch (const std::runtime_error& e) {
    std::string what = e.what();
    // The message contains a temporary path that differs between runs. Cutting after the last "/"
    // leaves the stable part, myguid" is corrupt.
    std::size_t slash = what.rfind('/');
    out << "error " << (slash == std::string::npos ? what : what.substr(slash + 1)) << ";";
  }
}

// Runs `body` in a child process and expects it to print exactly `expected`.
#define EXPECT_IN_CHILD(body, expected)   \
  EXPECT_EXIT(                            \
      {                                   \
        std::string seen = (body);        \
        std::fputs(seen.c_str(), stderr); \
        std::fflush(stderr);              \
        std::_Exit(0);                    \
      },                                  \
      ::testing::ExitedWithCode(0), std::string("^") + (expected) + "$")

TEST(NodeIdTest, ReadsTheIdentityFileOfEachAcceptedSize) {
  // This style starts the test binary again instead of continuing from a fork, so the child does
  // not inherit an identifier already loaded in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string content;
    std::string expected;
  };
  // The 32 digits are padded with four blanks in a row below, giving 36 bytes, the length of the
  // dashed form. That makes the text, not the size, the reason for the error.
  const std::string text = "0123456789ABCDEF0123456789abcdef";  // no dashes: not the file form
  const Case cases[] = {
      {kSample, std::string("id ") + kSample + ";"},
      {std::string(kSample) + "\n", std::string("id ") + kSample + ";"},
      {"01234567-89AB-CDEF-0123-456789ABCDEF\r", std::string("id ") + kSample + ";"},
      {std::string(kSample) + "\r\n", "error myguid\" is corrupt;"},  // 38 bytes
      {std::string(kSample).substr(0, 35), "error myguid\" is corrupt;"},
      {"", "error myguid\" is corrupt;"},
      // Right size, wrong text: must fail rather than leave the node nil.
      {text + "    ", "error myguid\" is corrupt;"},
      {"{01234567-89ab-cdef-0123-456789abcdef", "error myguid\" is corrupt;"},
      {"01234567-89ab-cdef-0123-456789abcdeg", "error myguid\" is corrupt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_IN_CHILD(inFreshInstallation(c.content.data(), c.content.size(),
                                        [](const auto&, std::ostream& out) { tryLoad(out); }),
                    c.expected);
  }
}

TEST(NodeIdTest, MissingFileFailsUntilItAppearsThenTheIdStays) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto steps = [](const std::filesystem::path& file, std::ostream& out) {
    // Three loads show the life of the identifier: the first fails without a file, the second
    // reads the sample, and the third still returns it.
    tryLoad(out);
    testsupport::writeFile(file, kSample);
    tryLoad(out);
    // Loaded once: later changes of the file or setNodeId() do not matter.
    testsupport::writeFile(file, "ffffffff-ffff-ffff-ffff-ffffffffffff");
    setNodeId(allFdGuid);
    tryLoad(out);
  };
  EXPECT_IN_CHILD(inFreshInstallation(nullptr, 0, steps),
                  std::string("file-system error;id ") + kSample + ";id " + kSample + ";");
}

TEST(NodeIdTest, CorruptErrorQuotesThePath) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto steps = [](const std::filesystem::path& file, std::ostream& out) {
    testsupport::TempDir odd;
    std::filesystem::path dir = odd.path() / "a\"b&c";
    testsupport::writeFile(dir / "myguid", "short");
    // The override takes precedence over the installation directory, so the load reads the short
    // file in the oddly named directory.
    KeldaConfig::setInstanceDirOverride(dir);
    try {
      getNodeId();
    } catch (const std::runtime_error& e) {
      // The message quotes the path with "&" as the escape character, so a"b&c appears as a&"b&&c.
      std::string expected = "\"" + odd.path().string() + "/a&\"b&&c/myguid\" is corrupt";
      // On a mismatch the actual message is printed, which puts it into the failure report of the
      // parent.
      out << (e.what() == expected ? "quoted" : e.what());
    }
    (void)file;
  };
  EXPECT_IN_CHILD(inFreshInstallation(nullptr, 0, steps), "quoted");
}

TEST(NodeIdTest, SetNodeIdBeforeTheFirstLoadIsKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto steps = [](const std::filesystem::path&, std::ostream& out) {
    // No file exists in this installation, so a successful load proves that the identifier came
    // from setNodeId().
    setNodeId(allFdGuid);
    tryLoad(out);  // no file needed
  };
  EXPECT_IN_CHILD(inFreshInstallation(nullptr, 0, steps),
                  "id fdfdfdfd-fdfd-fdfd-fdfd-fdfdfdfdfdfd;");
}

}  // namespace

/*
 * Checks view texts, digests, base vault names, key scoping and view id parsing, mostly through
 * tables of inputs with their expected results. The exact strings matter, because a changed byte
 * in the printed form changes the digest and with it the vault name. One test switches a
 * process-wide OpenSSL setting and has to put it back before it ends, or later digests in the same
 * process would be affected.
 */
#include "raru/vault/view.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <boost/lexical_cast.hpp>

namespace raru {
namespace {

// The three nodes are in ascending order, kA, kB, kC, which the tests of sorted output rely on.
const std::string kA = "00000000-0000-0000-0000-00000000000a";
const std::string kB = "00000000-0000-0000-0000-00000000000b";
const std::string kC = "ffffffff-0000-0000-0000-000000000000";

bool isLowerHex(const std::string& text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(View, TextsThatParseAndTheirCanonicalForm) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  const Case cases[] = {
      {"[ ]", "[ ]"},
      {"[ " + kA + "(1), ]", "[ " + kA + "(1), ]"},
      // Upper-case digits print in lower case.
      {"[ 00000000-0000-0000-0000-00000000000A(3), ]", "[ " + kA + "(3), ]"},
      // Descending members print ascending.
      {"[ " + kC + "(2), " + kA + "(1), ]", "[ " + kA + "(1), " + kC + "(2), ]"},
      // A repeated node keeps its first weight.
      {"[ " + kA + "(1), " + kA + "(7), ]", "[ " + kA + "(1), ]"},
      // Leading zeros go; 0 and the largest unsigned 32-bit weight are valid.
      {"[ " + kA + "(007), ]", "[ " + kA + "(7), ]"},
      {"[ " + kA + "(0), ]", "[ " + kA + "(0), ]"},
      {"[ " + kA + "(4294967295), ]", "[ " + kA + "(4294967295), ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(View(c.text).toString(), c.canonical);
    // Differently written texts of one view must share a digest, since it is computed from the
    // canonical form and not from the input.
    EXPECT_EQ(View(c.text).digest(), View(c.canonical).digest());
  }
}

TEST(View, MalformedTextsAreRefusedWithTheText) {
  const std::string member = kA + "(1), ";
  // Each entry departs from the grammar in a small way: a missing blank, text after "]", a sign or
  // blank in the weight, a node one digit short or long, or a second member cut off after 20
  // characters. That last one shows that a good first member does not save the text.
  const std::string refused[] = {
      "",
      "[]",
      "[ ] ",
      "[ ]x",
      " [ ]",
      "[ " + kA + "(1)]",
      "[ " + kA + "(1),]",
      "[ " + kA + "( 1), ]",
      "[ " + kA + "(+1), ]",
      "[ " + kA + "(-1), ]",
      "[ " + kA + "(), ]",
      "[ " + kA.substr(1) + "(1), ]",
      "[ " + kA + "0(1), ]",
      "[ " + member + member.substr(0, 20),
      "[ 0000000g-0000-0000-0000-00000000000a(1), ]",
      "[ " + member + "]\n",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    try {
      // The object needs a name: the statement `View(text);` would declare a new variable called
      // text instead of parsing.
      View view(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid or malformed view string: " + text);
    }
  }
  // 2^32 is one more than the largest weight. The text is well formed, so it passes the scan and
  // fails only in the conversion, with an exception type that is not a std::runtime_error.
  EXPECT_THROW(View("[ " + kA + "(4294967296), ]"), boost::bad_lexical_cast);
}

TEST(View, EmptyViewNamesTheNullBaseVault) {
  const View empty;
  EXPECT_EQ(empty.toString(), "[ ]");
  // The null base vault's name is written out as a constant in the code; comparing it with a
  // computed digest keeps the two from drifting apart.
  EXPECT_EQ(empty.digest(), "cdcd5c9a3a475f2298b5ee3f4258f8207ba10879");
  EXPECT_EQ(baseVaultId(empty), nullBaseVaultId);
  EXPECT_EQ(nullBaseVaultId, "Base+cdcd5c9a3a475f2298b5ee3f4258f8207ba10879");
  EXPECT_EQ(baseVaultPrefix, "Base+");
  EXPECT_EQ(keySeparator, "+");
}

TEST(View, DigestIsFortyLowerHexDigitsAndDependsOnMembersOnly) {
  View view;
  // kB goes in before kA so that insertion order would show in the digest if the map did not sort.
  view.insert(Guid::fromString(kB), 2);
  view.insert(Guid::fromString(kA), 1);
  EXPECT_FALSE(view.insert(Guid::fromString(kA), 9));
  EXPECT_EQ(view.find(Guid::fromString(kA))->second, 1u);
  const std::string digest = view.digest();
  EXPECT_EQ(digest.size(), 40u);
  EXPECT_TRUE(isLowerHex(digest));
  EXPECT_EQ(baseVaultId(view), "Base+" + digest);
  EXPECT_EQ(baseVaultId(view).size(), 45u);
  EXPECT_NE(digest, View().digest());
  // The same members in descending order and with a leading zero in one weight: neither may reach
  // the digest.
  EXPECT_EQ(View("[ " + kB + "(2), " + kA + "(01), ]").digest(), digest);
}

// With FIPS properties required and no FIPS provider, SHA-1 cannot be
// fetched: the digest engine fails as a broken installation would.
TEST(View, WithoutADigestNoBaseVaultIsNamed) {
  View view;
  view.insert(Guid::generate(), 1);
  ASSERT_EQ(EVP_default_properties_enable_fips(nullptr, 1), 1);
  const std::string digest = view.digest();
  // The outcome is only noted here and checked later, so that no failed assertion leaves the
  // function before the setting is restored.
  bool threw = false;
  try {
    baseVaultId(view);
  } catch (const std::runtime_error& e) {
    threw = std::string(e.what()).find("no digest") != std::string::npos;
  }
  // Must come before the skip below, which returns from the test at once.
  EVP_default_properties_enable_fips(nullptr, 0);
  if (!digest.empty()) GTEST_SKIP() << "a FIPS provider is installed here";
  EXPECT_TRUE(threw);
  // Shows that the restored setting makes digests work again.
  EXPECT_EQ(view.digest().size(), 40u);
}

TEST(View, MigrationTest) {
  struct Case {
    std::vector<std::uint32_t> weights;
    bool migration;
  };
  // Three members above 1 are the least that count: {2, 2, 1} has two. The weight 0xffffffff would
  // be -1 if compared as signed, leaving only 2 and 3 as heavy, so that row fails unless the
  // comparison is unsigned.
  const Case cases[] = {
      {{2, 2, 2}, true},     {{2, 2, 1}, false},          {{100, 100}, false},
      {{1, 1, 1, 1}, false}, {{0xffffffffu, 2, 3}, true},
  };
  for (const auto& c : cases) {
    View view;
    // Each weight needs a node of its own, because insert drops a second weight for the same node.
    for (auto weight : c.weights) view.insert(Guid::generate(), weight);
    EXPECT_EQ(view.isMigrationView(), c.migration) << view.toString();
  }
}

TEST(View, ScopingOfKeys) {
  EXPECT_EQ(scopeKey("vault", "key"), "vault+key");
  EXPECT_EQ(scopeKey("vault", ""), "vault+");
  EXPECT_EQ(unscopeKey("vault+a+b"), "a+b");
  EXPECT_EQ(unscopeKey("plain"), "plain");
  EXPECT_EQ(unscopeKey("vault+"), "");
  EXPECT_EQ(unscopeKey(nullBaseVaultId), "cdcd5c9a3a475f2298b5ee3f4258f8207ba10879");
  const std::pair<const std::string, std::string> entry("vault+key", "value");
  EXPECT_EQ(unscopeKeyValue(entry), (std::pair<std::string, std::string>("key", "value")));
}

TEST(View, ViewIdParseNeverThrows) {
  struct Case {
    std::string text;
    boost::system::errc::errc_t error;
    std::int64_t value;
  };
  using boost::system::errc::invalid_argument;
  using boost::system::errc::result_out_of_range;
  using boost::system::errc::success;
  // The long number ending in "x" is malformed rather than out of range, so the parser has to read
  // on after an overflow. The last row passes its length explicitly; without it the string would
  // end before the NUL and parse as 1.
  const Case cases[] = {
      {"1", success, 1},
      {"0", success, 0},
      {"-5", success, -5},
      {"9223372036854775807", success, INT64_MAX},
      {"-9223372036854775808", success, INT64_MIN},
      {"0009", success, 9},
      {"9223372036854775808", result_out_of_range, 0},
      {"-9223372036854775809", result_out_of_range, 0},
      {"99999999999999999999999", result_out_of_range, 0},
      {"", invalid_argument, 0},
      {"-", invalid_argument, 0},
      {"+1", invalid_argument, 0},
      {" 1", invalid_argument, 0},
      {"1 ", invalid_argument, 0},
      {"1x", invalid_argument, 0},
      {"99999999999999999999999x", invalid_argument, 0},
      {std::string("1\0", 2), invalid_argument, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 42, so finding it afterwards proves that a failed parse left the variable
    // alone.
    std::int64_t value = 42;
    const auto error = parseViewId(c.text, value);
    if (c.error == success) {
      EXPECT_FALSE(error);
    } else {
      EXPECT_EQ(error, make_error_code(c.error));
    }
    EXPECT_EQ(value, c.error == success ? c.value : 42);
  }
}

}  // namespace
}  // namespace raru

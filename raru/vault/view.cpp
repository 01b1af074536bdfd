/*
 * Turns a replica set into one canonical text and back, hashes that text to name a base vault, and
 * joins or splits the keys stored there. Parsing scans the whole input into string tokens before
 * inserting any, and the ordered map then decides what is printed. The digest is taken over the
 * printed text, so views with equal members get the same vault name however their input was
 * written. The view id parser stands apart: it reports bad input through an error code, not an
 * exception.
 */
#include "raru/vault/view.h"

#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>
#include <boost/lexical_cast.hpp>

namespace raru {

// Keep this order: each constant is built from those above it, and the constants of one source
// file are initialised in the order of their definitions.
const std::string keySeparator = "+";
const std::string baseVaultPrefix = "Base" + keySeparator;
const std::string nullBaseVaultId = baseVaultPrefix + "cdcd5c9a3a475f2298b5ee3f4258f8207ba10879";

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

[[noreturn]] void malformed(const std::string& text) {
  throw std::runtime_error("Invalid or malformed view string: " + text);
}

// Reads one member "<guid>(<digits>), " at `at`; returns false (position
// unspecified) when the text there is not one.
bool readMember(const std::string& text, std::size_t& at, std::string& node, std::string& weight) {
  static const std::size_t kGroups[] = {8, 4, 4, 4, 12};
  const std::size_t start = at;
  for (std::size_t group = 0; group < 5; ++group) {
    if (group > 0) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
    for (std::size_t i = 0; i < kGroups[group]; ++i, ++at)
      if (at >= text.size() || !isHex(text[at])) return false;
  }
  node = text.substr(start, at - start);
  if (at >= text.size() || text[at] != '(') return false;
  // Steps past "(" first, so that `digits` marks the first digit and an unmoved `at` means "()".
  const std::size_t digits = ++at;
  while (at < text.size() && isDigit(text[at])) ++at;
  if (at == digits) return false;
  weight = text.substr(digits, at - digits);
  // `at` may equal the size here, which compare accepts; a tail shorter than three characters
  // simply compares unequal.
  if (text.compare(at, 3, "), ") != 0) return false;
  at += 3;
  return true;
}

}  // namespace

// The texts come from other nodes' records, so the whole text is checked
// before any member is taken; a hand-written scan accepts exactly what the
// view expression "\[ (<guid>\(<digits>\), )*\]" matches in full.
View::View(const std::string& text) {
  if (text.compare(0, 2, "[ ") != 0) malformed(text);
  std::size_t at = 2;
  std::vector<std::pair<std::string, std::string>> tokens;
  while (at < text.size() && text[at] != ']') {
    std::string node;
    std::string weight;
    if (!readMember(text, at, node, weight)) malformed(text);
    tokens.emplace_back(std::move(node), std::move(weight));
  }
  // The loop stops at "]" or at the end of the text. Only a "]" in last place passes: "[ ]" stops
  // at 2 with size 3, while "[ ]x" has size 4 and "[ " stops at its own size.
  if (at + 1 != text.size()) malformed(text);
  for (const auto& token : tokens) {
    // bad_lexical_cast for a weight beyond 32 bits, as the digits are valid.
    insert(Guid::fromString(token.first), boost::lexical_cast<std::uint32_t>(token.second));
  }
}

std::string View::toString() const {
  std::string text = "[ ";
  for (const auto& member : members_) {
    text += member.first.toString();
    text += '(';
    text += std::to_string(member.second);
    text += "), ";
  }
  text += ']';
  return text;
}

std::string View::digest() const {
  const std::string text = toString();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The tests run left to right, so a null context is never used. Insisting on 20 bytes is what
  // makes a non-empty result 40 digits long.
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), bytes, &length) != 1 || length != 20) {
    return std::string();
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xcd becomes "cd".
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 0x0f];
  }
  return hex;
}

bool View::isMigrationView() const {
  int heavy = 0;
  for (const auto& member : members_)
    if (member.second > 1) ++heavy;
  return heavy > 2;
}

std::string baseVaultId(const View& view) {
  const std::string digest = view.digest();
  if (digest.empty())
    throw std::runtime_error("Cannot name the base vault of view " + view.toString() +
                             ": no digest");
  return baseVaultPrefix + digest;
}

bool isBaseVault(const std::string& vaultId) {
  return vaultId.compare(0, baseVaultPrefix.size(), baseVaultPrefix) == 0;
}

std::string scopeKey(const std::string& vaultId, const std::string& key) {
  return vaultId + keySeparator + key;
}

std::string unscopeKey(const std::string& key) {
  // Splitting at the first "+" keeps later ones in the key: "vault+a+b" gives "a+b". It undoes
  // scopeKey only for a vault id that itself holds no "+".
  const auto separator = key.find(keySeparator);
  if (separator == std::string::npos) return key;
  return key.substr(separator + keySeparator.size());
}

std::pair<std::string, std::string> unscopeKeyValue(
    const std::pair<const std::string, std::string>& entry) {
  return {unscopeKey(entry.first), entry.second};
}

boost::system::error_code parseViewId(const std::string& text, std::int64_t& viewId) {
  std::size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++at;
  if (at == text.size()) return make_error_code(boost::system::errc::invalid_argument);
  // The negative side reaches one further, to 2^63, so the smallest 64-bit number is accepted.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; at < text.size(); ++at) {
    if (!isDigit(text[at])) return make_error_code(boost::system::errc::invalid_argument);
    const auto digit = static_cast<std::uint64_t>(text[at] - '0');
    // Tests before multiplying, so `magnitude` never passes `limit`. With 922337203685477580 read
    // and the positive limit, a 7 gives the quotient 922337203685477580 and passes; an 8 gives
    // 922337203685477579 and counts as overflow.
    if (overflow || magnitude > (limit - digit) / 10) {
      overflow = true;  // keep scanning: a later non-digit makes it malformed
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (overflow) return make_error_code(boost::system::errc::result_out_of_range);
  // The subtraction is unsigned, where wrapping is defined; negating a signed value could not
  // express the magnitude 2^63.
  viewId =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return {};
}

}  // namespace raru

/*
 * Checks the digest strategies against known results, byte for byte. All tests but the last take a
 * strategy from getStrategy, mostly through digestOf, which pre-fills the output so that bytes the
 * digest leaves alone can be recognised. A table of vectors covers the digest values; the tests
 * after it cover cut, oversized and empty outputs, then concurrent use of one strategy. The last
 * test calls the OpenSSL check directly, because its failure path ends the process.
 */
#include "common/headers/signature/strategy.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "common/headers/signature/base.h"

namespace {

// Writes two lower-case digits per byte, high half first, so 0xA9 becomes "a9". The expected texts
// are lower case too, since they are compared as plain strings.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

// `outLength` is both the buffer size and the length asked of the strategy. Bytes the digest does
// not reach keep the value 0xAB.
std::vector<std::uint8_t> digestOf(int type, const std::string& input, std::size_t outLength) {
  std::vector<std::uint8_t> out(outLength, 0xAB);
  ObjectSignatureBase::getStrategy(type)->digest(
      reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), out.data(), out.size());
  return out;
}

// 56 bytes: with the padding byte and the 8-byte length that makes 65, one more than a 64-byte
// block, so the padding spills into a second block.
const std::string kTwoBlocks448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The same edge for the 128-byte blocks of SHA-384 and SHA-512: 112 bytes plus 1 of padding and a
// 16-byte length make 129.
const std::string kTwoBlocks896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
    "rsmnopqrstnopqrstu";
const std::string kMillionA(1000000, 'a');

struct Vector {
  int type;
  // Points at one of the strings of this file, so the rows share the million-byte input instead of
  // copying it.
  const std::string* input;
  const char* expected;  // hex of the signature length of the type
};

const std::string kEmpty;
const std::string kAbc = "abc";

// FIPS 180 example vectors (empty, "abc", the two-block messages, one million
// 'a'). Type 1 expects the first 20 bytes of the SHA-256 vector.
const Vector kVectors[] = {
    {0, &kEmpty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {0, &kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {0, &kTwoBlocks448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {0, &kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {1, &kEmpty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4"},
    {1, &kAbc, "ba7816bf8f01cfea414140de5dae2223b00361a3"},
    {1, &kTwoBlocks448, "248d6a61d20638b8e5c026930c3e6039a33ce459"},
    {1, &kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48"},
    {2, &kEmpty, "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {2, &kAbc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {2, &kTwoBlocks448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {2, &kMillionA, "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
    {3, &kEmpty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {3, &kAbc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {3, &kTwoBlocks448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {3, &kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {4, &kEmpty,
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b"
     "95b"},
    {4, &kAbc,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c82"
     "5a7"},
    {4, &kTwoBlocks896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746"
     "039"},
    {4, &kMillionA,
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8"
     "985"},
    {5, &kEmpty,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877ee"
     "c2f63b931bd47417a81a538327af927da3e"},
    {5, &kAbc,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bbd454d4423643ce80e2a9ac94fa54ca49f"},
    {5, &kTwoBlocks896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b54"
     "33ac7d329eeb6dd26545e96e55b874be909"},
    {5, &kMillionA,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c"
     "31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

TEST(DigestStrategy, MatchesPublishedVectorsAtTheSignatureLengthOfEachType) {
  for (const Vector& v : kVectors) {
    std::size_t length = ObjectSignatureBase::kSignatureLength[v.type];
    // Guards the table itself: a type with a 20-byte signature needs 40 hex digits. A row of the
    // wrong length stops the test here, before a digest comparison could mislead.
    ASSERT_EQ(std::string(v.expected).size(), 2 * length) << "type " << v.type;
    EXPECT_EQ(hex(digestOf(v.type, *v.input, length)), v.expected)
        << "type " << v.type << ", input of " << v.input->size() << " bytes";
  }
}

TEST(DigestStrategy, TruncatedTypeIsTheStartOfTheFullSha256) {
  std::vector<std::uint8_t> cut = digestOf(1, "abc", 20);
  std::vector<std::uint8_t> full = digestOf(3, "abc", 32);
  // Compares only the 20 bytes of `cut`, which lie within the 32 of `full`.
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), full.begin()));
  // Asked for the full length, type 1 gives the whole SHA-256 digest as well.
  EXPECT_EQ(digestOf(1, "abc", 32), full);
}

TEST(DigestStrategy, WritesOnlyTheDigestIntoALargerBuffer) {
  // SHA-1 fills 20 of the 64 bytes, so the last 44 must still hold the fill value.
  std::vector<std::uint8_t> out = digestOf(0, "abc", 64);
  EXPECT_EQ(hex({out.begin(), out.begin() + 20}), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_TRUE(std::all_of(out.begin() + 20, out.end(), [](std::uint8_t b) { return b == 0xAB; }));
}

TEST(DigestStrategy, ShortAndEmptyOutputsGetOnlyWhatFits) {
  for (int type = 0; type < ObjectSignatureBase::kDigestTypeCount; ++type) {
    // 64 bytes hold even the longest digest. For shorter types the tail is fill, which the
    // comparisons below never reach: they stop at 19 bytes, one short of the shortest digest.
    std::vector<std::uint8_t> full = digestOf(type, "abc", 64);
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{19}}) {
      std::vector<std::uint8_t> out = digestOf(type, "abc", length);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), full.begin())) << type << "/" << length;
    }
    // With length 0 the comparison above has nothing to compare, so a real byte stands at the
    // output address here to reveal a stray write.
    std::uint8_t untouched = 0x5A;
    ObjectSignatureBase::getStrategy(type)->digest(nullptr, 0, &untouched, 0);
    EXPECT_EQ(untouched, 0x5A);
  }
}

TEST(DigestStrategy, OneStrategyServesManyThreadsAtOnce) {
  auto strategy = ObjectSignatureBase::getStrategy(1);
  std::vector<std::thread> threads;
  // Sized before any thread starts and never resized; each thread writes only its own element, so
  // no lock is needed.
  std::vector<std::string> results(8);
  for (std::size_t t = 0; t < results.size(); ++t) {
    // `t` is captured by value because the loop changes it while threads run; the rest is by
    // reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::vector<std::uint8_t> out(20);
        strategy->digest(reinterpret_cast<const std::uint8_t*>(kAbc.data()), kAbc.size(),
                         out.data(), out.size());
        std::string text = hex(out);
        // The first round sets the text that later rounds must repeat. "mismatch" can never equal
        // the expected hex, so one bad round fails the check after the joins.
        if (i > 0 && text != results[t]) {
          results[t] = "mismatch";
          return;
        }
        results[t] = text;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    EXPECT_EQ(result, "ba7816bf8f01cfea414140de5dae2223b00361a3");
  }
}

TEST(DigestStrategyDeathTest, FailedOpenSslCallEndsTheProcessWithTheCallAndError) {
  // The statement runs in a child process, so the test run survives its end. The error is raised
  // first because the check reports OpenSSL's latest error; the pattern leaves the numeric error
  // code open.
  EXPECT_DEATH(
      {
        ERR_raise_data(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER, "injected");
        signature_detail::checkDigestCall(4, false, "EVP_DigestUpdate");
      },
      "OpenSslDigestStrategy<4>::check: Call to 'EVP_DigestUpdate' failed : error:[0-9A-F]+:.*"
      "passed a null parameter");
}

}  // namespace

// The `vault` commands of testnode on one node: a core vault service over
// the sequencing test replica (which performs commands on a single node
// through the message service's local delivery) and a real "raru.db".
#include <string>

#include <gtest/gtest.h>

#include "net/messaging/testing/testnodeprocess.h"
#include "testsupport/temp_dir.h"

namespace raru {
namespace {

using net::messaging::testing::kNodeDeadline;
using net::messaging::testing::makeNodeDir;
using net::messaging::testing::startNode;

std::string hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

TEST(TestnodeVaultTest, CommandsOnOneNode) {
  auto setup = makeNodeDir("127.0.0.1");
  auto node = startNode(setup);
  EXPECT_EQ(node->command("vault create v"), "error vault is not started");
  ASSERT_EQ(node->command("vault start"), "ok");
  EXPECT_EQ(node->command("vault start"), "error vault is started already");
  ASSERT_EQ(node->command("vault create v"), "ok");
  EXPECT_EQ(node->command("vault create v"), "error system 17 File exists");
  EXPECT_EQ(node->command("vault put v a " + hex("one")), "ok");
  EXPECT_EQ(node->command("vault put v b " + hex("two")), "ok");
  // A matching compare-and-execute, and one failing at comparator 1.
  EXPECT_EQ(
      node->command("vault cae v STRING_EQ:a:" + hex("one") + ",EXISTS:b GET:a,SET:c:" + hex("x")),
      "cae -1 1 a=" + hex("one"));
  EXPECT_EQ(node->command("vault cae v EXISTS:a,NOT_EXISTS:b -"), "cae 1 0");
  EXPECT_EQ(node->command("vault put v n " + hex("5")), "ok");
  EXPECT_EQ(node->command("vault cae v NUMERIC_EQ:n:5 ADD:n:-3"), "cae -1 0");
  EXPECT_EQ(node->command("vault dump v"),
            "records 4 a=" + hex("one") + " b=" + hex("two") + " c=" + hex("x") + " n=" + hex("2"));
  EXPECT_EQ(node->command("vault get v a c missing"),
            "values 2 a=" + hex("one") + " c=" + hex("x"));
  EXPECT_EQ(node->command("vault put absent k 00"), "error Raru 2 No such vault");
  EXPECT_EQ(node->command("vault get absent k"), "error Raru 2 No such vault");
  EXPECT_EQ(node->command("vault create " + setup.guid + " " + setup.guid + ":0"),
            "error system 22 Invalid argument");
  EXPECT_EQ(node->command("vault destroy v"), "ok");
  // The destruction is decided after the call returns.
  EXPECT_TRUE(testsupport::waitUntil([&] { return node->command("vault dump v") == "records 0"; },
                                     kNodeDeadline));
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return node->command("vault create v") == "error RSM v exists or previously existed"; },
      kNodeDeadline));
  EXPECT_EQ(node->command("vault stop"), "ok");
  EXPECT_EQ(node->command("vault dump v"), "error vault is not started");
}

}  // namespace
}  // namespace raru

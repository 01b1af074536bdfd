/*
 * Pins down the byte layout of the broadcast header and the rules around it: the build, copy and
 * decode forms, lookups bounded by the member count, the shape check used before relaying, and the
 * process exits for broken trees. Offsets are written as plain numbers here, so a change to the
 * header's constants shows up as a failure instead of moving the expectations along with it.
 */
#include "net/proto/sourcetreebroadcastheader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/testing/test_instance.h"
#include "net/proto/testing/fakes.h"

namespace net::proto {
namespace {

using testing::node;

// Ids start at node(1), so member i is node(i + 1) in the tests below.
std::vector<Guid> members(std::size_t count) {
  std::vector<Guid> list;
  for (std::size_t i = 0; i < count; ++i) list.push_back(node(static_cast<std::uint8_t>(i + 1)));
  return list;
}

TEST(SourceTreeBroadcastHeaderTest, LayoutOfABuiltHeader) {
  const std::vector<Guid> four = members(4);
  SourceTreeBroadcastHeaderBuffer header(NODE_TREE, 5, 3, 0x2005, four, {0, 0, 2});
  const std::uint8_t* bytes = header.data();
  ASSERT_EQ(header.size(), 1098u);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[2], 5);
  EXPECT_EQ(bytes[3], 3);
  EXPECT_EQ(bytes[4], 0x05);
  EXPECT_EQ(bytes[5], 0x20);
  EXPECT_EQ(bytes[6], 4);
  for (std::size_t i = 7; i < 10; ++i) EXPECT_EQ(bytes[i], 0) << i;
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(Guid::fromBytes(bytes + 10 + 16 * i), four[i]);
  // The four members end at byte 73; the unused slots from 74 up to the parent table must stay
  // zero.
  for (std::size_t i = 10 + 16 * 4; i < 1034; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[1034], 0);
  EXPECT_EQ(bytes[1035], 0);
  EXPECT_EQ(bytes[1036], 2);
  for (std::size_t i = 1037; i < 1098; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(header.compositeSessionId(), 0x2005);

  // Parents are {0, 0, 2}: entry 2 names member 2, so the lookup returns position 2, meaning
  // member 3. Member 1 has no children.
  EXPECT_EQ(header.findChild(2), std::optional<std::uint8_t>(2));
  EXPECT_EQ(header.findChild(1), std::nullopt);
  EXPECT_EQ(header.findMember(four[3]), std::optional<std::uint8_t>(3));
}

TEST(SourceTreeBroadcastHeaderTest, SmallestAndLargestTrees) {
  SourceTreeBroadcastHeaderBuffer root(NODE_TREE, 1, 2, 0, members(1), {});
  EXPECT_EQ(root.numMembers(), 1);
  EXPECT_EQ(root.member(0), node(1));
  for (std::size_t i = 1034; i < 1098; ++i) ASSERT_EQ(root.data()[i], 0);

  // Entry i holds i, so member i + 1 hangs under member i and the tree is one chain. Climbing from
  // member 63 takes 63 steps, the longest climb a header can hold, and must still count as sound.
  std::vector<std::uint8_t> parents(63);
  for (std::size_t i = 0; i < parents.size(); ++i) parents[i] = static_cast<std::uint8_t>(i);
  SourceTreeBroadcastHeaderBuffer full(NODE_TREE, 64, 2, 0, members(64), parents);
  EXPECT_EQ(full.numMembers(), 64);
  EXPECT_EQ(full.member(63), node(64));
  EXPECT_EQ(full.parent(62), 62);
  EXPECT_TRUE(full.hasSoundShape(63));
}

TEST(SourceTreeBroadcastHeaderTest, DefaultCopyAndDecodeForms) {
  SourceTreeBroadcastHeaderBuffer empty;
  for (std::size_t i = 0; i < 1098; ++i) ASSERT_EQ(empty.data()[i], i == 3 ? 2 : 0) << i;

  SourceTreeBroadcastHeaderBuffer built(NODE_TREE, 5, 3, 0x2005, members(3), {0, 1});
  SourceTreeBroadcastHeaderBuffer copy(built.data());
  EXPECT_EQ(std::string(copy.data(), copy.data() + 1098),
            std::string(built.data(), built.data() + 1098));
  auto clone = built.clone();
  // A write to the clone must leave the original's bytes alone.
  clone->data()[2] = 9;
  EXPECT_EQ(built.ttl(), 5);
  // One byte short of the header size gives null, while the exact size is accepted.
  EXPECT_FALSE(SourceTreeBroadcastHeaderBuffer::decode(built.data(), 1097));
  auto decoded = SourceTreeBroadcastHeaderBuffer::decode(built.data(), 1098);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->numMembers(), 3);
}

TEST(SourceTreeBroadcastHeaderTest, LookupsStayBelowTheMemberCount) {
  SourceTreeBroadcastHeaderBuffer header(NODE_TREE, 5, 3, 0, members(4), {0, 0, 2});
  header.data()[6] = 3;  // slot 3 still holds node(4)
  EXPECT_EQ(header.findMember(node(4)), std::nullopt);
  EXPECT_EQ(header.findChild(2), std::nullopt);  // entry 2 belongs to member 3
}

TEST(SourceTreeBroadcastHeaderTest, ShapeChecks) {
  struct Case {
    const char* what;
    std::vector<Guid> members;
    std::vector<std::uint8_t> parents;
    std::uint8_t index;
    bool sound;
  };
  const std::vector<Guid> dup = {node(1), node(2), node(2)};
  // Entry p belongs to member p + 1. In the cycle, members 2 and 3 name each other; in the
  // self-parent case entry 1 makes member 2 its own parent; 7 is out of range for three members.
  // The root needs no climb, so index 0 passes.
  const Case cases[] = {
      {"chain to the root", members(4), {0, 0, 1}, 3, true},
      {"a member listed twice", dup, {0, 0}, 2, false},
      {"a cycle", members(4), {0, 3, 2}, 2, false},
      {"self parent", members(3), {0, 2}, 2, false},
      {"parent out of range", members(3), {0, 7}, 2, false},
      {"index of the root", members(3), {0, 0}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SourceTreeBroadcastHeaderBuffer header(NODE_TREE, 5, 2, 0, c.members, c.parents);
    EXPECT_EQ(header.hasSoundShape(c.index), c.sound);
  }
}

TEST(SourceTreeBroadcastHeaderDeathTest, BrokenTreesEndTheProcess) {
  TestInstance::get();
  EXPECT_DEATH(SourceTreeBroadcastHeaderBuffer(NODE_TREE, 1, 2, 0, {}, {}),
               "memberVector length must be > 0");
  EXPECT_DEATH(SourceTreeBroadcastHeaderBuffer(NODE_TREE, 1, 2, 0, members(2), {}),
               "parent vector length must be one less than member vector length");
  // The 64 parents match the 65 members, so the parent-count check passes and the size check is
  // the one that ends the process.
  EXPECT_DEATH(SourceTreeBroadcastHeaderBuffer(NODE_TREE, 1, 2, 0, members(65),
                                               std::vector<std::uint8_t>(64)),
               "member vector larger than fixed header allows");
}

}  // namespace
}  // namespace net::proto

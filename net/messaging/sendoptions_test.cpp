/*
 * Checks the value semantics of the send options: what a fresh object holds, what a copy shares
 * and what an assignment clears. The broadcast tree's use count serves as the measure of who still
 * holds a reference.
 */
#include "net/messaging/sendoptions.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "net/proto/protocolconfigurators.h"

namespace net {
namespace messaging {
namespace {

// A tree the options only hold: a root and its two children.
class ThreeMemberTree : public BroadcastTree {
 public:
  // The tree's contents are placeholders: three default-made ids, and a parent index of 0 for each
  // of the two children.
  boost::shared_ptr<std::vector<Guid>> getMembers() override {
    return boost::make_shared<std::vector<Guid>>(3);
  }
  boost::shared_ptr<std::vector<std::uint8_t>> getParents() override {
    return boost::make_shared<std::vector<std::uint8_t>>(2, std::uint8_t{0});
  }
};

TEST(SendOptionsTest, DefaultsAreUnset) {
  SendOptions options;
  EXPECT_FALSE(options.priority);
  EXPECT_FALSE(options.ttl);
  EXPECT_EQ(options.broadcast, 0);
  EXPECT_FALSE(options.treeType);
  EXPECT_FALSE(options.broadcastTree);
  EXPECT_FALSE(options.compositeSessionId);
}

// The inner scope ends the copy's life early, so the destructor's reset of the tree can be seen to
// affect the copy's reference alone.
TEST(SendOptionsTest, ACopySharesTheTreeAndItsDestructionLeavesTheSourceUsable) {
  SendOptions source;
  source.priority = kPriorityHigh;
  source.broadcast = 1;
  source.compositeSessionId = 0x8012;
  source.broadcastTree = boost::shared_ptr<BroadcastTree>(new ThreeMemberTree);
  {
    SendOptions copy(source);
    EXPECT_EQ(copy.priority, std::optional<ChannelPriority>(kPriorityHigh));
    EXPECT_EQ(copy.broadcast, 1);
    EXPECT_EQ(copy.compositeSessionId, std::optional<std::uint32_t>(0x8012));
    EXPECT_FALSE(copy.ttl);
    ASSERT_TRUE(copy.broadcastTree);
    EXPECT_EQ(copy.broadcastTree.get(), source.broadcastTree.get());
    // One reference is the source's and one the copy's; leaving the scope brings the count back to
    // 1.
    EXPECT_EQ(source.broadcastTree.use_count(), 2);
  }
  ASSERT_TRUE(source.broadcastTree);
  EXPECT_EQ(source.broadcastTree.use_count(), 1);
  EXPECT_EQ(source.broadcastTree->getMembers()->size(), 3u);
}

TEST(SendOptionsTest, AssigningUnsetOptionsClearsEveryOptionalMember) {
  SendOptions target;
  target.priority = kPriorityLow;
  target.ttl = 4;
  target.broadcast = 1;
  target.treeType = NodeDistributionTree;
  // This second reference outlives the assignment, so the count can still be read afterwards: 2
  // while the target holds the tree, 1 once it lets go.
  auto tree = boost::shared_ptr<BroadcastTree>(new ThreeMemberTree);
  target.broadcastTree = tree;
  target.compositeSessionId = 0x2005;
  // Every member was set beforehand, so one that the assignment skipped would keep its old value
  // and fail below.
  target = SendOptions();
  EXPECT_FALSE(target.priority);
  EXPECT_FALSE(target.ttl);
  EXPECT_EQ(target.broadcast, 0);
  EXPECT_FALSE(target.treeType);
  EXPECT_FALSE(target.broadcastTree);
  EXPECT_FALSE(target.compositeSessionId);
  EXPECT_EQ(tree.use_count(), 1);  // the target's reference was released
}

}  // namespace
}  // namespace messaging
}  // namespace net

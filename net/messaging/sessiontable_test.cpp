/*
 * Exercises the table's joins, lookups, removals and clearing, from one thread and then from
 * several. The callbacks do nothing with messages; they carry a name, which shows whose join holds
 * a slot. Most tests read the result back through lookup, checking the callback and often the
 * flags stored with it.
 */
#include "net/messaging/sessiontable.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace net {
namespace messaging {
namespace {

class NamedCallback : public SessionCallback {
 public:
  explicit NamedCallback(std::string name) : name_(std::move(name)) {}
  void handle(const boost::intrusive_ptr<BufferVector>&, const Guid&, std::uint32_t) override {}
  std::string name() const override { return name_; }

 private:
  std::string name_;
};

boost::shared_ptr<SessionCallback> callback(const std::string& name) {
  return boost::shared_ptr<SessionCallback>(new NamedCallback(name));
}

TEST(SessionTableTest, LookupFindsWhatWasJoined) {
  SessionTable table;
  auto paxos = callback("paxos");
  table.add(15, paxos, 0x01);
  table.add(65535, callback("last"), 0x20);
  struct Case {
    std::uint16_t number;
    const char* name;  // nullptr: not joined
    std::uint32_t flags;
  };
  // 65535 is the last slot, so it checks the upper edge; 0 and 11 were not joined and must read
  // back empty.
  const Case cases[] = {
      {15, "paxos", 0x01}, {65535, "last", 0x20}, {0, nullptr, 0}, {11, nullptr, 0}};
  for (const auto& c : cases) {
    SessionTable::Slot slot = table.lookup(c.number);
    if (c.name == nullptr) {
      EXPECT_FALSE(slot.callback) << c.number;
    } else {
      // ASSERT rather than EXPECT, since the next line dereferences the callback.
      ASSERT_TRUE(slot.callback) << c.number;
      EXPECT_EQ(slot.callback->name(), c.name);
    }
    EXPECT_EQ(slot.flags, c.flags) << c.number;
  }
  // Compares pointers: the table must return the very object that was joined, not one of the same
  // name.
  EXPECT_EQ(table.lookup(15).callback, paxos);
}

TEST(SessionTableTest, SecondJoinIsRefusedAndTheFirstStays) {
  SessionTable table;
  table.add(11, callback("first"), 0x04);
  try {
    // Name and flags both differ from the first join, so a partial overwrite of either would show
    // below.
    table.add(11, callback("second"), 0x02);
    ADD_FAILURE() << "no exception";
  } catch (const RedundantSessionJoin& e) {
    EXPECT_STREQ(e.what(), "This process has already joined session 11");
  }
  EXPECT_EQ(table.lookup(11).callback->name(), "first");
  EXPECT_EQ(table.lookup(11).flags, 0x04u);
  // Released, the number can be joined again.
  table.remove(11);
  EXPECT_FALSE(table.lookup(11).callback);
  EXPECT_EQ(table.lookup(11).flags, 0u);
  table.add(11, callback("again"), 0);
  EXPECT_EQ(table.lookup(11).callback->name(), "again");
}

TEST(SessionTableTest, NumbersOutsideSixteenBitsAreRefused) {
  SessionTable table;
  EXPECT_THROW(table.add(65536, callback("x"), 0), std::out_of_range);
  // 65536 cut to 16 bits is 0, so slot 0 would reveal a number that wrapped instead of being
  // refused.
  EXPECT_FALSE(table.lookup(0).callback);
  table.remove(70000);  // nothing
  table.remove(12);     // not joined: nothing
}

TEST(SessionTableTest, ClearEmptiesEverySlotAndReleasesOutsideTheLock) {
  // Shared, because the callback below holds the table while the table holds the callback; clear()
  // breaks that cycle.
  auto table = std::make_shared<SessionTable>();
  // A callback whose destruction uses the table: this would deadlock if the
  // callbacks were released under the table's lock.
  struct UsesTable : NamedCallback {
    UsesTable(std::shared_ptr<SessionTable> t, bool& l)
        : NamedCallback("u"), table(std::move(t)), looked(l) {}
    // Runs inside clear(). It sets looked to true only if slot 3 is already empty by the time the
    // old callback is destroyed.
    ~UsesTable() override { looked = !table->lookup(3).callback; }
    std::shared_ptr<SessionTable> table;
    bool& looked;
  };
  bool looked = false;
  // The temporary pointer is gone after this statement, leaving the table as sole owner, so
  // clear() must trigger the destructor.
  table->add(3, boost::shared_ptr<SessionCallback>(new UsesTable(table, looked)), 1);
  table->add(4, callback("other"), 1);
  table->clear();
  EXPECT_TRUE(looked);
  EXPECT_FALSE(table->lookup(3).callback);
  EXPECT_FALSE(table->lookup(4).callback);
  EXPECT_EQ(table->lookup(4).flags, 0u);
}

TEST(SessionTableTest, ConcurrentJoinsOfOneNumberLetExactlyOneWin) {
  SessionTable table;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Takes i by value because the loop changes it while the threads run.
    threads.emplace_back([&table, &refused, i] {
      try {
        table.add(42, callback("t" + std::to_string(i)), 0);
      } catch (const RedundantSessionJoin&) {
        ++refused;
      }
    });
  }
  // Joining first makes the count final and keeps the captured locals alive for the threads.
  for (auto& thread : threads) thread.join();
  // Eight joins with one winner leave seven refusals.
  EXPECT_EQ(refused.load(), 7);
  EXPECT_TRUE(table.lookup(42).callback);
}

}  // namespace
}  // namespace messaging
}  // namespace net

/*
 * Checks SlotWindow, a table of Paxos slots, against an in-memory state machine whose last
 * executed slot each test sets by hand. The window asks for that slot anew when it works out its
 * active range, so changing it in the store slides the range without a call on the window. Tables
 * of cases cover the range arithmetic up to the edge of int64, the accepted bounds and the free
 * gaps between entries. The last window test goes through the ReplicaSlots interface and checks
 * that a decided slot stays decided whatever it is told.
 */
#include "raru/paxos/roles/slotwindow.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raru/paxos/roles/testing/memorystore.h"

namespace raru {
namespace paxos {
namespace {

using testing::MemoryStateMachine;
using testing::MemoryStore;

// kMax is the exclusive end of an open range. kNoLast lies one below it, so last + 1 still fits in
// an int64 when no last slot is set.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kNoLast = SlotWindow::kNoLastSlot;

template <typename T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

class SlotWindowTest : public ::testing::Test {
 protected:
  // Writes straight to the store. The key must be the id given to state_machine_, or the window
  // would not see the change.
  void executed(std::int64_t slot) { store_.apps["sm"].lastExecuted = slot; }
  // The same n gives an equal proposal and another n a different one, so a comparison tells which
  // proposal a slot holds.
  Proposal proposal(std::int64_t n) const {
    return makeProposal(std::string(16, 'c'), n, 0, "op" + std::to_string(n));
  }

  // Declared before state_machine_, which takes a reference to it when constructed.
  MemoryStore store_;
  MemoryStateMachine state_machine_{store_, "sm"};
};

TEST_F(SlotWindowTest, ActiveRanges) {
  struct Case {
    const char* name;
    std::int64_t first, last;
    std::uint32_t alpha;
    std::int64_t executed;
    std::int64_t start, end;
  };
  // The start is the greater of first and executed + 1, the end the lesser of start + alpha and
  // last + 1. After slot 40, alpha 32 gives [41, 73), and a last slot of 50 cuts that to [41, 51).
  // Once slot 50 is executed, start and end meet at 51 and the range is empty. An executed slot of
  // kMax has no successor, so both bounds stay at kMax.
  const Case cases[] = {
      {"nothing executed", 1, kNoLast, 32, 0, 1, 33},
      {"after slot 40", 1, kNoLast, 32, 40, 41, 73},
      {"capped by last", 1, 50, 32, 40, 41, 51},
      {"last executed", 1, 50, 32, 50, 51, 51},
      {"starts at first", 100, kNoLast, 32, 0, 100, 132},
      {"one slot, open", 7, 7, 32, 6, 7, 8},
      {"one slot, done", 7, 7, 32, 7, 8, 8},
      {"alpha 0", 1, kNoLast, 0, 5, 6, 6},
      // Near INT64_MAX start + alpha would overflow: held at last + 1.
      {"near the top", kNoLast - 3, kNoLast, 32, 0, kNoLast - 3, kMax},
      {"top, wide alpha", 1, kNoLast, 4294967295u, kNoLast - 10, kNoLast - 9, kMax},
      {"executed past everything", 1, kNoLast, 32, kMax, kMax, kMax},
  };
  for (const auto& c : cases) {
    SlotWindow window(c.first, c.last, c.alpha, &state_machine_);
    // Set after the window is built, so a window that remembered the value from its construction
    // would fail here.
    executed(c.executed);
    const SlotRange range = window.active_range();
    EXPECT_EQ(range.first, c.start) << c.name;
    EXPECT_EQ(range.end, c.end) << c.name;
  }
}

TEST_F(SlotWindowTest, ANewLastSlotMovesTheRangeEndAndAllSlots) {
  SlotWindow window(5, kNoLast, 32, &state_machine_);
  EXPECT_EQ(window.all_slots().first, 5);
  EXPECT_EQ(window.all_slots().end, kMax);
  EXPECT_EQ(printed(window.all_slots()), "[5, +inf)");
  window.set_last_slot(9);
  EXPECT_EQ(window.last_slot(), 9);
  EXPECT_EQ(printed(window.all_slots()), "[5, 10)");
  // The range starts at 5 and alpha would carry it to 37, but the last slot 9 ends it at 10.
  EXPECT_EQ(window.active_range().end, 10);
  // Unchecked, and still no overflow.
  window.set_last_slot(kMax);
  EXPECT_EQ(window.all_slots().end, kMax);
  // With the cap out of the way alpha alone decides the end: 5 + 32 = 37.
  EXPECT_EQ(window.active_range().end, 37);
}

TEST_F(SlotWindowTest, BoundsAreCheckedAtConstruction) {
  struct Case {
    std::int64_t first, last;
    const char* error;  // null: accepted
  };
  // first must lie in [0, kNoLast] and last in [first, kNoLast]. The pair -1, -5 breaks both rules
  // and reports first, which shows that first is checked before last.
  const Case cases[] = {
      {0, 0, nullptr},   {0, kNoLast, nullptr}, {kNoLast, kNoLast, nullptr},
      {-1, 10, "first"}, {kMax, kMax, "first"}, {-1, -5, "first"},
      {10, 9, "last"},   {1, kMax, "last"},     {1, -1, "last"},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      SlotWindow window(c.first, c.last, 32, &state_machine_);
    } catch (const std::out_of_range& e) {
      error = e.what();
    }
    // An error still empty here means that the constructor accepted the bounds.
    EXPECT_EQ(error, c.error ? c.error : "") << c.first << " " << c.last;
  }
}

TEST_F(SlotWindowTest, NextAvailableSkipsTakenSlotsAndThrowsWhenFull) {
  SlotWindow window(1, kNoLast, 3, &state_machine_);
  EXPECT_TRUE(window.has_available());
  EXPECT_EQ(window.next_available(), 1);
  EXPECT_TRUE(window.add(1, proposal(1), SlotState::placed));
  EXPECT_TRUE(window.add(3, proposal(3), SlotState::placed));
  EXPECT_EQ(window.next_available(), 2);
  // Slot 2 was the last gap in the range [1, 4). A decided entry takes up its slot just as a
  // placed one does.
  EXPECT_TRUE(window.add(2, proposal(2), SlotState::decided));
  EXPECT_EQ(window.in_use_count(), 3u);
  EXPECT_FALSE(window.has_available());
  // EXPECT_THROW looks at the type alone, so the inner handler compares the text and then throws
  // the exception on.
  EXPECT_THROW(
      {
        try {
          window.next_available();
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "No available slot. Call has_available() first.");
          throw;
        }
      },
      std::logic_error);
  // Executing slot 1 moves the range up to [2, 5); slot 4 is free.
  executed(1);
  // Three entries are still held against a range of three slots, so the answer is no although slot
  // 4 is free. next_available() looks for the free slot itself and finds it. Erasing the executed
  // entry is what turns has_available() true again.
  EXPECT_FALSE(window.has_available());  // entry 1 lies below the range
  EXPECT_EQ(window.next_available(), 4);
  EXPECT_EQ(window.erase(1), 1u);
  EXPECT_EQ(window.erase(1), 0u);
  EXPECT_TRUE(window.has_available());
}

TEST_F(SlotWindowTest, AOneSlotWindowClosesOnceItsSlotIsExecuted) {
  SlotWindow window(7, 7, 32, &state_machine_);
  executed(6);
  EXPECT_TRUE(window.has_available());
  EXPECT_EQ(window.next_available(), 7);
  // The range is now [8, 8): it is empty although the window holds no entry at all.
  executed(7);
  EXPECT_FALSE(window.has_available());
  EXPECT_THROW(window.next_available(), std::logic_error);
}

TEST_F(SlotWindowTest, AddKeepsTheFirstEntryAndFindChangesInPlace) {
  SlotWindow window(1, kNoLast, 32, &state_machine_);
  EXPECT_TRUE(window.add(5, proposal(1), SlotState::placed));
  // The refused add changes neither the proposal nor the state, even though it carries a decision.
  EXPECT_FALSE(window.add(5, proposal(2), SlotState::decided));
  auto it = window.find(5);
  ASSERT_NE(it, window.end());
  EXPECT_EQ(it->second.proposal, proposal(1));
  EXPECT_EQ(it->second.state, SlotState::placed);
  it->second.proposal = proposal(3);
  it->second.state = SlotState::decided;
  EXPECT_EQ(window.find(5)->second.proposal, proposal(3));
  EXPECT_EQ(window.find(6), window.end());
  // Outside the configuration and the range too: the caller checks.
  EXPECT_TRUE(window.add(-4, proposal(4), SlotState::placed));
  EXPECT_TRUE(window.contains(-4));
  auto next = window.erase(window.find(-4));
  // Entries are kept in slot order, so the one after -4 is 5.
  EXPECT_EQ(next->first, 5);
}

TEST_F(SlotWindowTest, FreeRanges) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> taken;
    SlotRange range;
    std::string expected;
  };
  // Taken slots split the range: 11 and 12 leave [10, 11) and [13, 16), with no empty range
  // between the two neighbours. Slot 16 does not cut [10, 16), whose end is exclusive. The range
  // passed in is what counts, not the active one, so the last case reaches kMax despite an alpha
  // of 32.
  const Case cases[] = {
      {"two taken", {11, 12}, {10, 16}, "[ [10, 11), [13, 16) ]"},
      {"none taken", {}, {10, 16}, "[ [10, 16) ]"},
      {"all taken", {10, 11, 12}, {10, 13}, "[  ]"},
      {"empty range", {}, {10, 10}, "[  ]"},
      {"entries outside", {3, 9, 16, 40}, {10, 16}, "[ [10, 16) ]"},
      {"last slot taken", {15}, {10, 16}, "[ [10, 15) ]"},
      {"up to the top", {20}, {10, kMax}, "[ [10, 20), [21, +inf) ]"},
  };
  for (const auto& c : cases) {
    SlotWindow window(1, kNoLast, 32, &state_machine_);
    for (auto slot : c.taken) window.add(slot, proposal(slot), SlotState::placed);
    std::vector<SlotRange> out;
    window.free_ranges(c.range, out);
    EXPECT_EQ(printed(out), c.expected) << c.name;
  }
  // Appends to what the vector holds.
  SlotWindow window(1, kNoLast, 32, &state_machine_);
  std::vector<SlotRange> out{{1, 3}};
  window.free_ranges({7, 9}, out);
  EXPECT_EQ(printed(out), "[ [1, 3), [7, 9) ]");
}

// What the Leader asks of a slot, by what the window holds there, and what
// each thing it tells does to that slot.
TEST_F(SlotWindowTest, TheLeadersViewOfEachSlot) {
  SlotWindow window(1, kNoLast, 32, &state_machine_);
  executed(4);
  window.add(3, proposal(3), SlotState::decided);  // executed meanwhile
  window.add(6, proposal(6), SlotState::decided);
  window.add(7, proposal(7), SlotState::placed);
  const ReplicaSlots& slots = window;
  EXPECT_EQ(slots.last_executed(), 4);
  struct Case {
    std::int64_t slot;
    bool held, decided;
    const Proposal* pending;
  };
  const Proposal placed = proposal(7);
  // Slot 4 is executed, so slot 2 counts as decided without an entry. Only a placed entry yields a
  // pending proposal, and a free slot above the executed ones, such as 5, is neither held nor
  // decided.
  const Case cases[] = {
      {2, false, true, nullptr},  // executed, nothing held
      {3, true, true, nullptr},   // executed, its entry not yet removed
      {5, false, false, nullptr}, {6, true, true, nullptr}, {7, true, false, &placed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(slots.held(c.slot), c.held);
    EXPECT_EQ(slots.decided(c.slot), c.decided);
    const Proposal* pending = slots.pending_proposal(c.slot);
    // Ends the test on a mismatch, before either pointer is dereferenced.
    ASSERT_EQ(pending != nullptr, c.pending != nullptr);
    if (pending != nullptr) {
      EXPECT_EQ(*pending, *c.pending);
    }
  }
  EXPECT_EQ(slots.pending_slots(), std::vector<std::int64_t>{7});

  struct Told {
    const char* name;
    std::function<void(ReplicaSlots&)> tell;
    // Afterwards: the pending proposal at 6, 7 and 8 (0: none).
    std::int64_t at6, at7, at8;
  };
  // Every row starts from a fresh window with 6 decided and 7 placed. The offered proposals carry
  // ten times the slot number, so a 7 at slot 7 means that the old proposal stayed and a 70 that
  // it was replaced. Slot 6 gives 0 in each row because a decided entry is not pending.
  const Told told[] = {
      {"serve a free slot", [&](ReplicaSlots& r) { EXPECT_TRUE(r.serve(8, proposal(80))); }, 0, 7,
       80},
      {"serve a pending slot keeps its proposal",
       [&](ReplicaSlots& r) { EXPECT_FALSE(r.serve(7, proposal(70))); }, 0, 7, 0},
      {"serve a decided slot keeps its value",
       [&](ReplicaSlots& r) { EXPECT_FALSE(r.serve(6, proposal(60))); }, 0, 7, 0},
      {"replace a pending proposal", [&](ReplicaSlots& r) { r.replace_pending(7, proposal(70)); },
       0, 70, 0},
      {"replace leaves a decided or free slot",
       [&](ReplicaSlots& r) {
         r.replace_pending(6, proposal(60));
         r.replace_pending(8, proposal(80));
       },
       0, 7, 0},
      {"release a pending slot", [&](ReplicaSlots& r) { r.release(7); }, 0, 0, 0},
      {"release leaves a decided slot", [&](ReplicaSlots& r) { r.release(6); }, 0, 7, 0},
  };
  for (const Told& t : told) {
    SCOPED_TRACE(t.name);
    SlotWindow w(1, kNoLast, 32, &state_machine_);
    w.add(6, proposal(6), SlotState::decided);
    w.add(7, proposal(7), SlotState::placed);
    t.tell(w);
    const auto pendingAt = [&](std::int64_t slot) {
      const Proposal* p = w.pending_proposal(slot);
      // 0 can stand for no proposal because no row offers proposal(0).
      return p == nullptr ? std::int64_t{0} : p->id.client_command_id;
    };
    EXPECT_EQ(pendingAt(6), t.at6);
    EXPECT_EQ(pendingAt(7), t.at7);
    EXPECT_EQ(pendingAt(8), t.at8);
    // The 0 expected at slot 6 would also fit an entry that had been released, so the decision is
    // checked on its own.
    EXPECT_TRUE(w.decided(6));  // nothing the Leader tells undoes a decision
  }
}

// Only an end of kMax prints as +inf; kNoLast, one lower, prints as its number. last() is
// inclusive: 9 - 1 = 8.
TEST(SlotRangeTest, Printing) {
  EXPECT_EQ(printed(SlotRange{5, 9}), "[5, 9)");
  EXPECT_EQ(printed(SlotRange{5, kMax}), "[5, +inf)");
  EXPECT_EQ(printed(SlotRange{5, kNoLast}), "[5, 9223372036854775806)");
  EXPECT_EQ(printed(std::vector<SlotRange>{}), "[  ]");
  EXPECT_EQ(SlotRange({5, 9}).last(), 8);
}

}  // namespace
}  // namespace paxos
}  // namespace raru

/*
 * Exercises named counters through the process-wide registry: making, finding, grouping and
 * releasing them, first on one thread and then with threads racing. The tests share that registry,
 * so a counter left behind by one could change the outcome of another; the fixture therefore
 * checks after each test that the registry is empty. Lifetimes carry much of the testing: a
 * counter dropped by its last holder must vanish from lookup, and a group must last as long as a
 * member refers to it.
 */
#include "common/classlib/counter.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/testing/test_instance.h"

namespace {

using Names = std::vector<std::string>;

class CounterTest : public ::testing::Test {
 protected:
  void SetUp() override { TestInstance::get(); }
  void TearDown() override {
    // Every test releases what it made: nothing stays registered.
    std::vector<std::string> left;
    {
      SingletonWrapper<CounterBase::CounterManager> manager;
      manager->forEach([&left](const boost::intrusive_ptr<Counter>& counter) {
        left.push_back(counter->fullName());
      });
    }
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // vector.
    EXPECT_TRUE(left.empty()) << left.front();
  }
};

TEST_F(CounterTest, ValidatesNames) {
  for (const char* name : {"a-1", "abc", "0", "-"}) {
    EXPECT_NO_THROW(makeCounter(0, name, 0)) << name;
  }
  struct Bad {
    const char* name;
    const char* error;
  };
  const Bad bad[] = {
      {"", "empty counter name"},
      {"A", "Invalid counter name 'A': only alphanumeric, lowercase, or dash is allowed"},
      {"a_b", "Invalid counter name 'a_b': only alphanumeric, lowercase, or dash is allowed"},
      {"a.b", "Invalid counter name 'a.b': only alphanumeric, lowercase, or dash is allowed"},
  };
  for (const auto& b : bad) {
    try {
      makeCounter(0, b.name, 0);
      ADD_FAILURE() << b.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), b.error);
    }
    // Lookup does not validate names, so a refused name is simply not found instead of throwing
    // again.
    EXPECT_FALSE(Counter::find(b.name)) << b.name;
  }
  // Suffixes are not validated.
  auto counter = makeCounter(0, "rx", "Peer_1", 0);
  EXPECT_EQ(counter->fullName(), "rx-Peer_1");
}

TEST_F(CounterTest, DuplicateFullNameIsRefusedAndTheFirstStays) {
  auto first = makeCounter(0, "dup", "x", 5);
  // The unary plus turns both lambdas into plain function pointers, giving the list one element
  // type. The two calls split the name differently but produce the same full name, "dup-x", which
  // is what the registry compares.
  for (auto make : {+[] { return makeCounter(0, "dup", "x", 1); },
                    +[] { return makeCounter(0, "dup-x", 1); }}) {
    try {
      make();
      ADD_FAILURE();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "counter named dup-x already exists");
    }
  }
  EXPECT_EQ(Counter::find("dup", "x"), first);
  EXPECT_EQ(first->get(), 5u);
}

TEST_F(CounterTest, FindsByNameAndSuffixOrByFullName) {
  auto counter = makeCounter(1, "rx", "peer1", 7);
  EXPECT_EQ(counter->fullName(), "rx-peer1");
  EXPECT_EQ(Counter::find("rx", "peer1"), counter);
  // The registry is keyed by the joined name, so "rx-peer1" is found without a suffix, while "rx"
  // alone matches nothing.
  EXPECT_EQ(Counter::find("rx-peer1"), counter);
  EXPECT_FALSE(Counter::find("rx"));
  EXPECT_FALSE(Counter::find("rx", "peer2"));
}

TEST_F(CounterTest, GroupsReceiveEveryChangeOfTheirMembers) {
  // Naming the vector type selects the overload that takes groups; a bare list of two literals
  // could also initialise the string suffix. The groups do not exist yet, so they are made here
  // with the member's scope and then receive its initial 3.
  auto a = makeCounter(1, "member-a", Names{"total", "all"}, 3);
  auto total = Counter::find("total");
  auto all = Counter::find("all");
  ASSERT_TRUE(total && all);
  EXPECT_EQ(total->scope(), 1);
  EXPECT_EQ(a->groupNames(), (Names{"total", "all"}));

  auto b = makeCounter(1, "member-b", "s", {"total", "all"}, 10);
  EXPECT_EQ(Counter::find("total"), total);  // reused, not made again
  EXPECT_EQ(total->get(), 13u);

  a->add(5);
  b->increment();
  b->decrement();
  b->subtract(2);
  // Both groups held 3 + 10 = 13; adding 5, 1 - 1 and -2 gives 16, with each member now at 8.
  EXPECT_EQ(total->get(), 16u);
  EXPECT_EQ(all->get(), 16u);

  struct SetCase {
    std::uint64_t value;
    std::uint64_t total;
  };
  // b is 8: set to 10, then 4 (subtracts 6 from every group), then 4 again.
  const SetCase cases[] = {{10, 18}, {4, 12}, {4, 12}};
  for (const auto& c : cases) {
    b->set(c.value);
    EXPECT_EQ(b->get(), c.value);
    EXPECT_EQ(total->get(), c.total);
    EXPECT_EQ(all->get(), c.total);
  }
}

TEST_F(CounterTest, ChangesPropagateThroughGroupsOfGroups) {
  auto region = makeCounter(0, "region", Names{"world"}, 0);
  auto city = makeCounter(0, "city", Names{"region"}, 2);
  auto world = Counter::find("world");
  city->add(3);
  city->set(1);
  // The initial 2 and the added 3 bring all three counters to 5; setting the city to 1 passes a
  // subtraction of 4 up through region to world.
  EXPECT_EQ(region->get(), 1u);
  EXPECT_EQ(world->get(), 1u);
  // Wrapping below zero is arithmetic modulo 2^64, in groups as well.
  city->subtract(2);
  EXPECT_EQ(world->get(), ~std::uint64_t{0});
}

TEST_F(CounterTest, GroupOfAnotherScopeIsRefusedAndTheMemberUnregistered) {
  auto group = makeCounter(0, "scoped-group", 0);
  try {
    makeCounter(1, "scoped-member", Names{"scoped-group"}, 0);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "group counter scope is different than another");
  }
  // The member was already in the registry when its group was refused. Unwinding makeCounter drops
  // the creator's reference, which leaves only the registry's and so unregisters it.
  EXPECT_FALSE(Counter::find("scoped-member"));
}

// Another thread may find a counter the moment it is registered and count
// into it at once (two queues of one session made on two threads share their
// counters): making the counter must not overwrite that change afterwards.
TEST_F(CounterTest, ChangeByAThreadThatFindsANewCounterAtOnceIsKept) {
  struct Case {
    const char* name;
    Names groups;
    std::uint64_t initial;
  };
  const Case cases[] = {
      {"early-zero", {}, 0},
      {"early-seven", {}, 7},
      {"early-member", {"early-total"}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Static, so that the lambdas can use it without a capture; a capturing lambda would not
    // convert to the hook's function pointer. It is assigned separately because a static's
    // initialiser would run only in the first round.
    static const char* target;
    target = c.name;
    setCounterRegisteredHookForTesting(+[](Counter& made) {
      // The hook also runs for "early-total", while this thread holds the registry lock. Without
      // this check the new thread would block on that lock in find() while join() waits for it.
      if (made.fullName() != target) return;
      std::thread([] { Counter::find(target)->add(5); }).join();
    });
    auto counter = makeCounter(0, c.name, c.groups, c.initial);
    setCounterRegisteredHookForTesting(nullptr);
    EXPECT_EQ(counter->get(), c.initial + 5);
    // The group gets the initial 7 when the member joins and the 5 by propagation, 12 in all.
    for (const auto& group : c.groups) EXPECT_EQ(Counter::find(group)->get(), c.initial + 5);
  }
}

TEST_F(CounterTest, RefusedGroupLeavesTheOtherGroupsUnchanged) {
  auto total = makeCounter(0, "refused-total", 4);
  auto other = makeCounter(1, "refused-other", 0);
  // The acceptable group is listed first, so applying values while still resolving names would
  // show up as 4 + 3 = 7 in it.
  EXPECT_THROW(makeCounter(0, "refused-member", Names{"refused-total", "refused-other"}, 3),
               std::logic_error);
  EXPECT_EQ(total->get(), 4u);
  EXPECT_EQ(other->get(), 0u);
  EXPECT_FALSE(Counter::find("refused-member"));
}

TEST_F(CounterTest, ReleasedCounterIsUnregisteredAndItsNameReusable) {
  auto counter = makeCounter(0, "again", 4);
  counter.reset();
  EXPECT_FALSE(Counter::find("again"));
  auto fresh = makeCounter(0, "again", 9);
  EXPECT_EQ(Counter::find("again")->get(), 9u);
}

TEST_F(CounterTest, GroupGoesWithItsLastMember) {
  auto a = makeCounter(0, "gone-a", Names{"gone-total"}, 1);
  auto b = makeCounter(0, "gone-b", Names{"gone-total"}, 1);
  a.reset();
  // The surviving member's reference keeps the group registered. Releasing a member does not take
  // its value back out, so the sum stays 2.
  EXPECT_EQ(Counter::find("gone-total")->get(), 2u);
  b.reset();
  EXPECT_FALSE(Counter::find("gone-total"));
}

TEST_F(CounterTest, ForEachVisitsInFullNameOrder) {
  auto c = makeCounter(0, "each-c", 0);
  auto a = makeCounter(0, "each-a", 0);
  auto b = makeCounter(0, "each-b", 0);
  std::vector<std::string> seen;
  SingletonWrapper<CounterBase::CounterManager> manager;
  manager->forEach(
      [&seen](const boost::intrusive_ptr<Counter>& counter) { seen.push_back(counter->name()); });
  EXPECT_EQ(seen, (Names{"each-a", "each-b", "each-c"}));
  // The empty braces make an empty boost::function, which is refused before any counter is
  // visited.
  EXPECT_THROW(manager->forEach({}), boost::bad_function_call);
}

TEST_F(CounterTest, AnonymousCounterIsNotRegistered) {
  auto counter = makeAnonymousCounter(12);
  EXPECT_EQ(counter->name(), "anonymous");
  EXPECT_EQ(counter->get(), 12u);
  EXPECT_FALSE(Counter::find("anonymous"));
  counter->add(1);
  EXPECT_EQ(counter->get(), 13u);
}

TEST_F(CounterTest, ConcurrentChangesSumExactly) {
  auto total = makeCounter(0, "threads-total", 0);
  constexpr int kThreads = 8;
  constexpr int kAdds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // The thread number as suffix gives each thread a distinct full name, so no registration is
      // refused.
      auto own = makeCounter(0, "thread", std::to_string(t), {"threads-total"}, 0);
      auto shared = Counter::find("threads-total");
      for (int i = 0; i < kAdds; ++i) {
        own->add(3);
        own->decrement();
        shared->increment();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each pass adds 3 - 1 through the member and 1 directly, so 3 in total: 8 * 20000 * 3 = 480000.
  EXPECT_EQ(total->get(), std::uint64_t{kThreads} * kAdds * 3);
}

TEST_F(CounterTest, FindRacingTheLastReleaseNeverBreaksTheRegistry) {
  // One thread makes and drops the counter, others look it up meanwhile: a
  // lookup must never hand out a reference that the removal does not expect.
  std::atomic<bool> stop{false};
  std::vector<std::thread> finders;
  std::atomic<int> found{0};
  for (int t = 0; t < 3; ++t) {
    finders.emplace_back([&] {
      while (!stop) {
        // The reference lasts only for the condition, but that may be long enough to make this
        // thread the last holder, whose release then unregisters the counter.
        if (Counter::find("racy")) ++found;
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    try {
      // The result is dropped at once, so each successful pass both registers and releases. A
      // reference count that rem() does not expect ends the process, so surviving the loop is
      // itself part of the test.
      makeCounter(0, "racy", Names{"racy-total"}, 1);
    } catch (const std::logic_error&) {
      // A finder still holds the previous one.
    }
  }
  stop = true;
  for (auto& thread : finders) thread.join();
  EXPECT_FALSE(Counter::find("racy"));
  EXPECT_FALSE(Counter::find("racy-total"));
}

// Threads asking at once for a name nobody holds all get the one counter:
// each round's counter is released at its end, so every round races the make.
TEST_F(CounterTest, FindOrMakeGivesThreadsAskingAtOnceTheOneCounter) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::atomic<int> arrived{0};
  std::vector<boost::intrusive_ptr<Counter>> got(kThreads);
  std::vector<std::thread> threads;
  int differed = 0;
  for (int round = 0; round < kRounds; ++round) {
    arrived = 0;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++arrived;
        while (arrived < kThreads) std::this_thread::yield();
        // Each thread writes only its own slot of a vector sized beforehand, so the slots need no
        // lock.
        got[t] = findOrMakeCounter("asked-at-once");
        got[t]->add(1);
      });
    }
    for (auto& thread : threads) thread.join();
    // The joined threads must go before the next round, because joining them a second time would
    // throw.
    threads.clear();
    for (int t = 1; t < kThreads; ++t) differed += got[t] != got[0] ? 1 : 0;
    // One add from each thread must land in the same counter, so its value has to be 4.
    differed += got[0]->get() != kThreads ? 1 : 0;
    for (auto& counter : got) counter.reset();
  }
  EXPECT_EQ(differed, 0);
  // std::invalid_argument is also a std::logic_error, which findOrMakeCounter answers by trying
  // again; a bad name has to escape that loop rather than repeat forever.
  EXPECT_THROW(findOrMakeCounter(""), std::invalid_argument);
}

}  // namespace

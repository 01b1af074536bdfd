/*
 * Exercises the lifetime of singletons, the report of live uses, the at-exit check and the
 * process's instance id. Small singleton types count or fail their own construction, and the tests
 * compare those effects with the exact text of dump(), of the trace or of standard error. Cases
 * that need a process without a manager, or that end the process, run in death-test children.
 * Counters, diagnostics switches and the instance id are process-wide, so tests and fixtures reset
 * them around their use.
 */
#include "common/classlib/singleton.h"

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace singleton_test {

struct Counted : Singleton<Counted> {
  Counted() { ++constructed; }
  ~Counted() override { ++destroyed; }
  int value = 0;
  static inline std::atomic<int> constructed{0};
  static inline std::atomic<int> destroyed{0};
};

// The body throws after the base constructor has registered the type, so unwinding runs
// ~Singleton, which takes the registration back. The use count is still 0 then, and the next
// handle constructs again.
struct FailsOnce : Singleton<FailsOnce> {
  FailsOnce() {
    if (!failed) {
      failed = true;
      throw std::runtime_error("configuration does not parse");
    }
  }
  static inline bool failed = false;
};

struct Stranded : Singleton<Stranded> {};

struct Unmanaged : Singleton<Unmanaged> {};

struct Traced : Singleton<Traced> {};

}  // namespace singleton_test

namespace {

using singleton_test::Counted;

// mgr_ exists from before SetUp until after TearDown, so a test body makes and drops its local
// handles under an active manager, and TearDown counts what is left.
class SingletonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Counted::constructed = 0;
    Counted::destroyed = 0;
  }
  void TearDown() override { EXPECT_EQ(SingletonMgr::singletonCount(), 0u); }

  SingletonMgr mgr_;
};

TEST_F(SingletonTest, LivesFromFirstToLastHandleThenStartsAfresh) {
  const std::string name = "singleton_test::Counted";
  Counted* first = nullptr;
  {
    SingletonWrapper<Counted> a;
    SingletonWrapper<Counted> b;
    // The handle strips const to find its shared state, so this is a third use of the same
    // Counted, not a second instance.
    SingletonWrapper<Counted const> readOnly;
    first = a.get();
    EXPECT_EQ(b.get(), first);
    EXPECT_EQ(readOnly.get(), first);
    a->value = 7;
    EXPECT_EQ(readOnly->value, 7);
    EXPECT_EQ(Counted::constructed, 1);
    EXPECT_EQ(SingletonMgr::dump(), "Active Singleton(s):\n  " + name + " has 3 active use(s)\n");

    // Empties a, whose destructor then finds nothing to drop. The uses go from 3 to 2 here, then
    // to 1 and 0 at the closing brace, with a single destruction.
    a.reset();
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(Counted::destroyed, 0);
    EXPECT_EQ(SingletonMgr::dump(), "Active Singleton(s):\n  " + name + " has 2 active use(s)\n");
  }
  EXPECT_EQ(Counted::destroyed, 1);
  EXPECT_EQ(SingletonMgr::singletonCount(), 0u);
  EXPECT_EQ(SingletonMgr::dump(), "Active Singleton(s):\n");

  SingletonWrapper<Counted> later;
  EXPECT_EQ(Counted::constructed, 2);
  EXPECT_EQ(later->value, 0);
}

TEST_F(SingletonTest, CopiesShareTheInstanceAndCountAsUses) {
  SingletonWrapper<Counted> original;
  {
    SingletonWrapper<Counted> copy(original);
    SingletonWrapper<Counted> assigned;
    // assigned already holds a use, which the assignment drops before it takes a new one: 3 uses,
    // 2, then 3 again. The other two handles keep the instance alive in between.
    assigned = copy;
    EXPECT_EQ(copy.get(), original.get());
    EXPECT_EQ(assigned.get(), original.get());
    EXPECT_EQ(SingletonMgr::dump(),
              "Active Singleton(s):\n  singleton_test::Counted has 3 active use(s)\n");
  }
  EXPECT_EQ(SingletonMgr::dump(),
            "Active Singleton(s):\n  singleton_test::Counted has 1 active use(s)\n");
  EXPECT_EQ(Counted::constructed, 1);
  EXPECT_EQ(Counted::destroyed, 0);
}

TEST_F(SingletonTest, FailedConstructionLetsTheNextHandleRetry) {
  using singleton_test::FailsOnce;
  FailsOnce::failed = false;
  EXPECT_THROW(SingletonWrapper<FailsOnce>(), std::runtime_error);
  EXPECT_EQ(SingletonMgr::singletonCount(), 0u);
  SingletonWrapper<FailsOnce> second;
  EXPECT_NE(second.get(), nullptr);
}

TEST_F(SingletonTest, ReportListsEachUseWithItsBacktraceWhenCapturing) {
  SingletonMgr::setCaptureBacktraces(true);
  SingletonWrapper<Counted> a;
  SingletonWrapper<Counted const> b;
  // Capture must be on while the handles are made, since registration takes the stacks. dump()
  // heeds the switch again: the same two uses print without stacks while it is off and with them
  // while it is on.
  SingletonMgr::setCaptureBacktraces(false);
  std::string report = SingletonMgr::dump();
  SingletonMgr::setCaptureBacktraces(true);
  std::string captured = SingletonMgr::dump();
  SingletonMgr::setCaptureBacktraces(false);

  EXPECT_EQ(report, "Active Singleton(s):\n  singleton_test::Counted has 2 active use(s)\n");
  EXPECT_EQ(captured.rfind(
                "Active Singleton(s):\n  singleton_test::Counted has 2 active use(s):\n    # ", 0),
            0u)
      << captured;
  // Each use is followed by the frames of the code that made the handle; the
  // capture's own frames are left out.
  std::size_t firstUse = captured.find(" allocated at:\n      ");
  // Must stop on npos: firstUse + 1 would wrap to 0 and the next search would start from the
  // beginning.
  ASSERT_NE(firstUse, std::string::npos) << captured;
  EXPECT_NE(captured.find(" allocated at:\n      ", firstUse + 1), std::string::npos) << captured;
  EXPECT_EQ(captured.find("captureBacktrace"), std::string::npos) << captured;
}

TEST_F(SingletonTest, TraceReportsConstructionAndDestruction) {
  SingletonMgr::setTrace(true);
  ::testing::internal::CaptureStdout();
  {
    SingletonWrapper<singleton_test::Traced> a;
    SingletonWrapper<singleton_test::Traced> b;
    // Counted in constCalls_, not in calls_, which is why three handles are reported as 2 calls.
    SingletonWrapper<singleton_test::Traced const> c;
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  SingletonMgr::setTrace(false);
  EXPECT_EQ(out,
            "Singleton<singleton_test::Traced> constructed.\n"
            "Singleton<singleton_test::Traced> destructed after 2 calls to getSingleton()\n");
}

TEST_F(SingletonTest, HandlesMadeAndDroppedOnManyThreadsShareOneInstance) {
  // Holds a use throughout, so the count cannot reach zero between iterations and constructed
  // stays at 1 over all 8 * 500 rounds.
  SingletonWrapper<Counted> held;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        SingletonWrapper<Counted> h;
        SingletonWrapper<Counted const> r(SingletonWrapper<Counted const>{});
        if (h.get() != held.get() || r.get() != held.get()) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(Counted::constructed, 1);
  EXPECT_EQ(SingletonMgr::dump(),
            "Active Singleton(s):\n  singleton_test::Counted has 1 active use(s)\n");
}

TEST(SingletonWithoutManager, CreationIsRefused) {
  // In a process of its own: other tests of this binary may keep a manager
  // for the rest of theirs (the test instance does).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          SingletonWrapper<singleton_test::Unmanaged> h;
        } catch (const std::logic_error& e) {
          std::fputs(e.what(), stderr);
          std::exit(0);
        }
        std::exit(1);  // made without a manager
      },
      ::testing::ExitedWithCode(0),
      "^Invalid attempt to register a Singleton without an active SingletonMgr$");
  // Once a manager is active the same type can be made.
  SingletonMgr mgr;
  SingletonWrapper<singleton_test::Unmanaged> h;
  EXPECT_NE(h.get(), nullptr);
}

// The manager is static and the handle is on the heap and never deleted, so the use is still
// registered when std::exit(0) leads to the check, which turns status 0 into 16.
TEST(SingletonAtExit, StrandedSingletonEndsTheProcessWithItsReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::setEnvironment("DISABLE_SINGLETON_LEAK_CHECK", "0");
        static SingletonMgr mgr;
        static auto* leaked = new SingletonWrapper<singleton_test::Stranded>;
        (void)leaked;
        std::exit(0);
      },
      ::testing::ExitedWithCode(16),
      "^Run-Time Stranded Active Singleton\\(s\\):\n"
      "  singleton_test::Stranded has 1 active use\\(s\\)\n\n$");
}

// std::exit does not destroy automatic objects, so the inner block is what drops the handle, and
// then the manager, before the check runs. Status 3 must come through with nothing on standard
// error.
TEST(SingletonAtExit, CleanShutdownKeepsTheExitStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          SingletonMgr mgr;
          SingletonWrapper<singleton_test::Stranded> h;
        }
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "^$");
}

// The variable must be set before the first SingletonMgr is made, as that is when the check is
// installed or left out.
TEST(SingletonAtExit, LeakCheckCanBeSwitchedOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::setEnvironment("DISABLE_SINGLETON_LEAK_CHECK", "1");
        static SingletonMgr mgr;
        static auto* leaked = new SingletonWrapper<singleton_test::Stranded>;
        (void)leaked;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// The id is process-wide and cannot be set again until it is cleared, hence the clearing on both
// sides of each test.
class GlobalInstanceIdTest : public ::testing::Test {
 protected:
  void SetUp() override { clearGlobalInstanceId(); }
  void TearDown() override { clearGlobalInstanceId(); }
};

TEST_F(GlobalInstanceIdTest, IsSetOnceAndExported) {
  try {
    getGlobalInstanceId();
    FAIL() << "an unset id was returned";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Global instance id has not been set.");
  }

  // 0 is a proper id and must not be taken for unset.
  setGlobalInstanceId(0);
  EXPECT_EQ(getGlobalInstanceId(), 0);
  EXPECT_EQ(platform::getEnvironment("INSTANCEID"), "0");

  try {
    setGlobalInstanceId(1);
    FAIL() << "the id was set twice";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Global instance id has already been set.");
  }
  EXPECT_EQ(getGlobalInstanceId(), 0);

  clearGlobalInstanceId();
  // Only -1 is refused as a value; other negative ids are kept and exported with their sign.
  setGlobalInstanceId(-42);
  EXPECT_EQ(getGlobalInstanceId(), -42);
  EXPECT_EQ(platform::getEnvironment("INSTANCEID"), "-42");
}

TEST_F(GlobalInstanceIdTest, MinusOneIsRefused) {
  try {
    setGlobalInstanceId(-1);
    FAIL() << "-1 was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "instanceId");
  }
  EXPECT_THROW(getGlobalInstanceId(), std::logic_error);
}

}  // namespace

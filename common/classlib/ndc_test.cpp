/*
 * Checks kelda::ndc against the log4cxx stack beneath it, reading back through the wrapper and
 * through log4cxx::NDC itself. The stack belongs to the thread and outlives a test, so each test
 * has to pop whatever it pushed. A text left behind would show up in the next test's checks for an
 * empty stack.
 */
#include "common/classlib/ndc.h"

#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <log4cxx/ndc.h>

namespace {

using kelda::ndc::current;
using kelda::ndc::depth;

TEST(NdcTest, PushPopAndCurrentFollowTheStack) {
  EXPECT_EQ(current(), "");
  kelda::ndc::push("vault-a");
  kelda::ndc::push("spy 42");
  EXPECT_EQ(current(), "spy 42");
  EXPECT_EQ(kelda::ndc::whole(), "vault-a spy 42");
  EXPECT_EQ(depth(), 2);
  kelda::ndc::pop();
  EXPECT_EQ(current(), "vault-a");
  EXPECT_EQ(kelda::ndc::whole(), "vault-a");
  kelda::ndc::pop();
  EXPECT_EQ(current(), "");
  EXPECT_EQ(kelda::ndc::whole(), "");
  kelda::ndc::pop();  // empty: nothing happens
  EXPECT_EQ(depth(), 0);
}

TEST(NdcTest, ScopePopsOnEveryExit) {
  try {
    kelda::ndc::Scope outer("outer");
    {
      kelda::ndc::Scope inner("inner");
      EXPECT_EQ(current(), "inner");
    }
    EXPECT_EQ(current(), "outer");
    // The inner scope has already closed normally; the outer one is popped by unwinding, before
    // the handler runs.
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(depth(), 0);
  EXPECT_EQ(current(), "");
}

// What a layout's %x prints: log4cxx's full context of the thread. A stack
// that ran empty keeps nothing of its earlier texts.
std::string layoutContext() {
  std::string full;
  log4cxx::NDC::get(full);
  return full;
}

TEST(NdcTest, LayoutsSeeOnlyWhatIsPushedAfterTheStackRanEmpty) {
  kelda::ndc::push("vault-a");
  kelda::ndc::push("7");
  kelda::ndc::pop();
  kelda::ndc::pop();
  EXPECT_TRUE(log4cxx::NDC::empty());
  EXPECT_EQ(layoutContext(), "");
  kelda::ndc::push("vault-b");
  kelda::ndc::push("9");
  EXPECT_EQ(layoutContext(), "vault-b 9");
  kelda::ndc::pop();
  EXPECT_EQ(layoutContext(), "vault-b");
  kelda::ndc::pop();
  EXPECT_EQ(depth(), 0);
}

// Whatever the text, the stack holds what log4cxx's own push would put there.
TEST(NdcTest, TextsArePushedAsLog4cxxPushesThem) {
  // Covers both ways through push: 0x7f is the highest byte still pushed as it is, while the texts
  // with 0xc3 and 0xff go through log4cxx's conversion.
  const std::string texts[] = {"sm-7", "12", "", "Z\xc3\xbcrich", "\xff\x01", "a\x7f"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    log4cxx::NDC::push(text);
    // Taken from log4cxx's own push in the same process, so the comparison holds whatever the
    // locale's character set is.
    const std::string expected = layoutContext();
    log4cxx::NDC::pop();
    kelda::ndc::push(text);
    EXPECT_EQ(layoutContext(), expected);
    kelda::ndc::pop();
  }
  EXPECT_EQ(depth(), 0);
}

TEST(NdcTest, EachThreadHasItsOwnStack) {
  kelda::ndc::Scope mine("main thread");
  // A value that current() would not return here, so the empty string below proves the other
  // thread ran and stored its result.
  std::string seen = "unset";
  std::thread other([&] {
    seen = current();
    kelda::ndc::Scope theirs("other thread");
  });
  // The join has to come before `seen` is read, since the other thread writes it without a lock.
  other.join();
  EXPECT_EQ(seen, "");
  EXPECT_EQ(current(), "main thread");
}

}  // namespace

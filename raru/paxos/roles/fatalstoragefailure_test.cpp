#include "raru/paxos/roles/fatalstoragefailure.h"

#include <string>

#include <gtest/gtest.h>

#include "common/classlib/testing/test_instance.h"

namespace raru::paxos {
namespace {

// `text` as a POSIX extended regular expression that matches it alone.
std::string literalPattern(const std::string& text) {
  std::string pattern;
  for (const char c : text) {
    if (std::string(".[]()*+?{}|^$\\").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

TEST(FatalStorageFailureLine, NamesTheSubjectTheSlotAndTheReason) {
  EXPECT_EQ(fatalStorageFailureLine({"state machine v", 12, "database or disk is full"}),
            "A durable write failed and the node cannot go on without it: state machine v, slot "
            "12: database or disk is full. The process exits with status 244 so that it restarts "
            "from what is stored");
  EXPECT_EQ(fatalStorageFailureLine({"/i/raru/raru.db", 0, "disk I/O error"}),
            "A durable write failed and the node cannot go on without it: /i/raru/raru.db: disk "
            "I/O error. The process exits with status 244 so that it restarts from what is stored");
}

// The log is a file on the disk that has just failed, so the reason goes to
// standard error first, whole and on its own line, whether or not the log
// can take it; then the process ends with 244.
TEST(FatalStorageFailureDeathTest, TheFatalLineGoesToStandardErrorAndTheProcessExitsWith244) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    FatalStorageFailure failure;
    // Whether the process has what logging needs (a SingletonMgr and an
    // installation); without it, getting a logger throws.
    bool logging;
    // What follows the fatal line on standard error (a pattern).
    const char* after;
  };
  const Case cases[] = {
      {"logging works", {"state machine v", 7, "database or disk is full"}, true, ""},
      {"logging cannot be had",
       {"/i/raru/paxos.db", 0, "disk I/O error"},
       false,
       // flushLogAndExit then says why it could not flush either.
       "The line above was not logged: [^\n]+\n.*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stderrPattern =
        "^" + literalPattern(fatalStorageFailureLine(c.failure) + "\n") + c.after + "$";
    EXPECT_EXIT(
        {
          if (c.logging) TestInstance::get();
          exitAfterStorageFailure(c.failure);
        },
        ::testing::ExitedWithCode(kStorageFailureExitStatus), stderrPattern);
  }
}

}  // namespace
}  // namespace raru::paxos

/*
 * Tests the logging facade: name derivation, level text, signature trimming, the log statements
 * and the calls that end the process. The pure functions are checked against tables of inputs and
 * expected texts. Tests that need real loggers share a fixture that writes the logging
 * configuration before the test body makes its first logger, and most of them read records back
 * through a CaptureGuard on the underlying log4cxx logger. Code that ends the process runs in a
 * child, forked by hand or by a gtest death test, so the test process survives to check status and
 * output.
 */
#include "common/classlib/logger.h"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <log4cxx/logmanager.h>

#include "common/classlib/log4cxxlogger.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "platform/environment.h"
#include "testsupport/temp_dir.h"

namespace named {
void failHere(const std::string& why) {
  // The argument is a std::string, so this goes through the std::string overload of messageText.
  // The temporary lives until the end of the full expression, which abortWithContext never leaves.
  KELDA_ABORT("failed: " + why);
}
}  // namespace named

namespace {

// Runs `body` in a forked child and returns the child's wait status; the child
// ends with status 0 when `body` returns.
int runInChild(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit, which skips the exit handlers and static destructors it
    // inherited from the test process.
    body();
    ::_exit(0);
  }
  // This is the raw wait status: callers take it apart with WIFEXITED and WEXITSTATUS.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

Log4CxxLogger& asLog4Cxx(const boost::shared_ptr<KeldaLogger>& logger) {
  // The cast to a reference throws std::bad_cast for another implementation, so a wrong type fails
  // the test at once. The result is valid only while the logger object is alive.
  return dynamic_cast<Log4CxxLogger&>(*logger);
}

struct NameCase {
  const char* input;
  const char* expected;
};

TEST(LoggerNameFromPath, DerivesDottedNames) {
  // For "/src/a/cpp/b/headers/c.h" the text after "/src/" is "a/cpp/b/headers/c.h"; without
  // extension and "cpp" folder it becomes "a/b/headers/c", then "a.b.headers.c". "cpp" wins over
  // "headers" even when it comes later in the path. In a backslash path only backslashes become
  // dots, so "signature/strategy" keeps its slash.
  const NameCase cases[] = {
      // Windows source paths.
      {"C:\\projects\\common\\src\\common\\cpp\\classlib\\EventLoop.cpp",
       "common.classlib.eventloop"},
      {"D:\\x\\src\\net\\cpp\\messaging\\keldapv0channel.cpp", "net.messaging.keldapv0channel"},
      {"D:\\x\\src\\common\\headers\\signature/strategy.h", "common.signature/strategy"},
      {"D:\\x\\src\\common\\linux\\classlib\\thread.cpp", "common.classlib.thread"},
      // Only the first of the folders that sort sources is dropped.
      {"D:\\x\\src\\a\\cpp\\b\\headers\\c.h", "a.b.headers.c"},
      {"D:\\x\\src\\a\\headers\\b\\cpp\\c.h", "a.headers.b.c"},
      {"D:\\x\\src\\control_service\\x.cpp", "control.service.x"},
      // The paths this build gives.
      {"/src/common/classlib/eventloop.cpp", "common.classlib.eventloop"},
      {"/src/net/messaging/keldapv0channel.cpp", "net.messaging.keldapv0channel"},
      {"/src/net/cpp/messaging/KeldapV0Channel.cpp", "net.messaging.keldapv0channel"},
      {"/src/a/cpp/b/headers/c.h", "a.b.headers.c"},
      {"/src/control_service/x.cpp", "control.service.x"},
      // Dotted names.
      {"net.messaging.MessageService", "net.messaging.messageservice"},
      {"timer", "timer"},
      {"ABC.", "abc"},
      {"abc..", "abc."},
      {"ROOT", "root"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loggerNameFromPath(c.input), c.expected) << c.input;
  }
}

TEST(LogLevelText, WritesAndReadsEveryLevel) {
  const std::pair<LogLevel, const char*> cases[] = {
      {LogLevel::fatal, "fatal"}, {LogLevel::error, "error"}, {LogLevel::warn, "warn"},
      {LogLevel::info, "info"},   {LogLevel::debug, "debug"}, {LogLevel::trace, "trace"},
  };
  for (const auto& [level, text] : cases) {
    std::ostringstream out;
    out << level;
    EXPECT_EQ(out.str(), text);
    std::string upper = text;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // The padded input, for example "  WARN rest", checks that leading blanks are skipped and that
    // reading stops at the end of the word.
    for (const std::string& input : {std::string(text), upper, "  " + upper + " rest"}) {
      std::istringstream in(input);
      // Starts outside the enumeration, so an operator that leaves the variable untouched cannot
      // pass by luck.
      LogLevel read = static_cast<LogLevel>(-1);
      in >> read;
      EXPECT_EQ(read, level) << input;
    }
  }
}

TEST(LogLevelText, RejectsValuesOutsideTheScale) {
  std::ostringstream out;
  // The scale runs from 0 (fatal) to 5 (trace), so 6 and -1 are the nearest values on either side
  // of it.
  EXPECT_THROW(out << static_cast<LogLevel>(6), std::range_error);
  EXPECT_THROW(out << static_cast<LogLevel>(-1), std::range_error);
  // "warning" shows that a word merely starting with a level's text does not match, and "5" that
  // the numeric value of trace is not accepted as text.
  for (const char* input : {"warning", "", "5"}) {
    std::istringstream in(input);
    LogLevel level;
    EXPECT_THROW(in >> level, std::range_error) << input;
  }
}

TEST(QualifiedFunctionName, KeepsTheQualifiedNameOnly) {
  // The rows cover signatures where cutting at the first "(" or the last blank would go wrong:
  // blanks inside template arguments, a trailing "[with ...]", operator() with its own
  // parentheses, and a conversion operator whose name contains a blank.
  const NameCase cases[] = {
      {"void CounterBase::CounterManager::rem(CounterBase*)", "CounterBase::CounterManager::rem"},
      {"int main()", "main"},
      {"ns::Foo::Foo()", "ns::Foo::Foo"},
      {"virtual void ns::Foo::bar(int) const", "ns::Foo::bar"},
      {"static std::map<int, std::string> ns::f(const std::string&)", "ns::f"},
      {"void ns::C<T>::g() [with T = std::pair<int, int>]", "ns::C<T>::g"},
      {"const char* ns::name() &&", "ns::name"},
      {"bool ns::X::operator<(const ns::X&) const", "ns::X::operator<"},
      {"void ns::X::operator()(int)", "ns::X::operator()"},
      {"ns::X::operator bool() const", "ns::X::operator bool"},
      {"ns::f()::<lambda()>", "ns::f()::<lambda()>"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(kelda_log_detail::QualifiedFunctionName(c.input).c_str(), c.expected) << c.input;
  }
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto file = TestInstance::get().freshDir() / "test.log";
    // Logging is configured on first use, so the file name has to be in place before a test body
    // calls getLogger.
    TestInstance::get().writeStaticConfig("<Logging><LogFileName>" + file.string() +
                                          "</LogFileName></Logging>");
  }
};

TEST_F(LoggerTest, CreatesAncestorsBeforeTheLogger) {
  auto logger = getLogger("anc.Middle.leaf");
  EXPECT_EQ(logger->name(), "anc.middle.leaf");
  // LogManager::exists looks a name up without creating it, so the check cannot itself make the
  // ancestor it asks for.
  for (const char* name : {"anc", "anc.middle", "anc.middle.leaf"}) {
    EXPECT_TRUE(log4cxx::LogManager::exists(name)) << name;
  }
}

TEST_F(LoggerTest, RootInAnyCaseIsTheRootLogger) {
  for (const char* name : {"root", "ROOT", "Root"}) {
    auto logger = getLogger(name);
    EXPECT_EQ(asLog4Cxx(logger).log4cxxLogger(), log4cxx::LogManager::getRootLogger()) << name;
  }
}

TEST_F(LoggerTest, IsEnabledAtAndAboveTheLoggersLevel) {
  auto logger = getLogger("enabled.test");
  const LogLevel levels[] = {LogLevel::fatal, LogLevel::error, LogLevel::warn,
                             LogLevel::info,  LogLevel::debug, LogLevel::trace};
  for (LogLevel set : levels) {
    asLog4Cxx(logger).setLevel(set);
    EXPECT_EQ(asLog4Cxx(logger).getLevel(), set);
    for (LogLevel asked : levels) {
      // A lower number is more severe: with the level set to warn (2), error (1) is enabled and
      // info (3) is not.
      EXPECT_EQ(logger->isEnabled(asked), asked <= set) << set << " " << asked;
    }
  }
}

TEST_F(LoggerTest, LogsWithTheLocationPrefixAndSkipsDisabledStatements) {
  auto logger = getLogger("statement.test");
  asLog4Cxx(logger).setLevel(LogLevel::info);
  CaptureGuard capture(asLog4Cxx(logger).log4cxxLogger());

  int evaluated = 0;
  // Counts its calls, which shows whether a statement evaluated its arguments. The debug statement
  // is disabled at info and leaves the count at 0, so the warn statement prints 1.
  auto argument = [&evaluated] { return ++evaluated; };
  KELDA_LOG(logger, LogLevel::debug, "not written %1%", argument());
  // Must stay directly above the statement it describes, because the expected prefix is built from
  // this number.
  int line = __LINE__ + 1;
  KELDA_LOG(logger, LogLevel::warn, "value %1% and %2%", argument(), "text");

  EXPECT_EQ(evaluated, 1);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log4cxx::Level::WARN_INT);
  EXPECT_EQ(records[0].logger, "statement.test");
  EXPECT_EQ(records[0].message, "logger_test.cpp:" + std::to_string(line) + " value 1 and text");
}

TEST_F(LoggerTest, FormatErrorIsLoggedAtErrorLevelInPlaceOfTheMessage) {
  std::string expected;
  // Takes the expected text from Boost itself, by rendering the same format one value short, so
  // the test does not depend on Boost's wording.
  try {
    (boost::format("%1% %2% %3%") % 1 % 2).str();
  } catch (const boost::io::format_error& e) {
    expected = e.what();
  }
  ASSERT_FALSE(expected.empty());

  auto logger = getLogger("format.test");
  CaptureGuard capture(asLog4Cxx(logger).log4cxxLogger());
  // Both statements must follow without a gap, at line and line + 1. The first is one value short
  // and fails when the logger renders the message; the second has a value too many and fails
  // earlier, while logFormatted feeds the arguments.
  int line = __LINE__ + 1;
  KELDA_LOG(logger, LogLevel::info, "%1% %2% %3%", 1, 2);
  KELDA_LOG(logger, LogLevel::info, "%1%", 1, 2);

  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log4cxx::Level::ERROR_INT);
  EXPECT_EQ(records[0].message, "logger_test.cpp:" + std::to_string(line) + " " + expected);
  EXPECT_EQ(records[1].level, log4cxx::Level::ERROR_INT);
  EXPECT_EQ(records[1].message.rfind("logger_test.cpp:" + std::to_string(line + 1) + " ", 0), 0u);
}

TEST_F(LoggerTest, StackTraceFollowsTheMarkedRecord) {
  auto logger = getLogger("trace.test");
  CaptureGuard capture(asLog4Cxx(logger).log4cxxLogger());
  KELDA_LOG_TRACE_STACK(logger, LogLevel::error, "lost %1%", "it");

  auto records = capture.records();
  // The marked record and at least one frame; the depth of the stack is not fixed.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].level, log4cxx::Level::ERROR_INT);
  EXPECT_NE(records[0].message.find(" lost it [stack trace follows]"), std::string::npos);
  for (std::size_t i = 1; i < records.size(); ++i) {
    // Frames count from zero, so record 1 starts with "   00: " and record 2 with "   01: ".
    std::string prefix = (boost::format("   %02d: ") % (i - 1)).str();
    EXPECT_EQ(records[i].message.rfind(prefix, 0), 0u) << records[i].message;
    EXPECT_EQ(records[i].level, log4cxx::Level::ERROR_INT);
  }
}

// A log4cxx configuration that writes `file` through an asynchronous appender.
std::string asyncFileConfiguration(const std::filesystem::path& file) {
  // The asynchronous appender hands records to the file from its own thread, so a record can still
  // be queued when the process is told to exit. The pattern "[%c] %m%n" yields the "[flush.test] "
  // that the test searches for.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">
  <appender name="file" class="org.apache.log4j.FileAppender">
    <param name="File" value=")" +
         file.string() + R"("/>
    <layout class="org.apache.log4j.PatternLayout">
      <param name="ConversionPattern" value="[%c] %m%n"/>
    </layout>
  </appender>
  <appender name="async" class="org.apache.log4j.AsyncAppender">
    <appender-ref ref="file"/>
  </appender>
  <root>
    <priority value="info"/>
    <appender-ref ref="async"/>
  </root>
</log4j:configuration>
)";
}

TEST_F(LoggerTest, FlushLogAndExitWritesPendingRecordsAndExitsWithTheStatus) {
  for (bool xml : {false, true}) {
    SCOPED_TRACE(xml ? "XML configuration" : "built-in configuration");
    auto dir = TestInstance::get().freshDir();
    auto file = dir / "flush.log";
    if (xml) {
      testsupport::writeFile(dir / "log4cxx.xml", asyncFileConfiguration(file));
    } else {
      TestInstance::get().writeStaticConfig("<Logging><LogFileName>" + file.string() +
                                            "</LogFileName></Logging>");
    }
    int status = runInChild([&] {
      // Set in the child only, so the environment of the test process stays as it was.
      if (xml) platform::setEnvironment("KELDA_LOG4CXXCFG", (dir / "log4cxx.xml").string());
      // The logger stays alive: its singletons are still in use at exit.
      auto logger = getLogger("flush.test");
      KELDA_LOG(logger, LogLevel::info, "pending %1%", 42);
      // Differs from the 0 that runInChild reports when the body returns, so seeing it proves that
      // this call ended the child.
      flushLogAndExit(243);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 243);
    auto line = std::regex("\\[flush\\.test\\] logger_test\\.cpp:[0-9]+ pending 42\n");
    std::string text = testsupport::readFile(file);
    EXPECT_TRUE(std::regex_search(text, line)) << text;
  }
}

using AbortDeathTest = LoggerTest;

TEST_F(AbortDeathTest, WritesTheContextToStandardErrorAndAborts) {
  // In this style gtest runs the test binary again for the child instead of carrying on from a
  // plain fork, which matters once the process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(abortWithContext(26, "x", "f", "m"), "^x:26:f: m\n");
}

TEST(AbortWithoutLoggingDeathTest, StillWritesTheContextWhenLoggingFails) {
  // The child runs this test alone: no SingletonMgr exists there, so the
  // logger cannot be made.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The context comes first, ahead of the notice about the failed logging, and is then repeated.
  EXPECT_DEATH(abortWithContext(7, "/src/a/b.cpp", "ns::f", "broken"),
               "^/src/a/b.cpp:7:ns::f: broken\n"
               "Exception caught while attempting to abortWithContext.\n"
               "/src/a/b.cpp:7:ns::f: broken\n");
}

TEST_F(AbortDeathTest, AbortMacroNamesTheCallingFunction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // KELDA_ABORT passes __FILE__ whole, where KELDA_LOG cuts it to the file name, so the expected
  // text depends on the build compiling this source under "/src/".
  EXPECT_DEATH(named::failHere("disk"),
               "^/src/common/classlib/logger_test.cpp:[0-9]+:named::failHere: failed: disk\n");
}

}  // namespace

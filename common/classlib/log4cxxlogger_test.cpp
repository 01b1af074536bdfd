/*
 * Runs the logging service against real files, threads and processes, and checks which
 * configuration it picks, how the appenders are set and what reaches the disk or standard error.
 * The usual order is to write the configuration, call getLogger(), which configures logging from
 * it, and let the logger go out of scope before reading the output. That last step closes the
 * appenders, writes out the buffer and makes the next getLogger() configure anew. Checks that need
 * a process of their own run in a child, which reports through its exit status.
 */
#include "common/classlib/log4cxxlogger.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/asyncappender.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/rolling/rollingfileappender.h>
#include <boost/lexical_cast.hpp>

#include "common/classlib/mutex.h"
#include "common/classlib/testing/test_instance.h"
#include "common/classlib/thread.h"
#include "platform/environment.h"
#include "platform/file_modes.h"
#include "testsupport/file_modes.h"
#include "testsupport/temp_dir.h"

namespace {

// A log4cxx XML configuration with one file appender named `name`.
std::string xmlConfiguration(const std::filesystem::path& file, const std::string& name = "xml") {
  // The pattern writes the bare message, without the time, level or location of the default
  // layout. The default appender name "xml" is what currentSource() looks for.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">
  <appender name=")" +
         name + R"(" class="org.apache.log4j.FileAppender">
    <param name="File" value=")" +
         file.string() + R"("/>
    <layout class="org.apache.log4j.PatternLayout">
      <param name="ConversionPattern" value="%m%n"/>
    </layout>
  </appender>
  <root>
    <priority value="info"/>
    <appender-ref ref=")" +
         name + R"("/>
  </root>
</log4j:configuration>
)";
}

// The three outcomes of configuring: the appenders made from the static configuration, those of an
// XML file, or the console appender left when configuration fails.
enum class Source { builtIn, xml, stderrFallback };

// What the root logger writes to now.
Source currentSource() {
  // The built-in set-up is told by the type of its front appender, the XML one by its appender's
  // name; whatever remains has to be the console appender. A mismatch is recorded as a test
  // failure, but a value is still returned so that the caller can go on.
  auto appenders = log4cxx::LogManager::getRootLogger()->getAllAppenders();
  EXPECT_EQ(appenders.size(), 1u);
  // Without this return, appenders[0] below would index an empty list.
  if (appenders.empty()) return Source::stderrFallback;
  if (auto front = std::dynamic_pointer_cast<CallerFormattingAppender>(appenders[0])) {
    // In the built-in set-up the root holds only the front appender; the file appender sits one
    // level down, inside the asynchronous one.
    auto nested = front->asyncAppender()->getAllAppenders();
    EXPECT_EQ(nested.size(), 1u);
    EXPECT_TRUE(!nested.empty() &&
                std::dynamic_pointer_cast<log4cxx::rolling::RollingFileAppender>(nested[0]));
    return Source::builtIn;
  }
  if (appenders[0]->getName() == "xml") return Source::xml;
  EXPECT_TRUE(std::dynamic_pointer_cast<log4cxx::ConsoleAppender>(appenders[0]));
  return Source::stderrFallback;
}

// Gives each test a fresh folder and a static configuration that logs into it. A test that needs
// other settings writes the static configuration again before its first getLogger().
class LogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first, since logFile() is built from dir_.
    dir_ = TestInstance::get().freshDir();
    TestInstance::get().writeStaticConfig("<Logging><LogFileName>" + logFile().string() +
                                          "</LogFileName></Logging>");
  }
  void TearDown() override {
    ::unsetenv("KELDA_LOG4CXXCFG");
    // The instance folder is not part of dir_, so a log4cxx.xml left here would be picked up as
    // the configuration of a later test.
    std::filesystem::remove(TestInstance::get().instanceDir() / "log4cxx.xml");
  }

  std::filesystem::path logFile() const { return dir_ / "built-in.log"; }

  std::filesystem::path dir_;
};

// Shows the precedence: the variable wins over the instance file. A variable naming a missing file
// gives the built-in set-up even when an instance file exists, whereas one naming a directory,
// which exists but cannot be read as XML, is a failure and ends on standard error.
TEST_F(LogServiceTest, ChoosesTheConfigurationSource) {
  enum class Variable { unset, missingFile, xmlFile, directory };
  struct Case {
    const char* what;
    Variable variable;
    bool instanceFile;
    Source expected;
  };
  const Case cases[] = {
      {"nothing", Variable::unset, false, Source::builtIn},
      {"instance file", Variable::unset, true, Source::xml},
      {"variable names a missing file", Variable::missingFile, true, Source::builtIn},
      {"variable names a file", Variable::xmlFile, false, Source::xml},
      {"variable names a directory", Variable::directory, false, Source::stderrFallback},
  };
  auto instanceFile = TestInstance::get().instanceDir() / "log4cxx.xml";
  auto namedFile = dir_ / "named.xml";
  testsupport::writeFile(namedFile, xmlConfiguration(dir_ / "named.log"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    switch (c.variable) {
      case Variable::unset:
        ::unsetenv("KELDA_LOG4CXXCFG");
        break;
      case Variable::missingFile:
        ::setenv("KELDA_LOG4CXXCFG", (dir_ / "missing.xml").c_str(), 1);
        break;
      case Variable::xmlFile:
        ::setenv("KELDA_LOG4CXXCFG", namedFile.c_str(), 1);
        break;
      case Variable::directory:
        ::setenv("KELDA_LOG4CXXCFG", dir_.c_str(), 1);
        break;
    }
    // Each case starts without the instance file; otherwise the one written for the second or
    // third case would still be there for the later ones.
    std::filesystem::remove(instanceFile);
    if (c.instanceFile) testsupport::writeFile(instanceFile, xmlConfiguration(dir_ / "inst.log"));

    ::testing::internal::CaptureStderr();
    std::string logged;
    {
      // The logger lives only in this block, so logging is shut down before the captured text is
      // read, and the next case configures from its own source.
      auto logger = getLogger("source.test");
      EXPECT_EQ(currentSource(), c.expected);
      KELDA_LOG(logger, LogLevel::warn, "case %1%", c.what);
    }
    std::string stderrText = ::testing::internal::GetCapturedStderr();
    if (c.expected == Source::stderrFallback) {
      EXPECT_NE(stderrText.find("Logging configuration failed: "), std::string::npos);
      // The record itself must come out too, not just the complaint about the configuration.
      EXPECT_NE(stderrText.find(std::string("case ") + c.what), std::string::npos) << stderrText;
    } else {
      EXPECT_EQ(stderrText.find("Logging configuration failed"), std::string::npos) << stderrText;
    }
  }
}

// Logs one record with the default layout and checks it; the failures, if
// any, as text.
std::string checkDefaultLayout(const std::filesystem::path& logFile) {
  // The record shows milliseconds, but the comparison works in whole seconds, so these two
  // readings enclose its time without rounding trouble.
  std::time_t before = std::time(nullptr);
  int line = 0;
  {
    auto logger = getLogger("layout.test");
    // The pattern below expects the line of the KELDA_LOG call, so that call must stay directly
    // under this statement, with nothing put between them.
    line = __LINE__ + 1;
    KELDA_LOG(logger, LogLevel::warn, "hello %1%", "world");
  }
  std::time_t after = std::time(nullptr);

  std::string text = testsupport::readFile(logFile);
  std::smatch match;
  // regex_match has to cover the whole file, so this also proves that exactly one record was
  // written. The milliseconds are matched but not captured.
  std::regex record(
      "^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})\\.[0-9]{3}Z WARN  \\S+ "
      "\\[:\\] \\[layout\\.test\\] log4cxxlogger_test\\.cpp:" +
      std::to_string(line) + " hello world\n$");
  if (!std::regex_match(text, match, record)) return "unexpected record: " + text;
  std::tm written = {};
  // std::tm counts years from 1900 and months from 0, so "2024-03" becomes 124 and 2.
  written.tm_year = std::stoi(match[1]) - 1900;
  written.tm_mon = std::stoi(match[2]) - 1;
  written.tm_mday = std::stoi(match[3]);
  written.tm_hour = std::stoi(match[4]);
  written.tm_min = std::stoi(match[5]);
  written.tm_sec = std::stoi(match[6]);
  // timegm() reads the fields as UTC whatever TZ says. With the caller's zone, "XYZ-7", which is
  // seven hours ahead of UTC, a record in local time would come out 25200 seconds after `after` or
  // thereabouts and be refused.
  std::time_t when = ::timegm(&written);
  if (when < before || when > after) return "not the UTC time: " + text;
  return std::string();
}

using LogServiceDeathTest = LogServiceTest;

TEST_F(LogServiceDeathTest, DefaultLayoutWritesUtcTimesWithLiteralTAndZ) {
  // In a process of its own whose local zone, set before log4cxx first
  // formats a time, is far from UTC: a local time cannot pass for UTC there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failed EXPECT in the child would not reach the parent, so the check returns its failure as
  // text and the child turns that into the exit status. _Exit() ends the child at once, without
  // running static destructors.
  EXPECT_EXIT(
      {
        ::setenv("TZ", "XYZ-7", 1);
        ::tzset();
        std::string failure = checkDefaultLayout(logFile());
        std::cerr << failure;
        std::_Exit(failure.empty() ? 0 : 1);
      },
      // The exit status carries the verdict; standard error (shown when it
      // fails) may also hold notes of the sanitizers or of log4cxx.
      ::testing::ExitedWithCode(0), "");
}

// NumLogFiles counts the live file, so 3 gives a backup index of 2. An unknown level name is no
// error but gives DEBUG, while a level left out gives INFO. The default file size, 52428800, is 50
// * 1024 * 1024 bytes.
TEST_F(LogServiceTest, SettingsReachTheAppenders) {
  struct Case {
    const char* settings;
    std::size_t fileSize;
    int backupIndex;
    int bufferSize;
    bool blocking;
    int level;
  };
  const Case cases[] = {
      {"", 52428800, 9, 1024, false, log4cxx::Level::INFO_INT},
      {"<LogFileSize>1000</LogFileSize><NumLogFiles>3</NumLogFiles>"
       "<LogBufferSize>+7</LogBufferSize><LoggingBlocksOnFullBuffer>true"
       "</LoggingBlocksOnFullBuffer><LogLevel>warn</LogLevel>",
       1000, 2, 7, true, log4cxx::Level::WARN_INT},
      {"<LoggingBlocksOnFullBuffer>0</LoggingBlocksOnFullBuffer><LogLevel>nonsense</LogLevel>",
       52428800, 9, 1024, false, log4cxx::Level::DEBUG_INT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // Written before getLogger(), which reads it; the logger of the previous round is gone by now,
    // so the new settings take effect.
    TestInstance::get().writeStaticConfig("<Logging><LogFileName>" + logFile().string() +
                                          "</LogFileName>" + c.settings + "</Logging>");
    auto logger = getLogger("settings.test");
    // Fatal on failure, because with another source the cast to CallerFormattingAppender below
    // gives null and is then dereferenced.
    ASSERT_EQ(currentSource(), Source::builtIn);
    auto root = log4cxx::LogManager::getRootLogger();
    auto async = std::dynamic_pointer_cast<CallerFormattingAppender>(root->getAllAppenders()[0])
                     ->asyncAppender();
    auto file = std::dynamic_pointer_cast<log4cxx::rolling::RollingFileAppender>(
        async->getAllAppenders()[0]);
    EXPECT_EQ(file->getFile(), logFile().string());
    EXPECT_EQ(file->getMaximumFileSize(), c.fileSize);
    EXPECT_EQ(file->getMaxBackupIndex(), c.backupIndex);
    EXPECT_EQ(async->getBufferSize(), c.bufferSize);
    EXPECT_EQ(async->getBlocking(), c.blocking);
    EXPECT_EQ(root->getLevel()->toInt(), c.level);
  }
}

// Two files in all means one backup. A record in the default layout takes more than 70 bytes here,
// so 40 of them exceed the 300-byte limit several times over and force repeated roll-overs.
TEST_F(LogServiceTest, RollsOverAtTheConfiguredSize) {
  TestInstance::get().writeStaticConfig("<Logging><LogFileName>" + logFile().string() +
                                        "</LogFileName><LogFileSize>300</LogFileSize>"
                                        "<NumLogFiles>2</NumLogFiles></Logging>");
  {
    auto logger = getLogger("roll.test");
    for (int i = 0; i < 40; ++i) KELDA_LOG(logger, LogLevel::info, "record %1%", i);
  }
  auto backup = [this](int index) {
    return std::filesystem::path(logFile().string() + "." + std::to_string(index));
  };
  EXPECT_TRUE(std::filesystem::exists(backup(1)));
  // Older backups are dropped rather than renumbered past the limit.
  EXPECT_FALSE(std::filesystem::exists(backup(2)));
  EXPECT_NE(testsupport::readFile(logFile()).find(" record 39\n"), std::string::npos);
}

// The log holds what the arbiter does for the cluster: its folders and files
// are the owner's alone. The first file is made so whatever the umask; the
// files of later roll-overs, which log4cxx makes itself, under the program's
// own umask.
TEST_F(LogServiceTest, LogFoldersAndFilesAreOwnerOnly) {
  using testsupport::octalMode;
  using testsupport::permissionBits;
  // With umask 000 nothing is masked out, so the modes seen are the ones asked for at creation;
  // 022 is a common setting that would still let others read.
  for (const mode_t mask : {000, 022}) {
    SCOPED_TRACE("umask " + octalMode(mask));
    // Neither folder exists yet, so logging has to create both, and each mask gets folders of its
    // own.
    const std::filesystem::path file = dir_ / ("umask" + octalMode(mask)) / "log" / "modes.log";
    TestInstance::get().writeStaticConfig("<Logging><LogFileName>" + file.string() +
                                          "</LogFileName></Logging>");
    // Declared before the logger, so it takes effect before the log file is made and is undone
    // only after the logger has gone.
    testsupport::ScopedUmask umask(mask);
    auto logger = getLogger("modes.test");
    KELDA_LOG(logger, LogLevel::info, "a record");
    EXPECT_EQ(octalMode(permissionBits(file.parent_path().parent_path())), "0700");
    EXPECT_EQ(octalMode(permissionBits(file.parent_path())), "0700");
    EXPECT_EQ(octalMode(permissionBits(file)), "0600");
  }

  const std::filesystem::path rolled = dir_ / "rolled.log";
  TestInstance::get().writeStaticConfig("<Logging><LogFileName>" + rolled.string() +
                                        "</LogFileName><LogFileSize>300</LogFileSize>"
                                        "<NumLogFiles>3</NumLogFiles></Logging>");
  // The umask belongs to the whole process, so the dispatcher's roll-overs fall under it as well.
  // The earlier value is put back only after the block has closed the appenders.
  const mode_t before = platform::restrictProcessUmask();
  {
    auto logger = getLogger("modes.roll.test");
    for (int i = 0; i < 40; ++i) KELDA_LOG(logger, LogLevel::info, "record %1%", i);
  }
  ::umask(before);
  // NumLogFiles is 3: the live file and two backups.
  for (const auto& name : {"rolled.log", "rolled.log.1", "rolled.log.2"}) {
    EXPECT_EQ(octalMode(permissionBits(dir_ / name)), "0600") << name;
  }
}

// getLogger() swallows the failure and falls back, while a direct configure() passes the exception
// on. Text that does not convert, including a number too large for its setting, gives
// bad_lexical_cast; "-1" converts but is refused afterwards, and "</Broken>" spoils the document
// itself.
TEST_F(LogServiceTest, BadSettingsFailConfigurationButLeaveLoggingOnStandardError) {
  struct Case {
    const char* logging;  // content of <Logging>, or a broken document
    bool badCast;         // configure() throws boost::bad_lexical_cast
  };
  const Case cases[] = {
      {"<LogFileSize>12x</LogFileSize>", true},
      {"<LogFileSize></LogFileSize>", true},
      {"<NumLogFiles>1.5</NumLogFiles>", true},
      {"<LogBufferSize>99999999999</LogBufferSize>", true},
      {"<LoggingBlocksOnFullBuffer>yes</LoggingBlocksOnFullBuffer>", true},
      {"<LogBufferSize>-1</LogBufferSize>", false},
      {"</Broken>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logging);
    TestInstance::get().writeStaticConfig("<Logging><LogFileName>" + logFile().string() +
                                          "</LogFileName>" + c.logging + "</Logging>");
    ::testing::internal::CaptureStderr();
    {
      auto logger = getLogger("bad.test");
      EXPECT_EQ(currentSource(), Source::stderrFallback);
      KELDA_LOG(logger, LogLevel::error, "still %1%", "heard");

      // Reaches the same service the logger uses, to call configure() without getLogger() catching
      // the exception.
      SingletonWrapper<LogService> service;
      if (c.badCast) {
        EXPECT_THROW(service->configure(), boost::bad_lexical_cast);
      } else {
        EXPECT_THROW(service->configure(), std::exception);
      }
    }
    std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("Logging configuration failed: "), std::string::npos) << text;
    // The location in the text shows that the fallback, too, writes where a record was logged.
    EXPECT_NE(text.find("] log4cxxlogger_test.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find(" still heard\n"), std::string::npos) << text;
  }
}

TEST_F(LogServiceTest, ChangedXmlFileIsReadAgainWhileLoggingIsConfigured) {
  using namespace std::chrono_literals;
  // Set before the first getLogger() so that the test need not wait out a long interval; put back
  // to 60s at the end because the setting outlives this test.
  LogService::setConfigurationWatchInterval(5ms);
  auto file = dir_ / "watched.xml";
  // Gives an empty name unless the root has exactly one appender, so a poll that falls in the
  // middle of a re-read simply tries again.
  auto rootAppender = [] {
    auto appenders = log4cxx::LogManager::getRootLogger()->getAllAppenders();
    return appenders.size() == 1 ? appenders[0]->getName() : std::string();
  };
  // The appender's name tells which version of the file is in force. Each step moves the
  // modification time a further hour ahead, so it differs from the last even on a file system with
  // coarse times.
  auto rewrite = [&file](const std::string& name, int step) {
    testsupport::writeFile(file, xmlConfiguration(file.parent_path() / (name + ".log"), name));
    std::filesystem::last_write_time(
        file, std::filesystem::file_time_type::clock::now() + std::chrono::hours(step));
  };
  rewrite("first", 0);
  ::setenv("KELDA_LOG4CXXCFG", file.c_str(), 1);
  {
    auto logger = getLogger("watch.test");
    // No waiting here, since getLogger() reads the file before it returns; the later change is
    // picked up on the watch's thread and has to be polled for.
    EXPECT_EQ(rootAppender(), "first");
    rewrite("second", 1);
    EXPECT_TRUE(testsupport::waitUntil([&] { return rootAppender() == "second"; }));
  }
  // Shut down: the file is no longer watched, and a new service reads it anew.
  rewrite("third", 2);
  {
    auto logger = getLogger("watch.test");
    EXPECT_EQ(rootAppender(), "third");
  }
  LogService::setConfigurationWatchInterval(60s);
}

std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = testsupport::readFile(task.path() / "comm");
    // The kernel ends the name in "comm" with a newline.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

TEST_F(LogServiceTest, DispatcherThreadIsNamedLogAppender) {
  auto count = [] {
    auto names = threadNames();
    return std::count(names.begin(), names.end(), "LogAppender");
  };
  // Compared with a starting count rather than zero, so that other threads of that name do not
  // matter.
  auto before = count();
  std::thread([&] {
    // The dispatcher starts with the first record, here on this thread.
    setCurrentThreadName("first-logger");
    auto logger = getLogger("thread.test");
    KELDA_LOG(logger, LogLevel::warn, "start the dispatcher");
    EXPECT_TRUE(testsupport::waitUntil([&] { return count() == before + 1; }));
    // Linux thread names hold at most 15 characters; passing one less than the array's size keeps
    // the last byte as the terminating zero.
    char name[16] = {};
    getCurrentThreadName(name, sizeof name - 1);
    EXPECT_STREQ(name, "first-logger");
  }).join();
  // Closing the appender joins its dispatcher.
  EXPECT_EQ(count(), before);
}

// Holds the asynchronous appender's dispatcher in its first record until
// released, as a slow disk would.
class StallingAppender : public log4cxx::AppenderSkeleton {
 public:
  void close() override {}
  bool requiresLayout() const override { return false; }

  // Returns once append() has been entered, from when on the dispatcher takes no further records
  // until release().
  void waitUntilStalled() EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    while (!stalled_) changed_.wait(lock);
  }
  void release() EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    released_ = true;
    changed_.notifyAll();
  }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr&, log4cxx::helpers::Pool&) override
      EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    // Announced before waiting, or waitUntilStalled() would never return. released_ is not reset,
    // so later records pass straight through.
    stalled_ = true;
    changed_.notifyAll();
    while (!released_) changed_.wait(lock);
  }

 private:
  kelda::Mutex mutex_;
  // Serves both flags, hence notifyAll() and the loops that test the flag again after each
  // wake-up.
  kelda::CondVar changed_;
  bool stalled_ GUARDED_BY(mutex_) = false;
  bool released_ GUARDED_BY(mutex_) = false;
};

// Many threads log while the dispatcher is behind, and end before it writes
// their records out. With `bufferFull` most records do not fit the buffer and
// are discarded, summarised by the asynchronous appender. Returns what went
// wrong, empty when nothing did.
std::string logFromThreadsThatEndFirst(const std::filesystem::path& logFile, bool bufferFull) {
  // 64 * 4 makes 256 records, which fit the default buffer of 1024 but not the buffer of 4 that
  // the second run sets.
  constexpr int kThreads = 64;
  constexpr int kRecords = 4;
  auto stall = std::make_shared<StallingAppender>();
  {
    auto logger = getLogger("shortlived.test");
    auto front = std::dynamic_pointer_cast<CallerFormattingAppender>(
        log4cxx::LogManager::getRootLogger()->getAllAppenders().at(0));
    if (!front) return "the root logger has not the built-in appenders";
    front->asyncAppender()->addAppender(stall);
    KELDA_LOG(logger, LogLevel::info, "stall the dispatcher");
    // Without this wait the dispatcher might still be draining the buffer while the threads log,
    // and the records would not outlive them.
    stall->waitUntilStalled();

    // All alive at once, so that most of their stacks (and the thread-local
    // storage in them) are unmapped when they end, not kept for reuse.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&logger, t] {
        for (int r = 0; r < kRecords; ++r)
          KELDA_LOG(logger, LogLevel::info, "thread %1% record %2%", t, r);
      });
    }
    // Joined before the release, so that every thread has ended while its records are still
    // queued. This relies on the buffer not blocking when full: otherwise the threads would wait
    // for a dispatcher that is released only after they end.
    for (auto& thread : threads) thread.join();
    stall->release();
  }  // the last logger goes: the appenders are closed and the buffer written

  // Every record is there, and a thread's records all name the same thread.
  std::string text = testsupport::readFile(logFile);
  // Maps the thread number in the message to the thread fields its records were written with.
  std::map<int, std::set<std::string>> threadFields;
  std::istringstream lines(text);
  std::string line;
  std::regex record("^\\S+ INFO  (\\S+) .* thread ([0-9]+) record [0-9]+$");
  int records = 0;
  while (std::getline(lines, line)) {
    std::smatch match;
    // Passes over lines without a thread and record number, such as the one that stalled the
    // dispatcher.
    if (!std::regex_match(line, match, record)) continue;
    ++records;
    threadFields[std::stoi(match[2])].insert(match[1]);
  }
  if (bufferFull) {
    if (records >= kThreads * kRecords) return "nothing was discarded";
    if (text.find("Discarded ") == std::string::npos) return "no summary of discarded records";
  } else if (records != kThreads * kRecords) {
    return "records written: " + std::to_string(records);
  }
  for (const auto& [thread, fields] : threadFields) {
    // A field taken from storage of an ended thread could differ from one record to the next,
    // which would give the set a second entry.
    if (fields.size() != 1) return "thread " + std::to_string(thread) + " has several names";
  }
  return std::string();
}

TEST_F(LogServiceDeathTest, RecordsOfThreadsThatHaveEndedAreWrittenSafely) {
  // In a process of its own: a failure here can take the process down.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first run must lose nothing; the second must lose records and say so.
  for (bool bufferFull : {false, true}) {
    SCOPED_TRACE(bufferFull ? "buffer full" : "buffer large enough");
    EXPECT_EXIT(
        {
          if (bufferFull) {
            TestInstance::get().writeStaticConfig("<Logging><LogFileName>" + logFile().string() +
                                                  "</LogFileName><LogBufferSize>4</LogBufferSize>"
                                                  "</Logging>");
          }
          std::string failure = logFromThreadsThatEndFirst(logFile(), bufferFull);
          std::cerr << failure;
          std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace

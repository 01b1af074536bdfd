#include "common/classlib/log4cxxlogger.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/asyncappender.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/rolling/rollingfileappender.h>

#include "common/classlib/testing/test_instance.h"
#include "common/classlib/thread.h"
#include "testsupport/temp_dir.h"

namespace {

// A log4cxx XML configuration with one file appender named "xml".
std::string xmlConfiguration(const std::filesystem::path& file) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">
  <appender name="xml" class="org.apache.log4j.FileAppender">
    <param name="File" value=")" +
         file.string() + R"("/>
    <layout class="org.apache.log4j.PatternLayout">
      <param name="ConversionPattern" value="%m%n"/>
    </layout>
  </appender>
  <root>
    <priority value="info"/>
    <appender-ref ref="xml"/>
  </root>
</log4j:configuration>
)";
}

enum class Source { builtIn, xml, stderrFallback };

// What the root logger writes to now.
Source currentSource() {
  auto appenders = log4cxx::LogManager::getRootLogger()->getAllAppenders();
  EXPECT_EQ(appenders.size(), 1u);
  if (appenders.empty()) return Source::stderrFallback;
  if (auto async = std::dynamic_pointer_cast<log4cxx::AsyncAppender>(appenders[0])) {
    auto nested = async->getAllAppenders();
    EXPECT_EQ(nested.size(), 1u);
    EXPECT_TRUE(!nested.empty() &&
                std::dynamic_pointer_cast<log4cxx::rolling::RollingFileAppender>(nested[0]));
    return Source::builtIn;
  }
  if (appenders[0]->getName() == "xml") return Source::xml;
  EXPECT_TRUE(std::dynamic_pointer_cast<log4cxx::ConsoleAppender>(appenders[0]));
  return Source::stderrFallback;
}

class LogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TestInstance::get().freshDir();
    TestInstance::get().writeStaticConfig("<Logging><LogFileName>" + logFile().string() +
                                          "</LogFileName></Logging>");
  }
  void TearDown() override {
    ::unsetenv("KELDA_LOG4CXXCFG");
    std::filesystem::remove(TestInstance::get().instanceDir() / "log4cxx.xml");
  }

  std::filesystem::path logFile() const { return dir_ / "built-in.log"; }

  std::filesystem::path dir_;
};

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
    std::filesystem::remove(instanceFile);
    if (c.instanceFile) testsupport::writeFile(instanceFile, xmlConfiguration(dir_ / "inst.log"));

    ::testing::internal::CaptureStderr();
    std::string logged;
    {
      auto logger = getLogger("source.test");
      EXPECT_EQ(currentSource(), c.expected);
      KELDA_LOG(logger, LogLevel::warn, "case %1%", c.what);
    }
    std::string stderrText = ::testing::internal::GetCapturedStderr();
    if (c.expected == Source::stderrFallback) {
      EXPECT_NE(stderrText.find("Logging configuration failed: "), std::string::npos);
      EXPECT_NE(stderrText.find(std::string("case ") + c.what), std::string::npos) << stderrText;
    } else {
      EXPECT_EQ(stderrText.find("Logging configuration failed"), std::string::npos) << stderrText;
    }
  }
}

std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = testsupport::readFile(task.path() / "comm");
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
  auto before = count();
  std::thread([&] {
    // The dispatcher starts with the first record, here on this thread.
    setCurrentThreadName("first-logger");
    auto logger = getLogger("thread.test");
    KELDA_LOG(logger, LogLevel::warn, "start the dispatcher");
    EXPECT_TRUE(testsupport::waitUntil([&] { return count() == before + 1; }));
    char name[16] = {};
    getCurrentThreadName(name, sizeof name - 1);
    EXPECT_STREQ(name, "first-logger");
  }).join();
  // Closing the appender joins its dispatcher.
  EXPECT_EQ(count(), before);
}

}  // namespace

#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "common/classlib/singleton.h"
#include "platform/environment.h"

// What components that log and keep counters need in a benchmark process: the
// singleton registry, instance 0 in a temporary installation with an empty
// static configuration, and logging that stays quiet (warnings to stderr).
// One per process, made first in main(); removes its directory when it goes.
class BenchInstance {
 public:
  BenchInstance() {
    setGlobalInstanceId(0);
    std::string pattern = "/tmp/quorumd-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    platform::setEnvironment(platform::kInstallDirVariable, dir_.string());
    auto staticDir = dir_ / "var" / "keldafs" / "0" / "myconf" / "static";
    std::filesystem::create_directories(staticDir);
    std::ofstream(staticDir / "keldafs.xml") << "<?xml version=\"1.0\"?>\n<root/>\n";
    std::ofstream(dir_ / "log4cxx.xml")
        << "<?xml version=\"1.0\"?>\n"
           "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
           "  <appender name=\"stderr\" class=\"org.apache.log4j.ConsoleAppender\">\n"
           "    <param name=\"Target\" value=\"System.err\"/>\n"
           "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
           "      <param name=\"ConversionPattern\" value=\"%m%n\"/>\n"
           "    </layout>\n"
           "  </appender>\n"
           "  <root><priority value=\"warn\"/><appender-ref ref=\"stderr\"/></root>\n"
           "</log4j:configuration>\n";
    platform::setEnvironment("KELDA_LOG4CXXCFG", (dir_ / "log4cxx.xml").string());
  }
  ~BenchInstance() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  BenchInstance(const BenchInstance&) = delete;
  BenchInstance& operator=(const BenchInstance&) = delete;

 private:
  SingletonMgr singletons_;
  std::filesystem::path dir_;
};

// The whole main() of a benchmark program: the process set-up, then every
// benchmark the command line selects. Returns the exit status.
inline int runBenchmarks(int argc, char** argv) {
  BenchInstance instance;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

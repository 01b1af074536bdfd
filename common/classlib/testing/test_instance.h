#pragma once

#include <filesystem>
#include <string>

// The process-wide set-up that code using the installation layout, the static
// configuration or logging needs in a test: instance id 0 and
// RIZIROV_INSTALL_DIR naming a fresh installation tree under a temporary
// directory (removed at process exit), whose static configuration at first
// only sends the log to a file in that directory. Made on first use; every
// get() restores the id and the variable, which other tests of the process may
// have changed, so call it from a test's set-up. The instance also holds a
// SingletonMgr for the rest of the process; a test that needs a process
// without one must not call get() (ctest runs every test in a process of its
// own).
class TestInstance {
 public:
  static TestInstance& get();

  TestInstance(const TestInstance&) = delete;
  TestInstance& operator=(const TestInstance&) = delete;

  // var/keldafs/0 under the installation directory.
  std::filesystem::path instanceDir() const;

  // A fresh, empty directory for one test's files.
  std::filesystem::path freshDir();

  // Replaces the static configuration file ("keldafs.xml") with a document
  // whose root element holds `body`, for example
  // "<Logging><LogLevel>DEBUG</LogLevel></Logging>". Takes effect at the next
  // load (when no handle of the static configuration is alive).
  void writeStaticConfig(const std::string& body);

 private:
  TestInstance();
  ~TestInstance();
  void apply();

  struct State;
  State* state_;
};

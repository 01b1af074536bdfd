#pragma once

#include <filesystem>
#include <string>

// The process-wide set-up that code using singletons, the installation layout
// or logging needs in a test: instance id 0, an active SingletonMgr, and
// RIZIROV_INSTALL_DIR naming a fresh installation tree under a temporary
// directory (removed at process exit). Made on first use; any thread.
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

  struct State;
  State* state_;
};

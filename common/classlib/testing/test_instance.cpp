/*
 * Builds one temporary installation tree for the process and points the process at it. The first
 * get() constructs the static instance, which creates the configuration directories and writes the
 * initial static configuration. Each get(), the first included, then runs apply() to restore the
 * instance id and the install variable. The tree, the directory counter and the singleton manager
 * live in a heap-allocated State that the destructor deletes.
 */
#include "common/classlib/testing/test_instance.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "common/classlib/singleton.h"
#include "platform/environment.h"
#include "testsupport/temp_dir.h"

struct TestInstance::State {
  pid_t creator = ::getpid();
  // Declared before the manager because members are destroyed in reverse order: the manager goes
  // while the tree still exists.
  std::unique_ptr<testsupport::TempDir> rootDir = std::make_unique<testsupport::TempDir>();
  const testsupport::TempDir& root = *rootDir;
  std::atomic<int> nextDir{0};
  // Keeps singletons possible for every test that uses the instance; tests
  // that need a process without any manager do not call get().
  SingletonMgr manager;
};

TestInstance& TestInstance::get() {
  static TestInstance instance;
  instance.apply();
  return instance;
}

TestInstance::TestInstance() : state_(new State) {
  apply();
  std::filesystem::create_directories(instanceDir() / "myconf" / "static");
  std::filesystem::create_directories(instanceDir() / "myconf" / "nonstatic");
  writeStaticConfig("<Logging><LogFileName>" + (state_->root / "log" / "test.log").string() +
                    "</LogFileName></Logging>");
}

void TestInstance::apply() {
  // Other tests of the process may have changed either.
  bool idIsZero = false;
  // A throw leaves idIsZero false, so the id is then set below.
  try {
    idIsZero = getGlobalInstanceId() == 0;
  } catch (const std::logic_error&) {
  }
  if (!idIsZero) {
    clearGlobalInstanceId();
    setGlobalInstanceId(0);
  }
  platform::setEnvironment(platform::kInstallDirVariable, (state_->root / "install").string());
}

TestInstance::~TestInstance() {
  delete state_;
}

std::filesystem::path TestInstance::instanceDir() const {
  return state_->root.path() / "install" / "var" / "keldafs" / "0";
}

std::filesystem::path TestInstance::freshDir() {
  // The atomic counter gives test-0, test-1 and so on, even to concurrent callers.
  auto dir = state_->root / ("test-" + std::to_string(state_->nextDir++));
  std::filesystem::create_directories(dir);
  return dir;
}

void TestInstance::writeStaticConfig(const std::string& body) {
  testsupport::writeFile(instanceDir() / "myconf" / "static" / "keldafs.xml",
                         "<?xml version=\"1.0\"?>\n<root>" + body + "</root>\n");
}

#pragma once

#include <string>

#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/test_instance.h"

namespace raru {
namespace paxos {
namespace testing {

// Replaces the static configuration with a document holding `body` for the
// scope, and the test instance's own one afterwards; both keep the test
// instance's log file (a reload reconfigures logging). Test thread only.
class ConfigScope {
 public:
  explicit ConfigScope(const std::string& body) { apply(body); }
  ~ConfigScope() { apply(""); }
  ConfigScope(const ConfigScope&) = delete;
  ConfigScope& operator=(const ConfigScope&) = delete;

 private:
  static void apply(const std::string& body) {
    TestInstance& instance = TestInstance::get();
    // <root>/install/var/keldafs/0 -> <root>/log/test.log, as the instance has it.
    const auto root =
        instance.instanceDir().parent_path().parent_path().parent_path().parent_path();
    instance.writeStaticConfig("<Logging><LogFileName>" + (root / "log" / "test.log").string() +
                               "</LogFileName></Logging>" + body);
    SingletonWrapper<StaticConfig> config;
    config->reload();
  }
};

}  // namespace testing
}  // namespace paxos
}  // namespace raru

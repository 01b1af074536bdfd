#pragma once

#include <string>

#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/test_instance.h"

namespace raru {
namespace paxos {
namespace testing {

// Replaces the static configuration with a document holding `body` for the
// scope, and the previous one (without settings) afterwards. Logging keeps
// the set-up it has. Test thread only.
class ConfigScope {
 public:
  explicit ConfigScope(const std::string& body) { apply(body); }
  ~ConfigScope() { apply(""); }
  ConfigScope(const ConfigScope&) = delete;
  ConfigScope& operator=(const ConfigScope&) = delete;

 private:
  static void apply(const std::string& body) {
    TestInstance::get().writeStaticConfig(body);
    SingletonWrapper<StaticConfig> config;
    config->reload();
  }
};

}  // namespace testing
}  // namespace paxos
}  // namespace raru

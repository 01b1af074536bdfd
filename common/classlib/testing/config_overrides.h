#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/test_instance.h"

// Sets keys of the process's static configuration for a scope; when the scope
// ends, each key gets back what it held (or is removed again), last set first.
// Test thread only.
class ConfigOverrides {
 public:
  ConfigOverrides() = default;
  ~ConfigOverrides() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
  }
  ConfigOverrides(const ConfigOverrides&) = delete;
  ConfigOverrides& operator=(const ConfigOverrides&) = delete;

  // Sets `key` to `value`; an empty `value` removes the key.
  void set(const std::string& key, const std::optional<std::string>& value) {
    saved_.emplace_back(key, config_->get(key));
    put(key, value);
  }

 private:
  void put(const std::string& key, const std::optional<std::string>& value) {
    if (!value) {
      if (config_->exists(key)) config_->remove(key);
    } else if (config_->exists(key)) {
      config_->setValue(key, *value);
    } else {
      config_->addValue(key, *value);
    }
  }

  // The configuration is a singleton of the test instance's process set-up.
  const bool instance_ = (TestInstance::get(), true);
  SingletonWrapper<StaticConfig> config_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

#include "upgrade/staticconfigupgradeadapter.h"

#include <exception>
#include <filesystem>
#include <utility>

#include "common/classlib/keldaconfig.h"
#include "common/classlib/logger.h"
#include "platform/file_syscalls.h"

StaticConfigUpgradeAdapter::StaticConfigUpgradeAdapter(
    SingletonWrapper<StaticConfig> config, Upgrade upgrade,
    EventPublisher<FeatureLevelChangeEvent>& publisher)
    : StaticConfigUpgradeAdapter(std::move(config), std::move(upgrade), publisher,
                                 platform::FileSyscalls::system()) {}

StaticConfigUpgradeAdapter::StaticConfigUpgradeAdapter(
    SingletonWrapper<StaticConfig> config, Upgrade upgrade,
    EventPublisher<FeatureLevelChangeEvent>& publisher, platform::FileSyscalls& syscalls)
    : config_(std::move(config)),
      upgrade_(std::move(upgrade)),
      syscalls_(syscalls),
      logger_(getLogger(__FILE__)) {
  config_->setReloadHook(upgrade_);
  config_->reload();
  enable();
  subscribe(publisher);
}

StaticConfigUpgradeAdapter::~StaticConfigUpgradeAdapter() {
  unsubscribeAll();
}

void StaticConfigUpgradeAdapter::onFeatureLevelChange(const FeatureLevelChangeEvent&) {
  KELDA_LOG(logger_, LogLevel::info, "Feature Level Change: Upgrading configuration file on disk");
  // The file as it is now, not the document loaded at the start: saving that
  // one would undo whatever an operator changed in the file since.
  const std::filesystem::path path = StaticConfig::filePath();
  KeldaConfig current;
  try {
    current.load(path);
    upgrade_(current);
  } catch (const std::exception& e) {
    // The commit stands and the other subscribers must still hear of it; the
    // file stays for the operator to mend, and the next start reports it.
    KELDA_LOG(logger_, LogLevel::error,
              "Configuration file %1% left as it is: it cannot be upgraded: %2%", path.string(),
              e.what());
    return;
  }
  current.save(path, syscalls_);
}

#include "common/classlib/staticconfig.h"

#include <utility>

std::string StaticConfig::fileName = "keldafs.xml";

StaticConfig::StaticConfig() {
  reload();
}

StaticConfig::StaticConfig(WithoutLoad) {}

StaticConfig::~StaticConfig() = default;

void StaticConfig::setReloadHook(ReloadHook hook) {
  kelda::MutexLock lock(hookMutex_);
  hook_ = std::move(hook);
}

std::filesystem::path StaticConfig::filePath() {
  // An empty file name leaves the directory itself, which does not load.
  return staticDir(getGlobalInstanceId()) / fileName;
}

void StaticConfig::reload() {
  KeldaConfig fresh;
  fresh.load(filePath());
  ReloadHook hook;
  {
    kelda::MutexLock lock(hookMutex_);
    hook = hook_;
  }
  // Nobody but the hook sees the fresh document until the swap.
  if (hook) hook(fresh);
  swap(fresh);
  publish(StaticConfigChangeEvent{});
  // `fresh` now holds the old document and frees it.
}

void StaticConfig::save() const {
  KeldaConfig::save(filePath());
}

std::filesystem::path StaticConfig::instanceFile(const std::string& key) const {
  return instanceDir(getGlobalInstanceId()) / getValue<std::string>(key);
}

std::filesystem::path StaticConfig::keyFile() const {
  return instanceFile("ControlPlane/Security/Key");
}

std::filesystem::path StaticConfig::certificateFile() const {
  return instanceFile("ControlPlane/Security/Certificate");
}

std::filesystem::path StaticConfig::dhFile() const {
  return instanceFile("ControlPlane/Security/DhFile");
}

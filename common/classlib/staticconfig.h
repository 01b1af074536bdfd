#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "common/classlib/eventpublisher.h"
#include "common/classlib/keldaconfig.h"
#include "common/classlib/mutex.h"
#include "common/classlib/singleton.h"

// Published after every reload of the static configuration; carries nothing.
struct StaticConfigChangeEvent {};

// The process-wide static configuration: the KeldaConfig loaded from
// staticDir() / StaticConfig::fileName of the global instance id.
//
// Reached through SingletonWrapper<StaticConfig> (changes, reload, save) or
// SingletonWrapper<StaticConfig const> (reads): the first handle loads the
// file, and a load failure (StatusEx code 1) reaches whoever made that handle.
// Node handles other than root() designate nothing after a reload; readers use
// the root forms of the getters on every read.
//
// Thread safety: as KeldaConfig. reload() may run while other threads read;
// each read sees the old or the new document. Change-event subscribers run on
// the reloading thread while no lock of the configuration is held.
//
// Never logs, and neither does any code it runs while it is being made or
// reloaded (KeldaConfig, the singleton manager): the first log call creates
// the log service, which reads its settings from this configuration through a
// SingletonWrapper<StaticConfig const>. A log call made while the first
// StaticConfig is being constructed would re-enter that construction.
class StaticConfig : public EventPublisher<StaticConfigChangeEvent>,
                     public KeldaConfig,
                     public Singleton<StaticConfig> {
 public:
  // Called with each freshly loaded document before anybody else sees it; it
  // may change the document freely.
  using ReloadHook = std::function<void(KeldaConfig&)>;

  // The file name of the static configuration, "keldafs.xml" unless the
  // program sets another one during start-up, before the first handle is made
  // and before other threads run. Later changes affect later reloads and saves.
  static std::string fileName;

  // Tag of the constructor that does not load.
  struct WithoutLoad {};

  // Registers the singleton and loads the file (reload()). Throws StatusEx
  // (code 1 when the file cannot be read or parsed, code 6 when the
  // installation directory is unknown), std::logic_error when the global
  // instance id is not set or no SingletonMgr is active.
  StaticConfig();

  // Registers the singleton with an empty document.
  explicit StaticConfig(WithoutLoad);

  ~StaticConfig() override;

  // Replaces the reload hook (an empty function removes it).
  void setReloadHook(ReloadHook hook) EXCLUDES(hookMutex_);

  // Loads the file into a new document, runs the reload hook on it, swaps it
  // in and publishes a StaticConfigChangeEvent on the calling thread. A load
  // failure (StatusEx code 1) or an exception of the hook propagates, and then
  // the current document stays and nothing is published.
  void reload() EXCLUDES(hookMutex_);

  // Saves the document to the file it is loaded from (KeldaConfig::save).
  void save() const;
  using KeldaConfig::save;

  // instanceDir() / the text of "ControlPlane/Security/Key", ".../Certificate"
  // and ".../DhFile". Throw StatusEx code 4 with the key when it is missing.
  std::filesystem::path keyFile() const;
  std::filesystem::path certificateFile() const;
  std::filesystem::path dhFile() const;

  // staticDir() / fileName of the global instance id: the file every load,
  // reload and save uses.
  static std::filesystem::path filePath();

  // KeldaConfig's typed getters, for text only. A number or a boolean of this
  // document is read through its declaration (common/classlib/settings.def),
  // which quorumd's start checks: a read by key alone would be one the check
  // does not know of. The declarations read through KeldaConfig.
  template <typename T>
  T getValue(const Node& node, const std::string& key) const {
    requireText<T>();
    return KeldaConfig::getValue<T>(node, key);
  }
  template <typename T>
  T getValue(const std::string& key) const {
    requireText<T>();
    return KeldaConfig::getValue<T>(key);
  }
  template <typename T>
  typename ValueType<T>::type getValue(const Node& node, const std::string& key,
                                       const typename ValueType<T>::type& defaultValue) const {
    requireText<T>();
    return KeldaConfig::getValue<T>(node, key, defaultValue);
  }
  template <typename T>
  typename ValueType<T>::type getValue(const std::string& key,
                                       const typename ValueType<T>::type& defaultValue) const {
    requireText<T>();
    return KeldaConfig::getValue<T>(key, defaultValue);
  }

 private:
  template <typename T>
  static constexpr void requireText() {
    static_assert(std::is_same_v<T, std::string>,
                  "a number or a boolean of the static configuration is read through its "
                  "declaration in common/classlib/settings.def");
  }

  std::filesystem::path instanceFile(const std::string& key) const;

  mutable kelda::Mutex hookMutex_;
  ReloadHook hook_ GUARDED_BY(hookMutex_);
};

// Reads one text setting of the static configuration: the value at `key` (from
// the root), or `defaultValue` when the key is missing. T is std::string (a
// number or a boolean is read through its declaration in settings.def). Holds a
// SingletonWrapper<StaticConfig const> for the duration of the call, so it
// loads the configuration when no handle exists; a load failure propagates as
// StatusEx. Any thread.
template <typename T>
typename KeldaConfig::ValueType<T>::type getStaticConfigValue(
    const std::string& key, const typename KeldaConfig::ValueType<T>::type& defaultValue) {
  SingletonWrapper<StaticConfig const> config;
  try {
    return config->getValue<T>(key, defaultValue);
  } catch (const std::bad_cast&) {
    return defaultValue;
  }
}

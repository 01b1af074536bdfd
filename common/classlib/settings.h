#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "common/classlib/keldaconfig.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"

// The settings of the static configuration that the programs read as a number
// or a boolean, each declared once in settings.def with its key, type and
// default. A reader reads one through its constant (settings::kPeerTimeout.get()),
// and quorumd's start walks kDeclared, so that a text that does not convert
// fails the start naming the setting instead of being met later by a reader
// that takes its default or fails an operation. StaticConfig itself reads only
// text by key (see StaticConfig::getValue).
namespace settings {

// One declared setting: its key, and the default that a reader takes when the
// key is missing. T: bool or an integer type that KeldaConfig::getValue reads.
// A constant expression; its reads may be made on any thread.
template <typename T>
struct Setting {
  static_assert(std::is_same_v<T, bool> ||
                    (std::is_integral_v<T> && !std::is_same_v<T, char> &&
                     !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char>),
                "a declared setting is a boolean or an integer");
  using Type = T;

  const char* key;
  T defaultValue;

  // The value in `config`; the default when the key is missing. Throws
  // KeldaConfig::BadValue (a std::bad_cast naming the key and the text) when
  // the text does not convert to T.
  T readFrom(const KeldaConfig& config) const { return config.getValue<T>(key, defaultValue); }

  // The value in the process's static configuration, as readFrom(). Holds a
  // SingletonWrapper<StaticConfig const> for the call, so it loads the
  // configuration when no handle exists; a load failure propagates as
  // KeldaConfig::StatusEx. For a reader where a wrong text must not pass unseen.
  T getStrict() const {
    SingletonWrapper<StaticConfig const> config;
    return readFrom(*config);
  }

  // As getStrict(), but the default also when the text does not convert.
  T get() const {
    try {
      return getStrict();
    } catch (const std::bad_cast&) {
      return defaultValue;
    }
  }
};

#define SETTING(type, name, key, defaultValue) \
  inline constexpr Setting<type> name{key, defaultValue};
#include "common/classlib/settings.def"
#undef SETTING

// A declared setting without its type: what the start check walks.
struct DeclaredSetting {
  const char* key;
  // What the setting's type accepts, in words (KeldaConfig::typeDescription).
  std::string (*type)();
  // Reads the setting from a document as its readers do (Setting::readFrom),
  // throwing KeldaConfig::BadValue when its text does not convert.
  void (*check)(const KeldaConfig& config);
};

// Every line of settings.def, in its order.
inline constexpr DeclaredSetting kDeclared[] = {
#define SETTING(type, name, key, defaultValue) \
  {key, &KeldaConfig::typeDescription<type>,   \
   [](const KeldaConfig& config) { (void)name.readFrom(config); }},
#include "common/classlib/settings.def"
#undef SETTING
};

}  // namespace settings

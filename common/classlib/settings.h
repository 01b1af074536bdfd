#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "common/classlib/keldaconfig.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"

// The settings of the static configuration that the programs read as a number
// or a boolean, each declared once in settings.def with its key, type, default
// and the range of values its readers can use. A reader reads one through its
// constant (settings::kPeerTimeout.get()), and quorumd's start walks
// kDeclared, so that a text that does not convert, or a value outside its
// range, fails the start naming the setting instead of being met later by a
// reader that takes its default, wraps it or fails an operation.
// StaticConfig itself reads only text by key (see StaticConfig::getValue).
namespace settings {

// A declared setting whose text converts to its type, but to a value outside
// the range its readers can use. what() is
//   "<key>: "<text>" is out of range: it must be from <minimum> to <maximum>"
// with the text quoted by KeldaConfig::quoteText.
class OutOfRange : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// One declared setting: its key, the default that a reader takes when the key
// is missing, and the range [minimum, maximum] of the values its readers can
// use (false to true for a boolean). T: bool or an integer type that
// KeldaConfig::getValue reads. A constant expression; its reads may be made
// on any thread.
template <typename T>
struct Setting {
  static_assert(std::is_same_v<T, bool> ||
                    (std::is_integral_v<T> && !std::is_same_v<T, char> &&
                     !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char>),
                "a declared setting is a boolean or an integer");
  using Type = T;

  const char* key;
  T defaultValue;
  T minimum;
  T maximum;

  // The value in `config`; the default when the key is missing. Throws
  // KeldaConfig::BadValue (a std::bad_cast naming the key and the text) when
  // the text does not convert to T. The range is not applied: a reader keeps
  // its own rule for a value outside it (quorumd's start refuses such a value
  // first, see checkIn).
  T readFrom(const KeldaConfig& config) const { return config.getValue<T>(key, defaultValue); }

  // What quorumd's start checks: the text in `config` converts to T as
  // readFrom converts it, is no boolean word ("true", "false") unless T is
  // bool (a reader would take "true" as 1), and gives a value in [minimum,
  // maximum] (an unsigned setting's text with a minus sign, which a reader
  // takes modulo 2^N, counts as the negative number it says). Throws
  // KeldaConfig::BadValue for the first two, OutOfRange for the last; a
  // missing key passes (its readers take the default, which lies in the
  // range).
  void checkIn(const KeldaConfig& config) const {
    const T value = readFrom(config);
    const std::optional<std::string> written = config.getAsWritten(key);
    if (!written) return;
    if constexpr (!std::is_same_v<T, bool>) {
      if (*written == "true" || *written == "false") {
        throw KeldaConfig::BadValue(key, *written, KeldaConfig::typeDescription<T>());
      }
      const bool negative =
          std::is_unsigned_v<T> && !written->empty() && written->front() == '-' && value != T(0);
      if (negative || value < minimum || value > maximum) {
        throw OutOfRange(std::string(key) + ": " + KeldaConfig::quoteText(*written) +
                         " is out of range: it must be from " + std::to_string(minimum) + " to " +
                         std::to_string(maximum));
      }
    }
  }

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

// A setting's declaration is checked where it is written: the default must be
// one of the values its readers can use.
template <typename T>
constexpr bool hasSoundRange(const Setting<T>& setting) {
  return setting.minimum <= setting.defaultValue && setting.defaultValue <= setting.maximum;
}

#define SETTING(type, name, key, defaultValue, lowest, highest)            \
  inline constexpr Setting<type> name{key, defaultValue, lowest, highest}; \
  static_assert(hasSoundRange(name), #name ": the default lies outside the range");
#include "common/classlib/settings.def"
#undef SETTING

// A declared setting without its type: what the start check walks.
struct DeclaredSetting {
  const char* key;
  // What the setting's type accepts, in words (KeldaConfig::typeDescription).
  std::string (*type)();
  // The range's ends in decimal ("0" and "1" for a boolean).
  std::string (*minimum)();
  std::string (*maximum)();
  // Setting::checkIn of the setting: throws KeldaConfig::BadValue when its
  // text does not convert or is a boolean word for a number, OutOfRange when
  // its value lies outside its range.
  void (*check)(const KeldaConfig& config);
};

// Every line of settings.def, in its order.
inline constexpr DeclaredSetting kDeclared[] = {
#define SETTING(type, name, key, defaultValue, lowest, highest)                           \
  {key, &KeldaConfig::typeDescription<type>, [] { return std::to_string(name.minimum); }, \
   [] { return std::to_string(name.maximum); },                                           \
   [](const KeldaConfig& config) { name.checkIn(config); }},
#include "common/classlib/settings.def"
#undef SETTING
};

}  // namespace settings

#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "raru/vault/vaulttypes.h"

// What testnode's `vault` and `lw` commands share: the hex forms of keys'
// values, the error and value lines they answer, the comparator and action
// lists they take, and the wait for a callback's answer. Test code; any
// thread.
namespace testnode::vaulttext {

// How long a command waits for its callback before answering "error timeout".
constexpr auto kCallbackWait = std::chrono::seconds(30);

inline std::string bytesToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0f];
  }
  return hex;
}

// The bytes `hex` spells (either case). Throws std::invalid_argument for an
// odd length or a character that is no digit.
inline std::string hexToBytes(const std::string& hex) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hex: " + std::string(1, c));
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  return bytes;
}

inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

// "error <category> <value> <text>".
inline std::string errorLine(const boost::system::error_code& code) {
  return std::string("error ") + code.category().name() + " " + std::to_string(code.value()) + " " +
         code.message();
}

// "<n> <key>=<hex>...".
inline std::string pairs(const raru::KeyValueSet& values) {
  std::string text = std::to_string(values.size());
  for (const auto& entry : values) text += " " + entry.first + "=" + bytesToHex(entry.second);
  return text;
}

// The type an enumerator name stands for, or the value a decimal number
// (optionally negative) spells, so that a type outside the enumeration can
// be sent. Throws std::invalid_argument for anything else.
template <typename Map>
std::int32_t typeNamed(const Map& names, const std::string& name) {
  for (const auto& entry : names)
    if (name == entry.second) return entry.first;
  const std::size_t digits = !name.empty() && name[0] == '-' ? 1 : 0;
  if (name.size() > digits && name.find_first_not_of("0123456789", digits) == std::string::npos) {
    try {
      std::size_t used = 0;
      const long long value = std::stoll(name, &used, 10);
      if (used == name.size() && value >= INT32_MIN && value <= INT32_MAX)
        return static_cast<std::int32_t>(value);
    } catch (const std::out_of_range&) {
    }
  }
  throw std::invalid_argument("unknown type " + name);
}

// "-" for none, or comma-separated TYPE:KEY[:OPERAND]; OPERAND is decimal
// when `numeric(type)` holds and hex otherwise. Throws std::invalid_argument
// (or what std::stoll throws) for a malformed item.
template <typename Item, typename Map>
std::vector<Item> parseItems(const std::string& text, const Map& names,
                             bool (*numeric)(std::int32_t)) {
  std::vector<Item> items;
  if (text == "-") return items;
  for (const auto& written : split(text, ',')) {
    const auto fields = split(written, ':');
    if (fields.size() < 2 || fields.size() > 3) throw std::invalid_argument("bad item " + written);
    Item item;
    item.type = static_cast<decltype(item.type)>(typeNamed(names, fields[0]));
    item.keyName = fields[1];
    if (fields.size() == 3) {
      if (numeric(item.type)) {
        item.intValue = std::stoll(fields[2]);
      } else {
        item.stringValue = hexToBytes(fields[2]);
      }
    }
    items.push_back(item);
  }
  return items;
}

inline bool isNumericAction(std::int32_t type) {
  return type == raru::ActionType::ADD;
}

inline std::vector<raru::Comparator> parseComparators(const std::string& text) {
  return parseItems<raru::Comparator>(text, raru::_ComparatorType_VALUES_TO_NAMES,
                                      &raru::isNumericComparator);
}

inline std::vector<raru::Action> parseActions(const std::string& text) {
  return parseItems<raru::Action>(text, raru::_ActionType_VALUES_TO_NAMES, &isNumericAction);
}

// A callback's answer line, waited for by the command thread. Copies share
// the answer, so a callback that comes after the wait gave up still has
// somewhere to put it.
class Answer {
 public:
  // The first answer stays: a second would be a fault of the service.
  void set(const std::string& line) const {
    try {
      promise_->set_value(line);
    } catch (const std::future_error&) {
    }
  }
  // The answer line, or "error timeout" when none came in kCallbackWait.
  // Once per answer.
  std::string wait() const {
    auto future = promise_->get_future();
    if (future.wait_for(kCallbackWait) != std::future_status::ready) return "error timeout";
    return future.get();
  }

 private:
  std::shared_ptr<std::promise<std::string>> promise_ =
      std::make_shared<std::promise<std::string>>();
};

}  // namespace testnode::vaulttext

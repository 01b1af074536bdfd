#pragma once

#include <string_view>

namespace kelda {

// Whether `text` begins with `prefix` (case-sensitive; the empty prefix
// begins every text).
inline bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace kelda

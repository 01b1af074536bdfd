/*
 * Collects return addresses with backtrace() and copies the text that backtrace_symbols() makes of
 * them.
 */
#include "platform/backtrace.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace platform {

std::vector<std::string> captureBacktrace(int maxFrames) {
  // At least one slot: captureBacktrace(-5) asks for 1 frame, as a negative size would convert to
  // a huge one.
  std::vector<void*> frames(maxFrames > 0 ? maxFrames : 1);
  int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::vector<std::string> lines;
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames.data(), count),
                                                        &std::free);
  if (!symbols) return lines;
  lines.reserve(count);
  for (int i = 0; i < count; ++i) lines.emplace_back(symbols.get()[i]);
  return lines;
}

}  // namespace platform

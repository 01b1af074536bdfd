#pragma once

#include <string>
#include <vector>

namespace platform {

// The calling thread's stack, innermost frame first, one text per frame
// (this function's own frame included), at most `maxFrames` frames.
// Safe on any thread; allocates, so not for signal handlers.
std::vector<std::string> captureBacktrace(int maxFrames = 40);

}  // namespace platform

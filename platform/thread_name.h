#pragma once

#include <string>

// Names threads for debuggers and diagnostics. Linux keeps at most 15
// characters of a name; longer names are cut, never refused.
namespace platform {

// Names the calling thread. Failures are ignored: names are diagnostics only.
void setCurrentThreadName(const std::string& name);

// The calling thread's name as the kernel holds it.
std::string currentThreadName();

}  // namespace platform

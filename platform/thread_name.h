#pragma once

#include <string>
#include <thread>

// Names threads for debuggers and diagnostics. Linux keeps at most 15
// characters of a name; longer names are cut, never refused.
namespace platform {

// Names the calling thread. Failures are ignored: names are diagnostics only.
void setCurrentThreadName(const std::string& name);

// Names the thread of this process behind `handle` (a std::thread's native
// handle), for threads started by code that does not name them itself.
// Failures are ignored. Any thread; `handle` must belong to a running thread.
void setThreadName(std::thread::native_handle_type handle, const std::string& name);

// The calling thread's name as the kernel holds it.
std::string currentThreadName();

}  // namespace platform

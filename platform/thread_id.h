#pragma once

#include <string>
#include <system_error>

// Kernel thread ids, for naming threads other than the calling one.
namespace platform {

// The calling thread's kernel id (as listed under /proc/self/task). Any thread.
int currentThreadId();

// Names the thread of this process whose kernel id is `threadId`, cut to 15
// characters like every thread name. Returns the failure, for instance when no
// such thread exists in this process. Any thread.
std::error_code setThreadNameById(int threadId, const std::string& name);

}  // namespace platform

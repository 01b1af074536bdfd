#pragma once

namespace net::messaging {

// The system calls of the FastPath data path, behind an interface so that the
// channel factory hands the same object to every FastPath channel it builds.
// The data path is empty in this system, so the interface has no operation.
class SyscallWrapper {
 public:
  virtual ~SyscallWrapper() = default;
};

class SyscallWrapperImpl : public SyscallWrapper {};

}  // namespace net::messaging

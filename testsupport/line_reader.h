#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

// Reading a child process's output line by line, for test drivers that wait
// on what a program prints.
namespace testsupport {

// Reads `fd` until end of file or a read error, calling `onLine` with each
// complete line (without its '\n') as soon as it has arrived. Returns what
// followed the last '\n' (empty when the output ended with a line end).
template <typename OnLine>
std::string forEachLine(int fd, OnLine&& onLine) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      onLine(std::move(line));
    }
  }
  return pending;
}

}  // namespace testsupport

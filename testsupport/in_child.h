#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

// Running a piece of a test in a forked child process, for behaviour that is
// process-wide (once-per-process initialisation, singletons, the environment)
// or that may end its process.
namespace testsupport {

// Writes all of `text` to `fd`; false when the descriptor refuses it.
inline bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct ChildResult {
  int rawStatus = 0;   // as waitpid reports it
  std::string output;  // everything the child wrote to its descriptor
};

// Forks; the child runs `body` with the write end of a pipe and _exits with
// what `body` returns (an exception leaving `body` exits with 1). The parent
// reads the pipe to its end and reaps the child. The child leaves through
// _exit, so no at-exit handler of the test binary runs there. Throws
// std::runtime_error when the pipe or the fork fails. Call from the test's
// main thread while no other thread is running.
inline ChildResult forkWithPipe(const std::function<int(int fd)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    int status = 1;
    try {
      status = body(fds[1]);
    } catch (...) {
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  ChildResult result;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  while (::waitpid(pid, &result.rawStatus, 0) < 0 && errno == EINTR) {
  }
  return result;
}

// Runs `body` in a child process and returns the text it returned. An
// exception leaving `body` comes back as "exception: " and its text. Throws
// std::runtime_error when the child does not end normally.
inline std::string runInChild(const std::function<std::string()>& body) {
  ChildResult child = forkWithPipe([&](int fd) {
    std::string result;
    try {
      result = body();
    } catch (const std::exception& e) {
      result = std::string("exception: ") + e.what();
    }
    return writeAll(fd, result) ? 0 : 2;
  });
  if (!WIFEXITED(child.rawStatus) || WEXITSTATUS(child.rawStatus) != 0) {
    throw std::runtime_error("child process failed, status " + std::to_string(child.rawStatus));
  }
  return child.output;
}

}  // namespace testsupport

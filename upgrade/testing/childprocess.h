#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include "common/classlib/logger.h"

// Running code that may end its process (exit status 243 of a failed
// commit) in a child, and reading what it logged up to its end. Test code.
namespace upgrade::testing {

// Writes every record, as "<level> <message>\n", straight to a file
// descriptor, so nothing is lost when the process ends without flushing.
class FdAppender : public log4cxx::AppenderSkeleton {
 public:
  explicit FdAppender(int fd) : fd_(fd) {}
  void close() override {}
  bool requiresLayout() const override { return false; }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
    std::string line = event->getLevel()->toString() + " " + event->getRenderedMessage() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
};

struct ChildOutcome {
  int status = -1;  // the exit status; -1 when the child did not exit
  std::string log;  // every record logged in the child
};

// Runs `body` in a forked child whose log records all go to the outcome; the
// child exits with 0 when `body` returns and 1 when it throws. Call while no
// other thread of the test runs.
inline ChildOutcome runInChildProcess(const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    int status = 0;
    try {
      // The log service first, so that its set-up does not drop the appender.
      getLogger("root");
      auto root = log4cxx::Logger::getRootLogger();
      root->addAppender(std::make_shared<FdAppender>(fds[1]));
      root->setLevel(log4cxx::Level::getInfo());
      body();
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  ChildOutcome outcome;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.log.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  return outcome;
}

// The first line of `log` that holds `text` (without its line end); empty
// when there is none.
inline std::string lineWith(const std::string& log, const std::string& text) {
  const std::size_t found = log.find(text);
  if (found == std::string::npos) return std::string();
  const std::size_t begin = log.rfind('\n', found);
  const std::size_t start = begin == std::string::npos ? 0 : begin + 1;
  return log.substr(start, log.find('\n', found) - start);
}

}  // namespace upgrade::testing

#pragma once

#include <sys/wait.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include "common/classlib/logger.h"
#include "testsupport/in_child.h"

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
    testsupport::writeAll(fd_,
                          event->getLevel()->toString() + " " + event->getRenderedMessage() + "\n");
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
  testsupport::ChildResult child = testsupport::forkWithPipe([&](int fd) {
    // The log service first, so that its set-up does not drop the appender.
    getLogger("root");
    auto root = log4cxx::Logger::getRootLogger();
    root->addAppender(std::make_shared<FdAppender>(fd));
    root->setLevel(log4cxx::Level::getInfo());
    body();
    return 0;
  });
  ChildOutcome outcome;
  outcome.log = std::move(child.output);
  if (WIFEXITED(child.rawStatus)) outcome.status = WEXITSTATUS(child.rawStatus);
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

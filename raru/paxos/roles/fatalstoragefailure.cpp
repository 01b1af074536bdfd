#include "raru/paxos/roles/fatalstoragefailure.h"

#include <atomic>
#include <exception>
#include <iostream>

#include <boost/exception/diagnostic_information.hpp>

#include "common/classlib/logger.h"

namespace raru::paxos {

namespace {

std::atomic<FatalStorageFailureHandler> installedStorageFailureHandler{nullptr};

}  // namespace

FatalStorageFailureHandler setFatalStorageFailureHandler(FatalStorageFailureHandler handler) {
  return installedStorageFailureHandler.exchange(handler);
}

void reportFatalStorageFailure(const FatalStorageFailure& failure) noexcept {
  const FatalStorageFailureHandler handler = installedStorageFailureHandler.load();
  if (handler == nullptr) return;
  try {
    handler(failure);
  } catch (...) {
    // A handler that throws has not ended the process: the caller goes on
    // as with the default.
  }
}

std::string storageFailureText(const std::exception& failure) noexcept {
  try {
    // One "[tag] = value" line per detail after the throw location; the
    // details are what tells the failure.
    std::string text = boost::diagnostic_information(failure, false);
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string part = text.substr(at, end - at);
      if (!part.empty()) line += (line.empty() ? "" : "; ") + part;
      at = end + 1;
    }
    return line;
  } catch (...) {
    return std::string();
  }
}

std::string fatalStorageFailureLine(const FatalStorageFailure& failure) {
  std::string line =
      "A durable write failed and the node cannot go on without it: " + failure.subject;
  if (failure.slot != 0) line += ", slot " + std::to_string(failure.slot);
  line += ": " + failure.reason + ". The process exits with status " +
          std::to_string(kStorageFailureExitStatus) + " so that it restarts from what is stored";
  return line;
}

void exitAfterStorageFailure(const FatalStorageFailure& failure) {
  try {
    auto logger = getLogger("paxos.storage");
    KELDA_LOG(logger, LogLevel::fatal, "%1%", fatalStorageFailureLine(failure));
  } catch (const std::exception& e) {
    std::cerr << fatalStorageFailureLine(failure) << " (not logged: " << e.what() << ")"
              << std::endl;
  }
  // An exit on this thread, now, rather than an orderly stop: the failed
  // write was rolled back and what it owed (replies, performed reports) was
  // dropped, while a stop would run the loop's queued work, whose commits
  // and sends build on a state this node no longer has. The consensus and
  // vault writes all run on the replication's loop, the thread that called
  // here and never returns. flushLogAndExit writes the log out and ends
  // with _Exit: no destructor, atexit handler or queued task runs, so
  // nothing is committed after this line; SQLite's WAL makes the files whole
  // at the next open, which the restart (the unit's restart policy) does.
  flushLogAndExit(kStorageFailureExitStatus);
}

}  // namespace raru::paxos

#include "raru/paxos/roles/fatalstoragefailure.h"

#include <array>
#include <atomic>
#include <charconv>
#include <exception>
#include <string_view>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>

#include "common/classlib/logger.h"

namespace raru::paxos {

namespace {

std::atomic<FatalStorageFailureHandler> installedStorageFailureHandler{nullptr};

// The fatal line of a failure in pieces, followed by a line end, made without
// allocating: standard error gets it on a full disk, where the allocation
// that a joined text needs is one more thing that may fail. The pieces refer
// to the failure's texts and to this object's digits, so neither may go
// before the pieces are written.
class FatalStorageFailureLineParts {
 public:
  explicit FatalStorageFailureLineParts(const FatalStorageFailure& failure) noexcept {
    const bool hasSlot = failure.slot != 0;
    pieces_ = {"A durable write failed and the node cannot go on without it: ",
               failure.subject,
               hasSlot ? ", slot " : "",
               hasSlot ? digitsOf(failure.slot, slot_) : "",
               ": ",
               failure.reason,
               ". The process exits with status ",
               digitsOf(kStorageFailureExitStatus, status_),
               " so that it restarts from what is stored",
               "\n"};
  }
  FatalStorageFailureLineParts(const FatalStorageFailureLineParts&) = delete;
  FatalStorageFailureLineParts& operator=(const FatalStorageFailureLineParts&) = delete;

  // The line and its line end.
  const std::array<std::string_view, 10>& withLineEnd() const noexcept { return pieces_; }

  // The line alone.
  std::string line() const {
    std::string text;
    for (std::size_t i = 0; i + 1 < pieces_.size(); ++i) text += pieces_[i];
    return text;
  }

 private:
  template <std::size_t N>
  static std::string_view digitsOf(std::int64_t value, char (&buffer)[N]) noexcept {
    const auto result = std::to_chars(buffer, buffer + N, value);
    return std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer));
  }

  char slot_[24] = {};
  char status_[24] = {};
  std::array<std::string_view, 10> pieces_;
};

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

std::string currentFailureText() noexcept {
  try {
    throw;
  } catch (const boost::exception& e) {
    if (const auto* failure = dynamic_cast<const std::exception*>(&e)) {
      return storageFailureText(*failure);
    }
  } catch (const std::exception& e) {
    try {
      return e.what();
    } catch (...) {
      return std::string();
    }
  } catch (...) {
  }
  try {
    return "an exception of unknown type";
  } catch (...) {
    return std::string();
  }
}

void reportOwnFailure(const std::string& subject, std::int64_t slot) noexcept {
  try {
    try {
      throw;
    } catch (const boost::exception& e) {
      if (const auto* fatal = boost::get_error_info<errinfo_fatal_storage_failure>(e)) {
        reportFatalStorageFailure(*fatal);
        return;
      }
    } catch (...) {
    }
    reportFatalStorageFailure({subject, slot, currentFailureText()});
  } catch (...) {
    // Out of memory for the report's texts: the handler hears what can be
    // told without them, the subject's own copy aside.
    reportFatalStorageFailure({std::string(), slot, std::string()});
  }
}

std::string fatalStorageFailureLine(const FatalStorageFailure& failure) {
  return FatalStorageFailureLineParts(failure).line();
}

void exitAfterStorageFailure(const FatalStorageFailure& failure) {
  // Standard error first, straight to its descriptor: the log is an
  // asynchronous appender to a file in the installation, on the disk that
  // has just failed or filled, and its thread may be stuck there, so under
  // systemd the journal would show the status alone. What goes there is the
  // same line as the log's, as a failed start writes its reason to both.
  const FatalStorageFailureLineParts parts(failure);
  writeStandardError(parts.withLineEnd().data(), parts.withLineEnd().size());
  try {
    auto logger = getLogger("paxos.storage");
    KELDA_LOG(logger, LogLevel::fatal, "%1%", parts.line());
  } catch (const std::exception& e) {
    writeStandardError({"The line above was not logged: ", e.what(), "\n"});
  } catch (...) {
    writeStandardError({"The line above was not logged: unknown exception\n"});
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

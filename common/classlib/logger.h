#pragma once

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>

#include <boost/format.hpp>
#include <boost/shared_ptr.hpp>

// The logging facade every component of the system logs through.
//
// Typical use, in a component that keeps its logger as a member:
//
//   Component::Component() : logger_(getLogger(__FILE__)) {}
//   ...
//   KELDA_LOG(logger_, LogLevel::info, "Node ID is %1%", nodeId);
//   if (impossible) KELDA_ABORT("Priority out of range");
//
// Loggers are configured on first use (see LogService in log4cxxlogger.h) and
// may be used from any thread. Each logger keeps the logging service (a
// singleton) alive, so loggers belong to objects with a life, not to statics:
// a logger still held at process exit is reported as a stranded singleton.

// Severity of a log statement; the lower the number, the more severe.
enum class LogLevel : int { fatal = 0, error, warn, info, debug, trace };

// Writes "fatal", "error", "warn", "info", "debug" or "trace".
// Throws std::range_error("LogLevel") for a value outside the enumeration.
std::ostream& operator<<(std::ostream& out, LogLevel level);

// Reads one whitespace-delimited word and matches it, ignoring case, against
// the texts written by operator<<. Throws std::range_error("LogLevel") when the
// word matches none (the stream's state is left as the word was read).
std::istream& operator>>(std::istream& in, LogLevel& level);

// A named logger. Implementations are thread-safe: any thread may log through
// any logger object at any time.
class KeldaLogger {
 public:
  virtual ~KeldaLogger() = default;

  // Renders `message` and logs it as the text overload does. A format error
  // (boost::io::format_error: too few or too many arguments, bad format
  // string) propagates to the caller; KELDA_LOG catches it.
  virtual void log(LogLevel level, const boost::format& message, const std::string& location,
                   bool stackTrace);

  // Logs `location` directly followed by `message` at `level`. With
  // `stackTrace`, the record is marked " [stack trace follows]" and one record
  // per frame of the caller's stack follows at the same level.
  virtual void log(LogLevel level, const std::string& message, const std::string& location,
                   bool stackTrace) = 0;

  // Whether a statement at `level` would be written. Cheap: test it before
  // building a message (KELDA_LOG does).
  virtual bool isEnabled(LogLevel level) const = 0;

  // The logger's dotted name, for example "common.classlib.eventloop".
  virtual std::string name() const = 0;
};

// The logger name for `pathOrName`: a source path as __FILE__ gives it or a
// dotted name. The text is lower-cased; of a path, what follows "\src\" (or
// "/src/" for a forward-slash path) is kept without its extension, with the
// first "\cpp\" folder (else "\linux\", else "\headers\") dropped, a leading
// "control_" turned into "control." and every separator turned into ".". A
// single trailing "." is dropped. Examples:
//   "/src/common/classlib/eventloop.cpp"   -> "common.classlib.eventloop"
//   "net.messaging.MessageService"         -> "net.messaging.messageservice"
// Pure function; any thread; does not throw except std::bad_alloc.
std::string loggerNameFromPath(const std::string& pathOrName);

// A logger for `pathOrName` (named by loggerNameFromPath; "root" in any case
// gives the root logger). Every ancestor of the name ("a" and "a.b" for
// "a.b.c") exists as a logger before the logger itself. The first logger of the
// process configures logging. Each call returns a new object; objects of the
// same name share their configuration. Any thread.
// Throws only what creating the logging service throws (std::logic_error when
// no SingletonMgr is active).
boost::shared_ptr<KeldaLogger> getLogger(const std::string& pathOrName);

// Flushes every pending log record to its destination and ends the process
// with `status`. Flush failures are reported on standard error; the process
// exits with `status` in every case. Any thread. Never returns.
[[noreturn]] void flushLogAndExit(int status);

// Writes `pieces`, one after the other, straight to the standard error
// descriptor: nothing waits in a buffer afterwards. Up to 16 pieces go in one
// write call, so that a line of this thread does not interleave with another's
// where the system takes the call whole; the rest follow piece by piece.
// Takes no lock and allocates nothing, and retries after signals, so it serves
// where the process is failing (a full disk, a logger that cannot be used); a
// write that fails otherwise is given up silently. Any thread. Never throws.
void writeStandardError(const std::string_view* pieces, std::size_t count) noexcept;
inline void writeStandardError(std::initializer_list<std::string_view> pieces) noexcept {
  writeStandardError(pieces.begin(), pieces.size());
}

// Ends the process after a broken invariant. Writes "<file>:<line>:<function>:
// <message>" and a line end to standard error, logs the same text at fatal
// level to the logger "abort", and aborts (no static destructors run, pending
// log records may be lost; standard error always has the context). Safe to call
// from any thread, also while logging itself is broken or in use by the
// caller. Prefer KELDA_ABORT, which fills in line, file and function.
[[noreturn]] void abortWithContext(int line, const char* file, const char* function,
                                   const char* message) noexcept;

// ---------------------------------------------------------------------------
// The log statement.
//
// KELDA_LOG(logger, level, format, args...)
//   logger: a boost::shared_ptr<KeldaLogger> (anything with -> to a
//           KeldaLogger); must not be empty. Evaluated once.
//   level:  a LogLevel.
//   format: a boost::format string with placeholders "%1%", "%2%", ...
//   args:   the values for the placeholders, printed with operator<<.
//
// When the logger is not enabled for the level nothing else happens: the
// arguments are not evaluated. Otherwise the message is logged with the
// location prefix "<file name>:<line> " (for example "eventloop.cpp:120 ").
// A format error (wrong argument count, bad format string) is logged in place
// of the message at error level with the same prefix. The statement never
// throws: a failure inside the logging library is reported on standard error
// and otherwise ignored.
#define KELDA_LOG(logger, level, ...) KELDA_LOG_STATEMENT_(false, logger, level, __VA_ARGS__)

// As KELDA_LOG, followed by one record per frame of the caller's stack.
#define KELDA_LOG_TRACE_STACK(logger, level, ...) \
  KELDA_LOG_STATEMENT_(true, logger, level, __VA_ARGS__)

// Ends the process through abortWithContext with the calling line, source
// path and qualified function name. `message`: const char* or std::string.
#define KELDA_ABORT(message)                                                                 \
  ::abortWithContext(__LINE__, __FILE__,                                                     \
                     ::kelda_log_detail::QualifiedFunctionName(__PRETTY_FUNCTION__).c_str(), \
                     ::kelda_log_detail::messageText(message))

#define KELDA_LOG_STATEMENT_(stackTrace, logger, level, ...)                             \
  do {                                                                                   \
    const auto& keldaLogLogger_ = (logger);                                              \
    const ::LogLevel keldaLogLevel_ = (level);                                           \
    if (keldaLogLogger_->isEnabled(keldaLogLevel_)) {                                    \
      ::kelda_log_detail::logFormatted(*keldaLogLogger_, keldaLogLevel_,                 \
                                       ::kelda_log_detail::baseName(__FILE__), __LINE__, \
                                       stackTrace, __VA_ARGS__);                         \
    }                                                                                    \
  } while (false)

// Implementation of the macros above; not for direct use.
namespace kelda_log_detail {

// The last component of a source path ("/src/a/b.cpp" -> "b.cpp").
constexpr const char* baseName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

// "<fileName>:<line> ".
std::string locationPrefix(const char* fileName, int line);

// Logs `error` (the text of a format error) at error level. Never throws.
void logFormatError(KeldaLogger& logger, const char* error, const std::string& location) noexcept;

// Reports on standard error that a log statement failed. Never throws.
void reportLogFailure(const char* what, const std::string& location) noexcept;

template <typename Format, typename... Args>
void logFormatted(KeldaLogger& logger, LogLevel level, const char* fileName, int line,
                  bool stackTrace, const Format& format, const Args&... args) noexcept {
  std::string location;
  try {
    location = locationPrefix(fileName, line);
    boost::format message(format);
    ((void)(message % args), ...);
    logger.log(level, message, location, stackTrace);
  } catch (const boost::io::format_error& e) {
    logFormatError(logger, e.what(), location);
  } catch (const std::exception& e) {
    reportLogFailure(e.what(), location);
  } catch (...) {
    reportLogFailure("unknown exception", location);
  }
}

// The qualified name of a function from the compiler's pretty signature:
// "void ns::C::f(int) const" -> "ns::C::f". Kept in a fixed buffer (cut when
// longer) so that the abort path allocates nothing.
class QualifiedFunctionName {
 public:
  explicit QualifiedFunctionName(const char* prettySignature) noexcept;
  const char* c_str() const noexcept { return text_; }

 private:
  char text_[256];
};

inline const char* messageText(const char* message) noexcept {
  return message;
}
inline const char* messageText(const std::string& message) noexcept {
  return message.c_str();
}

}  // namespace kelda_log_detail

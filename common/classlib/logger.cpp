#include "common/classlib/logger.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <locale>
#include <stdexcept>

#include <log4cxx/logmanager.h>
#include <boost/make_shared.hpp>

#include "common/classlib/log4cxxlogger.h"

namespace {

const char* const kLevelTexts[] = {"fatal", "error", "warn", "info", "debug", "trace"};
constexpr int kLevelCount = sizeof kLevelTexts / sizeof kLevelTexts[0];

// Replaces the first occurrence of `from` in `text` with `to`; whether it did.
bool replaceFirst(std::string& text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

// Everything after the first "<sep>src<sep>", reduced to a dotted name.
std::string nameFromSourcePath(std::string rest, char separator) {
  const std::string sep(1, separator);
  auto dot = rest.rfind('.');
  if (dot != std::string::npos) rest.erase(dot);
  // Folders that only sort sources by kind or platform are not part of the name.
  if (!replaceFirst(rest, sep + "cpp" + sep, sep)) {
    if (!replaceFirst(rest, sep + "linux" + sep, sep)) {
      replaceFirst(rest, sep + "headers" + sep, sep);
    }
  }
  static const std::string kControlPrefix = "control_";
  if (rest.compare(0, kControlPrefix.size(), kControlPrefix) == 0) {
    rest[kControlPrefix.size() - 1] = '.';
  }
  std::replace(rest.begin(), rest.end(), separator, '.');
  return rest;
}

// Writes all of `size` bytes to standard error, retrying after signals. Uses
// no lock and no allocation, so it works whatever state the process is in.
void writeStderr(const char* data, std::size_t size) noexcept {
  while (size > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void writeStderr(const char* text) noexcept {
  writeStderr(text, std::strlen(text));
}

// "<file>:<line>:<function>: <message>\n" in one write where possible, so that
// aborts racing on two threads do not interleave their lines.
void writeAbortContext(int line, const char* file, const char* function,
                       const char* message) noexcept {
  char lineText[16];
  char* end = lineText + sizeof lineText;
  char* digits = end;
  long long value = line;
  bool negative = value < 0;
  if (negative) value = -value;
  do {
    *--digits = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (negative) *--digits = '-';
  writeStandardError({file, ":", std::string_view(digits, static_cast<std::size_t>(end - digits)),
                      ":", function, ": ", message, "\n"});
}

// Set by the first abort that reaches the logging step; later or nested aborts
// (for example one raised inside the logging library while it logs the first)
// only write standard error, so they cannot recurse or deadlock in logging.
std::atomic<bool> abortIsLogging{false};

}  // namespace

void writeStandardError(const std::string_view* pieces, std::size_t count) noexcept {
  constexpr std::size_t kPiecesPerWrite = 16;
  while (count > 0) {
    const std::size_t batch = std::min(count, kPiecesPerWrite);
    iovec parts[kPiecesPerWrite];
    std::size_t total = 0;
    for (std::size_t i = 0; i < batch; ++i) {
      parts[i].iov_base = const_cast<char*>(pieces[i].data());
      parts[i].iov_len = pieces[i].size();
      total += pieces[i].size();
    }
    ssize_t written;
    do {
      written = ::writev(STDERR_FILENO, parts, static_cast<int>(batch));
    } while (written < 0 && errno == EINTR);
    if (written < 0 || static_cast<std::size_t>(written) != total) {
      // A partial write (or none): what is left, piece by piece.
      std::size_t skip = written > 0 ? static_cast<std::size_t>(written) : 0;
      for (std::size_t i = 0; i < batch; ++i) {
        if (skip >= parts[i].iov_len) {
          skip -= parts[i].iov_len;
          continue;
        }
        writeStderr(static_cast<const char*>(parts[i].iov_base) + skip, parts[i].iov_len - skip);
        skip = 0;
      }
    }
    pieces += batch;
    count -= batch;
  }
}

std::ostream& operator<<(std::ostream& out, LogLevel level) {
  int index = static_cast<int>(level);
  if (index < 0 || index >= kLevelCount) throw std::range_error("LogLevel");
  return out << kLevelTexts[index];
}

std::istream& operator>>(std::istream& in, LogLevel& level) {
  std::string word;
  in >> word;
  const auto& facet = std::use_facet<std::ctype<char>>(std::locale());
  facet.toupper(word.data(), word.data() + word.size());
  for (int i = 0; i < kLevelCount; ++i) {
    std::string candidate = kLevelTexts[i];
    facet.toupper(candidate.data(), candidate.data() + candidate.size());
    if (word == candidate) {
      level = static_cast<LogLevel>(i);
      return in;
    }
  }
  throw std::range_error("LogLevel");
}

void KeldaLogger::log(LogLevel level, const boost::format& message, const std::string& location,
                      bool stackTrace) {
  log(level, message.str(), location, stackTrace);
}

std::string loggerNameFromPath(const std::string& pathOrName) {
  std::string name = pathOrName;
  const auto& facet = std::use_facet<std::ctype<char>>(std::locale());
  facet.tolower(name.data(), name.data() + name.size());

  // Windows paths use backslashes; the build here gives forward-slash paths
  // ("/src/common/classlib/eventloop.cpp"), reduced by the same rule.
  static const std::string kBackslashSrc = "\\src\\";
  static const std::string kSlashSrc = "/src/";
  auto at = name.find(kBackslashSrc);
  if (at != std::string::npos) {
    name = nameFromSourcePath(name.substr(at + kBackslashSrc.size()), '\\');
  } else if ((at = name.find(kSlashSrc)) != std::string::npos) {
    name = nameFromSourcePath(name.substr(at + kSlashSrc.size()), '/');
  }
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

boost::shared_ptr<KeldaLogger> getLogger(const std::string& pathOrName) {
  // Held across the whole call so that logging is configured before the
  // repository is first asked about a name.
  SingletonWrapper<LogService> service;
  std::string name = loggerNameFromPath(pathOrName);
  for (auto dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    if (dot == 0) continue;
    std::string prefix = name.substr(0, dot);
    if (!log4cxx::LogManager::exists(prefix)) getLogger(prefix);
  }
  return boost::make_shared<Log4CxxLogger>(name);
}

void flushLogAndExit(int status) {
  try {
    SingletonWrapper<LogService> service;
    service->reconfigure();
  } catch (const std::exception& e) {
    std::cerr << "Exception caught while attempting to flush to log: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Exception caught while attempting to flush to log: unknown exception"
              << std::endl;
  }
  std::cout.flush();
  std::cerr.flush();
  // The output streams by name: fflush(nullptr) would also take the lock of
  // standard input, which a thread blocked reading it (a test driver's
  // command loop) holds for as long as no line comes.
  std::fflush(stdout);
  std::fflush(stderr);
  // Ends here rather than through exit(): static destructors would run while
  // other threads still use the objects they destroy, and the singleton leak
  // check at exit would replace `status` with its own, while every caller
  // relies on the process ending with exactly this status.
  std::_Exit(status);
}

void abortWithContext(int line, const char* file, const char* function,
                      const char* message) noexcept {
  if (file == nullptr) file = "(null)";
  if (function == nullptr) function = "(null)";
  if (message == nullptr) message = "(null)";

  // Standard error first: the context must reach the operator even when the
  // logging below hangs, crashes or is what broke.
  writeAbortContext(line, file, function, message);

  if (!abortIsLogging.exchange(true)) {
    try {
      std::string text =
          (boost::format("%1%:%2%:%3%: %4%") % file % line % function % message).str();
      auto logger = getLogger("abort");
      KELDA_LOG(logger, LogLevel::fatal, "%1%", text);
    } catch (...) {
      writeStderr("Exception caught while attempting to abortWithContext.\n");
      writeAbortContext(line, file, function, message);
    }
  }
  std::abort();
}

namespace kelda_log_detail {

std::string locationPrefix(const char* fileName, int line) {
  std::string prefix = fileName;
  prefix += ':';
  prefix += std::to_string(line);
  prefix += ' ';
  return prefix;
}

void logFormatError(KeldaLogger& logger, const char* error, const std::string& location) noexcept {
  try {
    logger.log(LogLevel::error, std::string(error), location, false);
  } catch (const std::exception& e) {
    reportLogFailure(e.what(), location);
  } catch (...) {
    reportLogFailure("unknown exception", location);
  }
}

void reportLogFailure(const char* what, const std::string& location) noexcept {
  writeStderr("Exception caught while logging at ");
  writeStderr(location.c_str());
  writeStderr(": ");
  writeStderr(what);
  writeStderr("\n");
}

namespace {

bool isIdentifierChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

}  // namespace

QualifiedFunctionName::QualifiedFunctionName(const char* signature) noexcept {
  text_[0] = '\0';
  if (signature == nullptr) return;
  std::size_t end = std::strlen(signature);
  // Template functions carry " [with T = ...]" after the signature.
  if (const char* with = std::strstr(signature, " [with ")) {
    end = static_cast<std::size_t>(with - signature);
  }

  // The parameter list is the last parenthesised group, followed at most by
  // qualifiers ("const", "&&", "noexcept"). Without one (a lambda's
  // "<lambda()>") the whole signature is kept.
  std::size_t nameEnd = end;
  std::size_t close = end;
  while (close > 0 && signature[close - 1] != ')') --close;
  bool onlyQualifiers = close > 0;
  for (std::size_t i = close; i < end && onlyQualifiers; ++i) {
    char c = signature[i];
    onlyQualifiers = isIdentifierChar(c) || c == ' ' || c == '&';
  }
  if (onlyQualifiers) {
    int depth = 0;
    std::size_t i = close;
    while (i > 0) {
      char c = signature[--i];
      if (c == ')') ++depth;
      if (c == '(' && --depth == 0) break;
    }
    if (depth == 0) nameEnd = i;
  }

  // The name starts after the last blank outside template arguments; an
  // operator's symbols ("operator<") are skipped over first.
  std::size_t scanFrom = nameEnd;
  for (std::size_t i = nameEnd; i >= 8; --i) {
    if (std::strncmp(signature + i - 8, "operator", 8) == 0 &&
        (i == 8 || !isIdentifierChar(signature[i - 9])) &&
        (i == nameEnd || !isIdentifierChar(signature[i]))) {
      scanFrom = i - 8;
      break;
    }
  }
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = scanFrom; i > 0; --i) {
    char c = signature[i - 1];
    if (c == '>' || c == ')') ++depth;
    if ((c == '<' || c == '(') && depth > 0) --depth;
    if (c == ' ' && depth == 0) {
      start = i;
      break;
    }
  }
  // A pointer or reference result type ends in '*' or '&' before the name.
  while (start < nameEnd && (signature[start] == '*' || signature[start] == '&')) ++start;

  std::size_t length = std::min(nameEnd - start, sizeof text_ - 1);
  std::memcpy(text_, signature + start, length);
  text_[length] = '\0';
}

}  // namespace kelda_log_detail

#pragma once

#include <string>

// Where a program running as a service reports that it could not start: the
// system log, under the ident "Brakkar Rizirov" at LOG_ERR. Behind an
// interface so that tests can read what would be written.
namespace platform {

// The ident under which the service's entries are written.
inline constexpr const char* kEventLogIdent = "Brakkar Rizirov";

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Writes one error entry holding `text`. Never throws.
  virtual void reportError(const std::string& text) noexcept = 0;
};

// The system log (syslog(3), facility LOG_DAEMON). Opens and closes the log
// around each entry, so it holds nothing between entries. Any thread; entries
// of concurrent callers do not interleave within an entry.
class SyslogEventLog : public EventLog {
 public:
  void reportError(const std::string& text) noexcept override;
};

}  // namespace platform

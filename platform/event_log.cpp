#include "platform/event_log.h"

#include <syslog.h>

namespace platform {

void SyslogEventLog::reportError(const std::string& text) noexcept {
  ::openlog(kEventLogIdent, LOG_PID, LOG_DAEMON);
  // The text is data, never a format.
  ::syslog(LOG_ERR, "%s", text.c_str());
  ::closelog();
}

}  // namespace platform

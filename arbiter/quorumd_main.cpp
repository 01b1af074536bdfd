#include <iostream>

#include "arbiter/programentry.h"
#include "platform/event_log.h"
#include "platform/file_modes.h"
#include "platform/stop_signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and
  // only the main thread's sigwait takes the stop signals.
  if (std::error_code error = platform::blockStopSignals()) {
    std::cerr << "Cannot block the stop signals: " << error.message() << std::endl;
    return 1;
  }
  // Nothing quorumd makes is for other local users: the explicit modes of
  // its folders, databases and settings say so, and this covers what it
  // cannot give a mode to (the log files log4cxx makes and rolls over).
  platform::restrictProcessUmask();
  platform::SyslogEventLog eventLog;
  return arbiter::programMain(argc, argv, {std::cout, std::cerr, eventLog});
}

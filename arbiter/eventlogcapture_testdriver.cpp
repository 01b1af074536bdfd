// quorumd_eventlog: quorumd whose event-log entries are appended, one a
// line, to a file instead of the system log, for tests of the service run.
// Test code; not installed.
//
//   quorumd_eventlog CAPTUREFILE [quorumd arguments...]
#include <fstream>
#include <iostream>
#include <string>

#include "arbiter/programentry.h"
#include "platform/event_log.h"
#include "platform/file_modes.h"
#include "platform/stop_signals.h"

namespace {

class FileEventLog : public platform::EventLog {
 public:
  explicit FileEventLog(std::string path) : path_(std::move(path)) {}
  void reportError(const std::string& text) noexcept override {
    try {
      std::ofstream(path_, std::ios::app) << platform::kEventLogIdent << ": " << text << "\n";
    } catch (...) {
    }
  }

 private:
  const std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: quorumd_eventlog CAPTUREFILE [quorumd arguments...]" << std::endl;
    return 2;
  }
  if (platform::blockStopSignals()) return 2;
  // As quorumd's own main does.
  platform::restrictProcessUmask();
  FileEventLog eventLog(argv[1]);
  // The capture file takes the program's place: argv[1] becomes argv[0].
  return arbiter::programMain(argc - 1, argv + 1, {std::cout, std::cerr, eventLog});
}

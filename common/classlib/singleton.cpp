/*
 * Keeps a process-wide record of the live singletons and their uses, and reports those still there
 * at exit. A SingletonMgr must be alive when a singleton registers; the first one installs the
 * exit check. Each use is filed under its type name by id, with a backtrace if capture is on, and
 * dump() turns the record into text. The end of the code holds a separate global instance id,
 * which is set once and copied to the environment.
 */
#include "common/classlib/singleton.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/classlib/mutex.h"
#include "platform/backtrace.h"
#include "platform/environment.h"

namespace {

constexpr int kStrandedExitStatus = 16;
// Counted before registerUse() drops the kOwnFrames frames, so a full capture keeps 40 - 3 = 37
// lines.
constexpr int kBacktraceFrames = 40;
// Frames of the capture itself: platform::captureBacktrace, captureBacktrace
// and SingletonMgr::registerUse.
constexpr std::size_t kOwnFrames = 3;

using Uses = std::map<int, std::vector<std::string>>;

// The mutex guards the counter, the flag and the map; the two switches are atomic because they are
// also accessed without it.
struct Registry {
  kelda::Mutex mutex;
  int activeCount GUARDED_BY(mutex) = 0;
  bool atExitConsidered GUARDED_BY(mutex) = false;
  std::map<std::string, Uses> map GUARDED_BY(mutex);
  std::atomic<bool> captureBacktraces{false};
  std::atomic<bool> trace{false};
};

// Never destroyed: the at-exit check and handles dropped by static destructors
// still need it after the statics of this file would have gone.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::atomic<int> globalInstanceId{-1};

}  // namespace

std::vector<std::string> captureBacktrace() {
  return platform::captureBacktrace(kBacktraceFrames);
}

SingletonMgr::SingletonMgr() {
  Registry& r = registry();
  kelda::MutexLock lock(r.mutex);
  if (!r.atExitConsidered) {
    auto disable = platform::getEnvironment("DISABLE_SINGLETON_LEAK_CHECK");
    // Only a value starting with '1' turns the check off; "0", "true" or an empty value leaves it
    // on.
    bool checkWanted = !(disable && !disable->empty() && (*disable)[0] == '1');
    if (checkWanted) {
      int rc = std::atexit(&SingletonMgr::checkAtExit);
      if (rc != 0) {
        throw std::runtime_error("Cannot install atexit handler: rc " + std::to_string(rc));
      }
    }
    r.atExitConsidered = true;
  }
  // Counted last: if the constructor throws above, no destructor runs to take the count back.
  // atExitConsidered is then still false too, so the next manager tries again.
  ++r.activeCount;
}

SingletonMgr::~SingletonMgr() {
  Registry& r = registry();
  kelda::MutexLock lock(r.mutex);
  --r.activeCount;
}

void SingletonMgr::registerSingleton(const std::string& typeName) {
  Registry& r = registry();
  kelda::MutexLock lock(r.mutex);
  if (r.activeCount == 0) {
    throw std::logic_error(
        "Invalid attempt to register a Singleton without an active SingletonMgr");
  }
  r.map.emplace(typeName, Uses());
  if (r.trace) std::cout << "Singleton<" << typeName << "> constructed." << std::endl;
}

void SingletonMgr::unregisterSingleton(const std::string& typeName, int calls) {
  Registry& r = registry();
  kelda::MutexLock lock(r.mutex);
  r.map.erase(typeName);
  if (r.trace) {
    std::cout << "Singleton<" << typeName << "> destructed after " << calls
              << " calls to getSingleton()" << std::endl;
  }
}

void SingletonMgr::registerUse(const std::string& typeName, int useId) {
  Registry& r = registry();
  std::vector<std::string> lines;
  // The stack is captured before the lock is taken, so a slow capture does not hold up other
  // threads.
  if (r.captureBacktraces) {
    lines = captureBacktrace();
    lines.erase(lines.begin(), lines.begin() + std::min(kOwnFrames, lines.size()));
  }
  kelda::MutexLock lock(r.mutex);
  auto it = r.map.find(typeName);
  // A use of an unregistered type is ignored, and a repeated id keeps its first backtrace.
  if (it != r.map.end()) it->second.emplace(useId, std::move(lines));
}

void SingletonMgr::unregisterUse(const std::string& typeName, int useId) {
  Registry& r = registry();
  kelda::MutexLock lock(r.mutex);
  auto it = r.map.find(typeName);
  if (it != r.map.end()) it->second.erase(useId);
}

// Exceptions become text because checkAtExit() calls this, and one that escapes an at-exit handler
// terminates the process.
std::string SingletonMgr::dump() {
  try {
    Registry& r = registry();
    // Format a copy, so that no output work happens under the registry lock
    // while other threads make and drop handles.
    std::map<std::string, Uses> snapshot;
    {
      kelda::MutexLock lock(r.mutex);
      snapshot = r.map;
    }
    bool capture = r.captureBacktraces;
    std::ostringstream out;
    out << "Active Singleton(s):\n";
    for (const auto& [name, uses] : snapshot) {
      out << "  " << name << " has " << uses.size() << " active use(s)";
      if (!capture) {
        out << "\n";
        continue;
      }
      out << ":\n";
      for (const auto& [useId, lines] : uses) {
        out << "    # " << useId << " allocated at:\n";
        for (const auto& line : lines) out << "      " << line << "\n";
      }
    }
    return out.str();
  } catch (const std::exception& e) {
    return std::string("During SingletonMgr::dump(): Exception: ") + e.what();
  }
}

std::size_t SingletonMgr::singletonCount() {
  Registry& r = registry();
  kelda::MutexLock lock(r.mutex);
  return r.map.size();
}

void SingletonMgr::setCaptureBacktraces(bool on) {
  registry().captureBacktraces = on;
}

void SingletonMgr::setTrace(bool on) {
  registry().trace = on;
}

void SingletonMgr::checkAtExit() {
  if (singletonCount() == 0) return;
  std::string report = "Run-Time Stranded " + dump() + "\n";
  // _exit() does not flush stdio buffers, so pending normal output is written out here, ahead of
  // the report.
  std::cout.flush();
  std::fflush(stdout);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  // Calling exit() from inside an at-exit handler is undefined behaviour; end
  // the process directly, the remaining handlers and static destructors would
  // only tear down what the stranded singletons still use.
  ::_exit(kStrandedExitStatus);
}

void setGlobalInstanceId(int id) {
  if (id == -1) throw std::invalid_argument("instanceId");
  if (globalInstanceId.load() != -1) {
    throw std::logic_error("Global instance id has already been set.");
  }
  // Done before the id is stored, so that a failure here leaves the id unset and the call can be
  // repeated.
  std::error_code ec = platform::setEnvironment("INSTANCEID", std::to_string(id));
  if (ec) throw std::system_error(ec, "INSTANCEID");
  int expected = -1;
  // Settles calls that both passed the check above: only one can change -1 to its id, and the
  // other throws.
  if (!globalInstanceId.compare_exchange_strong(expected, id)) {
    throw std::logic_error("Global instance id has already been set.");
  }
}

int getGlobalInstanceId() {
  int id = globalInstanceId.load();
  if (id == -1) throw std::logic_error("Global instance id has not been set.");
  return id;
}

// Allows the id to be set again; the INSTANCEID variable keeps its value until then.
void clearGlobalInstanceId() {
  globalInstanceId = -1;
}

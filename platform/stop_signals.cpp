#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace platform {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

std::error_code blockStopSignals() {
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return {errno, std::generic_category()};
  const sigset_t set = stopSignals();
  if (int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr)) {
    return {error, std::generic_category()};
  }
  return {};
}

int waitForStopSignal() {
  const sigset_t set = stopSignals();
  for (;;) {
    int signal = 0;
    // sigwait fails only for an invalid set; EINTR cannot happen here, but
    // another round costs nothing.
    if (::sigwait(&set, &signal) == 0) return signal;
  }
}

}  // namespace platform

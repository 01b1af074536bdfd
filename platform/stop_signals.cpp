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

sigset_t hangupSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

std::error_code blockStopSignals() {
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return {errno, std::generic_category()};
  sigset_t set = stopSignals();
  sigaddset(&set, SIGHUP);
  if (int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr)) {
    return {error, std::generic_category()};
  }
  return {};
}

std::error_code unblockHangup() {
  const sigset_t set = hangupSignal();
  if (int error = ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr)) {
    return {error, std::generic_category()};
  }
  return {};
}

int waitForStopSignal(const std::function<void()>& onHangup) {
  sigset_t set = stopSignals();
  // Waiting for a signal that is not blocked would not keep it from ending
  // the process: SIGHUP is waited for only where it was left blocked.
  sigset_t blocked;
  sigemptyset(&blocked);
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, SIGHUP) == 1) {
    sigaddset(&set, SIGHUP);
  }
  for (;;) {
    int signal = 0;
    // sigwait fails only for an invalid set; EINTR cannot happen here, but
    // another round costs nothing.
    if (::sigwait(&set, &signal) != 0) continue;
    if (signal != SIGHUP) return signal;
    if (onHangup) onHangup();
  }
}

}  // namespace platform

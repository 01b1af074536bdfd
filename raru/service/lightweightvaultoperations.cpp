// The vault operations of the lightweight vault service: each one is checked,
// numbered, routed (a legacy vault through the delegate, any other id to a
// machine of its own on "LWRaruSvc"), traced and counted here; the machines
// do the work. Also the scan for a vault's stale mapping records that a
// destruction runs first.
#include "raru/service/lightweightraruservice.h"

#include <cerrno>
#include <exception>
#include <future>
#include <utility>

#include "common/classlib/clock.h"
#include "common/classlib/exceptiontext.h"
#include "raru/core/vaultrequestchecks.h"
#include "raru/vault/calltrace.h"
#include "raru/vault/raruerrorcategory.h"
#include "raru/vault/recordnames.h"
#include "raru/vault/recordnumber.h"

namespace raru {

namespace {

using boost::system::error_code;
using CounterId = LightWeightRaruServiceCounter;

// An operation whose factory made no machine (a subclass may offer none).
error_code notOffered() {
  return error_code(EOPNOTSUPP, boost::system::generic_category());
}

// The outcome a machine promised. A promise that the machine dropped
// without keeping it (it went with a stopping service) leaves the outcome
// unknown: Raru 4, as for every operation that stop cuts short.
error_code outcomeOf(std::future<error_code>& outcome) {
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return makeRaruError(raru_timed_out);
  }
}

// Argument checks of the compare-and-executes: key characters, then what
// no replica could perform, with the keys as the vault stores them (scoped
// for a lightweight vault, as given for a legacy one).
error_code checkCompareAndExecuteArguments(const std::string& vaultId,
                                           const std::vector<Comparator>& comparators,
                                           const std::vector<Action>& actions, bool legacy) {
  for (const auto& comparator : comparators)
    if (!LightWeightRaruService::isValidKey(comparator.keyName)) return systemError(EINVAL);
  for (const auto& action : actions)
    if (!LightWeightRaruService::isValidKey(action.keyName)) return systemError(EINVAL);
  return legacy ? checkCompareAndExecuteRequest(comparators, actions)
                : checkScopedCompareAndExecuteRequest(vaultId, comparators, actions);
}

}  // namespace

// What every operation does first and last: its admission and the trace
// lines of its call and return (and, for the completions, of its callback).
class LightWeightRaruService::OperationEntry {
 public:
  // Raru 1 when the service is not started (no loop thread would answer);
  // for an operation that waits for "LWRaruSvc", EDEADLK on that thread (it
  // would wait for itself, for instance from a completion callback).
  static error_code admit(LightWeightRaruService& s, bool waitsForLoop) {
    if (!s.isStarted()) return makeRaruError(raru_not_started);
    if (waitsForLoop && kelda::EventLoop::current() == s.event_loop_.get())
      return systemError(EDEADLK);
    return {};
  }

  // Whether a trace line would be written now; each line asks again.
  static bool tracing(LightWeightRaruService& s) {
    return s.isCallTracingEnabled() && s.logger_->isEnabled(LogLevel::info);
  }

  static void trace(LightWeightRaruService& s, const std::string& line) {
    KELDA_LOG(s.logger_, LogLevel::info, "%1%", line);
  }

  static void traceCall(LightWeightRaruService& s, std::uint64_t callNumber, const char* method,
                        const std::function<std::vector<TraceArgument>()>& arguments) {
    if (tracing(s)) trace(s, callTraceLine(callNumber, method, arguments()));
  }

  static void traceReturn(LightWeightRaruService& s, std::uint64_t callNumber, const char* method,
                          const error_code& result) {
    if (tracing(s)) trace(s, returnTraceLine(callNumber, method, result));
  }
};

// The start of an operation's machine, and the clean-up of one that never
// ran its request.
class LightWeightRaruService::MachineStart {
 public:
  // Builds a machine through `factory` and hands it its request. A factory
  // that makes none answers EOPNOTSUPP. When the factory throws, or the
  // request fails before the machine ran it (the loop stopped first, or
  // the call came on the loop), nothing will ever end that machine: it is
  // taken out of its registry and, for a set-view, the vault's mark is
  // cleared, so that the vault can be set again. A machine whose first
  // step failed has left its registry and cleared its mark itself.
  template <typename Factory>
  static error_code runMachine(LightWeightRaruService& s, const std::string& vaultId, bool setView,
                               const Factory& factory) {
    MachinePtr machine;
    try {
      machine = factory();
    } catch (...) {
      if (setView) s.clearSetViewInProgress(vaultId);
      throw;
    }
    if (!machine) {
      if (setView) s.clearSetViewInProgress(vaultId);
      return notOffered();
    }
    return request(s, machine, vaultId, setView);
  }

  // Hands a built machine its request; one refused before it ran goes.
  static error_code request(LightWeightRaruService& s, const MachinePtr& machine,
                            const std::string& vaultId, bool setView) {
    error_code result;
    try {
      result = machine->request();
    } catch (...) {
      forgetUnlessEnded(s, *machine, vaultId, setView);
      throw;
    }
    if (result) forgetUnlessEnded(s, *machine, vaultId, setView);
    return result;
  }

 private:
  // A refused machine still in its registry never ran its request (one that
  // ran and failed has left): it goes, with its vault's set-view mark. The
  // look-up and both removals are one step under the mutex, so a mark that
  // another set-view has taken since is never cleared.
  static void forgetUnlessEnded(LightWeightRaruService& s, const VaultMachine& machine,
                                const std::string& vaultId, bool setView) {
    kelda::RecursiveMutexLock lock(s.mutex_);
    MachineRegistry& registry = setView ? s.set_view_state_machines_ : s.operation_state_machines_;
    // The caller still holds the machine, so erasing destroys nothing here.
    if (registry.erase(&machine) == 0) return;
    if (setView) s.set_views_in_progress_.erase(vaultId);
  }
};

// The completion wrappers: the CB line, then the caller's callback with the
// same arguments. They run on "LWRaruSvc", or on the stopping thread when
// stop abandons the machine; the machine holds the service until then, so
// the service outlives every wrapper call.
class LightWeightRaruService::CallerCompletion {
 public:
  static void readView(LightWeightRaruService& s, const ReadViewCallback& callback,
                       std::uint64_t callNumber, const error_code& code, const View& view,
                       std::int64_t viewId) {
    if (OperationEntry::tracing(s)) {
      OperationEntry::trace(
          s, callbackTraceLine(callNumber, "readView", code,
                               {{"viewStr", view.toString()}, {"viewId", std::to_string(viewId)}}));
    }
    deliver(s, callNumber, "readView", [&] { callback(code, view, viewId); });
  }

  static void setView(LightWeightRaruService& s, const SetViewCallback& callback,
                      std::uint64_t callNumber, const error_code& code) {
    if (OperationEntry::tracing(s))
      OperationEntry::trace(s, callbackTraceLine(callNumber, "setView", code, {}));
    deliver(s, callNumber, "setView", [&] { callback(code); });
  }

  static void setViewConditional(LightWeightRaruService& s,
                                 const SetViewConditionalCallback& callback,
                                 std::uint64_t callNumber, const error_code& code,
                                 bool reconfigured) {
    if (OperationEntry::tracing(s)) {
      OperationEntry::trace(s, callbackTraceLine(callNumber, "setViewConditional", code,
                                                 {{"reconfigured", boolTraceText(reconfigured)}}));
    }
    deliver(s, callNumber, "setViewConditional", [&] { callback(code, reconfigured); });
  }

  static void read(LightWeightRaruService& s, const ReadCallback& callback,
                   std::uint64_t callNumber, const error_code& code, KeyValueSet& values) {
    if (OperationEntry::tracing(s)) {
      OperationEntry::trace(s, callbackTraceLine(callNumber, "read", code,
                                                 {{"values", keyValueSetTraceText(values)}}));
    }
    deliver(s, callNumber, "read", [&] { callback(code, values); });
  }

  static void compareAndExecute(LightWeightRaruService& s,
                                const CompareAndExecuteCallback& callback, std::uint64_t callNumber,
                                const error_code& code, bool compareMatched, KeyValueSet& values) {
    if (OperationEntry::tracing(s)) {
      OperationEntry::trace(s, callbackTraceLine(callNumber, "compareAndExecute", code,
                                                 {{"compareMatched", boolTraceText(compareMatched)},
                                                  {"values", keyValueSetTraceText(values)}}));
    }
    deliver(s, callNumber, "compareAndExecute", [&] { callback(code, compareMatched, values); });
  }

 private:
  // Runs a caller's callback. What it throws would otherwise end the loop
  // thread, or stop's: it is logged (rate-limited) and goes no further.
  template <typename Call>
  static void deliver(LightWeightRaruService& s, std::uint64_t callNumber, const char* method,
                      const Call& call) noexcept {
    try {
      call();
    } catch (...) {
      try {
        const std::string what = kelda::currentExceptionText();
        if (s.callback_failure_limiter_.allowLine(s.logger_, LogLevel::error,
                                                  kelda::Clock::monotonic().nowMicros(),
                                                  "exceptions from vault callbacks")) {
          KELDA_LOG(s.logger_, LogLevel::error, "[%1%] Exception from the callback of %2%: %3%",
                    callNumber, method, renderTraceText(what));
        }
      } catch (...) {
        // Nothing more can be done about a failing log.
      }
    }
  }
};

// --- createVault and destroyVault ---------------------------------------------------------

boost::system::error_code LightWeightRaruService::createVault(const std::string& vaultId) {
  if (const auto refused = OperationEntry::admit(*this, false)) return refused;
  if (!isValidVaultId(vaultId)) return systemError(EINVAL);
  const std::uint64_t callNumber = nextCallNumber();

  if (isLegacyVaultCreationEnabled()) {
    const error_code result = getDelegate().createVault(vaultId);
    if (!result) {
      bool inserted = false;
      {
        kelda::RecursiveMutexLock lock(mutex_);
        inserted = legacy_vaults_.insert(vaultId).second;
      }
      if (inserted) incrementCounter(CounterId::CachedPersistedLegacyVaults);
    }
    return result;
  }

  return createLightweightVault(vaultId, callNumber);
}

boost::system::error_code LightWeightRaruService::createVaultLightWeightOnly(
    const std::string& vaultId) {
  if (const auto refused = OperationEntry::admit(*this, false)) return refused;
  if (!isValidVaultId(vaultId)) return systemError(EINVAL);
  return createLightweightVault(vaultId, nextCallNumber());
}

boost::system::error_code LightWeightRaruService::createLightweightVault(const std::string& vaultId,
                                                                         std::uint64_t callNumber) {
  OperationEntry::traceCall(*this, callNumber, "createVault", [&] {
    return std::vector<TraceArgument>{{"vaultId", renderTraceText(vaultId)}};
  });
  error_code result;
  {
    kelda::RecursiveMutexLock lock(mutex_);
    if (registries_closed_) {
      // Admitted before a stop that has emptied the registry since: an
      // entry made now would outlive the stop, and the restart.
      result = makeRaruError(raru_not_started);
    } else if (lightweight_vaults_.count(vaultId) != 0) {
      result = systemError(EEXIST);
    } else if (const auto refused = checkNewLightweightVaultId(vaultId)) {
      result = refused;
    } else {
      // Ids hold no "%", so only ids of the same length can match.
      for (const auto& known : lightweight_vaults_) {
        if (known.first.size() == vaultId.size() && likeEqualEitherWay(known.first, vaultId)) {
          result = systemError(EINVAL);
          break;
        }
      }
      if (!result) {
        lightweight_vaults_.emplace(vaultId, LightweightVaultEntry{nullBaseVaultId, 0, ""});
        KELDA_LOG(logger_, LogLevel::debug, "Added null base vault for %1%",
                  renderTraceText(vaultId));
      }
    }
  }
  OperationEntry::traceReturn(*this, callNumber, "createVault", result);
  return result;
}

boost::system::error_code LightWeightRaruService::destroyVault(const std::string& vaultId) {
  KELDA_LOG(logger_, LogLevel::debug, "destroyVault: vaultId=%1%", renderTraceText(vaultId));
  if (const auto refused = OperationEntry::admit(*this, true)) return refused;
  if (!isValidVaultId(vaultId)) return systemError(EINVAL);
  const std::uint64_t callNumber = nextCallNumber();

  if (isLegacyVault(vaultId)) {
    const error_code result = getDelegate().destroyVault(vaultId);
    if (!result) {
      bool erased = false;
      {
        kelda::RecursiveMutexLock lock(mutex_);
        erased = legacy_vaults_.erase(vaultId) != 0;
      }
      if (erased) decrementCounter(CounterId::CachedPersistedLegacyVaults);
    }
    return result;
  }

  incrementCounter(CounterId::TotalDestroyVaultCalls);
  // Mapping records left behind by an interrupted move would outlive the
  // vault: they go first. Their clean-up's outcome is only logged.
  KELDA_LOG(logger_, LogLevel::debug, "[%1%] checkVaultCleanup", callNumber);
  std::set<std::string> staleBaseVaults;
  if (findStaleBaseVaultRecords(vaultId, staleBaseVaults, callNumber)) {
    ErrorPromise cleanupPromise;
    auto cleanupOutcome = cleanupPromise.get_future();
    const error_code started =
        startVaultCleanup(staleBaseVaults, vaultId, callNumber, std::move(cleanupPromise));
    if (started) {
      KELDA_LOG(logger_, LogLevel::warn, "[%1%] vault cleanup returned error %2% for vault %3%",
                callNumber, describeCode(started), renderTraceText(vaultId));
    } else if (const error_code failed = outcomeOf(cleanupOutcome)) {
      KELDA_LOG(logger_, LogLevel::warn, "[%1%] vault cleanup failed for vault %2% (error=%3%)",
                callNumber, renderTraceText(vaultId), describeCode(failed));
    } else {
      KELDA_LOG(logger_, LogLevel::info, "[%1%] vault cleanup succeeded", callNumber);
    }
  }

  OperationEntry::traceCall(*this, callNumber, "destroyVault", [&] {
    return std::vector<TraceArgument>{{"vaultId", renderTraceText(vaultId)}};
  });
  ErrorPromise promise;
  auto outcome = promise.get_future();
  error_code result = MachineStart::runMachine(*this, vaultId, false, [&] {
    return createDestroyVaultStateMachine(vaultId, std::move(promise), callNumber);
  });
  if (!result) result = outcomeOf(outcome);
  OperationEntry::traceReturn(*this, callNumber, "destroyVault", result);
  return result;
}

boost::system::error_code LightWeightRaruService::startVaultCleanup(
    const std::set<std::string>& baseVaultIds, const std::string& vaultId, std::uint64_t callNumber,
    ErrorPromise promise) {
  MachinePtr machine =
      createVaultCleanupStateMachine(vaultId, baseVaultIds, std::move(promise), callNumber);
  if (!machine) return notOffered();
  KELDA_LOG(logger_, LogLevel::info, "[%1%] Starting vault cleanup SM", callNumber);
  return MachineStart::request(*this, machine, vaultId, false);
}

// --- The asynchronous operations ----------------------------------------------------------

boost::system::error_code LightWeightRaruService::readView(const std::string& vaultId,
                                                           boost::posix_time::time_duration timeout,
                                                           ReadViewCallback callback) {
  KELDA_LOG(logger_, LogLevel::debug, "readView: vaultId=%1%", renderTraceText(vaultId));
  if (const auto refused = OperationEntry::admit(*this, true)) return refused;
  if (!isValidVaultId(vaultId)) return systemError(EINVAL);
  const std::uint64_t callNumber = nextCallNumber();
  if (isLegacyVault(vaultId)) return getDelegate().readView(vaultId, timeout, std::move(callback));

  incrementCounter(CounterId::TotalReadViewCalls);
  OperationEntry::traceCall(*this, callNumber, "readView", [&] {
    return std::vector<TraceArgument>{{"vaultId", renderTraceText(vaultId)},
                                      {"timeout", timeoutTraceText(timeout)}};
  });
  ReadViewCallback wrapper = [this, callback = std::move(callback), callNumber](
                                 const error_code& code, const View& view, std::int64_t viewId) {
    CallerCompletion::readView(*this, callback, callNumber, code, view, viewId);
  };
  const error_code result = MachineStart::runMachine(*this, vaultId, false, [&] {
    return createReadViewStateMachine(vaultId, timeout, std::move(wrapper), callNumber);
  });
  OperationEntry::traceReturn(*this, callNumber, "readView", result);
  return result;
}

boost::system::error_code LightWeightRaruService::setView(const std::string& vaultId,
                                                          const View& view,
                                                          SetViewCallback callback,
                                                          bool isTransitionalView) {
  KELDA_LOG(logger_, LogLevel::debug, "setView: vaultId=%1%, view=%2%, isTransitionalView=%3%",
            renderTraceText(vaultId), view.toString(), isTransitionalView ? 1 : 0);
  if (const auto refused = OperationEntry::admit(*this, true)) return refused;
  if (!isValidVaultId(vaultId)) return systemError(EINVAL);
  const std::uint64_t callNumber = nextCallNumber();
  if (isLegacyVault(vaultId))
    return getDelegate().setView(vaultId, view, std::move(callback), isTransitionalView);
  return setViewInternal(vaultId, view, std::move(callback), isTransitionalView, callNumber);
}

boost::system::error_code LightWeightRaruService::setViewLightWeightOnly(const std::string& vaultId,
                                                                         const View& view,
                                                                         SetViewCallback callback,
                                                                         bool isTransitionalView) {
  KELDA_LOG(logger_, LogLevel::debug,
            "setViewLightWeightOnly: vaultId=%1%, view=%2%, isTransitionalView=%3%",
            renderTraceText(vaultId), view.toString(), isTransitionalView ? 1 : 0);
  if (const auto refused = OperationEntry::admit(*this, true)) return refused;
  if (!isValidVaultId(vaultId)) return systemError(EINVAL);
  const std::uint64_t callNumber = nextCallNumber();
  return setViewInternal(vaultId, view, std::move(callback), isTransitionalView, callNumber);
}

boost::system::error_code LightWeightRaruService::setViewInternal(const std::string& vaultId,
                                                                  const View& view,
                                                                  SetViewCallback callback,
                                                                  bool isTransitionalView,
                                                                  std::uint64_t callNumber) {
  // Counted and traced before the in-progress test: a refused set-view
  // shows in both.
  incrementCounter(CounterId::TotalSetViewCalls);
  OperationEntry::traceCall(*this, callNumber, "setView", [&] {
    return std::vector<TraceArgument>{{"vaultId", renderTraceText(vaultId)},
                                      {"view", view.toString()},
                                      {"isTransitionalView", boolTraceText(isTransitionalView)}};
  });
  error_code result;
  if (markSetViewInProgress(vaultId)) {
    KELDA_LOG(logger_, LogLevel::debug,
              "setViewInternal: operation already in progress for vaultId=%1%, view=%2%, "
              "isTransitionalView=%3%",
              renderTraceText(vaultId), view.toString(), isTransitionalView ? 1 : 0);
    result = makeRaruError(raru_not_ready);
  } else {
    SetViewCallback wrapper = [this, callback = std::move(callback),
                               callNumber](const error_code& code) {
      CallerCompletion::setView(*this, callback, callNumber, code);
    };
    result = MachineStart::runMachine(*this, vaultId, true, [&] {
      return createSetViewStateMachine(vaultId, view, std::move(wrapper), isTransitionalView,
                                       callNumber);
    });
  }
  OperationEntry::traceReturn(*this, callNumber, "setView", result);
  return result;
}

boost::system::error_code LightWeightRaruService::setViewConditional(
    const std::string& vaultId, const View& view, std::int64_t maxViewId,
    SetViewConditionalCallback callback) {
  KELDA_LOG(logger_, LogLevel::debug, "setViewConditional: vaultId=%1%, view=%2%, maxViewId=%3%",
            renderTraceText(vaultId), view.toString(), maxViewId);
  if (const auto refused = OperationEntry::admit(*this, true)) return refused;
  if (!isValidVaultId(vaultId)) return systemError(EINVAL);
  const std::uint64_t callNumber = nextCallNumber();
  if (isLegacyVault(vaultId))
    return getDelegate().setViewConditional(vaultId, view, maxViewId, std::move(callback));

  incrementCounter(CounterId::TotalSetViewCondCalls);
  OperationEntry::traceCall(*this, callNumber, "setViewConditional", [&] {
    return std::vector<TraceArgument>{{"vaultId", renderTraceText(vaultId)},
                                      {"view", view.toString()},
                                      {"maxViewId", std::to_string(maxViewId)}};
  });
  error_code result;
  if (markSetViewInProgress(vaultId)) {
    KELDA_LOG(logger_, LogLevel::debug,
              "setViewConditional: operation already in progress for vaultId=%1%, view=%2%",
              renderTraceText(vaultId), view.toString());
    result = makeRaruError(raru_not_ready);
  } else {
    SetViewConditionalCallback wrapper = [this, callback = std::move(callback), callNumber](
                                             const error_code& code, bool reconfigured) {
      CallerCompletion::setViewConditional(*this, callback, callNumber, code, reconfigured);
    };
    result = MachineStart::runMachine(*this, vaultId, true, [&] {
      return createSetViewConditionalStateMachine(vaultId, view, maxViewId, std::move(wrapper),
                                                  callNumber);
    });
  }
  OperationEntry::traceReturn(*this, callNumber, "setViewConditional", result);
  return result;
}

boost::system::error_code LightWeightRaruService::read(const std::string& vaultId,
                                                       const std::vector<std::string>& keys,
                                                       boost::posix_time::time_duration timeout,
                                                       ReadCallback callback) {
  KELDA_LOG(logger_, LogLevel::debug, "read: vaultId=%1%", renderTraceText(vaultId));
  if (const auto refused = OperationEntry::admit(*this, true)) return refused;
  if (!isValidVaultId(vaultId)) return systemError(EINVAL);
  for (const auto& key : keys)
    if (!isValidKey(key)) return systemError(EINVAL);
  const std::uint64_t callNumber = nextCallNumber();
  if (isLegacyVault(vaultId))
    return getDelegate().read(vaultId, keys, timeout, std::move(callback));

  incrementCounter(CounterId::TotalReadCalls);
  OperationEntry::traceCall(*this, callNumber, "read", [&] {
    return std::vector<TraceArgument>{{"vaultId", renderTraceText(vaultId)},
                                      {"keys", keysTraceText(keys)},
                                      {"timeout", timeoutTraceText(timeout)}};
  });
  ReadCallback wrapper = [this, callback = std::move(callback), callNumber](const error_code& code,
                                                                            KeyValueSet& values) {
    CallerCompletion::read(*this, callback, callNumber, code, values);
  };
  const error_code result = MachineStart::runMachine(*this, vaultId, false, [&] {
    return createReadStateMachine(vaultId, keys, timeout, std::move(wrapper), callNumber);
  });
  OperationEntry::traceReturn(*this, callNumber, "read", result);
  return result;
}

boost::system::error_code LightWeightRaruService::compareAndExecute(
    const std::string& vaultId, const std::vector<Comparator>& comparators,
    const std::vector<Action>& actions, CompareAndExecuteCallback callback) {
  KELDA_LOG(logger_, LogLevel::debug, "compareAndExecute: vaultId=%1%", renderTraceText(vaultId));
  if (const auto refused = OperationEntry::admit(*this, true)) return refused;
  if (!isValidVaultId(vaultId)) return systemError(EINVAL);
  // The route decides how the keys are stored, so it is known before the
  // checks (and so before the number).
  const bool legacy = isLegacyVault(vaultId);
  if (const auto refused = checkCompareAndExecuteArguments(vaultId, comparators, actions, legacy))
    return refused;
  const std::uint64_t callNumber = nextCallNumber();
  if (legacy)
    return getDelegate().compareAndExecute(vaultId, comparators, actions, std::move(callback));
  return compareAndExecuteInternal(vaultId, comparators, actions, std::move(callback), callNumber);
}

boost::system::error_code LightWeightRaruService::compareAndExecuteLightWeightOnly(
    const std::string& vaultId, const std::vector<Comparator>& comparators,
    const std::vector<Action>& actions, CompareAndExecuteCallback callback) {
  KELDA_LOG(logger_, LogLevel::debug, "compareAndExecuteLightWeightOnly:vaultId=%1%",
            renderTraceText(vaultId));
  if (const auto refused = OperationEntry::admit(*this, true)) return refused;
  if (!isValidVaultId(vaultId)) return systemError(EINVAL);
  if (const auto refused = checkCompareAndExecuteArguments(vaultId, comparators, actions, false))
    return refused;
  const std::uint64_t callNumber = nextCallNumber();
  return compareAndExecuteInternal(vaultId, comparators, actions, std::move(callback), callNumber);
}

boost::system::error_code LightWeightRaruService::compareAndExecuteInternal(
    const std::string& vaultId, const std::vector<Comparator>& comparators,
    const std::vector<Action>& actions, CompareAndExecuteCallback callback,
    std::uint64_t callNumber) {
  incrementCounter(CounterId::TotalCaeCalls);
  OperationEntry::traceCall(*this, callNumber, "compareAndExecute", [&] {
    return std::vector<TraceArgument>{{"vaultId", renderTraceText(vaultId)},
                                      {"comparators", comparatorsTraceText(comparators)},
                                      {"actions", actionsTraceText(actions)}};
  });
  CompareAndExecuteCallback wrapper = [this, callback = std::move(callback), callNumber](
                                          const error_code& code, bool compareMatched,
                                          KeyValueSet& values) {
    CallerCompletion::compareAndExecute(*this, callback, callNumber, code, compareMatched, values);
  };
  const error_code result = MachineStart::runMachine(*this, vaultId, false, [&] {
    return createCAEStateMachine(vaultId, comparators, actions, std::move(wrapper), callNumber);
  });
  OperationEntry::traceReturn(*this, callNumber, "compareAndExecute", result);
  return result;
}

// --- The clean-up scan ----------------------------------------------------------------------

bool LightWeightRaruService::findStaleBaseVaultRecords(const std::string& vaultId,
                                                       std::set<std::string>& staleBaseVaults,
                                                       std::uint64_t callNumber) {
  // Only one record of each other base vault matters, the vault's mapping:
  // the scan lists the vault ids and reads that record alone, instead of
  // copying every record of the store (every lightweight vault's data) on
  // each destruction.
  std::deque<std::string> ids;
  std::string failure;
  try {
    if (const error_code error = getCoreService()->listVaultIds(ids)) failure = describeCode(error);
  } catch (const std::exception& e) {
    failure = renderTraceText(e.what());
  }
  const auto failed = [&] {
    KELDA_LOG(logger_, LogLevel::debug, "[%1%] vault cleanup enumerate vaults failed: error=%2%",
              callNumber, failure);
    incrementCounter(CounterId::EnumerateVaultFailures);
    return false;
  };
  if (!failure.empty()) return failed();
  KELDA_LOG(logger_, LogLevel::trace, "[%1%] vault cleanup enumerate found %2% vaults", callNumber,
            ids.size());

  std::string currentBaseVault;
  {
    kelda::RecursiveMutexLock lock(mutex_);
    const auto& lightweightVaults = getLightweightVaults();
    const auto found = lightweightVaults.find(vaultId);
    if (found == lightweightVaults.end()) {
      KELDA_LOG(logger_, LogLevel::debug, "[%1%] vault cleanup failed to locate vault %2%",
                callNumber, renderTraceText(vaultId));
      return false;
    }
    currentBaseVault = found->second.baseVaultId;
  }
  KELDA_LOG(logger_, LogLevel::trace, "[%1%] vault cleanup - base vault id=%2%", callNumber,
            renderTraceText(currentBaseVault));

  // A read that fails half-way fails the scan, with nothing reported.
  std::set<std::string> stale;
  if (auto readFailure = findStaleMappings(ids, vaultId, currentBaseVault, callNumber, stale)) {
    failure = std::move(*readFailure);
    return failed();
  }
  staleBaseVaults.insert(stale.begin(), stale.end());
  return !staleBaseVaults.empty();
}

std::optional<std::string> LightWeightRaruService::findStaleMappings(
    const std::deque<std::string>& ids, const std::string& vaultId,
    const std::string& currentBaseVault, std::uint64_t callNumber, std::set<std::string>& stale) {
  // Only the mapping record says that a base vault holds the vault; its
  // other records there go with the mapping's clean-up.
  const std::string mappingKey = scopeKey(kMappedConfigurationRecord, vaultId);
  for (const auto& id : ids) {
    if (!isBaseVault(id) || id == currentBaseVault) continue;
    KELDA_LOG(logger_, LogLevel::debug, "[%1%] vault cleanup checking vault %2% (%3%)", callNumber,
              renderTraceText(id), renderTraceText(currentBaseVault));
    std::string value;
    error_code error;
    try {
      error = getCoreService()->readPersistedRecord(id, mappingKey, value);
    } catch (const std::exception& e) {
      return renderTraceText(e.what());
    }
    if (error == makeRaruError(raru_no_such_vault)) continue;
    if (error) return describeCode(error);
    KELDA_LOG(logger_, LogLevel::debug, "[%1%] Found stale base vault records in %2%: %3%",
              callNumber, renderTraceText(id), renderTraceText(mappingKey));
    stale.insert(id);
  }
  return std::nullopt;
}

}  // namespace raru

/*
 * Forwards vault calls to the wrapped service, or to a conversion machine while the vault is being
 * converted, and counts the calls in flight on each vault. Every operation but a creation raises
 * the count first and looks up the conversion afterwards. Asynchronous calls get a completion
 * wrapper that traces, lowers the count and then runs the caller's callback; a destruction, which
 * has no callback, lowers it itself. When a count reaches zero on a vault with a registered
 * machine, a drain event is published. The counts and the registry share one mutex, which is
 * released before machines or subscribers are called.
 */
#include "raru/delegate/picoservicedelegate.h"

#include <cerrno>
#include <future>
#include <stdexcept>
#include <utility>

#include "common/classlib/clock.h"
#include "common/classlib/exceptiontext.h"
#include "raru/delegate/compareandexecuteoperation.h"
#include "raru/delegate/convstatemachine.h"
#include "raru/delegate/destroyvaultoperation.h"
#include "raru/delegate/readoperation.h"
#include "raru/delegate/readviewoperation.h"
#include "raru/delegate/setviewconditionaloperation.h"
#include "raru/delegate/setviewoperation.h"
#include "raru/vault/raruerrorcategory.h"

namespace raru {

namespace {

using boost::system::error_code;

// The machine's answer for an operation it holds: only this value in the
// generic category; the same value elsewhere is an ordinary error.
bool isQueued(const error_code& result) {
  // The comparison with the errc value tests for equivalence, which a system-category EWOULDBLOCK
  // can also satisfy; the category test narrows it to the machine's own answer.
  return result == boost::system::errc::operation_would_block &&
         result.category() == boost::system::generic_category();
}

// What a queued call returns to its caller: success, as the generic
// category writes it.
error_code queuedSuccess() {
  return error_code(0, boost::system::generic_category());
}

}  // namespace

// One counted call. Its count is released exactly once, by whichever comes
// first: the delegate, when the call was queued or refused at once (no
// callback will come), or its completion wrapper. Without the shared flag a
// queued call would be released twice, the second time taking the count of
// another call still in flight, and a conversion could then drain the vault
// under that call.
class RaruServiceDelegate::Call {
 public:
  // The delegate is held by plain reference, so it has to outlive every completion wrapper that
  // shares this object.
  Call(RaruServiceDelegate& delegate, std::string vaultId, std::uint64_t number)
      : delegate_(delegate), vault_id_(std::move(vaultId)), number_(number) {}

  const std::string& vaultId() const { return vault_id_; }
  std::uint64_t number() const { return number_; }

  void release() {
    // The atomic exchange lets one caller through even when the dispatching thread and a
    // completion race. Lowering the count may publish the drain event, so subscribers can run on
    // the releasing thread.
    if (!released_.exchange(true)) delegate_.decrementOpCount(vault_id_);
  }

 private:
  RaruServiceDelegate& delegate_;
  const std::string vault_id_;
  const std::uint64_t number_;
  std::atomic<bool> released_{false};
};

RaruServiceDelegate::RaruServiceDelegate(std::shared_ptr<detail::RaruService> service,
                                         std::atomic<std::uint64_t>* callSequence,
                                         const kelda::EventLoop* conversionLoop)
    : logger_(getLogger("raru.picoservicedelegate")),
      service_(std::move(service)),
      call_sequence_(callSequence),
      conversion_loop_(conversionLoop) {
  // The parameter has been moved from by now, so the member is what gets tested. The conversion
  // loop may be null, and the call sequence is not owned and must outlive the delegate.
  if (!service_) throw std::invalid_argument("service");
  if (call_sequence_ == nullptr) throw std::invalid_argument("callSequence");
  // A failing subscriber must neither keep the event from the other
  // machines nor reach the call that released the last count (a caller's
  // thread, or the core's loop).
  isolateSubscribers([this](std::exception_ptr failure) { logSubscriberFailure(failure); });
}

RaruServiceDelegate::~RaruServiceDelegate() = default;

std::uint64_t RaruServiceDelegate::nextCallNumber() {
  // The atomic increment gives concurrent calls different numbers; a sequence standing at 0 hands
  // out 1 first.
  return ++*call_sequence_;
}

// --- Tracing ----------------------------------------------------------------------------

bool RaruServiceDelegate::tracing() const {
  // Both the switch and the logger's level must allow it. Callers test this before building a
  // line, so arguments are not rendered when nobody would see them.
  return isCallTracing() && logger_->isEnabled(LogLevel::info);
}

void RaruServiceDelegate::trace(const std::function<std::string()>& build) {
  std::string line;
  try {
    // A std::exception raised while rendering costs only the trace line. It must not reach the
    // caller, because beginCall traces after the count has been raised and before anyone is there
    // to lower it.
    line = build();
  } catch (const std::exception& e) {
    KELDA_LOG(logger_, LogLevel::error, "Cannot build a call trace line: %1%",
              renderTraceText(e.what()));
    return;
  }
  // The line goes in as an argument, not as the format, so a "%" in a key or an id stays plain
  // text.
  KELDA_LOG(logger_, LogLevel::info, "%1%", line);
}

void RaruServiceDelegate::setCallTracing(bool on) {
  call_tracing_.store(on);
}

bool RaruServiceDelegate::isCallTracing() const {
  return call_tracing_.load();
}

// --- The vault operations ---------------------------------------------------------------

RaruServiceDelegate::CallPtr RaruServiceDelegate::beginCall(
    const char* method, const std::string& vaultId,
    const std::function<std::vector<TraceArgument>()>& callArguments) {
  // Counting comes before the lookup of the conversion. In the opposite order a call could find no
  // machine, then a conversion could start and see a count of zero, and the call would still reach
  // the service while the vault is taken as drained.
  incrementOpCount(vaultId);
  auto call = std::make_shared<Call>(*this, vaultId, nextCallNumber());
  // The same number appears on the call, return and callback lines, which is how the lines of one
  // call are matched.
  if (tracing()) trace([&] { return callTraceLine(call->number(), method, callArguments()); });
  return call;
}

bool RaruServiceDelegate::onConversionLoop() const {
  return conversion_loop_ != nullptr && kelda::EventLoop::current() == conversion_loop_;
}

// Sends a counted call down one of two paths and settles who lowers its count. A plain success
// from either path means the completion wrapper will do it; a queued, refused or throwing call is
// released here. For a queued call with a count of 1, the release brings it to 0 and publishes the
// drain event; when the machine later answers the operation, the wrapper's own release does
// nothing. Both factories run, if at all, before this returns.
template <typename MakeOperation, typename CallInner>
error_code RaruServiceDelegate::dispatch(const char* method, const CallPtr& call,
                                         const MakeOperation& makeOperation,
                                         const CallInner& callInner) {
  error_code result;
  try {
    // The shared pointer keeps the machine alive through the call even if its registry entry is
    // erased meanwhile.
    if (const auto machine = findConversion(call->vaultId())) {
      // The machine blocks its caller until its loop has decided. On that loop itself the wait
      // could not end, so the call is refused with EDEADLK and no operation is made.
      result =
          onConversionLoop() ? systemError(EDEADLK) : machine->onVaultOperation(makeOperation());
      if (isQueued(result)) {
        call->release();
        // The caller sees an ordinary accepted call; the real result comes later through its
        // callback.
        result = queuedSuccess();
      } else if (result) {
        call->release();
      }
    } else {
      result = callInner();
      if (result) call->release();
    }
  } catch (...) {
    // Left raised, the count would keep the vault from ever draining.
    call->release();
    throw;
  }
  // The completion can run on another thread before this point, so the callback line may precede
  // the return line.
  if (tracing()) trace([&] { return returnTraceLine(call->number(), method, result); });
  return result;
}

error_code RaruServiceDelegate::createVault(const std::string& vaultId) {
  // A creation takes a number for its trace lines but is neither counted nor diverted to a
  // machine.
  const std::uint64_t number = nextCallNumber();
  if (tracing()) {
    trace([&] {
      return callTraceLine(number, "createVault", {{"vaultId", renderTraceText(vaultId)}});
    });
  }
  const error_code result = service_->createVault(vaultId);
  if (tracing()) trace([&] { return returnTraceLine(number, "createVault", result); });
  // Only a created vault gets an entry. A count already raised by a call that arrived in between
  // is kept.
  if (!result) trackVault(vaultId);
  return result;
}

// Returns only once the outcome is known, even when a machine holds the operation, so a queued
// destruction blocks its caller's thread. With no completion wrapper to do it, the count is
// lowered on every path here.
error_code RaruServiceDelegate::destroyVault(const std::string& vaultId) {
  const CallPtr call = beginCall("destroyVault", vaultId, [&] {
    return std::vector<TraceArgument>{{"vaultId", renderTraceText(vaultId)}};
  });
  error_code result;
  bool done = false;
  try {
    if (auto machine = findConversion(vaultId)) {
      if (onConversionLoop()) {
        result = systemError(EDEADLK);
      } else {
        auto operation = std::make_shared<DestroyVaultOperation>(vaultId);
        // The future has to be taken before the machine sees the operation, since the machine may
        // reissue, fail or drop it at once.
        auto outcome = operation->takeOutcome();
        result = machine->onVaultOperation(operation);
        // From here the machine alone holds the operation: dropping it
        // unanswered answers the waiter.
        operation.reset();
        // This reference has to go as well. The machine holds the operation, so keeping the
        // machine alive here would keep the operation from being released unanswered, and the wait
        // below might not end.
        machine.reset();
        if (isQueued(result)) {
          // Held: the vault must be able to drain while the caller waits
          // for the destruction's outcome.
          call->release();
          // This replaces the queued marker with the destruction's own outcome, which also decides
          // whether the vault is untracked.
          result = outcome.get();
        }
        done = !result;
      }
    } else {
      result = service_->destroyVault(vaultId);
      done = true;
    }
  } catch (...) {
    call->release();
    throw;
  }
  if (tracing()) trace([&] { return returnTraceLine(call->number(), "destroyVault", result); });
  // Does nothing if the queued branch has released already. It must come before the untracking, or
  // the decrement would find no entry and log a warning. A failed destruction leaves the vault
  // tracked.
  call->release();
  if (!result && done) untrackVault(vaultId);
  return result;
}

error_code RaruServiceDelegate::readView(const std::string& vaultId,
                                         boost::posix_time::time_duration timeout,
                                         detail::RaruService::ReadViewCallback callback) {
  // Refused before the call is counted or numbered, so there is nothing to undo. The other
  // asynchronous operations begin the same way.
  if (!callback) return systemError(EINVAL);
  const CallPtr call = beginCall("readView", vaultId, [&] {
    return std::vector<TraceArgument>{{"vaultId", renderTraceText(vaultId)},
                                      {"timeout", timeoutTraceText(timeout)}};
  });
  // The wrapper outlives this frame and so captures by value. Its copies share one Call, and with
  // it one released flag, whichever copy is run.
  detail::RaruService::ReadViewCallback wrapper = [this, call, callback = std::move(callback)](
                                                      const error_code& result, const View& view,
                                                      std::int64_t viewId) {
    readViewCompleted(call, callback, result, view, viewId);
  };
  // These two lambdas run only inside dispatch, so they may capture the parameters by reference.
  // Both pass on the same wrapper, so a held call completes just as a direct one does.
  return dispatch(
      "readView", call,
      [&] { return std::make_shared<ReadViewOperation>(vaultId, timeout, wrapper); },
      [&] { return service_->readView(vaultId, timeout, wrapper); });
}

error_code RaruServiceDelegate::setView(const std::string& vaultId, const View& view,
                                        detail::RaruService::SetViewCallback callback,
                                        bool isTransitionalView) {
  if (!callback) return systemError(EINVAL);
  const CallPtr call = beginCall("setView", vaultId, [&] {
    return std::vector<TraceArgument>{{"vaultId", renderTraceText(vaultId)},
                                      {"view", view.toString()},
                                      {"isTransitionalView", boolTraceText(isTransitionalView)}};
  });
  detail::RaruService::SetViewCallback wrapper =
      [this, call, callback = std::move(callback)](const error_code& result) {
        setViewCompleted(call, callback, result);
      };
  return dispatch(
      "setView", call,
      [&] {
        // The operation needs the transitional flag too, or a reissued call would differ from the
        // one the caller made.
        return std::make_shared<SetViewOperation>(vaultId, view, wrapper, isTransitionalView);
      },
      [&] { return service_->setView(vaultId, view, wrapper, isTransitionalView); });
}

error_code RaruServiceDelegate::setViewConditional(
    const std::string& vaultId, const View& view, std::int64_t maxViewId,
    detail::RaruService::SetViewConditionalCallback callback) {
  if (!callback) return systemError(EINVAL);
  const CallPtr call = beginCall("setViewConditional", vaultId, [&] {
    // The arguments are rendered only when tracing is on, as this lambda is not run otherwise.
    return std::vector<TraceArgument>{{"vaultId", renderTraceText(vaultId)},
                                      {"view", view.toString()},
                                      {"maxViewId", std::to_string(maxViewId)}};
  });
  detail::RaruService::SetViewConditionalCallback wrapper =
      [this, call, callback = std::move(callback)](const error_code& result, bool success) {
        setViewConditionalCompleted(call, callback, result, success);
      };
  return dispatch(
      "setViewConditional", call,
      [&] {
        return std::make_shared<SetViewConditionalOperation>(vaultId, view, maxViewId, wrapper);
      },
      [&] { return service_->setViewConditional(vaultId, view, maxViewId, wrapper); });
}

error_code RaruServiceDelegate::read(const std::string& vaultId,
                                     const std::vector<std::string>& keys,
                                     boost::posix_time::time_duration timeout,
                                     detail::RaruService::ReadCallback callback) {
  if (!callback) return systemError(EINVAL);
  const CallPtr call = beginCall("read", vaultId, [&] {
    return std::vector<TraceArgument>{{"vaultId", renderTraceText(vaultId)},
                                      {"keys", keysTraceText(keys)},
                                      {"timeout", timeoutTraceText(timeout)}};
  });
  detail::RaruService::ReadCallback wrapper = [this, call, callback = std::move(callback)](
                                                  const error_code& result, KeyValueSet& values) {
    // The values pass through by reference, so the caller's callback works on the service's own
    // set and not on a copy.
    readCompleted(call, callback, result, values);
  };
  return dispatch(
      "read", call,
      [&] { return std::make_shared<ReadOperation>(vaultId, keys, timeout, wrapper); },
      [&] { return service_->read(vaultId, keys, timeout, wrapper); });
}

error_code RaruServiceDelegate::compareAndExecute(
    const std::string& vaultId, const std::vector<Comparator>& comparators,
    const std::vector<Action>& actions, detail::RaruService::CompareAndExecuteCallback callback) {
  if (!callback) return systemError(EINVAL);
  const CallPtr call = beginCall("compareAndExecute", vaultId, [&] {
    return std::vector<TraceArgument>{{"vaultId", renderTraceText(vaultId)},
                                      {"comparators", comparatorsTraceText(comparators)},
                                      {"actions", actionsTraceText(actions)}};
  });
  detail::RaruService::CompareAndExecuteCallback wrapper =
      [this, call, callback = std::move(callback)](const error_code& result, bool compareMatched,
                                                   KeyValueSet& values) {
        compareAndExecuteCompleted(call, callback, result, compareMatched, values);
      };
  return dispatch(
      "compareAndExecute", call,
      [&] {
        return std::make_shared<CompareAndExecuteOperation>(vaultId, comparators, actions, wrapper);
      },
      [&] { return service_->compareAndExecute(vaultId, comparators, actions, wrapper); });
}

// --- Completion wrappers ----------------------------------------------------------------

void RaruServiceDelegate::readViewCompleted(const CallPtr& call,
                                            const detail::RaruService::ReadViewCallback& callback,
                                            const error_code& result, const View& view,
                                            std::int64_t viewId) {
  if (tracing()) {
    trace([&] {
      return callbackTraceLine(call->number(), "readView", result,
                               {{"viewStr", view.toString()}, {"viewId", std::to_string(viewId)}});
    });
  }
  // The count goes down before the caller's code runs, so a callback that throws or takes long
  // cannot keep the vault from draining. The drain event may therefore be published ahead of the
  // callback, on this thread.
  call->release();
  callback(result, view, viewId);
}

void RaruServiceDelegate::setViewCompleted(const CallPtr& call,
                                           const detail::RaruService::SetViewCallback& callback,
                                           const error_code& result) {
  if (tracing()) trace([&] { return callbackTraceLine(call->number(), "setView", result, {}); });
  // For a call that was queued, dispatch has released the count already and this does nothing.
  call->release();
  callback(result);
}

void RaruServiceDelegate::setViewConditionalCompleted(
    const CallPtr& call, const detail::RaruService::SetViewConditionalCallback& callback,
    const error_code& result, bool success) {
  if (tracing()) {
    trace([&] {
      return callbackTraceLine(call->number(), "setViewConditional", result,
                               {{"success", boolTraceText(success)}});
    });
  }
  call->release();
  callback(result, success);
}

void RaruServiceDelegate::readCompleted(const CallPtr& call,
                                        const detail::RaruService::ReadCallback& callback,
                                        const error_code& result, KeyValueSet& values) {
  // The values are rendered before the callback runs, because it receives them by non-const
  // reference and may change them.
  if (tracing()) {
    trace([&] {
      return callbackTraceLine(call->number(), "read", result,
                               {{"values", keyValueSetTraceText(values)}});
    });
  }
  call->release();
  callback(result, values);
}

void RaruServiceDelegate::compareAndExecuteCompleted(
    const CallPtr& call, const detail::RaruService::CompareAndExecuteCallback& callback,
    const error_code& result, bool compareMatched, KeyValueSet& values) {
  if (tracing()) {
    trace([&] {
      return callbackTraceLine(call->number(), "compareAndExecute", result,
                               {{"compareMatched", boolTraceText(compareMatched)},
                                {"values", keyValueSetTraceText(values)}});
    });
  }
  // As in the other wrappers, the release precedes the callback, so the callback may make further
  // calls on the vault without its own completed call still being counted.
  call->release();
  callback(result, compareMatched, values);
}

// --- Counting and the registry ----------------------------------------------------------

void RaruServiceDelegate::trackVault(const std::string& vaultId) {
  KELDA_LOG(logger_, LogLevel::debug, "Will track Raru operations for %1%",
            renderTraceText(vaultId));
  kelda::MutexLock lock(mutex_);
  // An existing entry keeps its count: overwriting it with 0 would lose calls in flight.
  const auto inserted = op_counts_.emplace(vaultId, 0);
  if (!inserted.second) {
    KELDA_LOG(logger_, LogLevel::debug, "New vault %1% is already tracked: opCount=%2%",
              renderTraceText(vaultId), inserted.first->second);
  }
}

void RaruServiceDelegate::untrackVault(const std::string& vaultId) {
  kelda::MutexLock lock(mutex_);
  const auto found = op_counts_.find(vaultId);
  if (found == op_counts_.end()) {
    KELDA_LOG(logger_, LogLevel::debug, "Vault %1% is not found", renderTraceText(vaultId));
    return;
  }
  KELDA_LOG(logger_, LogLevel::debug, "Vault %1% is no longer tracked: opCount=%2%",
            renderTraceText(vaultId), found->second);
  // Whatever count is left goes with the entry. Calls still in flight then find no entry when they
  // are released.
  op_counts_.erase(found);
}

void RaruServiceDelegate::incrementOpCount(const std::string& vaultId) {
  kelda::MutexLock lock(mutex_);
  // Inserts 1 for a vault not seen before, so vaults that were not created through this delegate
  // are counted as well. Otherwise the entry is left alone and raised below: 1 becomes 2.
  const auto inserted = op_counts_.emplace(vaultId, 1);
  if (inserted.second) {
    KELDA_LOG(logger_, LogLevel::debug, "Initialized opCount for Vault %1% to 1",
              renderTraceText(vaultId));
    return;
  }
  ++inserted.first->second;
  KELDA_LOG(logger_, LogLevel::debug, "Vault %1%: opCount=%2%", renderTraceText(vaultId),
            inserted.first->second);
}

// Lowers the count and, on reaching zero under a conversion, publishes the drain event. With two
// calls in flight the first release takes 2 to 1 and publishes nothing; the second takes 1 to 0
// and publishes if a machine is registered.
void RaruServiceDelegate::decrementOpCount(const std::string& vaultId) {
  std::shared_ptr<ConvStateMachine> machine;
  {
    kelda::MutexLock lock(mutex_);
    const auto found = op_counts_.find(vaultId);
    // A call released after its vault was untracked by a destruction ends here; the warning is all
    // that happens.
    if (found == op_counts_.end()) {
      KELDA_LOG(logger_, LogLevel::warn, "Cannot decrement opCount for untracked Vault %1%",
                renderTraceText(vaultId));
      return;
    }
    // Going below zero would leave a count that no longer reaches zero when the real calls end.
    if (found->second == 0) {
      KELDA_LOG(logger_, LogLevel::warn, "Cannot decrement 0-valued opCount for Vault %1%",
                renderTraceText(vaultId));
      return;
    }
    --found->second;
    KELDA_LOG(logger_, LogLevel::debug, "Vault %1%: opCount=%2%", renderTraceText(vaultId),
              found->second);
    // The count and the registry are read under the same lock, so a machine registered before the
    // last release is not missed. The copied pointer keeps it alive until the event is out, even
    // if its entry is erased in between.
    if (found->second == 0) {
      const auto conversion = conversions_.find(vaultId);
      if (conversion != conversions_.end()) machine = conversion->second;
    }
  }
  if (!machine) return;
  // Outside the mutex: subscribers may read the count or take the mutex.
  KELDA_LOG(logger_, LogLevel::debug, "Publishing opDrainedEvent for vault=%1%",
            renderTraceText(vaultId));
  // New calls may raise the count again before subscribers run: the event says that zero was
  // reached, not that it still holds.
  publish(OpDrainedEvent(vaultId, machine));
}

std::uint32_t RaruServiceDelegate::getOpCount(const std::string& vaultId) {
  kelda::MutexLock lock(mutex_);
  const auto found = op_counts_.find(vaultId);
  // Looks up without inserting, so asking about an untracked vault gives 0 and leaves no entry
  // behind.
  return found == op_counts_.end() ? 0 : found->second;
}

std::shared_ptr<ConvStateMachine> RaruServiceDelegate::findConversion(const std::string& vaultId) {
  // Returns a shared copy, so the caller can use the machine after the lock is gone; null means
  // that no conversion is registered.
  kelda::MutexLock lock(mutex_);
  const auto found = conversions_.find(vaultId);
  return found == conversions_.end() ? nullptr : found->second;
}

RaruServiceDelegate::OpCountMap& RaruServiceDelegate::getOpCounts() {
  // Gives out the map itself without locking, so the caller has to hold the delegate's mutex for
  // as long as it uses the reference. The same goes for the conversion registry below.
  return op_counts_;
}

RaruServiceDelegate::ConversionMap& RaruServiceDelegate::getConversions() {
  return conversions_;
}

detail::RaruService& RaruServiceDelegate::getService() {
  return *service_;
}

void RaruServiceDelegate::logSubscriberFailure(std::exception_ptr failure) noexcept {
  try {
    // Rethrown only to make it the current exception, which is what the text below is taken from;
    // the call therefore has to stay inside the catch block.
    std::rethrow_exception(failure);
  } catch (...) {
    try {
      const std::string what = kelda::currentExceptionText();
      // The limiter decides whether this failure gets its own line, so a subscriber that fails on
      // every drain does not flood the log.
      if (!subscriber_failure_limiter_.allowLine(logger_, LogLevel::error,
                                                 kelda::Clock::monotonic().nowMicros(),
                                                 "exceptions from drain subscribers")) {
        return;
      }
      KELDA_LOG(logger_, LogLevel::error, "Exception from a subscriber of opDrainedEvent: %1%",
                renderTraceText(what));
    } catch (...) {
      // Nothing more can be done about a failing log.
    }
  }
}

}  // namespace raru

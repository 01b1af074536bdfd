#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/eventloop.h"
#include "common/classlib/eventpublisher.h"
#include "common/classlib/logger.h"
#include "common/classlib/logratelimiter.h"
#include "common/classlib/mutex.h"
#include "raru/delegate/opdrainedevent.h"
#include "raru/vault/calltrace.h"
#include "raru/vault/raruservice.h"
#include "raru/vault/vaulttypes.h"
#include "raru/vault/view.h"

namespace raru {

class ConvStateMachine;

// Carries the lightweight vault service's calls on legacy vaults (vaults of
// the inner core service that are not base vaults) to that inner service,
// and on the way:
// - numbers every call from the owner's call sequence (so ids are unique
//   across both) and, while call tracing is on and info is enabled, writes
//   its CALL, RET and CB lines;
// - counts, per vault, the calls in flight (all but createVault);
// - while a vault's conversion machine is registered, hands the vault's
//   calls to that machine as queued operations instead of the inner
//   service, and publishes OpDrainedEvent when the vault's count falls to
//   zero, so that the machine can finish quiescing the vault.
//
// Results: every operation returns the inner service's (or the machine's)
// immediate result; an asynchronous call that returns success answers
// exactly once through its callback, one that returns an error never does.
// A call the machine queued returns success (value 0, generic category) and
// is answered when the machine reissues or fails it. A queued destroyVault
// returns only once the machine has answered it (reissued: that call's
// result; failed: the code; dropped unanswered: Raru 1).
//
// Counting: each counted call releases its count exactly once: when it is
// queued or refused at once (no callback comes), otherwise just before its
// callback runs. An exception from the inner service or the machine
// releases the call's count and passes on. A drain subscriber's exception
// is logged (rate-limited) and keeps no other subscriber from the event.
//
// Conversion registry (vault id -> its machine): the owner and the machines
// change it under getMutex(); the delegate only looks entries up.
//
// Threads: any thread may call the operations, concurrently too, except
// that a call diverted to a machine waits for the machine's loop: on that
// loop's own thread (`conversionLoop`) a diverted call answers EDEADLK
// (system) at once instead. Callbacks run where the inner service or the
// machine completes them; a drain event is published on the thread of the
// call that released the last count. The mutex is held only inside the
// counting and look-up operations, never across a call into the inner
// service or a machine, a trace line or a publication.
//
// Life: a member of its owner. The inner service, the call sequence and the
// conversion loop must outlive it, and no call may be in flight when it
// goes (the callbacks refer to it).
class RaruServiceDelegate : public EventPublisher<OpDrainedEvent> {
 public:
  using ConversionMap = std::map<std::string, std::shared_ptr<ConvStateMachine>>;
  using OpCountMap = std::map<std::string, std::uint32_t>;

  // `service` is the inner service (shared), `callSequence` the owner's
  // call sequence (not owned), `conversionLoop` the loop the conversion
  // machines run on (not owned; null: none). Tracing is off, both maps
  // empty. Throws std::invalid_argument for a null service or sequence.
  RaruServiceDelegate(std::shared_ptr<detail::RaruService> service,
                      std::atomic<std::uint64_t>* callSequence,
                      const kelda::EventLoop* conversionLoop = nullptr);
  ~RaruServiceDelegate() override;

  RaruServiceDelegate(const RaruServiceDelegate&) = delete;
  RaruServiceDelegate& operator=(const RaruServiceDelegate&) = delete;

  // Never counted nor diverted; a success starts counting the vault (0).
  virtual boost::system::error_code createVault(const std::string& vaultId);
  // Counted and diverted. A success that was done (not refused by the
  // machine) stops counting the vault. Waits for a queued destruction.
  virtual boost::system::error_code destroyVault(const std::string& vaultId);
  // Counted and diverted. An empty callback: EINVAL (system), nothing
  // counted, traced or called.
  virtual boost::system::error_code readView(const std::string& vaultId,
                                             boost::posix_time::time_duration timeout,
                                             detail::RaruService::ReadViewCallback callback);
  virtual boost::system::error_code setView(const std::string& vaultId, const View& view,
                                            detail::RaruService::SetViewCallback callback,
                                            bool isTransitionalView);
  virtual boost::system::error_code setViewConditional(
      const std::string& vaultId, const View& view, std::int64_t maxViewId,
      detail::RaruService::SetViewConditionalCallback callback);
  virtual boost::system::error_code read(const std::string& vaultId,
                                         const std::vector<std::string>& keys,
                                         boost::posix_time::time_duration timeout,
                                         detail::RaruService::ReadCallback callback);
  virtual boost::system::error_code compareAndExecute(
      const std::string& vaultId, const std::vector<Comparator>& comparators,
      const std::vector<Action>& actions, detail::RaruService::CompareAndExecuteCallback callback);

  // The tracing flag (atomic; any thread). Applies to lines not yet written.
  virtual void setCallTracing(bool on);
  virtual bool isCallTracing() const;

  // The inner service (not owned by the caller).
  virtual detail::RaruService& getService();

  // The counts; the caller holds getMutex().
  virtual OpCountMap& getOpCounts() REQUIRES(mutex_);

  // Counting, each under the mutex (which the caller must not hold):
  // trackVault starts a count at 0 (an existing one is kept); untrackVault
  // drops it whatever its value; incrementOpCount adds one (creating the
  // count at 1); decrementOpCount subtracts one, refusing with a warning an
  // untracked vault or a count of 0, and when the count reaches 0 while a
  // conversion of the vault is registered publishes OpDrainedEvent after
  // releasing the mutex. getOpCount: 0 for an untracked vault.
  virtual void trackVault(const std::string& vaultId) EXCLUDES(mutex_);
  virtual void untrackVault(const std::string& vaultId) EXCLUDES(mutex_);
  virtual void incrementOpCount(const std::string& vaultId) EXCLUDES(mutex_);
  virtual void decrementOpCount(const std::string& vaultId) EXCLUDES(mutex_);
  virtual std::uint32_t getOpCount(const std::string& vaultId) EXCLUDES(mutex_);

  // The conversion registry; the caller holds getMutex().
  virtual ConversionMap& getConversions() REQUIRES(mutex_);

  // Guards the counts and the conversion registry. Taken after the
  // lightweight service's own mutex, never before it.
  kelda::Mutex& getMutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

  // A copy of the vault's registered machine; empty when none.
  std::shared_ptr<ConvStateMachine> findConversion(const std::string& vaultId) EXCLUDES(mutex_);

 protected:
  // The next call number (atomic pre-increment: the first is 1).
  std::uint64_t nextCallNumber();

 private:
  class Call;
  using CallPtr = std::shared_ptr<Call>;

  // Whether a trace line would be written now.
  bool tracing() const;
  // Writes the line `build` makes; a failure to build it is logged instead.
  void trace(const std::function<std::string()>& build);
  // Counts a call on `vaultId`, numbers it and writes its CALL line.
  CallPtr beginCall(const char* method, const std::string& vaultId,
                    const std::function<std::vector<TraceArgument>()>& callArguments);
  // Hands a begun asynchronous call to the vault's machine (the operation
  // `makeOperation` builds) or to the inner service (`callInner`),
  // releases its count when no callback will come, writes the RET line and
  // returns the immediate result. What either throws releases the count
  // and passes on.
  template <typename MakeOperation, typename CallInner>
  boost::system::error_code dispatch(const char* method, const CallPtr& call,
                                     const MakeOperation& makeOperation,
                                     const CallInner& callInner);
  // Whether the calling thread runs the conversion machines' loop, where a
  // diverted call would wait for itself.
  bool onConversionLoop() const;

  // The completion wrappers: the CB line, the call's count released (which
  // may publish OpDrainedEvent), then the caller's callback.
  void readViewCompleted(const CallPtr& call, const detail::RaruService::ReadViewCallback& callback,
                         const boost::system::error_code& result, const View& view,
                         std::int64_t viewId);
  void setViewCompleted(const CallPtr& call, const detail::RaruService::SetViewCallback& callback,
                        const boost::system::error_code& result);
  void setViewConditionalCompleted(const CallPtr& call,
                                   const detail::RaruService::SetViewConditionalCallback& callback,
                                   const boost::system::error_code& result, bool success);
  void readCompleted(const CallPtr& call, const detail::RaruService::ReadCallback& callback,
                     const boost::system::error_code& result, KeyValueSet& values);
  void compareAndExecuteCompleted(const CallPtr& call,
                                  const detail::RaruService::CompareAndExecuteCallback& callback,
                                  const boost::system::error_code& result, bool compareMatched,
                                  KeyValueSet& values);

  void logSubscriberFailure(std::exception_ptr failure) noexcept;

  const boost::shared_ptr<KeldaLogger> logger_;
  const std::shared_ptr<detail::RaruService> service_;
  std::atomic<bool> call_tracing_{false};
  std::atomic<std::uint64_t>* const call_sequence_;
  const kelda::EventLoop* const conversion_loop_;
  net::messaging::LogRateLimiter subscriber_failure_limiter_{10, 60ull * 1000 * 1000};
  kelda::Mutex mutex_;
  OpCountMap op_counts_ GUARDED_BY(mutex_);
  ConversionMap conversions_ GUARDED_BY(mutex_);
};

}  // namespace raru

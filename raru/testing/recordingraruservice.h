/*
 * Stands in for the vault service underneath code being tested, so that a test decides what each
 * operation returns and when it finishes. The vault operations build a Call, wrap the caller's
 * callback in a function that takes only an error code, and pass both to record(). There the call
 * is logged and then either thrown on, refused, run at once or queued. Tests set the behaviour by
 * method name beforehand, and afterwards read the log or finish queued work in arrival order. One
 * mutex guards the log, the settings and the queue, and it is released before a callback runs.
 */
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/mutex.h"
#include "raru/vault/raruservice.h"

namespace raru {
namespace testing {

// A vault service that records every call and answers as the test says:
// each call returns the immediate result set for its method (success when
// none is set), or throws std::runtime_error "inner service failed" for a
// method marked throwing. An accepted asynchronous call keeps its callback
// until the test completes it with complete(); for a method marked
// `inline`, the callback runs inside the call, before it returns. Results
// handed to callbacks: view "[ ]" with id 7, values {k: v}, matched and
// reconfigured true. Any thread.
class RecordingRaruService : public detail::RaruService {
 public:
  using error_code = boost::system::error_code;

  // One logged call. Fields that the method does not take keep their defaults, so read them only
  // after checking `method`: `flag` is filled by setView alone and `number` by setViewConditional
  // alone.
  struct Call {
    // Lets a call with no further arguments be written in place as {"createVault", vaultId}; the
    // other methods fill in their fields afterwards.
    Call(std::string method, std::string vaultId)
        : method(std::move(method)), vaultId(std::move(vaultId)) {}

    std::string method;
    std::string vaultId;
    View view;
    std::int64_t number = 0;  // maxViewId
    bool flag = false;        // isTransitionalView
    std::vector<std::string> keys;
    boost::posix_time::time_duration timeout;
    std::vector<Comparator> comparators;
    std::vector<Action> actions;
  };

  RecordingRaruService() : detail::RaruService("Recording") {}

  int start() override { return 0; }
  int stop() override { return 0; }

  // `method` must be spelled exactly as the override puts it in its Call, such as "setView";
  // another spelling matches nothing and the call still succeeds. The setting holds for later
  // calls until it is replaced.
  void answer(const std::string& method, const error_code& result) EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    answers_[method] = result;
  }
  // Stays in force for the life of the object and wins over answer() and completeInline().
  void throwOn(const std::string& method) EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    throwing_[method] = true;
  }
  // Affects later calls only: callbacks already queued still wait for complete().
  void completeInline(const std::string& method, bool on = true) EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    inline_[method] = on;
  }

  // Returns a copy, so the caller can inspect it while other threads go on recording.
  std::vector<Call> calls() const EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    return calls_;
  }
  // Counts accepted calls still waiting, over all methods together. Refused, throwing and inline
  // calls are not included, nor are calls without a callback such as createVault.
  std::size_t pending() const EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    return pending_.size();
  }
  // Completes the oldest kept callback with `result`; false when none is
  // kept. The callback runs on the calling thread, without the lock.
  bool complete(const error_code& result = error_code()) EXCLUDES(mutex_) {
    // Moved out of the queue under the lock and run after it, so the callback may itself call this
    // service. The queue is shared by all methods: after read and then setView, the first
    // complete() ends the read and the second ends the setView.
    std::function<void(const error_code&)> completion;
    {
      kelda::MutexLock lock(mutex_);
      if (pending_.empty()) return false;
      completion = std::move(pending_.front());
      pending_.erase(pending_.begin());
    }
    completion(result);
    return true;
  }

  std::filesystem::path getDataDirectory() override { return {}; }
  // A null completion marks a synchronous method: its outcome is the return value alone and
  // nothing is queued.
  error_code createVault(const std::string& vaultId) override {
    return record({"createVault", vaultId}, nullptr);
  }
  error_code createVaultWithView(const std::string& vaultId, const View& view) override {
    Call call{"createVaultWithView", vaultId};
    call.view = view;
    return record(call, nullptr);
  }
  error_code destroyVault(const std::string& vaultId) override {
    return record({"destroyVault", vaultId}, nullptr);
  }
  error_code readView(const std::string& vaultId, boost::posix_time::time_duration timeout,
                      ReadViewCallback callback) override {
    Call call{"readView", vaultId};
    call.timeout = timeout;
    return record(call, [callback](const error_code& result) {
      // The callback gets this view and id 7 even when `result` is an error.
      View view;
      callback(result, view, 7);
    });
  }
  error_code setView(const std::string& vaultId, const View& view, SetViewCallback callback,
                     bool isTransitionalView) override {
    Call call{"setView", vaultId};
    call.view = view;
    call.flag = isTransitionalView;
    return record(call, [callback](const error_code& result) { callback(result); });
  }
  error_code setViewConditional(const std::string& vaultId, const View& view,
                                std::int64_t maxViewId,
                                SetViewConditionalCallback callback) override {
    Call call{"setViewConditional", vaultId};
    call.view = view;
    call.number = maxViewId;
    return record(call, [callback](const error_code& result) { callback(result, true); });
  }
  error_code read(const std::string& vaultId, const std::vector<std::string>& keys,
                  boost::posix_time::time_duration timeout, ReadCallback callback) override {
    Call call{"read", vaultId};
    call.keys = keys;
    call.timeout = timeout;
    return record(call, [callback](const error_code& result) {
      KeyValueSet values{{"k", "v"}};
      callback(result, values);
    });
  }
  error_code compareAndExecute(const std::string& vaultId,
                               const std::vector<Comparator>& comparators,
                               const std::vector<Action>& actions,
                               CompareAndExecuteCallback callback) override {
    Call call{"compareAndExecute", vaultId};
    call.comparators = comparators;
    call.actions = actions;
    return record(call, [callback](const error_code& result) {
      KeyValueSet values{{"k", "v"}};
      callback(result, true, values);
    });
  }
  // Does not go through record(), so the call leaves no entry in the log and answer() or throwOn()
  // cannot change its result.
  error_code compareAndExecuteEx(const std::string&, const std::vector<Comparator>&,
                                 const std::vector<Action>&, CompareAndExecuteExCallback) override {
    return error_code(EOPNOTSUPP, boost::system::generic_category());
  }
  void logStats(const boost::shared_ptr<KeldaLogger>&, LogLevel) override {}
  std::pair<error_code, std::string> executeControlCommand(const std::string&) override {
    return {error_code(EOPNOTSUPP, boost::system::generic_category()), ""};
  }
  error_code enumerateVaults(std::map<std::string, KeyValueSet>&) override {
    return error_code(EOPNOTSUPP, boost::system::generic_category());
  }

 private:
  // Records `call`; keeps or runs `completion` when the call is accepted.
  error_code record(const Call& call, std::function<void(const error_code&)> completion)
      EXCLUDES(mutex_) {
    error_code result;
    bool runNow = false;
    {
      kelda::MutexLock lock(mutex_);
      // Logged before the outcome is chosen, so calls that throw or are refused also appear in
      // calls().
      calls_.push_back(call);
      if (throwing_[call.method]) throw std::runtime_error("inner service failed");
      // Indexing adds a default entry for a method that was never set, and a default error_code
      // means success.
      result = answers_[call.method];
      // A refused call drops its callback without running it. After answer("read", e) with an
      // error e, read() returns e and pending() does not change.
      if (result || !completion) return result;
      runNow = inline_[call.method];
      if (!runNow) pending_.push_back(completion);
    }
    // Runs outside the lock, so the callback can call back into this service. Only accepted calls
    // get here, hence the success code; an inline callback cannot be given an error.
    if (runNow) completion(error_code());
    return result;
  }

  // Mutable so that the const readers calls() and pending() can lock it.
  mutable kelda::Mutex mutex_;
  std::vector<Call> calls_ GUARDED_BY(mutex_);
  std::map<std::string, error_code> answers_ GUARDED_BY(mutex_);
  std::map<std::string, bool> throwing_ GUARDED_BY(mutex_);
  std::map<std::string, bool> inline_ GUARDED_BY(mutex_);
  std::vector<std::function<void(const error_code&)>> pending_ GUARDED_BY(mutex_);
};

}  // namespace testing
}  // namespace raru

#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "common/classlib/logratelimiter.h"
#include "common/classlib/mutex.h"
#include "common/classlib/perfstats.h"
#include "common/thriftio/buffer.h"
#include "common/thriftio/buffervector.h"
#include "net/messaging/sessioncallback.h"

namespace net {
namespace messaging {
namespace impl {

// An amount of waiting work: messages and bytes.
struct QueueLoad {
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;

  QueueLoad operator+(const QueueLoad& other) const {
    return {messages + other.messages, bytes + other.bytes};
  }
  QueueLoad operator-(const QueueLoad& other) const {
    return {messages - other.messages, bytes - other.bytes};
  }
  // True when either component is above the limit's.
  bool exceeds(const QueueLoad& limit) const {
    return messages > limit.messages || bytes > limit.bytes;
  }
  bool operator==(const QueueLoad& other) const {
    return messages == other.messages && bytes == other.bytes;
  }
};

// The bytes of a message; a missing chain or buffer counts as empty.
std::uint64_t messageBytes(const boost::intrusive_ptr<BufferVector>& message);

// Hands a message to the target's deliver(message, sender, flags).
struct DefaultHandler {
  template <typename Target>
  static void deliver(Target& target, const boost::intrusive_ptr<BufferVector>& message,
                      const Guid& sender, std::uint32_t mflags) {
    target.deliver(message, sender, mflags);
  }
};

// Appends one heap buffer of the announced size (a received message is then
// one buffer). Throws std::bad_alloc.
struct DefaultAlloc {
  static bool allocate(std::uint64_t size, boost::intrusive_ptr<BufferVector>& message);
};

// Logs that a delivery failed and its message was dropped, at error level,
// at most 20 lines a minute per limiter (`nowMicros` from the loop's clock).
void reportDeliveryFailure(const boost::shared_ptr<KeldaLogger>& logger, LogRateLimiter& limiter,
                           std::uint64_t nowMicros, const std::string& callbackName,
                           const Guid& sender, const char* what) noexcept;

template <typename Callback, typename Target, typename HandlerPolicy>
class Deliver;

// The session callback that carries received messages from the transport's
// threads to the target's event loop, admitting a message only while the
// messages and bytes posted and not yet delivered stay within `limits`.
//
// Runs on the transport's receive threads (allocate, handle: several at
// once) and on the target's loop (the posted Deliver tasks). The callback and
// its tasks reach the target through a weak handle, so a target destroyed
// while messages wait is never touched; and once the target has called
// detach(), handle() posts nothing more.
//
// The target's deliver runs on the loop inside a task that gives the
// message's load back on every path and catches what deliver throws (the
// loop would end the process): the failure is logged, rate-limited, and the
// message is dropped.
//
// Owned through boost::shared_ptr (it hands out weak handles to itself); the
// session keeps it while joined.
template <typename Target, typename Loop, typename HandlerPolicy, typename AllocPolicy>
class SmartSessionCallback : public SessionCallback,
                             public boost::enable_shared_from_this<
                                 SmartSessionCallback<Target, Loop, HandlerPolicy, AllocPolicy>> {
 public:
  // `loop` must outlive the callback and every task it posted. The drop
  // point is the profiling point named `dropStatisticsName` (found or made),
  // counted once per refused message; none when the name is empty.
  SmartSessionCallback(std::string name, boost::weak_ptr<Target> target, Loop& loop,
                       const QueueLoad& limits, const std::string& dropStatisticsName)
      : logger_(getLogger(__FILE__)),
        name_(std::move(name)),
        target_(std::move(target)),
        loop_(loop),
        limits_(limits),
        dropPoint_(dropStatisticsName.empty()
                       ? nullptr
                       : kelda::PerfStats::instance().findOrCreate(dropStatisticsName,
                                                                   kelda::PerfStats::kCountOnly)) {}

  // False when the target is gone or has detached; otherwise what the
  // allocation policy answers. Transport thread.
  bool allocate(std::uint32_t /*mflags*/, std::uint64_t size,
                boost::intrusive_ptr<BufferVector>& message) EXCLUDES(mutex_) override {
    if (target_.expired()) return false;
    {
      kelda::MutexLock lock(mutex_);
      if (!attached_) return false;
    }
    return AllocPolicy::allocate(size, message);
  }

  // Admits the message and posts its delivery to the loop, or drops it
  // (counted on the drop point, nothing else) when admitting it would exceed
  // the limits. Transport thread.
  void handle(const boost::intrusive_ptr<BufferVector>& message, const Guid& sender,
              std::uint32_t mflags) EXCLUDES(mutex_) override {
    const QueueLoad load{1, messageBytes(message)};
    {
      kelda::MutexLock lock(mutex_);
      if (!attached_) return;
      if ((load_ + load).exceeds(limits_)) {
        kelda::PerfStats::CollectionPoint::increment(dropPoint_);
        return;
      }
      load_ = load_ + load;
      ++inFlight_;
    }
    try {
      loop_.post(Task(this->weak_from_this(), target_, message, sender, mflags, load));
    } catch (...) {
      giveBack(load);  // not queued: nobody else will
    }
    kelda::MutexLock lock(mutex_);
    if (--inFlight_ == 0) idle_.notifyAll();
  }

  std::string name() const override { return name_; }

  // Stops admitting: handle() posts nothing and allocate() refuses from the
  // return on. Waits for handle() calls already posting. The target calls it
  // when it goes; never from inside handle().
  void detach() EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    attached_ = false;
    while (inFlight_ > 0) idle_.wait(lock);
  }

  // The load admitted and not yet delivered. Any thread.
  QueueLoad load() const EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    return load_;
  }

  const QueueLoad& limits() const { return limits_; }

 private:
  using Task = Deliver<SmartSessionCallback, Target, HandlerPolicy>;
  friend Task;

  void giveBack(const QueueLoad& load) EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    load_ = load_ - load;
  }

  void reportFailure(const Guid& sender, const char* what) noexcept {
    reportDeliveryFailure(logger_, faultLimiter_, loop_.clock().nowMicros(), name_, sender, what);
  }

  const boost::shared_ptr<KeldaLogger> logger_;
  const std::string name_;
  const boost::weak_ptr<Target> target_;
  Loop& loop_;
  const QueueLoad limits_;
  kelda::PerfStats::CollectionPoint* const dropPoint_;  // null: not counted
  LogRateLimiter faultLimiter_{20, 60ull * 1000 * 1000};

  mutable kelda::Mutex mutex_;
  QueueLoad load_ GUARDED_BY(mutex_);
  bool attached_ GUARDED_BY(mutex_) = true;
  std::uint32_t inFlight_ GUARDED_BY(mutex_) = 0;  // handle() calls between admission and post
  kelda::CondVar idle_;                            // inFlight_ fell to 0
};

// The task a SmartSessionCallback posts for one admitted message. Runs on the
// loop: when the callback still exists it gives the message's load back
// however the task ends; when the target still exists it delivers.
template <typename Callback, typename Target, typename HandlerPolicy>
class Deliver {
 public:
  Deliver(boost::weak_ptr<Callback> callback, boost::weak_ptr<Target> target,
          boost::intrusive_ptr<BufferVector> message, const Guid& sender, std::uint32_t mflags,
          const QueueLoad& load)
      : callback_(std::move(callback)),
        target_(std::move(target)),
        message_(std::move(message)),
        sender_(sender),
        mflags_(mflags),
        load_(load) {}

  void operator()() const {
    const boost::shared_ptr<Callback> callback = callback_.lock();
    if (!callback) return;
    // Gives the load back on every path: a throwing handler must not use
    // the limits up for good.
    struct LoadReturn {
      Callback& callback;
      const QueueLoad& load;
      ~LoadReturn() { callback.giveBack(load); }
    } loadReturn{*callback, load_};
    const boost::shared_ptr<Target> target = target_.lock();
    if (!target) return;
    try {
      HandlerPolicy::deliver(*target, message_, sender_, mflags_);
    } catch (const std::exception& e) {
      callback->reportFailure(sender_, e.what());
    } catch (...) {
      callback->reportFailure(sender_, "unknown exception");
    }
  }

 private:
  boost::weak_ptr<Callback> callback_;
  boost::weak_ptr<Target> target_;
  boost::intrusive_ptr<BufferVector> message_;
  Guid sender_;
  std::uint32_t mflags_;
  QueueLoad load_;
};

}  // namespace impl
}  // namespace messaging
}  // namespace net

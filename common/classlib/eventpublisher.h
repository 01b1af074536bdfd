#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "common/classlib/mutex.h"

// Typed, synchronous publish/subscribe.
//
// A component that announces events of type E derives from EventPublisher<E>;
// a receiver derives from SynchronousEventSubscriber<E> and implements
// onEvent(). publish() calls every enabled subscriber's handler on the
// publishing thread, in the order the subscribers subscribed, before it
// returns, and while the publisher holds whatever locks it holds: a handler
// must not call back into the publisher in a way that needs them.

template <class E>
class SynchronousEventSubscriber;

namespace eventpublisher_detail {

// Calls the connected handlers in order. Without a failure handler a
// handler's exception propagates and the handlers after it are not called;
// with one, each handler's exception goes to it and the next handler runs.
struct Combiner {
  using result_type = void;

  std::function<void(std::exception_ptr)> onFailure;

  template <typename Iterator>
  void operator()(Iterator first, Iterator last) const {
    for (; first != last; ++first) {
      try {
        *first;
      } catch (const boost::signals2::expired_slot&) {
        // A handler whose tracked object is gone: nothing to call.
      } catch (...) {
        if (!onFailure) throw;
        onFailure(std::current_exception());
      }
    }
  }
};

}  // namespace eventpublisher_detail

template <class E>
class EventPublisher {
 public:
  EventPublisher() : signal_(boost::make_shared<Signal>()) {}
  virtual ~EventPublisher() = default;
  EventPublisher(const EventPublisher&) = delete;
  EventPublisher& operator=(const EventPublisher&) = delete;

  // Calls every connected handler with `event` on the calling thread. A
  // handler's exception propagates to the caller and the handlers after it are
  // not called, unless the publisher isolates its subscribers. Any thread.
  void publish(const E& event) { (*signal_)(event); }

 protected:
  // From now on a handler's exception is handed to `onFailure` (on the
  // publishing thread, inside publish()) and the handlers after it still
  // get the event; publish() then throws only what `onFailure` throws. For
  // publishers whose subscribers must not disturb each other or the
  // publishing code. Any thread.
  void isolateSubscribers(std::function<void(std::exception_ptr)> onFailure) {
    signal_->set_combiner(eventpublisher_detail::Combiner{std::move(onFailure)});
  }

 private:
  template <class>
  friend class SynchronousEventSubscriber;

  using Signal = boost::signals2::signal<void(const E&), eventpublisher_detail::Combiner>;

  // Thread-safe by itself (the signal has its own mutex). Subscribers still
  // connected when the publisher goes simply stop receiving.
  boost::shared_ptr<Signal> signal_;
};

// What a receiver of events of type E offers.
template <class E>
class EventSubscriber {
 public:
  virtual ~EventSubscriber() = default;

  // Starts delivering events to onEvent(). Returns 0.
  virtual int enable() = 0;

  // Stops delivery and drops every subscription. Returns 0.
  virtual int unsubscribeAll() = 0;

  // The handler; runs on the publishing thread.
  virtual void onEvent(const E& event) = 0;

  // Receives the events of `publisher` from now on (once enabled).
  virtual void subscribe(EventPublisher<E>& publisher) = 0;
};

// Subscriber that runs its handler synchronously inside publish().
//
// A new subscriber is closed: events reaching it are ignored until enable().
// enable() and subscribe() may come in either order, and a subscriber may
// subscribe to several publishers. unsubscribeAll() closes it again and drops
// every connection; it can be subscribed and enabled again afterwards.
//
// Thread-safety: all operations may be called from any thread; enable() and
// unsubscribeAll() take effect for deliveries that start after them. A
// delivery already running when the subscriber is closed still completes, so
// a derived class whose handler uses its own members calls unsubscribeAll()
// in its own destructor, while no publish() that can reach it is running.
template <class E>
class SynchronousEventSubscriber : public EventSubscriber<E> {
 public:
  SynchronousEventSubscriber() = default;
  SynchronousEventSubscriber(const SynchronousEventSubscriber&) = delete;
  SynchronousEventSubscriber& operator=(const SynchronousEventSubscriber&) = delete;

  // Drops every connection, whether or not the subscriber was ever enabled,
  // so no publisher can reach the destroyed object.
  ~SynchronousEventSubscriber() override {
    closed_.exchange(true);
    disconnectAll();
  }

  int enable() override {
    closed_.exchange(false);
    return 0;
  }

  // A closed subscriber is left as it is (its connections stay, so enabling
  // it again resumes delivery); an open one is disconnected and closed.
  int unsubscribeAll() override EXCLUDES(mutex_) {
    if (closed_.load()) return 0;
    kelda::MutexLock lock(mutex_);
    disconnectAllLocked();
    closed_.exchange(true);
    return 0;
  }

  void subscribe(EventPublisher<E>& publisher) override EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    connections_.push_back(publisher.signal_->connect([this](const E& event) { dispatch(event); },
                                                      boost::signals2::at_back));
  }

 private:
  // Runs on the publishing thread for every event of a subscribed publisher.
  void dispatch(const E& event) {
    if (closed_.load()) return;
    this->onEvent(event);
  }

  void disconnectAll() EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    disconnectAllLocked();
  }

  void disconnectAllLocked() REQUIRES(mutex_) {
    for (auto& connection : connections_) connection.disconnect();
    connections_.clear();
  }

  std::atomic<bool> closed_{true};
  kelda::Mutex mutex_;
  std::list<boost::signals2::connection> connections_ GUARDED_BY(mutex_);
};

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/mutex.h"
#include "net/messaging/peerruntime.h"
#include "net/messaging/testing/fakenegotiator.h"

namespace net::messaging::testing {

// A PeerRuntime in virtual time, driven by the test's own thread: timers fire
// when the test advances the clock, the clean-up "thread" runs when the test
// asks, and negotiators are FakeNegotiators the test completes.
//
// The runtime holds what the Peer hands it (timer handlers, clean-up work,
// negotiators with their callbacks), all of which hold the Peer: call reset()
// at the end of a test so that nothing keeps the Peer alive.
//
// Thread-safety: one test thread drives it; the state has its own mutex so
// that a Peer may call it from another thread too.
class ManualPeerRuntime : public PeerRuntime {
 public:
  explicit ManualPeerRuntime(
      std::chrono::milliseconds negotiationTimeout = std::chrono::seconds(10))
      : timeout_(negotiationTimeout), state_(std::make_shared<State>()) {}

  const kelda::Clock& clock() const override { return state_->clock; }

  std::unique_ptr<PeerTimer> makeTimer() override {
    kelda::MutexLock lock(state_->mutex);
    return std::make_unique<Timer>(state_, state_->nextTimerId++);
  }

  std::thread startThread(std::function<void()> work) override {
    if (failThreads)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread");
    kelda::MutexLock lock(state_->mutex);
    state_->threads.push_back(std::move(work));
    return std::thread();
  }

  NegotiatorMaker negotiatorMaker() const override {
    std::shared_ptr<State> state = state_;
    return
        [state](boost::asio::io_context& io, const Guid&, const boost::shared_ptr<ChannelFactory>&,
                ChannelPriority priority, ChannelMode mode,
                const Negotiator::ResultCallback& onDone) -> boost::shared_ptr<Negotiator> {
          kelda::MutexLock lock(state->mutex);
          auto negotiator =
              boost::make_shared<FakeNegotiator>(io, priority, mode, onDone, !state->refuseStarts);
          state->negotiators.push_back(negotiator);
          return negotiator;
        };
  }

  std::chrono::milliseconds negotiationTimeout() const override { return timeout_; }

  // Moves the clock by `step`, firing every timer that falls due on the way,
  // each at its own deadline and in deadline order, after first running the
  // handlers of cancelled waits (with operation_aborted).
  void advance(std::chrono::microseconds step) {
    const std::uint64_t target =
        state_->clock.nowMicros() + static_cast<std::uint64_t>(step.count());
    for (;;) {
      runCancelled();
      PeerTimer::Handler handler;
      {
        kelda::MutexLock lock(state_->mutex);
        auto due = state_->pending.end();
        for (auto it = state_->pending.begin(); it != state_->pending.end(); ++it) {
          if (it->second.deadline > target) continue;
          if (due == state_->pending.end() || it->second.deadline < due->second.deadline ||
              (it->second.deadline == due->second.deadline &&
               it->second.order < due->second.order)) {
            due = it;
          }
        }
        if (due == state_->pending.end()) break;
        const std::uint64_t now = state_->clock.nowMicros();
        if (due->second.deadline > now) state_->clock.advanceMicros(due->second.deadline - now);
        handler = std::move(due->second.handler);
        state_->pending.erase(due);
      }
      handler(boost::system::error_code());
    }
    const std::uint64_t now = state_->clock.nowMicros();
    if (target > now) state_->clock.advanceMicros(target - now);
  }

  // Runs the handlers of cancelled waits, with operation_aborted.
  void runCancelled() {
    for (;;) {
      std::vector<PeerTimer::Handler> cancelled;
      {
        kelda::MutexLock lock(state_->mutex);
        cancelled.swap(state_->cancelled);
      }
      if (cancelled.empty()) return;
      for (auto& handler : cancelled) handler(boost::asio::error::operation_aborted);
    }
  }

  // Runs the clean-up work handed to startThread() so far, on this thread;
  // returns how many ran.
  std::size_t runThreads() {
    std::vector<std::function<void()>> threads;
    {
      kelda::MutexLock lock(state_->mutex);
      threads.swap(state_->threads);
    }
    for (auto& work : threads) work();
    return threads.size();
  }

  // Takes the clean-up work handed to startThread() so far, unrun.
  std::vector<std::function<void()>> takeThreads() {
    std::vector<std::function<void()>> threads;
    kelda::MutexLock lock(state_->mutex);
    threads.swap(state_->threads);
    return threads;
  }

  std::size_t stagedThreads() const {
    kelda::MutexLock lock(state_->mutex);
    return state_->threads.size();
  }

  // The timer waits pending now.
  std::size_t pendingTimers() const {
    kelda::MutexLock lock(state_->mutex);
    return state_->pending.size();
  }

  // How long from now each pending wait has left, in no particular order.
  std::vector<std::chrono::microseconds> pendingDelays() const {
    kelda::MutexLock lock(state_->mutex);
    std::vector<std::chrono::microseconds> delays;
    const std::uint64_t now = state_->clock.nowMicros();
    for (const auto& [id, wait] : state_->pending) {
      delays.emplace_back(static_cast<std::int64_t>(wait.deadline - now));
    }
    return delays;
  }

  std::vector<boost::shared_ptr<FakeNegotiator>> negotiators() const {
    kelda::MutexLock lock(state_->mutex);
    return state_->negotiators;
  }
  boost::shared_ptr<FakeNegotiator> lastNegotiator() const {
    kelda::MutexLock lock(state_->mutex);
    return state_->negotiators.empty() ? nullptr : state_->negotiators.back();
  }

  // Starts of later negotiators return false.
  void refuseNegotiatorStarts(bool refuse) {
    kelda::MutexLock lock(state_->mutex);
    state_->refuseStarts = refuse;
  }

  // Drops every handler, pending work and negotiator.
  void reset() {
    std::map<int, Pending> pending;
    std::vector<PeerTimer::Handler> cancelled;
    std::vector<std::function<void()>> threads;
    std::vector<boost::shared_ptr<FakeNegotiator>> negotiators;
    {
      kelda::MutexLock lock(state_->mutex);
      pending.swap(state_->pending);
      cancelled.swap(state_->cancelled);
      threads.swap(state_->threads);
      negotiators.swap(state_->negotiators);
    }
  }

  std::uint64_t nowMillis() const { return state_->clock.nowMillis(); }

  std::atomic<bool> failThreads{false};

 private:
  struct Pending {
    std::uint64_t deadline;
    std::uint64_t order;
    PeerTimer::Handler handler;
  };

  struct State {
    // Starts at a day so that "now - timeout" stays positive.
    kelda::ManualClock clock{24ull * 3600 * 1000 * 1000};
    mutable kelda::Mutex mutex;
    int nextTimerId GUARDED_BY(mutex) = 0;
    std::uint64_t nextOrder GUARDED_BY(mutex) = 0;
    std::map<int, Pending> pending GUARDED_BY(mutex);  // by timer id
    std::vector<PeerTimer::Handler> cancelled GUARDED_BY(mutex);
    std::vector<std::function<void()>> threads GUARDED_BY(mutex);
    std::vector<boost::shared_ptr<FakeNegotiator>> negotiators GUARDED_BY(mutex);
    bool refuseStarts GUARDED_BY(mutex) = false;
  };

  class Timer : public PeerTimer {
   public:
    Timer(std::shared_ptr<State> state, int id) : state_(std::move(state)), id_(id) {}
    boost::system::error_code arm(std::chrono::microseconds delay, Handler handler) override {
      kelda::MutexLock lock(state_->mutex);
      cancelLocked();
      state_->pending[id_] =
          Pending{state_->clock.nowMicros() + static_cast<std::uint64_t>(delay.count()),
                  state_->nextOrder++, std::move(handler)};
      return {};
    }
    bool cancel() override {
      kelda::MutexLock lock(state_->mutex);
      return cancelLocked();
    }

   private:
    bool cancelLocked() REQUIRES(state_->mutex) {
      auto found = state_->pending.find(id_);
      if (found == state_->pending.end()) return false;
      state_->cancelled.push_back(std::move(found->second.handler));
      state_->pending.erase(found);
      return true;
    }
    std::shared_ptr<State> state_;
    const int id_;
  };

  const std::chrono::milliseconds timeout_;
  std::shared_ptr<State> state_;
};

}  // namespace net::messaging::testing

#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/clock.h"
#include "net/messaging/negotiator.h"

// What a Peer needs from its surroundings besides the message service's
// objects: its clock, its timers, a thread for the clean-up after a broken
// channel, and its negotiators. Production runs them on the message service's
// I/O service (AsioPeerRuntime); tests hand in a runtime that runs in virtual
// time, so that pings, time-outs and retries happen when the test moves the
// clock (testing/manualpeerruntime.h).
namespace net::messaging {

// One restartable timer of a Peer. Thread-safety: the Peer calls it only with
// its own mutex held; handlers run on the I/O thread (or the test's thread)
// outside any lock of the timer.
class PeerTimer {
 public:
  using Handler = std::function<void(const boost::system::error_code& error)>;

  virtual ~PeerTimer() = default;

  // Expires `delay` from now and then runs `handler` with success. A wait
  // still pending is cancelled first: its handler runs later with
  // operation_aborted. On failure returns the error and keeps nothing; never
  // throws.
  virtual boost::system::error_code arm(std::chrono::microseconds delay, Handler handler) = 0;

  // Cancels the pending wait, whose handler runs later with
  // operation_aborted; true when one was pending. Never runs a handler inside
  // the call; never throws.
  virtual bool cancel() = 0;
};

class PeerRuntime {
 public:
  virtual ~PeerRuntime() = default;

  // The monotonic clock of the liveness times. Any thread.
  virtual const kelda::Clock& clock() const = 0;

  // A new idle timer. Throws std::bad_alloc.
  virtual std::unique_ptr<PeerTimer> makeTimer() = 0;

  // Runs `work` on a new thread; the returned thread may also be one that is
  // not joinable when the runtime runs the work some other way. Throws
  // std::system_error when no thread can be started.
  virtual std::thread startThread(std::function<void()> work) = 0;

  // Makes the Peer's outbound negotiators.
  virtual NegotiatorMaker negotiatorMaker() const = 0;

  // How long one of those negotiations may take.
  virtual std::chrono::milliseconds negotiationTimeout() const = 0;
};

// Timers on `io` (steady clock), the process's monotonic clock, real threads
// and the message service's negotiators with `negotiationTimeout`.
class AsioPeerRuntime : public PeerRuntime {
 public:
  explicit AsioPeerRuntime(boost::asio::io_context& io,
                           std::chrono::milliseconds negotiationTimeout = std::chrono::seconds(10));

  const kelda::Clock& clock() const override;
  std::unique_ptr<PeerTimer> makeTimer() override;
  std::thread startThread(std::function<void()> work) override;
  NegotiatorMaker negotiatorMaker() const override;
  std::chrono::milliseconds negotiationTimeout() const override { return timeout_; }

 private:
  boost::asio::io_context& io_;
  const std::chrono::milliseconds timeout_;
  const NegotiatorMaker maker_;
};

}  // namespace net::messaging

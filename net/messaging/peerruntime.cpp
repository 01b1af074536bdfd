/*
 * Runs a peer's timers on a Boost.Asio I/O context and its other work on real threads. Each timer
 * wraps one steady timer and turns exceptions into error codes or false, and one negotiator maker,
 * built at construction, is handed out on request.
 */
#include "net/messaging/peerruntime.h"

#include <exception>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "net/messaging/negotiatorimpl.h"

namespace net::messaging {

namespace {

class AsioPeerTimer : public PeerTimer {
 public:
  explicit AsioPeerTimer(boost::asio::io_context& io) : timer_(io) {}

  boost::system::error_code arm(std::chrono::microseconds delay, Handler handler) override {
    try {
      // Must come before async_wait: setting the expiry cancels the wait still pending, and would
      // cancel the new one if done afterwards.
      timer_.expires_after(delay);
      timer_.async_wait(std::move(handler));
    } catch (const boost::system::system_error& e) {
      return e.code();
    } catch (const std::bad_alloc&) {
      return boost::asio::error::no_memory;
    }
    return {};
  }

  bool cancel() override {
    try {
      // Counts the waits cancelled; a handler already queued to run isn't among them, so false
      // doesn't mean it has finished.
      return timer_.cancel() > 0;
    } catch (const boost::system::system_error&) {
      return false;
    }
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace

AsioPeerRuntime::AsioPeerRuntime(boost::asio::io_context& io,
                                 std::chrono::milliseconds negotiationTimeout)
    : io_(io), timeout_(negotiationTimeout), maker_(makeNegotiatorMaker(negotiationTimeout)) {}

const kelda::Clock& AsioPeerRuntime::clock() const {
  return kelda::Clock::monotonic();
}

std::unique_ptr<PeerTimer> AsioPeerRuntime::makeTimer() {
  return std::make_unique<AsioPeerTimer>(io_);
}

std::thread AsioPeerRuntime::startThread(std::function<void()> work) {
  return std::thread(std::move(work));
}

NegotiatorMaker AsioPeerRuntime::negotiatorMaker() const {
  return maker_;
}

}  // namespace net::messaging

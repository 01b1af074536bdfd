/*
 * Lets a test play the network side of a negotiation. FakeNegotiatorMaker hands out a factory
 * function that builds a FakeNegotiator per successful call and keeps a reference to it, so the
 * test can find it through started() and then report an outcome through the stored callback. A
 * start only records its endpoints or socket and touches no network. The failure setting is read
 * at each factory call, so a test can switch it between calls.
 */
#pragma once

#include <atomic>
#include <stdexcept>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/mutex.h"
#include "net/messaging/negotiator.h"

namespace net::messaging::testing {

// A negotiator that only records what it is given; the test ends the
// negotiation with complete().
class FakeNegotiator : public Negotiator, public boost::enable_shared_from_this<FakeNegotiator> {
 public:
  FakeNegotiator(boost::asio::io_context& io, ChannelPriority priority, ChannelMode mode,
                 ResultCallback onDone, bool acceptStart)
      : io(io),
        priority(priority),
        mode(mode),
        onDone(std::move(onDone)),
        acceptStart(acceptStart) {}

  bool startAccepted(
      const boost::asio::ip::tcp::endpoint& remoteEndpoint,
      const boost::shared_ptr<boost::asio::ip::tcp::socket>& acceptedSocket) override {
    // A refused start leaves remote, socket and started untouched, so the maker's started() does
    // not list this negotiator.
    if (!acceptStart) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    remote = remoteEndpoint;
    socket = acceptedSocket;
    // Set after the fields, so a thread that reads started as true also sees the endpoint and
    // socket stored above.
    started = true;
    return true;
  }

  bool start(const boost::asio::ip::tcp::endpoint& remoteEndpoint,
             const boost::asio::ip::address& localAddress) override {
    // Unlike startAccepted(), this also refuses once a start has been recorded, and the first
    // endpoint stays in place.
    if (!acceptStart || started) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    remote = remoteEndpoint;
    local = localAddress;
    started = true;
    return true;
  }

  // True the first time, unless the test completed the negotiation before.
  bool abort() override {
    // The atomic exchange lets just one of abort() and completeNow() win: whichever comes second
    // sees true and does nothing.
    if (finished.exchange(true)) return false;
    aborted = true;
    return true;
  }

  boost::asio::ip::tcp::endpoint endpoint() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote;
  }

  // Reports the outcome at once on the calling thread (the test standing in
  // for the I/O thread), unless the negotiation was aborted.
  void completeNow(const boost::system::error_code& error, const NegotiationResult& result) {
    if (finished.exchange(true)) return;
    boost::shared_ptr<FakeNegotiator> self = shared_from_this();
    // Called without holding mutex_, so the callback may call endpoint() on this negotiator
    // without deadlock.
    onDone(self, error, result);
  }

  // Reports the outcome on the I/O thread, as a negotiator does.
  void complete(const boost::system::error_code& error, const NegotiationResult& result) {
    // The posted handler holds this reference, so the negotiator and its onDone live until the
    // handler has run, even if the maker was cleared meanwhile. Needs an owning boost::shared_ptr,
    // as make_shared gives below.
    boost::shared_ptr<FakeNegotiator> self = shared_from_this();
    boost::asio::post(io, [self, error, result] { self->onDone(self, error, result); });
  }

  boost::asio::io_context& io;
  const ChannelPriority priority;
  const ChannelMode mode;
  const ResultCallback onDone;
  const bool acceptStart;
  boost::asio::ip::tcp::endpoint remote;
  boost::asio::ip::address local;
  boost::shared_ptr<boost::asio::ip::tcp::socket> socket;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> aborted{false};

 private:
  mutable std::mutex mutex_;
};

// Makes FakeNegotiators and keeps each one; `failure` chooses how the making
// or the start fails.
class FakeNegotiatorMaker {
 public:
  enum class Failure { none, throwSystemError, throwOther, returnNull, refuseStart };

  // The returned function captures this maker by pointer, so the maker must outlive every copy of
  // it.
  NegotiatorMaker maker() {
    return
        [this](boost::asio::io_context& io, const Guid&, const boost::shared_ptr<ChannelFactory>&,
               ChannelPriority priority, ChannelMode mode,
               const Negotiator::ResultCallback& onDone) -> boost::shared_ptr<Negotiator> {
          // Counted before the failure is looked at, so attempts that throw or return null are
          // included.
          ++calls;
          switch (failure.load()) {
            case Failure::throwSystemError:
              throw boost::system::system_error(boost::asio::error::no_memory, "negotiator");
            case Failure::throwOther:
              throw std::runtime_error("negotiator");
            case Failure::returnNull:
              return nullptr;
            default:
              break;
          }
          // refuseStart gets here through the default case: the negotiator is made and kept, but
          // its start calls return false.
          auto negotiator = boost::make_shared<FakeNegotiator>(io, priority, mode, onDone,
                                                               failure != Failure::refuseStart);
          kelda::MutexLock lock(mutex_);
          made_.push_back(negotiator);
          return negotiator;
        };
  }

  // The negotiators made so far that were started.
  std::vector<boost::shared_ptr<FakeNegotiator>> started() {
    kelda::MutexLock lock(mutex_);
    std::vector<boost::shared_ptr<FakeNegotiator>> result;
    // Filters at the time of the call, in order of making; a negotiator started later shows up
    // only in a later call.
    for (const auto& negotiator : made_)
      if (negotiator->started) result.push_back(negotiator);
    return result;
  }

  // Drops only the maker's references; calls and failure keep their values.
  void clear() {
    kelda::MutexLock lock(mutex_);
    made_.clear();
  }

  std::atomic<Failure> failure{Failure::none};
  std::atomic<int> calls{0};

 private:
  kelda::Mutex mutex_;
  std::vector<boost::shared_ptr<FakeNegotiator>> made_ GUARDED_BY(mutex_);
};

}  // namespace net::messaging::testing

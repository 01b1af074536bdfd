#include "net/messaging/keldapv0server.h"

#include <exception>
#include <sstream>
#include <utility>

#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

#include "common/classlib/logratelimiter.h"
#include "common/timer/monotonic.h"
#include "net/messaging/channel.h"
#include "net/messaging/tcpsocketdeleter.h"

namespace net::messaging {

namespace {

// While accept errors go on, one line in this many is logged: the retry delay
// keeps the I/O thread calm, this keeps the log readable (ten seconds apart
// at the default delay).
constexpr std::uint64_t kAcceptErrorLogInterval = 100;

// Failed negotiations are mostly the other side's doing (idle or hostile
// connections): at most twenty lines a minute, process-wide.
LogRateLimiter& failureLimiter() {
  static LogRateLimiter limiter(20, 60ull * 1000 * 1000);
  return limiter;
}

}  // namespace

KeldapV0Server::KeldapV0Server(const Guid& localNode, boost::asio::io_context& io,
                               const boost::asio::ip::tcp::endpoint& endpoint,
                               boost::shared_ptr<NegotiatorTable> negotiators,
                               boost::shared_ptr<ChannelFactory> factory, AcceptCallback onAccepted,
                               NegotiatorMaker makeNegotiator)
    : logger_(getLogger(__FILE__)),
      localNode_(localNode),
      io_(io),
      endpoint_(endpoint),
      negotiators_(std::move(negotiators)),
      factory_(std::move(factory)),
      onAccepted_(std::move(onAccepted)),
      makeNegotiator_(std::move(makeNegotiator)),
      acceptor_(io),
      retryTimer_(io) {}

KeldapV0Server::~KeldapV0Server() {
  // Nobody else holds a reference now; the lock only satisfies the analysis.
  kelda::MutexLock lock(mutex_);
  boost::system::error_code ignored;
  if (acceptor_.is_open()) acceptor_.close(ignored);
}

void KeldapV0Server::start() {
  boost::asio::ip::tcp::endpoint bound;
  {
    kelda::MutexLock lock(mutex_);
    try {
      acceptor_.open(endpoint_.protocol());
      acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
      acceptor_.set_option(boost::asio::ip::tcp::no_delay(true));
      acceptor_.bind(endpoint_);
      acceptor_.listen(boost::asio::socket_base::max_listen_connections);
      bound = acceptor_.local_endpoint();
    } catch (const boost::system::system_error& e) {
      // A half-set-up acceptor would make the next start() fail with "already
      // open" and keep the descriptor until the server goes.
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      // The operator reading this has listed several addresses: say which.
      std::ostringstream where;
      where << "cannot listen on " << endpoint_ << " (TCP)";
      throw boost::system::system_error(e.code(), where.str());
    } catch (...) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      throw;
    }
    stopped_ = false;
    ++generation_;
    acceptErrors_ = 0;
    startAcceptLocked(generation_);
  }
  KELDA_LOG(logger_, LogLevel::info, "Starting an keldapv0 server on %1%", bound);
}

void KeldapV0Server::stop() {
  KELDA_LOG(logger_, LogLevel::debug, "Stopping keldapv0 server");
  kelda::MutexLock lock(mutex_);
  // Set before the close, so that the aborted accept knows it was stopped.
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retryTimer_.cancel();
}

boost::asio::ip::tcp::endpoint KeldapV0Server::localEndpoint() const {
  kelda::MutexLock lock(mutex_);
  return acceptor_.local_endpoint();
}

void KeldapV0Server::setAcceptRetryDelay(std::chrono::milliseconds delay) {
  kelda::MutexLock lock(mutex_);
  retryDelay_ = delay;
}

bool KeldapV0Server::running(std::uint64_t generation) const {
  kelda::MutexLock lock(mutex_);
  return !stopped_ && generation == generation_;
}

void KeldapV0Server::startAccept(std::uint64_t generation) {
  kelda::MutexLock lock(mutex_);
  startAcceptLocked(generation);
}

void KeldapV0Server::startAcceptLocked(std::uint64_t generation) {
  if (stopped_ || generation != generation_) return;
  boost::shared_ptr<boost::asio::ip::tcp::socket> socket = makeSharedTcpSocket(io_);
  boost::shared_ptr<KeldapV0Server> self = shared_from_this();
  acceptor_.async_accept(*socket,
                         [self, generation, socket](const boost::system::error_code& error) {
                           self->onAccept(generation, socket, error);
                         });
}

void KeldapV0Server::onAccept(std::uint64_t generation,
                              const boost::shared_ptr<boost::asio::ip::tcp::socket>& socket,
                              const boost::system::error_code& error) {
  if (error) {
    kelda::MutexLock lock(mutex_);
    if (stopped_ || generation != generation_) {
      lock.unlock();
      KELDA_LOG(logger_, LogLevel::debug, "KeldapV0Server (stopped) accept callback completed");
      return;
    }
    // Accepting again at once would fail again at once for as long as the
    // shortage lasts (for instance out of descriptors), so wait a little.
    retryTimer_.expires_after(retryDelay_);
    boost::shared_ptr<KeldapV0Server> self = shared_from_this();
    retryTimer_.async_wait([self, generation](const boost::system::error_code& waitError) {
      if (!waitError) self->startAccept(generation);
    });
    lock.unlock();
    if (acceptErrors_++ % kAcceptErrorLogInterval == 0) {
      KELDA_LOG(logger_, LogLevel::warn, "Error accepting connection on endpoint %1% - %2%",
                endpoint_, error.message());
    }
    return;
  }
  acceptErrors_ = 0;
  // A connection accepted while the acceptor was being closed is still
  // negotiated: the peer has connected and would otherwise see a reset.
  negotiate(socket);
  startAccept(generation);
}

void KeldapV0Server::negotiate(const boost::shared_ptr<boost::asio::ip::tcp::socket>& socket) {
  boost::shared_ptr<Negotiator> negotiator;
  bool filed = false;
  try {
    const boost::asio::ip::tcp::endpoint remote = socket->remote_endpoint();
    const boost::asio::ip::tcp::endpoint local = socket->local_endpoint();
    KELDA_LOG(logger_, LogLevel::debug, "Accepted connection from %1% on %2%", remote, local);
    socket->set_option(boost::asio::ip::tcp::no_delay(true));
    boost::shared_ptr<KeldapV0Server> self = shared_from_this();
    negotiator = makeNegotiator_(
        io_, localNode_, factory_, kPriorityLow, kModeClear,
        [self](const boost::shared_ptr<Negotiator>& done, const boost::system::error_code& error,
               const NegotiationResult& result) { self->onNegotiationDone(done, error, result); });
    if (!negotiator) return;  // the socket goes with the last reference
    negotiators_->add(remote, negotiator);
    filed = true;
    if (!negotiator->startAccepted(remote, socket)) negotiators_->remove(negotiator);
  } catch (const boost::system::system_error& e) {
    KELDA_LOG(logger_, LogLevel::debug, "Socket failed immediately after accept: %1%", e.what());
    if (filed) negotiators_->remove(negotiator);
  } catch (const std::exception& e) {
    // Whatever made the negotiator fail, the connection is dropped and the
    // server goes on accepting.
    KELDA_LOG(logger_, LogLevel::warn, "Socket failed immediately after accept: %1%", e.what());
    if (filed) negotiators_->remove(negotiator);
  }
}

void KeldapV0Server::onNegotiationDone(const boost::shared_ptr<Negotiator>& negotiator,
                                       const boost::system::error_code& error,
                                       const NegotiationResult& result) {
  negotiators_->remove(negotiator);
  if (!error) {
    if (onAccepted_) onAccepted_(result);
    return;
  }
  if (failureLimiter().allowLine(logger_, LogLevel::warn, kelda::monotonicMicros(),
                                 "failed negotiations")) {
    KELDA_LOG(logger_, LogLevel::warn, "Negotiation failed: %1%", error.message());
  }
  if (result.channel) result.channel->shutdown();
}

}  // namespace net::messaging

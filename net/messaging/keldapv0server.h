#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"
#include "net/messaging/negotiator.h"
#include "net/messaging/negotiatortable.h"
#include "net/messaging/server.h"

namespace net::messaging {

class ChannelFactory;

// The listening server of one listen endpoint: it accepts every connection on
// the endpoint and hands it to a new negotiator (priority 1, clear mode),
// filed in the service's negotiator table while it runs. A successful
// negotiation's result goes to the accept callback; a failed one is logged
// (rate-limited: such connections are mostly the other side's doing) and the
// channel it may have built is shut down.
//
// An accept error (out of descriptors, out of memory) is logged and the next
// accept waits acceptRetryDelay (100 ms) so that a lasting shortage does not
// keep the I/O thread spinning; while the errors go on, only every 100th is
// logged.
//
// Must be owned by a boost::shared_ptr before start(): every pending accept,
// retry wait and negotiation holds a reference to the server.
//
// Thread-safety: start() and stop() on the thread that starts and stops the
// message service; the handlers run on the I/O service's thread. `mutex_`
// guards the acceptor, the retry timer and the run state; it is never held
// while calling a negotiator, the table, the callback or the logger.
class KeldapV0Server : public Server, public boost::enable_shared_from_this<KeldapV0Server> {
 public:
  using AcceptCallback = boost::function<void(const NegotiationResult& result)>;

  static constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

  // `io` is not owned and must outlive the server. Negotiators are made with
  // `makeNegotiator`, which receives `localNode` and `factory`. The acceptor
  // stays closed until start().
  KeldapV0Server(const Guid& localNode, boost::asio::io_context& io,
                 const boost::asio::ip::tcp::endpoint& endpoint,
                 boost::shared_ptr<NegotiatorTable> negotiators,
                 boost::shared_ptr<ChannelFactory> factory, AcceptCallback onAccepted,
                 NegotiatorMaker makeNegotiator);
  // Closes the acceptor if it is still open.
  ~KeldapV0Server() override;

  // Opens the acceptor (IPv4 or IPv6 as the endpoint), sets reuse-address and
  // no-delay, binds, listens with the system's maximum backlog and arms the
  // first accept; logs "Starting an keldapv0 server on <endpoint>" at info.
  // Throws boost::system::system_error with the system's error and the text
  // "cannot listen on <endpoint> (TCP)" (what() appends ": <reason>") when
  // opening, binding or listening fails; the acceptor is then closed again,
  // so start() may be retried. REQUIRES: not running.
  void start() override EXCLUDES(mutex_);

  // Stops accepting: the acceptor is closed and a pending accept ends with
  // the debug line "KeldapV0Server (stopped) accept callback completed".
  // Negotiations already running go on. start() may follow.
  void stop() override EXCLUDES(mutex_);

  // The endpoint the acceptor is bound to, with the port the system chose
  // when the configured one is 0. Throws boost::system::system_error
  // ("local_endpoint") when not listening.
  boost::asio::ip::tcp::endpoint localEndpoint() const EXCLUDES(mutex_);

  // How long the server waits before the next accept after an accept error.
  // For tests; call before start().
  void setAcceptRetryDelay(std::chrono::milliseconds delay) EXCLUDES(mutex_);

 private:
  // Arms one accept for run `generation` unless that run has ended.
  void startAccept(std::uint64_t generation) EXCLUDES(mutex_);
  void startAcceptLocked(std::uint64_t generation) REQUIRES(mutex_);
  void onAccept(std::uint64_t generation,
                const boost::shared_ptr<boost::asio::ip::tcp::socket>& socket,
                const boost::system::error_code& error) EXCLUDES(mutex_);
  // Hands an accepted socket to a new negotiator.
  void negotiate(const boost::shared_ptr<boost::asio::ip::tcp::socket>& socket);
  void onNegotiationDone(const boost::shared_ptr<Negotiator>& negotiator,
                         const boost::system::error_code& error, const NegotiationResult& result);
  // True while run `generation` is the current, unstopped run.
  bool running(std::uint64_t generation) const EXCLUDES(mutex_);

  const boost::shared_ptr<KeldaLogger> logger_;
  const Guid localNode_;
  boost::asio::io_context& io_;
  const boost::asio::ip::tcp::endpoint endpoint_;
  const boost::shared_ptr<NegotiatorTable> negotiators_;
  const boost::shared_ptr<ChannelFactory> factory_;
  const AcceptCallback onAccepted_;
  const NegotiatorMaker makeNegotiator_;

  mutable kelda::Mutex mutex_;
  boost::asio::ip::tcp::acceptor acceptor_ GUARDED_BY(mutex_);
  boost::asio::steady_timer retryTimer_ GUARDED_BY(mutex_);
  std::chrono::milliseconds retryDelay_ GUARDED_BY(mutex_){kAcceptRetryDelay};
  bool stopped_ GUARDED_BY(mutex_) = true;
  // Counts the runs (start() calls), so that a handler of an earlier run,
  // completing after a stop and a new start, arms nothing.
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
  // Accept errors in a row; I/O thread only (one accept or retry is pending
  // at a time).
  std::uint64_t acceptErrors_ = 0;
};

}  // namespace net::messaging

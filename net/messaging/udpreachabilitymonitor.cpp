/*
 * Tracks which pairs of remote and local addresses carry UDP datagrams from known peers to this
 * node, and announces this node to them. An announcement received on a bound socket resets the age
 * of its entry, and a periodic timer ages the entries and drops the stale ones. In the other
 * direction, one announcer per peer sends the local identity from the bound sockets at growing
 * intervals until the peer leaves the peer table. Socket and timer work runs on one thread driving
 * ioService_, and mutex_ guards the state shared with callers. Timers need the object to be owned
 * by a shared_ptr.
 */
#include "net/messaging/udpreachabilitymonitor.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "common/classlib/logratelimiter.h"
#include "common/classlib/settings.h"
#include "common/classlib/thread.h"
#include "common/timer/monotonic.h"
#include "net/messaging/peer.h"
#include "net/messaging/peercapabilities.h"
#include "net/messaging/peertable.h"

namespace net::messaging {
namespace {

using boost::asio::ip::udp;

// A setting of 0 or less would flood the network or spin the thread.
int positiveSetting(const boost::shared_ptr<KeldaLogger>& logger,
                    const settings::Setting<int>& setting) {
  const int value = setting.get();
  if (value > 0) return value;
  static LogRateLimiter limiter(5, 60ull * 1000 * 1000);
  std::uint64_t suppressed = 0;
  if (limiter.allow(kelda::monotonicMicros(), suppressed)) {
    KELDA_LOG(logger, LogLevel::warn, "%1% is %2%, not positive; using %3%", setting.key, value,
              setting.defaultValue);
  }
  return setting.defaultValue;
}

// Announcements go to a node's own addresses only: a peer's capabilities may
// name any address, and a datagram to a group or broadcast address would
// reach nodes that never asked for it.
bool isUnicast(const boost::asio::ip::tcp::endpoint& endpoint) {
  const boost::asio::ip::address address = endpoint.address();
  if (endpoint.port() == 0 || address.is_unspecified() || address.is_multicast()) return false;
  if (address.is_v4() && address.to_v4().to_uint() == 0xFFFFFFFFu) return false;
  return true;
}

std::string endpointText(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // The brackets keep the port apart from the colons of the address, as in [::1]:7000.
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

// The size is tested before the prefix is compared, so that a short datagram is not read past its
// end. `sender` is assigned only when the text parses, so callers may use it only after
// `announcement`.
DatagramKind readReachabilityDatagram(const std::uint8_t* data, std::size_t size, Guid& sender) {
  if (size < kReachabilityPrefixSize ||
      std::memcmp(data, kReachabilityPrefix, kReachabilityPrefixSize) != 0) {
    return DatagramKind::unknown;
  }
  // The text form of a Guid has 36 characters. With 40 bytes after the prefix the last 4 are
  // ignored; with 10, those 10 go to fromString(). The subtraction cannot wrap because the size
  // was checked above.
  const std::size_t textSize = std::min<std::size_t>(36, size - kReachabilityPrefixSize);
  const std::string_view text(reinterpret_cast<const char*>(data) + kReachabilityPrefixSize,
                              textSize);
  try {
    sender = Guid::fromString(text);
  } catch (const std::invalid_argument&) {
    return DatagramKind::unparsable;
  }
  return DatagramKind::announcement;
}

UdpReachabilityMonitor::TargetKey::TargetKey(const Guid& peer,
                                             const boost::asio::ip::address& remoteAddress,
                                             const boost::asio::ip::address& localAddress)
    : peer(peer), remoteAddress(remoteAddress), localAddress(localAddress) {}

// The field order matters: all entries of a peer are adjacent, and within them all entries of one
// remote address. record() and getLocalAddresses() rely on this to scan a range from
// lower_bound().
bool operator<(const UdpReachabilityMonitor::TargetKey& a,
               const UdpReachabilityMonitor::TargetKey& b) {
  // Boost orders addresses IPv4 before IPv6, IPv4 by value, IPv6 by bytes and
  // then scope id.
  return std::tie(a.peer, a.remoteAddress, a.localAddress) <
         std::tie(b.peer, b.remoteAddress, b.localAddress);
}

// work_ keeps run() from returning while no operation is pending. A null `runtime` selects one
// that runs on ioService_; a supplied one may fire timers on other threads, which is why the timer
// handlers dispatch to ioService_.
UdpReachabilityMonitor::UdpReachabilityMonitor(
    const Guid& localIdentity, const std::set<boost::asio::ip::tcp::endpoint>& localEndpoints,
    boost::shared_ptr<PeerTable> peerTable, std::shared_ptr<PeerRuntime> runtime)
    : logger_(getLogger("net.messaging.ReachabilityMonitor")),
      localIdentity_(localIdentity),
      localEndpoints_(localEndpoints),
      peerTable_(std::move(peerTable)),
      ioService_(1),
      work_(ioService_.get_executor()),
      runtime_(runtime ? std::move(runtime) : std::make_shared<AsioPeerRuntime>(ioService_)),
      agingTimer_(runtime_->makeTimer()),
      announcerCountCounter_(findOrMakeCounter("reachability-monitor-announcer-count")),
      announcerBytesCounter_(findOrMakeCounter("reachability-monitor-announcer-bytes")) {
  // Read once here, unlike the announcement intervals, which are read again at each use.
  agingInterval_ =
      std::chrono::seconds(positiveSetting(logger_, settings::kReachabilityAgingCycleIntervalSec));
}

// stop() comes first so that the thread is joined before anything is torn down. The timers come
// from runtime_, which stop() does not halt, so they are cancelled here.
UdpReachabilityMonitor::~UdpReachabilityMonitor() {
  stop();
  std::map<Guid, std::shared_ptr<Announcer>> announcers;
  {
    kelda::MutexLock lock(mutex_);
    announcers.swap(announcers_);
    agingTimer_->cancel();
  }
  for (auto& entry : announcers) entry.second->timer->cancel();
}

// Runs on the monitor's own thread until stop() stops ioService_. An exception escaping any
// handler comes out of run() and ends up here.
void UdpReachabilityMonitor::runLoop() {
  setCurrentThreadName("ReachableMon");
  try {
    ioService_.run();
  } catch (const std::exception& e) {
    KELDA_ABORT(e.what());
  } catch (...) {
    KELDA_ABORT("unknown exception on ReachableMon");
  }
}

// The thread starts before the sockets are bound, so a failed open or bind throws with the thread
// running and the earlier sockets registered. stop(), which the destructor also calls, ends both.
void UdpReachabilityMonitor::start() {
  thread_ = std::thread([this] { runLoop(); });
  for (const auto& endpoint : localEndpoints_) {
    auto context = std::make_shared<ReceiveContext>(ioService_);
    context->localEndpoint = udp::endpoint(endpoint.address(), endpoint.port());
    boost::system::error_code error;
    context->socket.open(context->localEndpoint.protocol(), error);
    if (!error) context->socket.bind(context->localEndpoint, error);
    if (error) {
      // The operator reading this has listed several addresses: say which.
      std::ostringstream where;
      where << "cannot listen on " << context->localEndpoint << " (UDP)";
      throw boost::system::system_error(error, where.str());
    }
    // With port 0 (tests) the system chose one.
    context->localEndpoint = context->socket.local_endpoint();
    {
      kelda::MutexLock lock(mutex_);
      receiveContexts_.push_back(context);
    }
    // Posted so that the socket's first receive is started on the loop's thread, like every later
    // one.
    boost::asio::post(ioService_, [this, context] { startReceive(context); });
  }
  startAgingTimer();
}

// The order is the point: set the flag so that running handlers do not re-arm, end the loop, join,
// and only then close the sockets, which nobody else uses by then. A second call finds no joinable
// thread and no contexts, and does nothing more.
void UdpReachabilityMonitor::stop() {
  {
    kelda::MutexLock lock(mutex_);
    stopped_ = true;
  }
  if (thread_.joinable()) {
    // A thread cannot join itself, so a call from one of the monitor's own handlers is refused.
    if (thread_.get_id() == std::this_thread::get_id())
      throw std::logic_error("ReachabilityMonitor stopped on its own thread");
    ioService_.stop();
    thread_.join();
  }
  std::vector<std::shared_ptr<ReceiveContext>> contexts;
  {
    kelda::MutexLock lock(mutex_);
    // Moved out so that the sockets are closed without holding mutex_. With the table cleared,
    // getLocalAddresses() returns an empty set after a stop.
    contexts.swap(receiveContexts_);
    reachable_.clear();
  }
  for (auto& context : contexts) {
    boost::system::error_code ignored;
    context->socket.close(ignored);
    context->retryTimer.cancel();
  }
}

// At most one receive is outstanding per context, because its buffer and senderEndpoint are reused
// each time. The handler's copy of `context` keeps both alive; the plain `this` relies on stop()
// joining the thread before the object goes away.
void UdpReachabilityMonitor::startReceive(const std::shared_ptr<ReceiveContext>& context) {
  context->socket.async_receive_from(
      boost::asio::buffer(context->buffer), context->senderEndpoint,
      [this, context](const boost::system::error_code& error, std::size_t bytes) {
        onReceive(context, error, bytes);
      });
}

// The static limiter is shared by all sockets, and by receive errors and unknown datagrams alike,
// so stray traffic cannot flood the log.
bool UdpReachabilityMonitor::allowFaultLine() {
  static LogRateLimiter limiter(20, 60ull * 1000 * 1000);
  return limiter.allowLine(logger_, LogLevel::warn, kelda::monotonicMicros(),
                           "reachability datagrams");
}

void UdpReachabilityMonitor::onReceive(const std::shared_ptr<ReceiveContext>& context,
                                       const boost::system::error_code& received,
                                       std::size_t bytes) {
  boost::system::error_code error = received;
  {
    kelda::MutexLock lock(mutex_);
    // Returning without a new startReceive() ends this socket's chain of receives.
    if (stopped_) return;
    // An injected error replaces a successful receive, whose datagram is then dropped; real errors
    // do not use up the count.
    if (!error && injectedErrors_ > 0) {
      --injectedErrors_;
      error = boost::asio::error::connection_refused;
    }
  }
  if (error == boost::asio::error::operation_aborted) return;  // the socket was closed
  if (error) {
    // One failed receive (an ICMP error reported on the socket, a short
    // shortage of memory) must not deaf the socket for good; errors that
    // keep coming are retried at a calm pace.
    if (allowFaultLine()) {
      KELDA_LOG(logger_, LogLevel::warn, "[%1%] Receive failed: %2%",
                endpointText(context->localEndpoint),
                std::string(error.category().name()) + ":" + std::to_string(error.value()));
    }
    // The first error in a row is retried at once, later ones after kReceiveRetryDelay. For error,
    // error, success, error the retries are immediate, delayed, and immediate again, since a
    // success resets the count.
    if (++context->errorsInRow == 1) {
      startReceive(context);
      return;
    }
    context->retryTimer.expires_after(kReceiveRetryDelay);
    context->retryTimer.async_wait([this, context](const boost::system::error_code& waited) {
      if (waited) return;
      startReceive(context);
    });
    return;
  }
  context->errorsInRow = 0;
  Guid sender;
  switch (readReachabilityDatagram(context->buffer.data(), bytes, sender)) {
    case DatagramKind::unknown:
      // The level is tested first so that a disabled debug line does not use up the allowance that
      // receive errors share.
      if (logger_->isEnabled(LogLevel::debug) && allowFaultLine()) {
        KELDA_LOG(logger_, LogLevel::debug, "[%1%] Received unknown message from %2%",
                  endpointText(context->localEndpoint), endpointText(context->senderEndpoint));
      }
      break;
    case DatagramKind::unparsable:
      break;
    case DatagramKind::announcement:
      KELDA_LOG(logger_, LogLevel::trace, "[%1%] Received REACHABL message from %2%",
                endpointText(context->localEndpoint), endpointText(context->senderEndpoint));
      record(context, sender);
      break;
  }
  // Comes last because the next receive may overwrite the buffer and senderEndpoint that the cases
  // above read. Every kind of datagram leads here, so a bad one does not silence the socket.
  startReceive(context);
}

void UdpReachabilityMonitor::record(const std::shared_ptr<ReceiveContext>& context,
                                    const Guid& sender) {
  // Any host can send datagrams: only nodes this service knows are recorded,
  // so that the table stays bounded by the peers and their address pairs.
  if (!peerTable_->find(sender)) return;
  // The sender's port is not part of the key: announcements from two ports of one address refresh
  // the same entry.
  const TargetKey key(sender, context->senderEndpoint.address(), context->localEndpoint.address());
  kelda::MutexLock lock(mutex_);
  auto found = reachable_.find(key);
  if (found != reachable_.end()) {
    found->second = 0;
    return;
  }
  reachable_.emplace(key, 0);
  const TargetKey first(sender, boost::asio::ip::address_v4::any(),
                        boost::asio::ip::address_v4::any());
  std::size_t count = 0;
  auto oldest = reachable_.end();
  for (auto it = reachable_.lower_bound(first); it != reachable_.end() && it->first.peer == sender;
       ++it) {
    ++count;
    // The comparison is strict, so among equally old entries the first in key order is chosen:
    // ages 0, 2, 2 select the second entry.
    if (oldest == reachable_.end() || it->second > oldest->second) oldest = it;
  }
  // A call adds at most one entry, so erasing one is enough to restore the limit.
  if (count > kMaxPairsPerPeer) reachable_.erase(oldest);
}

std::chrono::microseconds UdpReachabilityMonitor::initialInterval() {
  return std::chrono::milliseconds(
      positiveSetting(logger_, settings::kReachabilityInitialAnnouncementIntervalMsec));
}

std::chrono::microseconds UdpReachabilityMonitor::maxInterval() {
  return std::chrono::seconds(
      positiveSetting(logger_, settings::kReachabilityMaxAnnouncementIntervalSec));
}

// A new announcer can be armed right here, on the caller's thread, because its timer is not yet
// known to anybody else. Calling again for a known peer does not add a second announcer; it sets
// the interval back to the initial one.
void UdpReachabilityMonitor::startAnnouncements(const Guid& peer) {
  const std::chrono::microseconds interval = initialInterval();
  kelda::MutexLock lock(mutex_);
  auto found = announcers_.find(peer);
  if (found == announcers_.end()) {
    KELDA_LOG(logger_, LogLevel::debug, "Starting announcements to %1%", peer);
    auto announcer = std::make_shared<Announcer>();
    announcer->peer = peer;
    announcer->interval = interval;
    announcer->timer = runtime_->makeTimer();
    announcers_.emplace(peer, announcer);
    armAnnouncer(announcer, kFirstAnnouncementDelay);
    return;
  }
  // The announcer's handler re-arms its timer on "ReachableMon"; restarting
  // it there too leaves nobody else touching the timer.
  boost::asio::post(ioService_, [this, peer] { restartAnnouncer(peer); });
}

// Looks the peer up again because the announcer may have been removed between the post and this
// call. Arming raises the generation, so the wait that was pending before is ignored if it still
// fires.
void UdpReachabilityMonitor::restartAnnouncer(const Guid& peer) {
  const std::chrono::microseconds interval = initialInterval();
  kelda::MutexLock lock(mutex_);
  if (stopped_) return;
  auto found = announcers_.find(peer);
  if (found == announcers_.end()) return;  // ended meanwhile; a new call makes a new one
  found->second->interval = interval;
  armAnnouncer(found->second, kFirstAnnouncementDelay);
}

// REQUIRES: mutex_ held, as it changes the generation. The handler holds only weak references, so
// a pending timer keeps neither the monitor nor the announcer alive.
void UdpReachabilityMonitor::armAnnouncer(const std::shared_ptr<Announcer>& announcer,
                                          std::chrono::microseconds delay) {
  // Each arming gets its own number. A handler carrying an older one, perhaps already queued when
  // the timer was armed again, is recognised in onAnnounceTimer() and dropped.
  const std::uint64_t generation = ++announcer->generation;
  boost::weak_ptr<UdpReachabilityMonitor> weak = weak_from_this();
  std::weak_ptr<Announcer> weakAnnouncer = announcer;
  const boost::system::error_code error = announcer->timer->arm(
      delay, [this, weak, weakAnnouncer, generation](const boost::system::error_code& waited) {
        if (waited) return;
        auto self = weak.lock();
        if (!self) return;
        // Runs at once when already on the loop's thread and is queued otherwise, so
        // onAnnounceTimer() runs on that thread whichever thread fired the timer.
        boost::asio::dispatch(ioService_, [this, weakAnnouncer, generation] {
          if (auto live = weakAnnouncer.lock()) onAnnounceTimer(live, generation);
        });
      });
  // The announcer stays in announcers_ without a pending timer; a later startAnnouncements() for
  // this peer arms it again.
  if (error) {
    KELDA_LOG(logger_, LogLevel::error, "Cannot arm the announcement timer of %1%: %2%",
              announcer->peer, error.message());
  }
}

// One round of announcements: check that the timer is current, look up the peer, choose targets,
// re-arm, then send. mutex_ is released around the lookup and around the sends.
void UdpReachabilityMonitor::onAnnounceTimer(const std::shared_ptr<Announcer>& announcer,
                                             std::uint64_t generation) {
  {
    kelda::MutexLock lock(mutex_);
    if (stopped_ || announcer->generation != generation) return;  // restarted meanwhile
  }
  const boost::shared_ptr<Peer> peer = peerTable_->find(announcer->peer);
  if (!peer) {
    KELDA_LOG(logger_, LogLevel::debug, "Stopping announcements to %1%", announcer->peer);
    kelda::MutexLock lock(mutex_);
    auto found = announcers_.find(announcer->peer);
    // Compares the pointer too, so that a newer announcer filed under the same peer is left alone.
    if (found != announcers_.end() && found->second == announcer) announcers_.erase(found);
    return;
  }
  std::vector<boost::asio::ip::tcp::endpoint> targets;
  for (const auto& endpoint : peer->getEndpointsPreferredFirst()) {
    // Only accepted endpoints count towards the limit, and as the preferred ones come first, the
    // cut falls on the less preferred.
    if (targets.size() == kMaxAnnouncedEndpoints) break;
    if (isUnicast(endpoint)) targets.push_back(endpoint);
  }
  if (logger_->isEnabled(LogLevel::trace)) {
    KELDA_LOG(logger_, LogLevel::trace, "Announcing ourself to %1%: %2%", announcer->peer,
              endpointsToString(EndpointSet(targets.begin(), targets.end())));
  }
  const std::chrono::microseconds cap = maxInterval();
  std::vector<std::shared_ptr<ReceiveContext>> contexts;
  {
    kelda::MutexLock lock(mutex_);
    // Checked again because mutex_ was free during the peer lookup, and stop() may have run
    // meanwhile.
    if (stopped_ || announcer->generation != generation) return;
    // Sends of an earlier announcement still in flight: this one is skipped.
    if (announcer->pendingSends == 0 && !targets.empty()) {
      // Built once and reused. Sends refer to these bytes without copying them, so the string must
      // not change while any are in flight.
      if (announcer->datagram.empty()) {
        announcer->datagram = std::string(kReachabilityPrefix) + localIdentity_.toString();
      }
      contexts = receiveContexts_;
      // One send per socket and target: 2 sockets and 3 targets make 6. Failed sends count down as
      // well, since the completion handler ignores its error.
      announcer->pendingSends = static_cast<std::uint32_t>(contexts.size() * targets.size());
    }
    // Doubled before use: an initial interval of 500 ms gives waits of 1000, 2000 and 4000 ms
    // after the first announcements, up to the cap. The wait grows even when this round was
    // skipped.
    announcer->interval = std::min(announcer->interval * 2, cap);
    armAnnouncer(announcer, announcer->interval);
  }
  // The sockets are used on this thread only; their completions run here too,
  // after this handler, so the count above is complete before any decrement.
  for (const auto& context : contexts) {
    for (const auto& target : targets) {
      const udp::endpoint destination(target.address(), target.port());
      // The captured announcer keeps the datagram alive until the send completes, even if the
      // peer's entry is erased before that.
      context->socket.async_send_to(
          boost::asio::buffer(announcer->datagram), destination,
          [this, announcer](const boost::system::error_code&, std::size_t) {
            kelda::MutexLock sentLock(mutex_);
            --announcer->pendingSends;
          });
      // Counts sends that were started, whatever their outcome.
      announcerCountCounter_->increment();
      announcerBytesCounter_->add(announcer->datagram.size());
    }
  }
}

// Arms one wait; onAgingTimer() calls it again for the next, so the cycle ends once stopped_ is
// set. The generation lets a superseded handler be recognised, as with the announcers.
void UdpReachabilityMonitor::startAgingTimer() {
  kelda::MutexLock lock(mutex_);
  if (stopped_) return;
  const std::uint64_t generation = ++agingGeneration_;
  boost::weak_ptr<UdpReachabilityMonitor> weak = weak_from_this();
  const boost::system::error_code error = agingTimer_->arm(
      agingInterval_, [this, weak, generation](const boost::system::error_code& waited) {
        if (waited) return;
        auto self = weak.lock();
        if (!self) return;
        boost::asio::dispatch(ioService_, [this, generation] {
          {
            kelda::MutexLock lock(mutex_);
            if (generation != agingGeneration_) return;
          }
          onAgingTimer();
        });
      });
  if (error) {
    KELDA_LOG(logger_, LogLevel::error, "Cannot arm the aging timer: %1%", error.message());
  }
}

void UdpReachabilityMonitor::onAgingTimer() {
  {
    kelda::MutexLock lock(mutex_);
    if (stopped_) return;
    for (auto it = reachable_.begin(); it != reachable_.end();) {
      // The age is raised before the test. If kMaxAge were 3, an entry without new announcements
      // would survive three cycles and go in the fourth.
      if (++it->second > kMaxAge) {
        it = reachable_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Called after the block has released mutex_, because startAgingTimer() locks it itself.
  startAgingTimer();
}

// Starts at the smallest local address for this peer and remote address and stops at the first
// entry that differs in either. The set is empty when nothing was heard from that address
// recently.
std::set<boost::asio::ip::address> UdpReachabilityMonitor::getLocalAddresses(
    const Guid& peer, const boost::asio::ip::address& remoteAddress) {
  std::set<boost::asio::ip::address> addresses;
  kelda::MutexLock lock(mutex_);
  for (auto it = reachable_.lower_bound(
           TargetKey(peer, remoteAddress, boost::asio::ip::address_v4::any()));
       it != reachable_.end() && it->first.peer == peer && it->first.remoteAddress == remoteAddress;
       ++it) {
    addresses.insert(it->first.localAddress);
  }
  return addresses;
}

// Gives the ports actually bound, also where port 0 was configured; empty after stop().
std::vector<udp::endpoint> UdpReachabilityMonitor::boundEndpoints() {
  kelda::MutexLock lock(mutex_);
  std::vector<udp::endpoint> endpoints;
  for (const auto& context : receiveContexts_) endpoints.push_back(context->localEndpoint);
  return endpoints;
}

UdpReachabilityMonitor::Reachable UdpReachabilityMonitor::reachable() {
  kelda::MutexLock lock(mutex_);
  return reachable_;
}

std::size_t UdpReachabilityMonitor::announcerCount() {
  kelda::MutexLock lock(mutex_);
  return announcers_.size();
}

// Covers registered announcers only: sends of one that has been removed are no longer counted.
std::size_t UdpReachabilityMonitor::sendsInFlight() {
  kelda::MutexLock lock(mutex_);
  std::size_t sends = 0;
  for (const auto& entry : announcers_) sends += entry.second->pendingSends;
  return sends;
}

void UdpReachabilityMonitor::injectReceiveErrors(std::uint32_t count) {
  kelda::MutexLock lock(mutex_);
  injectedErrors_ += count;
}

// Both table limits hold whenever mutex_ is free, because record() and onAgingTimer() restore them
// before they unlock.
void UdpReachabilityMonitor::checkInvariants() {
  kelda::MutexLock lock(mutex_);
  std::map<Guid, std::size_t> perPeer;
  for (const auto& entry : reachable_) {
    if (entry.second > kMaxAge) KELDA_ABORT("reachability entry older than the maximum age");
    if (++perPeer[entry.first.peer] > kMaxPairsPerPeer)
      KELDA_ABORT("too many reachability entries for one peer");
  }
  for (const auto& entry : announcers_) {
    if (entry.first != entry.second->peer) KELDA_ABORT("announcer filed under another peer");
  }
}

}  // namespace net::messaging

/*
 * Runs a connection negotiation as a state machine driven by Boost.Asio completions, and bounds
 * how many accepted ones are pending at once. start connects first, startAccepted takes a ready
 * socket, and both lead to startNegoOnConnection, which writes the local frame while reading the
 * peer's. Whichever of sending and receiving ends second calls setUpChannel, and the channel's
 * set-up result ends the negotiation. Handlers change state under the mutex and note the outcome
 * in a local Finish; complete() acts on it after the lock is released, so the result callback
 * never runs under this negotiator's lock.
 */
#include "net/messaging/negotiatorimpl.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/logratelimiter.h"
#include "common/classlib/settings.h"
#include "net/messaging/acceptbounds.h"
#include "net/messaging/channel.h"
#include "net/messaging/channelfactory.h"
#include "net/messaging/invariants.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/tcpsocketdeleter.h"
#include "net/messaging/transportheader.h"

namespace net::messaging {

namespace {

using boost::asio::ip::tcp;

// Bytes of the node identifier, which stands in the frame between the header and the capabilities
// text.
constexpr std::size_t kGuidSize = 16;

// Reads big-endian, whatever the host's byte order: the bytes 0x12 0x34 give 0x1234.
std::uint16_t readU16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

// Big-endian as well. Each byte is widened to unsigned before the shift, because a byte of 0x80 or
// more moved up by 24 bits would not fit a signed int.
std::uint32_t readU32(const std::uint8_t* at) {
  return (static_cast<std::uint32_t>(at[0]) << 24) | (static_cast<std::uint32_t>(at[1]) << 16) |
         (static_cast<std::uint32_t>(at[2]) << 8) | static_cast<std::uint32_t>(at[3]);
}

// Refused frames come from the other side of a connection, which may be
// anybody: at most ten warnings per ten seconds, process-wide.
LogRateLimiter& refusalLimiter() {
  static LogRateLimiter limiter(10, 10 * 1000 * 1000);
  return limiter;
}

// Kept apart from refusalLimiter so that a run of refused frames cannot use up the lines for
// overload, or the reverse. It allows three lines per ten seconds, counted in microseconds.
LogRateLimiter& overloadLimiter() {
  static LogRateLimiter limiter(3, 10 * 1000 * 1000);
  return limiter;
}

// What a bound did to a new connection from `remote`, if anything: one line,
// rate-limited, with the count of lines left out.
void logAdmission(const boost::shared_ptr<KeldaLogger>& logger,
                  const PendingNegotiations::Admission& admission, const tcp::endpoint& remote) {
  using Bound = PendingNegotiations::Bound;
  if (admission.bound == Bound::none) return;
  std::uint64_t suppressed = 0;
  if (!overloadLimiter().allow(kelda::Clock::monotonic().nowMicros(), suppressed)) return;
  const std::string from = remote.address().to_string();
  if (admission.ticket == 0 && admission.bound == Bound::address) {
    KELDA_LOG(logger, LogLevel::warn,
              "%1% negotiations from %2% are pending, closing a new connection from there (%3% "
              "more left out)",
              admission.pending, from, suppressed);
  } else if (admission.ticket == 0) {
    KELDA_LOG(logger, LogLevel::warn,
              "%1% negotiations are pending, closing a new connection from %2% (%3% more left "
              "out)",
              admission.pending, from, suppressed);
  } else {
    // A non-zero ticket with a bound set means the newcomer got in at the cost of an older
    // negotiation. evictedSourceHeld was counted before the removal, so it includes the one being
    // closed.
    KELDA_LOG(logger, LogLevel::warn,
              "%1% negotiations %2%are pending, closing the oldest of the %3% from %4% for a new "
              "connection from %5% (%6% more left out)",
              admission.pending, admission.bound == Bound::address ? "from " + from + " " : "",
              admission.evictedSourceHeld, admission.evictedSource.to_string(), from, suppressed);
  }
}

}  // namespace

// The length written in the header covers the whole frame: header, 16 identifier bytes and
// capabilities text. A frame over the limit throws std::length_error, which startNegoOnConnection
// turns into a failed negotiation.
std::string makeNegotiationFrame(const Guid& localNode, const PeerCapabilities& caps) {
  const std::string text = caps.toString();
  const std::size_t total = kNegotiationHeaderSize + kGuidSize + text.size();
  if (total > kMaxNegotiationFrameSize) throw std::length_error("negotiation frame");
  TransportHeader header(static_cast<std::uint32_t>(total), 0, kNegotiationFlags, 0);
  header.encode();
  std::string frame(reinterpret_cast<const char*>(header.bytes()), kNegotiationHeaderSize);
  frame.append(reinterpret_cast<const char*>(localNode.bytes().data()), kGuidSize);
  frame += text;
  return frame;
}

// Picks the fields out by byte offset: magic at 0, kind at 2, total length at 4, mflags at 8 and
// session id at 12. `totalLength` is written only on success and `reason` only on refusal, so the
// caller must test the returned code before using either.
boost::system::error_code readNegotiationHeader(const std::uint8_t* header,
                                                std::uint32_t& totalLength, std::string& reason) {
  // The magic number is tested first, since the other fields mean nothing in a foreign protocol.
  if (readU16(header) != TransportHeader::kMagic) {
    reason = "bad magic number";
    return makeErrorCode(bad_magic);
  }
  // The kind is not examined: older nodes send whatever they send there.
  const std::uint32_t length = readU32(header + 4);
  const std::uint32_t mflags = readU32(header + 8);
  const std::uint16_t sessionId = readU16(header + 12);
  // The kind is passed along only to fill the header object; the decision on length, session id
  // and mflags is made in checkNegotiationHeader.
  const boost::system::error_code checked =
      checkNegotiationHeader(TransportHeader(length, sessionId, mflags, readU16(header + 2)));
  if (checked) {
    reason = "session id " + std::to_string(sessionId) + ", mflags " + std::to_string(mflags) +
             ", frame length " + std::to_string(length);
    return checked;
  }
  totalLength = length;
  return {};
}

// Checks run from the cheapest to those that need the parsed capabilities, and the first failure
// decides the code. `caps` is parsed in place, so it may already be filled when a later check
// refuses the body; `peer` is written only on success.
boost::system::error_code readNegotiationBody(const std::uint8_t* body, std::size_t size,
                                              const Guid& localNode, bool accepted, Guid& peer,
                                              PeerCapabilities& caps, std::string& reason) {
  // At least one byte of capabilities text must follow the identifier: a body of 16 bytes is
  // refused here, one of 17 goes on to the parser. This also keeps the subtraction below from
  // wrapping.
  if (size <= kGuidSize) {
    reason = "body of " + std::to_string(size) + " bytes";
    return makeErrorCode(malformed_message);
  }
  const Guid sender = Guid::fromBytes(body);
  // A node never talks to itself, and the nil identifier names nobody: either
  // would be filed under a peer that does not exist.
  if (sender == nilGuid || sender == localNode) {
    reason = "node identifier " + sender.toString();
    return makeErrorCode(malformed_message);
  }
  const std::string text(reinterpret_cast<const char*>(body + kGuidSize), size - kGuidSize);
  std::string parseError;
  if (!caps.parse(text, parseError)) {
    reason = "capabilities: " + parseError;
    return makeErrorCode(malformed_message);
  }
  // No channel can be agreed with a node that offers no socket.
  if (caps.supportedSockets == 0) {
    reason = "no sockets offered";
    return makeErrorCode(no_compatible_protocol);
  }
  // The accepting side builds the channel the connecting side asks for: only
  // the ordinary priorities exist here (FastPath is never offered).
  if (accepted && (caps.channelPriority < kPriorityLow || caps.channelPriority > kPriorityHigh)) {
    reason = "channel priority " + std::to_string(caps.channelPriority);
    return makeErrorCode(no_compatible_protocol);
  }
  peer = sender;
  return {};
}

// Both limits are raised to at least 1 because admit() relies on it. With a limit of 0 it would
// look for the oldest ticket of a source that has none, or read the first rank of an empty
// ranking.
PendingNegotiations::PendingNegotiations(std::uint32_t limit, std::uint32_t perAddressLimit)
    : limit_(std::max<std::uint32_t>(limit, 1)),
      perAddressLimit_(std::max<std::uint32_t>(perAddressLimit, 1)) {}

// Files a new negotiation, if need be in the place of an older one, and returns ticket 0 when it
// is turned away. The source's own bound is tested before the total. An evicted negotiator is only
// unfiled here; the caller must end it, after letting go of its own lock, because ending it runs a
// callback.
PendingNegotiations::Admission PendingNegotiations::admit(
    const boost::asio::ip::address& source, const boost::weak_ptr<NegotiatorImpl>& negotiator) {
  Admission admission;
  kelda::MutexLock lock(mutex_);
  const std::uint32_t fromSource = heldBy(source);
  // Zero stands for no victim, just as ticket 0 stands for no place.
  std::uint64_t victim = 0;
  if (fromSource >= perAddressLimit_) {
    // Only the source's own connections are in its way; its oldest is the
    // likeliest to be stale (a node that reconnects leaves its last one).
    admission.bound = Bound::address;
    admission.pending = fromSource;
    // Tickets are handed out in rising order, so the first in the ordered set is the source's
    // oldest.
    victim = *bySource_.at(source).begin();
  } else if (entries_.size() >= limit_) {
    admission.bound = Bound::total;
    admission.pending = static_cast<std::uint32_t>(entries_.size());
    // Taking from a source that holds only one more than the new one would
    // hold afterwards would just swap the two; a source's last negotiation
    // thus never goes to another source, so a flood cannot churn out a node
    // that negotiates one channel at a time, however many addresses it has.
    const Rank& most = *ranking_.begin();
    // With a total limit of 4, A holding 3 and B holding 1, a newcomer from C (0 held) passes as 3
    // >= 2 and takes A's oldest place. Had four sources held 1 each, 1 >= 2 fails and C is turned
    // away. A source holding 1 likewise cannot take from one holding 2.
    if (most.held >= fromSource + 2) victim = most.oldest;
  }
  if (admission.bound != Bound::none) {
    if (victim == 0) return admission;
    const auto found = entries_.find(victim);
    // Null when the victim is already being destroyed; its place is freed all the same, and the
    // release from its destructor then finds nothing.
    admission.evicted = found->second.negotiator.lock();
    admission.evictedSource = found->second.source;
    admission.evictedSourceHeld = heldBy(found->second.source);
    // This comes last because it invalidates `found` and lowers the count that was just read.
    erase(found);
  }
  admission.ticket = nextTicket_++;
  insert(admission.ticket, source, negotiator);
  return admission;
}

// Called with mutex_ held. A rank is found by its count and oldest ticket together, so the old
// rank must go before the set changes. For a source holding ticket 5 that gets ticket 9, Rank{1,
// 5} is replaced by Rank{2, 5}. A source with no tickets has no rank to remove.
void PendingNegotiations::insert(std::uint64_t ticket, const boost::asio::ip::address& source,
                                 const boost::weak_ptr<NegotiatorImpl>& negotiator) {
  entries_.emplace(ticket, Entry{source, negotiator});
  std::set<std::uint64_t>& tickets = bySource_[source];
  if (!tickets.empty()) {
    ranking_.erase(Rank{static_cast<std::uint32_t>(tickets.size()), *tickets.begin()});
  }
  tickets.insert(ticket);
  ranking_.insert(Rank{static_cast<std::uint32_t>(tickets.size()), *tickets.begin()});
}

// The reverse of insert(), also under mutex_. For a source holding 5 and 9 that loses 5, Rank{2,
// 5} is replaced by Rank{1, 9}. When the last ticket goes, the source goes too, so bySource_ does
// not grow with addresses that once connected.
void PendingNegotiations::erase(Entries::iterator entry) {
  const auto source = bySource_.find(entry->second.source);
  std::set<std::uint64_t>& tickets = source->second;
  ranking_.erase(Rank{static_cast<std::uint32_t>(tickets.size()), *tickets.begin()});
  tickets.erase(entry->first);
  if (tickets.empty()) {
    bySource_.erase(source);
  } else {
    ranking_.insert(Rank{static_cast<std::uint32_t>(tickets.size()), *tickets.begin()});
  }
  // Erased last, since the iterator supplied both the source and the ticket above.
  entries_.erase(entry);
}

// Called with mutex_ held. It uses find() because operator[] would file an empty set for a source
// that holds nothing, which checkInvariants() forbids.
std::uint32_t PendingNegotiations::heldBy(const boost::asio::ip::address& source) const {
  const auto found = bySource_.find(source);
  return found == bySource_.end() ? 0 : static_cast<std::uint32_t>(found->second.size());
}

// An unknown ticket is ignored. That is the normal case for an evicted negotiation: admit() has
// already removed its entry when the negotiator ends and gives its place back.
void PendingNegotiations::release(std::uint64_t ticket) {
  kelda::MutexLock lock(mutex_);
  auto found = entries_.find(ticket);
  if (found != entries_.end()) erase(found);
}

std::uint32_t PendingNegotiations::inFlight() const {
  kelda::MutexLock lock(mutex_);
  return static_cast<std::uint32_t>(entries_.size());
}

std::uint32_t PendingNegotiations::inFlightFrom(const boost::asio::ip::address& source) const {
  kelda::MutexLock lock(mutex_);
  return heldBy(source);
}

// Compares the three views of the same tickets. Each source must have tickets within its bound and
// exactly one matching rank, and each of its tickets must lead to an entry of that source. The
// final sum finds entries that no source lists.
void PendingNegotiations::checkInvariants() const {
#if NET_CHECK_INVARIANTS_ENABLED
  kelda::MutexLock lock(mutex_);
  const std::string context = std::to_string(entries_.size()) + " in flight from " +
                              std::to_string(bySource_.size()) + " sources, " +
                              std::to_string(ranking_.size()) + " ranked";
  NET_INVARIANT(entries_.size() <= limit_, context);
  NET_INVARIANT(ranking_.size() == bySource_.size(), context);
  std::size_t filed = 0;
  for (const auto& [source, tickets] : bySource_) {
    const std::string which = context + ", " + source.to_string();
    NET_INVARIANT(!tickets.empty() && tickets.size() <= perAddressLimit_, which);
    NET_INVARIANT(
        ranking_.count(Rank{static_cast<std::uint32_t>(tickets.size()), *tickets.begin()}) == 1,
        which);
    for (const std::uint64_t ticket : tickets) {
      const auto entry = entries_.find(ticket);
      NET_INVARIANT(entry != entries_.end() && entry->second.source == source,
                    which + ", ticket " + std::to_string(ticket));
    }
    filed += tickets.size();
  }
  NET_INVARIANT(filed == entries_.size(), context);
#endif
}

// Only stores its settings; no I/O begins before start() or startAccepted(). With a null `pending`
// the negotiation is not counted against a bound.
NegotiatorImpl::NegotiatorImpl(boost::asio::io_context& io, const Guid& localNodeId,
                               boost::shared_ptr<ChannelFactory> channelFactory,
                               ChannelPriority priority, ChannelMode mode,
                               ResultCallback resultCallback, std::chrono::milliseconds timeout,
                               std::shared_ptr<PendingNegotiations> pending)
    : logger_(getLogger(__FILE__)),
      io_(io),
      localNodeId_(localNodeId),
      channelFactory_(std::move(channelFactory)),
      priority_(priority),
      mode_(mode),
      resultCallback_(std::move(resultCallback)),
      timeout_(timeout),
      timer_(io),
      pending_(std::move(pending)) {}

// Gives back a place that neither succeed() nor fail() has released. Each outstanding handler
// holds a shared pointer to the negotiator, so none can still be waiting when this runs.
NegotiatorImpl::~NegotiatorImpl() {
  kelda::MutexLock lock(mutex_);
  releasePlace();
}

// Called with mutex_ held, and harmless when repeated, as it forgets the ticket and the table.
// Locks are taken in the order negotiator, then PendingNegotiations; the table calls no negotiator
// method under its own lock, so the order is never reversed.
void NegotiatorImpl::releasePlace() {
  if (pending_ && ticket_ != 0) pending_->release(ticket_);
  ticket_ = 0;
  pending_.reset();
}

std::string NegotiatorImpl::endpointText() const {
  return endpointToString(endpoint_);
}

// Turns the timer's exception into a code so that both start methods can treat it like their other
// failures. The wait handler's shared pointer keeps the negotiator alive until the timer expires
// or is cancelled.
boost::system::error_code NegotiatorImpl::armTimer() {
  try {
    timer_.expires_after(timeout_);
  } catch (const boost::system::system_error& e) {
    return e.code();
  }
  boost::shared_ptr<NegotiatorImpl> self = shared_from_this();
  timer_.async_wait([self](const boost::system::error_code& error) { self->onTimeout(error); });
  return {};
}

void NegotiatorImpl::cancelTimer() {
  // A failed cancel leaves the wait to expire, which then finds DONE.
  try {
    timer_.cancel();
  } catch (const boost::system::system_error&) {
  }
}

// Connects first and exchanges frames from onSocketConnect(). Failures up to arming the timer are
// told by the return value, later ones by the callback.
bool NegotiatorImpl::start(const tcp::endpoint& remote, const boost::asio::ip::address& local) {
  Finish finish;
  {
    kelda::MutexLock lock(mutex_);
    if (state_ != IDLE) return false;
    endpoint_ = remote;
    KELDA_LOG(logger_, LogLevel::debug, "[%1%] Starting negotiation", endpointText());
    // Set before the socket is made, because fail() closes a socket only when the state is no
    // longer IDLE.
    state_ = CONNECTING;
    try {
      socket_ = makeSharedTcpSocket(io_);
      // The socket's address family must be that of `local`, or the bind below fails.
      socket_->open(local.is_v4() ? tcp::v4() : tcp::v6());
      socket_->bind(tcp::endpoint(local, 0));
      boost::shared_ptr<NegotiatorImpl> self = shared_from_this();
      // The completion cannot get past mutex_ before this block ends, so the fields filled in
      // after this call are in place when onSocketConnect() reads them.
      socket_->async_connect(
          remote, [self](const boost::system::error_code& error) { self->onSocketConnect(error); });
      result_.remoteEndpoint = remote;
      result_.accepted = false;
      const boost::system::error_code armed = armTimer();
      if (armed) throw boost::system::system_error(armed, "expires_from_now");
    } catch (const boost::system::system_error& e) {
      KELDA_LOG(logger_, LogLevel::debug, "[%1%] Negotiator failed to start: %2%", endpointText(),
                e.what());
      // Not reported through the callback, as the caller learns of it from the false return.
      fail(finish, e.code(), false);
    }
  }
  const bool started = !finish.finished;
  // Needed after a failure too: it wakes threads blocked in wait().
  complete(finish);
  return started;
}

// Skips the connecting stage, but must first get a place from the pending table, if there is one.
// Getting it may push out an older negotiation, which is ended only after this one's lock is
// released.
bool NegotiatorImpl::startAccepted(const tcp::endpoint& remote,
                                   const boost::shared_ptr<tcp::socket>& socket) {
  Finish finish;
  boost::shared_ptr<NegotiatorImpl> evicted;
  {
    kelda::MutexLock lock(mutex_);
    if (state_ != IDLE) return false;
    endpoint_ = remote;
    KELDA_LOG(logger_, LogLevel::debug, "[%1%] Starting negotiation", endpointText());
    state_ = SOCKET_READY;
    socket_ = socket;
    if (pending_) {
      const PendingNegotiations::Admission admission =
          pending_->admit(remote.address(), weak_from_this());
      logAdmission(logger_, admission, remote);
      if (admission.ticket == 0) {
        fail(finish, boost::asio::error::connection_refused, false);
        // complete() takes mutex_ again, so the lock must be given up before this early return.
        lock.unlock();
        complete(finish);
        return false;
      }
      ticket_ = admission.ticket;
      evicted = admission.evicted;
    }
    try {
      // Throws when the other side has already gone, which ends the negotiation through the catch
      // below.
      result_.remoteEndpoint = socket_->remote_endpoint();
      result_.localEndpoint = socket_->local_endpoint();
      result_.accepted = true;
      const boost::system::error_code armed = armTimer();
      if (armed) throw boost::system::system_error(armed, "expires_from_now");
      KELDA_LOG(logger_, LogLevel::trace, "startNegoOnConnection");
      startNegoOnConnection(finish);
    } catch (const boost::system::system_error& e) {
      KELDA_LOG(logger_, LogLevel::debug, "[%1%] Negotiator failed to start: %2%", endpointText(),
                e.what());
      fail(finish, e.code(), false);
    }
  }
  // Ended only now, holding no lock: its callback runs here.
  if (evicted) evicted->evict();
  // A failure inside startNegoOnConnection() sets `report`, so it goes to the callback and still
  // counts as started. Only an unreported failure returns false; the caller thus hears of a
  // failure by one way, not both.
  const bool started = !finish.finished || finish.report;
  complete(finish);
  return started;
}

// Called with mutex_ held and a connected socket. The write and the read are started together,
// since neither side waits for the other's frame before sending its own.
void NegotiatorImpl::startNegoOnConnection(Finish& finish) {
  KELDA_LOG(logger_, LogLevel::trace, "begin startNegoOnConnection");
  try {
    localCaps_ = channelFactory_->localCapabilities();
  } catch (const std::exception& e) {
    // A configuration the factory cannot read ends this negotiation, not the
    // I/O thread.
    KELDA_LOG(logger_, LogLevel::error, "[%1%] Unable to state the local capabilities: %2%",
              endpointText(), e.what());
    fail(finish, makeErrorCode(unknown_error), true);
    return;
  }
  boost::system::error_code ignored;
  // Lets the small frame go out at once instead of waiting to be merged with later data. A failure
  // here costs only delay, so it is ignored. onChannelSetupComplete() may turn the option off
  // again.
  socket_->set_option(tcp::no_delay(true), ignored);
  KELDA_LOG(logger_, LogLevel::trace, "queue and send ");
  // Priority and mode belong to this negotiation, not to the factory's general capabilities, so
  // they are filled in before the frame is built.
  localCaps_.channelPriority = priority_;
  localCaps_.secureMode = mode_;
  boost::intrusive_ptr<Buffer> frame;
  try {
    const std::string bytes = makeNegotiationFrame(localNodeId_, localCaps_);
    frame = new HeapBuffer(bytes.size());
    std::memcpy(frame->data(), bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    KELDA_LOG(logger_, LogLevel::error, "[%1%] Unable to build the negotiation frame: %2%",
              endpointText(), e.what());
    fail(finish, makeErrorCode(unknown_error), true);
    return;
  }
  boost::shared_ptr<NegotiatorImpl> self = shared_from_this();
  KELDA_LOG(logger_, LogLevel::trace, "before write startNegoOnConnection");
  // Asio does not copy the bytes it writes. The handler holds `frame` so that the memory lasts
  // until the write has ended; the header read below holds its buffer in the same way.
  boost::asio::async_write(
      *socket_, boost::asio::buffer(frame->data(), static_cast<std::size_t>(frame->size())),
      [self, frame](const boost::system::error_code& error, std::size_t) {
        self->onCapabilitiesSent(error);
      });
  KELDA_LOG(logger_, LogLevel::trace, "write startNegoOnConnection");
  KELDA_LOG(logger_, LogLevel::trace, "read startNegoOnConnection");
  // Only the header is read now, because the size of the body is known from it alone.
  boost::intrusive_ptr<Buffer> header(new HeapBuffer(kNegotiationHeaderSize));
  boost::asio::async_read(*socket_, boost::asio::buffer(header->data(), kNegotiationHeaderSize),
                          [self, header](const boost::system::error_code& error, std::size_t) {
                            self->onHeaderReceived(header, error);
                          });
  KELDA_LOG(logger_, LogLevel::trace, "after read startNegoOnConnection");
  // Setting this after starting both operations is sound: Asio does not run a handler inside the
  // initiating call, and the handlers need the mutex the caller holds.
  state_ = EXCHANGING;
}

// A state other than CONNECTING means an abort, eviction or time-out ended the negotiation while
// the connect was under way; that path has already dealt with the outcome.
void NegotiatorImpl::onSocketConnect(const boost::system::error_code& error) {
  Finish finish;
  {
    kelda::MutexLock lock(mutex_);
    KELDA_LOG(logger_, LogLevel::trace, "[%1%] onSocketConnect, err=%2%", endpointText(),
              error.message());
    if (state_ != CONNECTING) return;
    if (error) {
      fail(finish, error, true);
    } else {
      boost::system::error_code localError;
      result_.localEndpoint = socket_->local_endpoint(localError);
      if (localError) {
        fail(finish, localError, true);
      } else {
        state_ = SOCKET_READY;
        startNegoOnConnection(finish);
      }
    }
  }
  complete(finish);
}

// Sending and receiving may end in either order. If the peer's frame is still to come, the state
// moves to CAPS_SENT and onBodyReceived() goes on from there; if it has been read already
// (CAPS_RECEIVED), the channel is set up now.
void NegotiatorImpl::onCapabilitiesSent(const boost::system::error_code& error) {
  Finish finish;
  {
    kelda::MutexLock lock(mutex_);
    KELDA_LOG(logger_, LogLevel::trace, "[%1%] Capabilities sent, err=%2%", endpointText(),
              error.message());
    if (state_ != EXCHANGING && state_ != CAPS_RECEIVED) return;
    if (error) {
      fail(finish, error, true);
    } else if (state_ == EXCHANGING) {
      state_ = CAPS_SENT;
    } else {
      setUpChannel(finish);
    }
  }
  complete(finish);
}

// Checks the header and starts reading the body. The state stays as it is, since only a complete
// and accepted frame counts as received.
void NegotiatorImpl::onHeaderReceived(const boost::intrusive_ptr<Buffer>& header,
                                      const boost::system::error_code& error) {
  Finish finish;
  {
    kelda::MutexLock lock(mutex_);
    KELDA_LOG(logger_, LogLevel::trace, "[%1%] Header received, err=%2%", endpointText(),
              error.message());
    if (state_ != EXCHANGING && state_ != CAPS_SENT) return;
    if (error) {
      fail(finish, error, true);
    } else {
      std::uint32_t totalLength = 0;
      std::string reason;
      const boost::system::error_code refused =
          readNegotiationHeader(header->data(), totalLength, reason);
      if (refused) {
        refuse(finish, refused, reason);
      } else {
        // Bounded by readNegotiationHeader: at most 64 KiB.
        boost::intrusive_ptr<Buffer> body(new HeapBuffer(totalLength - kNegotiationHeaderSize));
        // The body read gets its own shared pointer and holds the new buffer, so both outlive this
        // handler.
        boost::shared_ptr<NegotiatorImpl> self = shared_from_this();
        boost::asio::async_read(
            *socket_, boost::asio::buffer(body->data(), static_cast<std::size_t>(body->size())),
            [self, body](const boost::system::error_code& readError, std::size_t) {
              self->onBodyReceived(body, readError);
            });
      }
    }
  }
  complete(finish);
}

// Ends the receiving half. It accepts the same two states as the header step, because the send may
// have completed between the two reads.
void NegotiatorImpl::onBodyReceived(const boost::intrusive_ptr<Buffer>& body,
                                    const boost::system::error_code& error) {
  Finish finish;
  {
    kelda::MutexLock lock(mutex_);
    KELDA_LOG(logger_, LogLevel::trace, "[%1%] Body received, err=%2%", endpointText(),
              error.message());
    if (state_ != EXCHANGING && state_ != CAPS_SENT) return;
    if (error) {
      fail(finish, error, true);
    } else {
      Guid peer;
      std::string reason;
      // The capabilities are parsed straight into the result, so a refused negotiation may report
      // some of them along with its error; the peer's identity is stored only after acceptance.
      const boost::system::error_code refused =
          readNegotiationBody(body->data(), static_cast<std::size_t>(body->size()), localNodeId_,
                              result_.accepted, peer, result_.peerCaps, reason);
      if (refused) {
        refuse(finish, refused, reason);
      } else {
        result_.peerIdentity = peer;
        // Both sides can serve only the smaller number: 4 here and 2 offered there give 2.
        result_.negotiatedSockets =
            std::min(localCaps_.supportedSockets, result_.peerCaps.supportedSockets);
        // A feature counts only if both sides have it. It is cleared in the peer's capabilities,
        // so the channel factory and the callback both see what was agreed rather than what was
        // offered.
        if (!localCaps_.secureModeSupported) result_.peerCaps.secureModeSupported = false;
        if (!localCaps_.fastPathSupported) result_.peerCaps.fastPathSupported = false;
        KELDA_LOG(logger_, LogLevel::trace, "[%1%] peerId=%2%, peerCaps=%3%", endpointText(),
                  result_.peerIdentity, result_.peerCaps.toDebugString());
        if (state_ == EXCHANGING) {
          state_ = CAPS_RECEIVED;
        } else {
          setUpChannel(finish);
        }
      }
    }
  }
  complete(finish);
}

// Called with mutex_ held once both frames are through. A factory that throws and one that returns
// null end alike, with no_compatible_protocol reported.
void NegotiatorImpl::setUpChannel(Finish& finish) {
  try {
    channel_ = channelFactory_->createChannel(result_.peerIdentity, socket_, localCaps_,
                                              result_.peerCaps, result_.accepted);
  } catch (const std::exception& e) {
    KELDA_LOG(logger_, LogLevel::error, "[%1%] Unable to create a channel: %2%", endpointText(),
              e.what());
    channel_.reset();
  }
  if (!channel_) {
    fail(finish, makeErrorCode(no_compatible_protocol), true);
    return;
  }
  KELDA_LOG(logger_, LogLevel::debug, "[%1%] Setting up the Channel", endpointText());
  // Set before the handler is posted, because onChannelSetupComplete() takes a different state to
  // mean that the negotiation has ended.
  state_ = SETTING_UP_CHANNEL;
  boost::shared_ptr<NegotiatorImpl> self = shared_from_this();
  channel_->postHandler(
      [self](const boost::system::error_code& error) { self->onChannelSetupComplete(error); });
}

// The last step of a normal run. In both failing cases the channel is only noted in `finish`, so
// that its shutdown happens in complete() without this lock.
void NegotiatorImpl::onChannelSetupComplete(const boost::system::error_code& error) {
  Finish finish;
  {
    kelda::MutexLock lock(mutex_);
    KELDA_LOG(logger_, LogLevel::trace, "[%1%] Channel setup complete, err=%2%", endpointText(),
              error.message());
    if (state_ != SETTING_UP_CHANNEL) {
      // Ended meanwhile (abort or time-out): the channel is nobody's.
      finish.shutdownChannel = channel_;
    } else if (error) {
      finish.shutdownChannel = channel_;
      fail(finish, error, true);
    } else {
      // For a low-priority channel with several sockets, small writes may again be merged into
      // fewer packets. In other cases the no_delay set at the start remains.
      if (result_.negotiatedSockets > 1 && channel_->priority() == kPriorityLow) {
        boost::system::error_code ignored;
        socket_->set_option(tcp::no_delay(false), ignored);
      }
      succeed(finish);
    }
  }
  complete(finish);
}

// Both tests are needed. A cancelled wait arrives with an error, while a timer that had expired
// just before the cancel arrives without one and is recognised by DONE.
void NegotiatorImpl::onTimeout(const boost::system::error_code& error) {
  Finish finish;
  {
    kelda::MutexLock lock(mutex_);
    if (state_ == DONE || error) return;
    KELDA_LOG(logger_, LogLevel::trace, "[%1%] Timed out", endpointText());
    fail(finish, boost::asio::error::timed_out, true);
  }
  complete(finish);
}

// Makes room for a newer connection. Unlike abort() it reports to the callback, and it does so on
// the calling thread, so the caller must hold no lock that the callback might need.
bool NegotiatorImpl::evict() {
  Finish finish;
  {
    kelda::MutexLock lock(mutex_);
    // Any stage may stall for the whole time-out, the channel's set-up
    // included (a TLS handshake the other side never starts): each makes
    // way. fail() leaves the socket to the I/O thread, and a channel being
    // set up is shut down by onChannelSetupComplete, which then finds DONE.
    if (state_ == IDLE || state_ == DONE) return false;
    fail(finish, boost::asio::error::connection_aborted, true);
  }
  complete(finish);
  return true;
}

// Also works before the start: an idle negotiator goes straight to DONE, so a later start() or
// startAccepted() returns false. The unreported end still wakes wait().
bool NegotiatorImpl::abort() {
  Finish finish;
  {
    kelda::MutexLock lock(mutex_);
    if (state_ == DONE) return false;
    fail(finish, boost::asio::error::operation_aborted, false);
  }
  complete(finish);
  return true;
}

// Called with mutex_ held. The result is copied into `finish` so that complete() can pass it on
// without the lock, and the pending place is free before the callback runs.
void NegotiatorImpl::succeed(Finish& finish) {
  KELDA_LOG(logger_, LogLevel::debug,
            "[%1%] Negotiation success, peerId=%2%, peerCaps=%3%, secureMode=%4%, priority=%5%",
            endpointText(), result_.peerIdentity, result_.peerCaps.toDebugString(),
            static_cast<int>(channel_->mode()), result_.priority);
  result_.channel = channel_;
  cancelTimer();
  state_ = DONE;
  releasePlace();
  finish.finished = true;
  finish.report = true;
  finish.error = error_;
  finish.result = result_;
}

// The common end of failed, aborted, evicted and timed-out negotiations, called with mutex_ held.
// `report` decides whether the callback hears of it: false where the caller is told by a return
// value instead. The callback itself is left to complete().
void NegotiatorImpl::fail(Finish& finish, const boost::system::error_code& error, bool report) {
  KELDA_LOG(logger_, LogLevel::debug, "[%1%] Negotiation failure, peerCaps=%2%, secure=%3%",
            endpointText(), result_.peerCaps.toDebugString(),
            result_.peerCaps.secureModeSupported ? 1 : 0);
  error_ = error;
  // An idle negotiator has neither a running timer nor a socket to clean up.
  if (state_ != IDLE) {
    cancelTimer();
    // Not closed here when this runs on another thread (an abort): the read or
    // write in flight may be starting its next partial transfer on the I/O
    // thread right now, inside Boost.Asio and outside this lock, and so may
    // the channel's set-up. The completions that follow find DONE.
    if (socket_) closeSocketOnItsThread(socket_);
  }
  // From here on the handlers still in flight return without effect, except that a late channel
  // set-up shuts its channel down.
  state_ = DONE;
  releasePlace();
  finish.finished = true;
  finish.report = report;
  finish.error = error_;
  finish.result = result_;
}

// For frames whose content was rejected, as opposed to I/O errors. The limiter only holds back the
// log line; the negotiation fails in either case.
void NegotiatorImpl::refuse(Finish& finish, const boost::system::error_code& error,
                            const std::string& reason) {
  std::uint64_t suppressed = 0;
  if (refusalLimiter().allow(kelda::Clock::monotonic().nowMicros(), suppressed)) {
    KELDA_LOG(logger_, LogLevel::warn,
              "[%1%] Refused a negotiation frame (%2%): %3% (%4% similar lines left out)",
              endpointText(), reason, error.message(), suppressed);
  }
  fail(finish, error, true);
}

// Must be called without mutex_, as it runs the channel's shutdown and the callback and then takes
// the lock itself. A Finish left untouched makes it do nothing, so handlers can call it on their
// way out whatever happened.
void NegotiatorImpl::complete(Finish& finish) {
  // Comes before the `finished` test: a channel set-up that completes after an abort carries a
  // channel to shut down but does not finish the negotiation a second time.
  if (finish.shutdownChannel) finish.shutdownChannel->shutdown();
  if (!finish.finished) return;
  if (finish.report && resultCallback_) {
    resultCallback_(shared_from_this(), finish.error, finish.result);
  }
  // Signalled only after the callback has returned, so a thread leaving wait() can count on its
  // effects.
  kelda::MutexLock lock(mutex_);
  done_ = true;
  doneChanged_.notifyAll();
}

tcp::endpoint NegotiatorImpl::endpoint() const {
  kelda::MutexLock lock(mutex_);
  return endpoint_;
}

// Blocks until complete() has finished, so it does not return if the negotiator is neither started
// nor aborted. Calling it on the only thread that runs the io_context would hang, as the handlers
// that end the negotiation could not run.
void NegotiatorImpl::wait() {
  kelda::MutexLock lock(mutex_);
  while (!done_) doneChanged_.wait(lock);
}

// Gives in_progress until the state is DONE, and after success a code of value 0. DONE comes
// before the callback, so a final answer here does not mean that the callback has run.
boost::system::error_code NegotiatorImpl::error() const {
  kelda::MutexLock lock(mutex_);
  if (state_ != DONE) return boost::asio::error::in_progress;
  return error_;
}

// A copy of what is known so far. Before the end it may be partly filled, for example with
// endpoints but no peer or channel.
NegotiationResult NegotiatorImpl::result() const {
  kelda::MutexLock lock(mutex_);
  return result_;
}

NegotiatorImpl::NegotiatorState NegotiatorImpl::state() const {
  kelda::MutexLock lock(mutex_);
  return state_;
}

// Aborts the process when the state and the other fields disagree. DONE without done_ is allowed,
// since the callback runs between the two; done_ without DONE is not.
void NegotiatorImpl::checkInvariants() const {
  kelda::MutexLock lock(mutex_);
  if (state_ < IDLE || state_ > DONE) KELDA_ABORT("negotiator state out of range");
  if (state_ != IDLE && state_ != DONE && !socket_)
    KELDA_ABORT("running negotiator without socket");
  if (result_.channel && (state_ != DONE || error_)) KELDA_ABORT("result channel before success");
  if (state_ == DONE && (pending_ || ticket_ != 0)) {
    KELDA_ABORT("finished negotiator holds a pending place");
  }
  if (done_ && state_ != DONE) KELDA_ABORT("done signalled before the end");
}

// Passes no pending table, so these negotiators are not counted or evicted; only the time-out
// bounds them.
NegotiatorMaker makeNegotiatorMaker(std::chrono::milliseconds timeout) {
  return [timeout](boost::asio::io_context& io, const Guid& localNode,
                   const boost::shared_ptr<ChannelFactory>& factory, ChannelPriority priority,
                   ChannelMode mode,
                   const Negotiator::ResultCallback& onDone) -> boost::shared_ptr<Negotiator> {
    return boost::make_shared<NegotiatorImpl>(io, localNode, factory, priority, mode, onDone,
                                              timeout);
  };
}

// Takes the total from `given` or, without it, from the configuration. A given total of 0 is
// raised to 1 by PendingNegotiations.
NegotiatorMaker makeAcceptingNegotiatorMaker(std::chrono::milliseconds timeout,
                                             std::optional<std::uint32_t> given) {
  const std::uint32_t limit = given ? *given : configuredAcceptBounds().pendingNegotiations;
  int perAddress = settings::kMaxPendingNegotiationsPerAddress.get();
  // Must come before the cast to unsigned below, where a setting of -1 would become 4294967295 and
  // switch the bound off.
  if (perAddress < 1) perAddress = kDefaultMaxPendingNegotiationsPerAddress;
  return makeAcceptingNegotiatorMaker(timeout, std::make_shared<PendingNegotiations>(
                                                   limit, static_cast<std::uint32_t>(perAddress)));
}

// The maker holds the table by shared pointer, so the negotiators it makes, and those of its
// copies, compete for the same places. Makers given the same table share its bounds; each
// negotiator drops its reference when it ends.
NegotiatorMaker makeAcceptingNegotiatorMaker(std::chrono::milliseconds timeout,
                                             std::shared_ptr<PendingNegotiations> pending) {
  return [timeout, pending](
             boost::asio::io_context& io, const Guid& localNode,
             const boost::shared_ptr<ChannelFactory>& factory, ChannelPriority priority,
             ChannelMode mode,
             const Negotiator::ResultCallback& onDone) -> boost::shared_ptr<Negotiator> {
    return boost::make_shared<NegotiatorImpl>(io, localNode, factory, priority, mode, onDone,
                                              timeout, pending);
  };
}

}  // namespace net::messaging

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"
#include "common/classlib/settings.h"
#include "common/thriftio/buffer.h"
#include "net/messaging/negotiator.h"
#include "net/messaging/peercapabilities.h"
#include "net/messaging/transportheader.h"

// The opening exchange of every TCP connection between two nodes. Once the
// socket is connected both sides write one negotiation frame at the same time
// (there is no first speaker) and read the other's:
//
//   offset 0   u16 magic 0xB0CA
//   offset 2   u16 kind 0 (not examined when read)
//   offset 4   u32 total length, header included: 30 + text length
//   offset 8   u32 mflags 2
//   offset 12  u16 session id 0
//   offset 14  16 bytes: the sender's node identifier
//   offset 30  the capabilities text (peercapabilities.h), no terminator
//
// Multi-byte fields big-endian. Then the channel factory turns the connection
// into a channel (clear or TLS), the channel finishes its set-up (the TLS
// handshake) and the outcome goes to the result callback.
namespace net::messaging {

class Channel;

// The header of a negotiation frame (the bounds of a received frame are in
// transportheader.h).
inline constexpr std::size_t kNegotiationHeaderSize = 14;

// How long a negotiation may take from its start to its success.
inline constexpr std::chrono::milliseconds kDefaultNegotiationTimeout{10000};

// Accepted negotiations that may run at once ("/Net/Messaging/MaxPendingNegotiations").
inline constexpr int kDefaultMaxPendingNegotiations =
    settings::kMaxPendingNegotiations.defaultValue;
// Of them, from one source address
// ("/Net/Messaging/MaxPendingNegotiationsPerAddress"): a node negotiates its
// channels one after another, so a few are plenty for any real one.
inline constexpr int kDefaultMaxPendingNegotiationsPerAddress =
    settings::kMaxPendingNegotiationsPerAddress.defaultValue;

// The wire form of this node's negotiation frame. Throws std::bad_alloc, and
// std::length_error when the text does not fit a frame.
std::string makeNegotiationFrame(const Guid& localNode, const PeerCapabilities& caps);

// Reads the 14 header bytes of a received negotiation frame. Returns messaging
// error 3 for a wrong magic, 1 for a session id other than 0, mflags other
// than 2 or a total length outside 31..65536; otherwise success and the total
// length in `totalLength`. `reason` says what was wrong. Pure; never throws
// but std::bad_alloc.
boost::system::error_code readNegotiationHeader(const std::uint8_t* header,
                                                std::uint32_t& totalLength, std::string& reason);

// Reads the body of a received frame (`size` bytes after the header) sent to
// `localNode`. `accepted` is true on the side that accepted the connection,
// which takes the connecting side's request. Errors (messaging category):
//   1 a body shorter than 17 bytes, the nil identifier or `localNode`'s own,
//     or a capabilities text that does not parse;
//   8 a supportedSockets of 0, or, when accepted, a requested channel
//     priority outside 1..3 (this node never offers FastPath).
// On success `peer` and `caps` hold what was read. Never throws but
// std::bad_alloc.
boost::system::error_code readNegotiationBody(const std::uint8_t* body, std::size_t size,
                                              const Guid& localNode, bool accepted, Guid& peer,
                                              PeerCapabilities& caps, std::string& reason);

class NegotiatorImpl;

// The accepted negotiations in flight, bounded in total and per source
// address, so that connections that never finish their negotiation cannot
// lock real peers out. A negotiation takes a place when it starts and gives
// it back when it ends. Any negotiation not yet finished may make way for a
// new connection, whatever stage it waits in (the frame exchange or the
// channel's set-up, such as a TLS handshake never started):
// - a source at its own bound makes way only for itself: its oldest
//   negotiation goes;
// - when all places are taken, a source that holds the most places loses
//   its oldest negotiation (of several such sources, the one whose oldest is
//   oldest), but only when it holds at least two more than the new
//   connection's source, so that afterwards it still holds at least as many
//   as that source. Otherwise the new connection is refused.
// The places are thus shared out fairly between sources: connections from
// sources that hold many pending negotiations only take each other's
// places, and a source that holds a single one (a node negotiates its
// channels one after another) never loses it to another source. Sources
// fewer than the places cannot keep out a connection from an address
// that holds none.
//
// Thread-safety: any thread. `mutex_` is held only inside these calls, which
// call nothing outside; a negotiator calls them with its own lock held.
class PendingNegotiations {
 public:
  // Which bound a new connection met.
  enum class Bound { none, address, total };

  struct Admission {
    // The place taken; 0 when the connection is refused.
    std::uint64_t ticket = 0;
    Bound bound = Bound::none;
    // The negotiation that made way (its place is free already): the caller
    // ends it (NegotiatorImpl::evict) once it holds no lock.
    boost::shared_ptr<NegotiatorImpl> evicted;
    boost::asio::ip::address evictedSource;
    // Negotiations the evicted one's source held, itself included.
    std::uint32_t evictedSourceHeld = 0;
    // Negotiations in flight under the bound met, before this one.
    std::uint32_t pending = 0;
  };

  // Limits below 1 count as 1.
  PendingNegotiations(std::uint32_t limit, std::uint32_t perAddressLimit);
  PendingNegotiations(const PendingNegotiations&) = delete;
  PendingNegotiations& operator=(const PendingNegotiations&) = delete;

  // Takes a place for `negotiator`, whose connection came from `source`, as
  // the rules above say. O(log n) in the negotiations in flight.
  Admission admit(const boost::asio::ip::address& source,
                  const boost::weak_ptr<NegotiatorImpl>& negotiator) EXCLUDES(mutex_);
  // Gives the place back; nothing for a ticket given back or evicted already.
  void release(std::uint64_t ticket) EXCLUDES(mutex_);

  std::uint32_t inFlight() const EXCLUDES(mutex_);
  std::uint32_t inFlightFrom(const boost::asio::ip::address& source) const EXCLUDES(mutex_);
  std::uint32_t limit() const { return limit_; }
  std::uint32_t perAddressLimit() const { return perAddressLimit_; }

  // Aborts with context when the per-source records or the ranking of
  // sources disagree with the negotiations in flight, or a bound is
  // exceeded. Tests.
  void checkInvariants() const EXCLUDES(mutex_);

 private:
  struct Entry {
    boost::asio::ip::address source;
    boost::weak_ptr<NegotiatorImpl> negotiator;
  };
  // By ticket, so oldest first.
  using Entries = std::map<std::uint64_t, Entry>;
  // A source that holds places: how many, and its oldest ticket. Ordered so
  // that the first is the next to make way when all places are taken: the
  // most places held, then the oldest ticket (tickets are unique, so two
  // sources never rank equal).
  struct Rank {
    std::uint32_t held = 0;
    std::uint64_t oldest = 0;
    bool operator<(const Rank& other) const {
      return held != other.held ? held > other.held : oldest < other.oldest;
    }
  };

  // Files `ticket` from `source` as in flight.
  void insert(std::uint64_t ticket, const boost::asio::ip::address& source,
              const boost::weak_ptr<NegotiatorImpl>& negotiator) REQUIRES(mutex_);
  void erase(Entries::iterator entry) REQUIRES(mutex_);
  std::uint32_t heldBy(const boost::asio::ip::address& source) const REQUIRES(mutex_);

  const std::uint32_t limit_;
  const std::uint32_t perAddressLimit_;
  mutable kelda::Mutex mutex_;
  std::uint64_t nextTicket_ GUARDED_BY(mutex_) = 1;
  Entries entries_ GUARDED_BY(mutex_);
  // The tickets of each source that holds a place (oldest first), and the
  // sources so ranked.
  std::map<boost::asio::ip::address, std::set<std::uint64_t>> bySource_ GUARDED_BY(mutex_);
  std::set<Rank> ranking_ GUARDED_BY(mutex_);
};

// The message service's negotiator (see the top of this file). The connecting
// side is made by a peer or by the service's discover and test operations and
// started with start(); the accepting side by a listening server and started
// with startAccepted(). A timer bounds the whole negotiation.
//
// Must be owned by a boost::shared_ptr before it is started: every pending
// operation holds a reference.
//
// Runs on the I/O thread: every completion, the timer and the result callback
// run on the thread of `io`. start() may be called from any thread;
// abort(), error(), result(), endpoint() and state() from any thread; wait()
// from any thread but the I/O thread.
//
// `mutex_` guards every mutable field. It is held while socket and timer
// operations are started (none of them blocks); it is never held while the
// result callback runs or a channel is shut down. It does not cover the
// partial transfers that Boost.Asio's composed reads and writes start on the
// I/O thread, so an ending from another thread leaves the socket to the I/O
// thread (closeSocketOnItsThread). Lock order: the negotiator table's lock
// before this one.
class NegotiatorImpl : public Negotiator, public boost::enable_shared_from_this<NegotiatorImpl> {
 public:
  enum NegotiatorState : std::int32_t {
    IDLE = 0,
    CONNECTING = 1,
    SOCKET_READY = 2,
    EXCHANGING = 3,
    CAPS_RECEIVED = 4,
    CAPS_SENT = 5,
    SETTING_UP_CHANNEL = 6,
    DONE = 7,
  };

  // `io` must outlive the negotiator. `priority` and `mode` are what this
  // side asks for when it connects. `pending`, when set, bounds the accepting
  // side: startAccepted() takes a place there (or refuses the connection) and
  // the negotiator gives it back when it finishes.
  NegotiatorImpl(boost::asio::io_context& io, const Guid& localNodeId,
                 boost::shared_ptr<ChannelFactory> channelFactory, ChannelPriority priority,
                 ChannelMode mode, ResultCallback resultCallback,
                 std::chrono::milliseconds timeout = kDefaultNegotiationTimeout,
                 std::shared_ptr<PendingNegotiations> pending = nullptr);
  ~NegotiatorImpl() override;

  bool start(const boost::asio::ip::tcp::endpoint& remote,
             const boost::asio::ip::address& local) override EXCLUDES(mutex_);
  // With `pending` set, also false when the connection gets no place: the
  // socket is closed, with a rate-limited warning.
  bool startAccepted(const boost::asio::ip::tcp::endpoint& remote,
                     const boost::shared_ptr<boost::asio::ip::tcp::socket>& socket) override
      EXCLUDES(mutex_);
  // Ends an accepted negotiation that has not finished, whatever stage it is
  // in, to make way for a new connection: it fails with connection_aborted,
  // with its callback (once). The socket is closed on the I/O thread as by
  // abort(); a channel in its set-up is shut down when its set-up handler
  // comes back. False when the negotiation had finished or never started.
  // Any thread but with no lock of the caller's held that the callback may
  // take.
  bool evict() EXCLUDES(mutex_);
  // Fails the negotiation with the system error "operation canceled": when
  // it returns, the state is DONE, the place in `pending` is given back and
  // wait() returns. The socket is closed on the I/O thread, at once when
  // called there, else as a posted step; the completions it ends find DONE.
  bool abort() override EXCLUDES(mutex_);
  boost::asio::ip::tcp::endpoint endpoint() const override EXCLUDES(mutex_);

  // Blocks until the negotiation has finished (after its callback ran).
  void wait() EXCLUDES(mutex_);
  // The outcome once finished; the system error "operation in progress"
  // before.
  boost::system::error_code error() const EXCLUDES(mutex_);
  // A copy of the result; meaningful once finished.
  NegotiationResult result() const EXCLUDES(mutex_);
  NegotiatorState state() const EXCLUDES(mutex_);

  // Aborts with context when the fields contradict the state. Tests.
  void checkInvariants() const EXCLUDES(mutex_);

 private:
  // What a finished step leaves to do once the lock is released.
  struct Finish {
    bool finished = false;
    bool report = false;
    boost::shared_ptr<Channel> shutdownChannel;
    boost::system::error_code error;
    NegotiationResult result;
  };

  void onSocketConnect(const boost::system::error_code& error) EXCLUDES(mutex_);
  void onCapabilitiesSent(const boost::system::error_code& error) EXCLUDES(mutex_);
  void onHeaderReceived(const boost::intrusive_ptr<Buffer>& header,
                        const boost::system::error_code& error) EXCLUDES(mutex_);
  void onBodyReceived(const boost::intrusive_ptr<Buffer>& body,
                      const boost::system::error_code& error) EXCLUDES(mutex_);
  void onChannelSetupComplete(const boost::system::error_code& error) EXCLUDES(mutex_);
  void onTimeout(const boost::system::error_code& error) EXCLUDES(mutex_);

  void startNegoOnConnection(Finish& finish) REQUIRES(mutex_);
  void setUpChannel(Finish& finish) REQUIRES(mutex_);
  void succeed(Finish& finish) REQUIRES(mutex_);
  void fail(Finish& finish, const boost::system::error_code& error, bool report) REQUIRES(mutex_);
  // A frame from the other side was refused: a rate-limited warning, then fail.
  void refuse(Finish& finish, const boost::system::error_code& error, const std::string& reason)
      REQUIRES(mutex_);
  boost::system::error_code armTimer() REQUIRES(mutex_);
  void cancelTimer() REQUIRES(mutex_);
  // Runs what `finish` asks for: the channel shut down, the callback, the
  // done signal. EXCLUDES the lock.
  void complete(Finish& finish) EXCLUDES(mutex_);
  std::string endpointText() const REQUIRES(mutex_);
  // Gives the place in `pending_` back, if one is held.
  void releasePlace() REQUIRES(mutex_);

  const boost::shared_ptr<KeldaLogger> logger_;
  boost::asio::io_context& io_;
  const Guid localNodeId_;
  const boost::shared_ptr<ChannelFactory> channelFactory_;
  const ChannelPriority priority_;
  const ChannelMode mode_;
  const ResultCallback resultCallback_;
  const std::chrono::milliseconds timeout_;

  mutable kelda::Mutex mutex_;
  kelda::CondVar doneChanged_;
  NegotiatorState state_ GUARDED_BY(mutex_) = IDLE;
  boost::asio::ip::tcp::endpoint endpoint_ GUARDED_BY(mutex_);
  boost::shared_ptr<boost::asio::ip::tcp::socket> socket_ GUARDED_BY(mutex_);
  PeerCapabilities localCaps_ GUARDED_BY(mutex_);
  boost::shared_ptr<Channel> channel_ GUARDED_BY(mutex_);
  boost::asio::steady_timer timer_ GUARDED_BY(mutex_);
  bool done_ GUARDED_BY(mutex_) = false;
  boost::system::error_code error_ GUARDED_BY(mutex_);
  NegotiationResult result_ GUARDED_BY(mutex_);
  std::shared_ptr<PendingNegotiations> pending_ GUARDED_BY(mutex_);
  std::uint64_t ticket_ GUARDED_BY(mutex_) = 0;
};

// The maker of the connecting side's negotiators (peers, discover, test),
// each with `timeout`.
NegotiatorMaker makeNegotiatorMaker(std::chrono::milliseconds timeout = kDefaultNegotiationTimeout);

// The maker the listening servers use: its negotiators share one
// PendingNegotiations with the bounds "/Net/Messaging/MaxPendingNegotiations"
// (or `limit`, when given) and "/Net/Messaging/MaxPendingNegotiationsPerAddress"
// (read now; a value below 1 gives the default).
NegotiatorMaker makeAcceptingNegotiatorMaker(
    std::chrono::milliseconds timeout = kDefaultNegotiationTimeout,
    std::optional<std::uint32_t> limit = std::nullopt);
// The same with an explicit bound. Tests.
NegotiatorMaker makeAcceptingNegotiatorMaker(std::chrono::milliseconds timeout,
                                             std::shared_ptr<PendingNegotiations> pending);

}  // namespace net::messaging

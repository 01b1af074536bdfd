#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"
#include "net/messaging/peerruntime.h"
#include "net/messaging/reachabilitymonitor.h"

namespace net::messaging {

class PeerTable;

// The reachability datagram: "REACHABL:" and the sender's 36-character node
// identifier, 45 bytes, nothing else.
inline constexpr char kReachabilityPrefix[] = "REACHABL:";
inline constexpr std::size_t kReachabilityPrefixSize = 9;
inline constexpr std::size_t kReachabilityDatagramSize = 45;

// What a received datagram says. `unknown`: not an announcement (too short or
// another prefix); `unparsable`: the prefix, but no node identifier after it.
enum class DatagramKind { unknown, unparsable, announcement };

// Reads a received datagram of `size` bytes. On `announcement`, `sender` is
// the announced node. Bytes after the 45th are ignored. Pure; never throws.
DatagramKind readReachabilityDatagram(const std::uint8_t* data, std::size_t size, Guid& sender);

// The UDP form of the reachability monitor. One UDP socket per listen
// endpoint (same address and port as the TCP listener) receives the peers'
// announcements; every announced peer gets 45-byte datagrams from each of
// them, 10 ms after startAnnouncements(), then at a doubling interval up to
// the configured maximum, for as long as the peer is in the peer table.
//
// What the monitor records is bounded: only nodes that have a Peer in the peer
// table are recorded (a node added later is heard at its next announcement),
// and at most kMaxPairsPerPeer (remote, local) address pairs per node, the
// entry least recently refreshed making way. Announcements go to at most
// kMaxAnnouncedEndpoints endpoints per peer, preferred ones first, unicast
// addresses only. A receive error is logged (rate-limited) and receiving goes
// on, after kReceiveRetryDelay when errors come in a row. Entries not
// refreshed for 7 aging passes are forgotten.
//
// Runs on "ReachableMon": every handler (receives, sends, announcement and
// aging timers, restarts of an announcer) runs on the monitor's own I/O
// thread, named "ReachableMon". startAnnouncements() and getLocalAddresses()
// come from any thread and take `mutex_` only briefly; the monitor never calls
// out (peer table, Peer, logger aside) while holding it, so a Peer may hold its
// own lock while asking. Anything escaping a handler ends the process through
// the abort path with its text.
//
// Held by boost::shared_ptr (the message service and every Peer). start() and
// stop() from the thread that starts and stops the message service.
class UdpReachabilityMonitor : public ReachabilityMonitor,
                               public boost::enable_shared_from_this<UdpReachabilityMonitor> {
 public:
  static constexpr std::size_t kMaxPairsPerPeer = 64;
  static constexpr std::size_t kMaxAnnouncedEndpoints = 16;
  static constexpr std::chrono::milliseconds kReceiveRetryDelay{100};
  static constexpr std::chrono::milliseconds kFirstAnnouncementDelay{10};
  static constexpr std::uint32_t kMaxAge = 6;

  struct TargetKey {
    TargetKey(const Guid& peer, const boost::asio::ip::address& remoteAddress,
              const boost::asio::ip::address& localAddress);
    Guid peer;
    boost::asio::ip::address remoteAddress;
    boost::asio::ip::address localAddress;
    friend bool operator<(const TargetKey& a, const TargetKey& b);
  };
  using Reachable = std::map<TargetKey, std::uint32_t>;

  // Reads "Net/ReachabilityMonitor/AgingCycleIntervalSec" (default 10; a value
  // of 0 or less gives the default and a warning). `runtime`, when given,
  // supplies the announcement and aging timers (tests: virtual time); their
  // expiries are handed to the monitor's thread. Throws std::bad_alloc and
  // what counter registration throws.
  UdpReachabilityMonitor(const Guid& localIdentity,
                         const std::set<boost::asio::ip::tcp::endpoint>& localEndpoints,
                         boost::shared_ptr<PeerTable> peerTable,
                         std::shared_ptr<PeerRuntime> runtime = nullptr);
  ~UdpReachabilityMonitor() override;
  UdpReachabilityMonitor(const UdpReachabilityMonitor&) = delete;
  UdpReachabilityMonitor& operator=(const UdpReachabilityMonitor&) = delete;

  // Starts the thread "ReachableMon", opens and binds one UDP socket per
  // local endpoint and starts receiving and aging. Throws
  // boost::system::system_error with the system's error and the text
  // "cannot listen on <endpoint> (UDP)" (what() appends ": <reason>") when a
  // socket cannot be opened or bound; stop() then cleans up. Called once.
  void start() EXCLUDES(mutex_);
  // Stops the thread, closes the sockets, forgets every entry. Harmless twice
  // or without start(). Not on "ReachableMon".
  void stop() EXCLUDES(mutex_);

  void startAnnouncements(const Guid& peer) override EXCLUDES(mutex_);
  std::set<boost::asio::ip::address> getLocalAddresses(
      const Guid& peer, const boost::asio::ip::address& remoteAddress) override EXCLUDES(mutex_);

  // --- For tests -----------------------------------------------------------
  // The UDP endpoints bound (with the port the system chose for port 0).
  std::vector<boost::asio::ip::udp::endpoint> boundEndpoints() EXCLUDES(mutex_);
  Reachable reachable() EXCLUDES(mutex_);
  std::size_t announcerCount() EXCLUDES(mutex_);
  // Announcement sends whose completion has not run yet. A due announcement
  // is skipped while its announcer has any, so a test that steps the clock
  // waits for 0 first.
  std::size_t sendsInFlight() EXCLUDES(mutex_);
  // Makes the next `count` receive completions report an error, the way a
  // failing socket would (the datagrams received are discarded).
  void injectReceiveErrors(std::uint32_t count) EXCLUDES(mutex_);
  // Aborts with context when an entry is too old or a peer has too many.
  void checkInvariants() EXCLUDES(mutex_);

 private:
  struct Announcer {
    Guid peer;
    std::chrono::microseconds interval{0};
    std::unique_ptr<PeerTimer> timer;
    std::uint32_t pendingSends = 0;
    std::string datagram;
    std::uint64_t generation = 0;  // of the current wait
  };
  struct ReceiveContext {
    explicit ReceiveContext(boost::asio::io_context& io) : socket(io), retryTimer(io) {}
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint localEndpoint;
    boost::asio::ip::udp::endpoint senderEndpoint;
    std::array<std::uint8_t, 65536> buffer{};
    boost::asio::steady_timer retryTimer;
    std::uint32_t errorsInRow = 0;  // "ReachableMon" only
  };

  void runLoop();
  void startReceive(const std::shared_ptr<ReceiveContext>& context);
  void onReceive(const std::shared_ptr<ReceiveContext>& context,
                 const boost::system::error_code& error, std::size_t bytes) EXCLUDES(mutex_);
  void record(const std::shared_ptr<ReceiveContext>& context, const Guid& sender) EXCLUDES(mutex_);
  void armAnnouncer(const std::shared_ptr<Announcer>& announcer, std::chrono::microseconds delay)
      REQUIRES(mutex_);
  void restartAnnouncer(const Guid& peer) EXCLUDES(mutex_);
  void onAnnounceTimer(const std::shared_ptr<Announcer>& announcer, std::uint64_t generation)
      EXCLUDES(mutex_);
  void startAgingTimer() EXCLUDES(mutex_);
  void onAgingTimer() EXCLUDES(mutex_);
  std::chrono::microseconds initialInterval();
  std::chrono::microseconds maxInterval();
  // Whether a bad-input or receive-error line may be written now.
  bool allowFaultLine();

  const boost::shared_ptr<KeldaLogger> logger_;
  const Guid localIdentity_;
  const std::set<boost::asio::ip::tcp::endpoint> localEndpoints_;
  const boost::shared_ptr<PeerTable> peerTable_;
  boost::asio::io_context ioService_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  const std::shared_ptr<PeerRuntime> runtime_;
  const std::unique_ptr<PeerTimer> agingTimer_;
  std::chrono::microseconds agingInterval_{0};
  std::thread thread_;
  const boost::intrusive_ptr<Counter> announcerCountCounter_;
  const boost::intrusive_ptr<Counter> announcerBytesCounter_;

  kelda::Mutex mutex_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::uint64_t agingGeneration_ GUARDED_BY(mutex_) = 0;
  std::vector<std::shared_ptr<ReceiveContext>> receiveContexts_ GUARDED_BY(mutex_);
  std::map<Guid, std::shared_ptr<Announcer>> announcers_ GUARDED_BY(mutex_);
  Reachable reachable_ GUARDED_BY(mutex_);
  std::uint32_t injectedErrors_ GUARDED_BY(mutex_) = 0;
};

}  // namespace net::messaging

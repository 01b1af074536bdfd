#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "arbiter/testing/quorumdprocess.h"
#include "common/classlib/guid.h"
#include "net/messaging/peercapabilities.h"

// A node's connection to quorumd made by hand, as a broken or hostile
// program makes it: it negotiates one channel and then sends what the test
// gives it, raw frames included, or nothing at all. Blocking calls on the
// test's thread, each bounded by kNodeDeadline (socket time-outs), so that a
// quorumd that never answers fails the test instead of holding it.
namespace arbiter::testing {

class FakeNodeConnection {
 public:
  // Connects from `source` to `target` and negotiates a channel of priority
  // 1 for `node`: sends its negotiation frame with `caps` and reads
  // quorumd's; when `caps` asks for a secure channel (secureMode 1), makes
  // the TLS handshake as the client. error() says what failed, if anything.
  FakeNodeConnection(const std::string& source, const boost::asio::ip::tcp::endpoint& target,
                     const Guid& node, const net::messaging::PeerCapabilities& caps);
  // Closes the connection.
  ~FakeNodeConnection();
  FakeNodeConnection(const FakeNodeConnection&) = delete;
  FakeNodeConnection& operator=(const FakeNodeConnection&) = delete;

  // Empty once the channel is negotiated, else what failed.
  const std::string& error() const { return error_; }

  // The connection's own end, as quorumd sees its peer.
  boost::asio::ip::tcp::endpoint localEndpoint() const;

  // Writes `bytes` (through TLS on a secure channel); empty, or what failed.
  std::string write(const std::string& bytes);

  // Reads, and drops, what quorumd sends until it closes the connection;
  // true when it did within `deadline`, false when the deadline passed
  // first (or the connection was never made).
  bool readUntilClosed(std::chrono::seconds deadline);

 private:
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> secure_;
  std::string error_;
};

// The capabilities of a fake node's channel from `source`: one socket,
// priority 1, session negotiation 2, an endpoint at `source`. With
// `secureMode` set, the record announces secure mode and its channel asks for
// a secure (1) or a clear (0) one; without it, no secure mode is announced.
net::messaging::PeerCapabilities fakeNodeCaps(const std::string& source,
                                              std::optional<int> secureMode);

// A poison frame, and `count` ping frames (sequences 1 to `count`), as they
// travel.
std::string poisonFrame();
std::string pingFrames(std::uint32_t count);

// quorumd's endpoint.
boost::asio::ip::tcp::endpoint endpointOf(const QuorumdInstance& instance);

// The TCP sockets that process `pid` holds connected to `remote` (an IPv4
// endpoint; port 0: any port of its address), and the bytes received on them
// that it has not read yet.
struct ConnectedSockets {
  std::size_t sockets = 0;
  std::uint64_t unread = 0;
};
ConnectedSockets socketsConnectedTo(pid_t pid, const boost::asio::ip::tcp::endpoint& remote);

}  // namespace arbiter::testing

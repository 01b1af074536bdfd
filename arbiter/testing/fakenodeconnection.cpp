#include "arbiter/testing/fakenodeconnection.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/messaging/negotiatorimpl.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "net/messaging/testing/testtls.h"
#include "net/messaging/transportheader.h"

namespace arbiter::testing {

namespace {

std::string headerBytes(net::messaging::TransportHeader header) {
  header.encode();
  return std::string(reinterpret_cast<const char*>(header.bytes()),
                     net::messaging::TransportHeader::kWireSize);
}

// Both socket time-outs of `socket`: no call on it blocks for longer.
bool boundBlocking(boost::asio::ip::tcp::socket& socket, std::chrono::seconds deadline) {
  const timeval bound{static_cast<time_t>(deadline.count()), 0};
  return ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0 &&
         ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0;
}

}  // namespace

FakeNodeConnection::FakeNodeConnection(const std::string& source,
                                       const boost::asio::ip::tcp::endpoint& target,
                                       const Guid& node,
                                       const net::messaging::PeerCapabilities& caps)
    : socket_(io_) {
  boost::system::error_code error;
  socket_.open(boost::asio::ip::tcp::v4(), error);
  if (!error) socket_.bind({boost::asio::ip::make_address(source), 0}, error);
  if (!error && !boundBlocking(socket_, net::messaging::testing::kNodeDeadline)) {
    error_ = "setsockopt failed";
    return;
  }
  if (!error) socket_.connect(target, error);
  if (!error) {
    boost::asio::write(
        socket_, boost::asio::buffer(net::messaging::makeNegotiationFrame(node, caps)), error);
  }
  net::messaging::TransportHeader header;
  if (!error) boost::asio::read(socket_, boost::asio::buffer(header.bytes(), 14), error);
  if (!error) header.decode(error);
  std::string body(error ? 0 : header.bodyLength(), '\0');
  if (!error) boost::asio::read(socket_, boost::asio::buffer(body), error);
  if (!error && caps.secureMode == net::messaging::kModeSecure) {
    tls_ = net::messaging::testing::makeTestClientContext();
    secure_ =
        std::make_unique<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>>(socket_, *tls_);
    secure_->handshake(boost::asio::ssl::stream_base::client, error);
  }
  if (error) error_ = error.message();
}

FakeNodeConnection::~FakeNodeConnection() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

boost::asio::ip::tcp::endpoint FakeNodeConnection::localEndpoint() const {
  boost::system::error_code error;
  return socket_.local_endpoint(error);
}

std::string FakeNodeConnection::write(const std::string& bytes) {
  if (!error_.empty()) return error_;
  boost::system::error_code error;
  if (secure_) {
    boost::asio::write(*secure_, boost::asio::buffer(bytes), error);
  } else {
    boost::asio::write(socket_, boost::asio::buffer(bytes), error);
  }
  return error ? error.message() : std::string();
}

bool FakeNodeConnection::readUntilClosed(std::chrono::seconds deadline) {
  if (!error_.empty() || !boundBlocking(socket_, deadline)) return false;
  std::array<char, 4096> bytes{};
  for (;;) {
    boost::system::error_code error;
    if (secure_) {
      secure_->read_some(boost::asio::buffer(bytes), error);
    } else {
      socket_.read_some(boost::asio::buffer(bytes), error);
    }
    if (!error) continue;
    // The time-out of a blocking read; anything else is the end.
    return error != boost::asio::error::would_block && error != boost::asio::error::try_again;
  }
}

net::messaging::PeerCapabilities fakeNodeCaps(const std::string& source,
                                              std::optional<int> secureMode) {
  net::messaging::PeerCapabilities caps;
  caps.supportedSockets = 1;
  caps.channelPriority = net::messaging::kPriorityLow;
  caps.sessionNegotiation = 2;
  caps.nonPreferredEndpoints = {{boost::asio::ip::make_address(source), 9}};
  if (secureMode) {
    caps.secureModeSupported = true;
    caps.secureMode = static_cast<net::messaging::ChannelMode>(*secureMode);
  }
  return caps;
}

std::string poisonFrame() {
  return headerBytes(net::messaging::makePoisonHeader());
}

std::string pingFrames(std::uint32_t count) {
  std::string frames;
  for (std::uint32_t sequence = 1; sequence <= count; ++sequence) {
    net::messaging::TransportHeader header = net::messaging::makePingHeader();
    frames += headerBytes(header);
    std::uint8_t body[net::messaging::PingMessage::kWireSize];
    net::messaging::PingMessage{sequence, sequence}.writeTo(body);
    frames.append(reinterpret_cast<const char*>(body), sizeof body);
  }
  return frames;
}

boost::asio::ip::tcp::endpoint endpointOf(const QuorumdInstance& instance) {
  return {boost::asio::ip::make_address(instance.address), instance.port};
}

ConnectedSockets socketsConnectedTo(pid_t pid, const boost::asio::ip::tcp::endpoint& remote) {
  ConnectedSockets found;
  if (!remote.address().is_v4()) return found;
  const std::uint32_t address = htonl(remote.address().to_v4().to_uint());
  // The table prints the address as the number its bytes make in memory, and
  // the port as a number.
  char wanted[32];
  if (remote.port() == 0) {
    std::snprintf(wanted, sizeof wanted, "%08X:", static_cast<unsigned int>(address));
  } else {
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", static_cast<unsigned int>(address),
                  static_cast<unsigned int>(remote.port()));
  }
  // The process's sockets, by inode.
  std::set<std::string> inodes;
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(fds, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
    if (!unreadable && target.rfind("socket:[", 0) == 0) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // sl local remote st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    const bool match = remote.port() == 0 ? peer.rfind(wanted, 0) == 0 : peer == wanted;
    if (!match || inodes.count(inode) == 0) continue;
    ++found.sockets;
    const std::size_t colon = queues.find(':');
    if (colon != std::string::npos)
      found.unread += std::stoull(queues.substr(colon + 1), nullptr, 16);
  }
  return found;
}

}  // namespace arbiter::testing

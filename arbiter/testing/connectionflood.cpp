#include "arbiter/testing/connectionflood.h"

#include <array>
#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/classlib/guid.h"
#include "net/messaging/channeltypes.h"
#include "net/messaging/negotiatorimpl.h"
#include "net/messaging/peercapabilities.h"
#include "testsupport/temp_dir.h"

namespace arbiter::testing {

struct ConnectionFlood::Slot {
  Slot(boost::asio::io_context& io, boost::asio::ip::address from)
      : socket(io), retry(io), source(std::move(from)) {}
  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer retry;
  const boost::asio::ip::address source;
  std::array<char, 512> bytes{};
};

ConnectionFlood::ConnectionFlood(const boost::asio::ip::tcp::endpoint& target,
                                 const std::vector<std::string>& sources, int perSource,
                                 std::string opening)
    : target_(target), opening_(std::move(opening)) {
  for (const std::string& source : sources) {
    for (int i = 0; i < perSource; ++i) {
      slots_.push_back(std::make_unique<Slot>(io_, boost::asio::ip::make_address(source)));
    }
  }
  for (const auto& slot : slots_) {
    boost::asio::post(io_, [this, s = slot.get()] { connect(*s); });
  }
  thread_ = std::thread([this] { io_.run(); });
}

ConnectionFlood::~ConnectionFlood() {
  io_.stop();
  thread_.join();
  // The sockets close with the slots; their handlers never run.
  slots_.clear();
}

std::string ConnectionFlood::summary() const {
  return std::to_string(connected()) + " of " + std::to_string(size()) +
         " flood connections open, " + std::to_string(closedByServer()) +
         " closed by the server and opened again, " + std::to_string(failedConnects()) +
         " failed connects";
}

bool ConnectionFlood::waitForFullStrength(std::chrono::milliseconds deadline) const {
  return testsupport::waitUntil([&] { return connected() >= size() * 9 / 10; }, deadline) &&
         testsupport::waitUntil([&] { return closedByServer() >= size(); }, deadline);
}

std::chrono::milliseconds peerWhileFlooded(net::messaging::testing::NodeProcess& node,
                                           const QuorumdInstance& quorumd, std::string& last) {
  const auto start = std::chrono::steady_clock::now();
  const bool in = testsupport::waitUntil(
      [&] {
        last = node.command("peer " + quorumd.guid + " " + quorumd.endpoint());
        return last == "ok";
      },
      net::messaging::testing::kNodeDeadline);
  if (!in) return std::chrono::milliseconds(-1);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

void ConnectionFlood::connect(Slot& slot) {
  boost::system::error_code error;
  slot.socket.close(error);
  slot.socket.open(boost::asio::ip::tcp::v4(), error);
  if (!error) slot.socket.bind({slot.source, 0}, error);
  const auto retry = [this, &slot] {
    ++failedConnects_;
    // A pause, so that a target that refuses does not make this spin.
    slot.retry.expires_after(std::chrono::milliseconds(20));
    slot.retry.async_wait([this, &slot](const boost::system::error_code& waited) {
      if (!waited) connect(slot);
    });
  };
  if (error) {
    retry();
    return;
  }
  slot.socket.async_connect(target_, [this, &slot, retry](const boost::system::error_code& made) {
    if (made) {
      retry();
      return;
    }
    ++connected_;
    open(slot);
  });
}

void ConnectionFlood::open(Slot& slot) {
  if (opening_.empty()) {
    readUntilClosed(slot);
    return;
  }
  boost::asio::async_write(slot.socket, boost::asio::buffer(opening_),
                           [this, &slot](const boost::system::error_code& error, std::size_t) {
                             if (error) {
                               closed(slot);
                             } else {
                               readUntilClosed(slot);
                             }
                           });
}

void ConnectionFlood::readUntilClosed(Slot& slot) {
  // Idle: it sends nothing, and reads (what the server sends first, its
  // negotiation frame) only to learn that the server closed it.
  slot.socket.async_read_some(boost::asio::buffer(slot.bytes),
                              [this, &slot](const boost::system::error_code& error, std::size_t) {
                                if (!error) {
                                  readUntilClosed(slot);
                                  return;
                                }
                                closed(slot);
                              });
}

void ConnectionFlood::closed(Slot& slot) {
  --connected_;
  ++closedByServer_;
  connect(slot);
}

std::string secureNegotiationFrame(const std::string& node) {
  net::messaging::PeerCapabilities caps;
  caps.supportedSockets = 3;
  caps.channelPriority = net::messaging::kPriorityLow;
  caps.sessionNegotiation = 2;
  caps.secureModeSupported = true;
  caps.secureMode = net::messaging::kModeSecure;
  return net::messaging::makeNegotiationFrame(Guid::fromString(node), caps);
}

std::vector<std::string> floodSources(int second, int count) {
  std::vector<std::string> sources;
  for (int i = 0; i < count; ++i) {
    sources.push_back("127." + std::to_string(second) + "." + std::to_string(i / 250) + "." +
                      std::to_string(1 + i % 250));
  }
  return sources;
}

}  // namespace arbiter::testing

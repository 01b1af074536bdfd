#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "arbiter/testing/quorumdprocess.h"
#include "net/messaging/testing/testnodeprocess.h"

// A flood of idle connections as a hostile or broken program makes them:
// `perSource` connections from each of the loopback source addresses
// given, which send `opening` once connected (nothing when empty) and then
// nothing more, and each of which is opened again as soon as the server
// closes it. It runs on a thread of its own from construction to
// destruction. The process must be able to hold a descriptor for each.
//
// Thread-safety: construction and destruction on one thread; the counts
// from any.
namespace arbiter::testing {

class ConnectionFlood {
 public:
  ConnectionFlood(const boost::asio::ip::tcp::endpoint& target,
                  const std::vector<std::string>& sources, int perSource, std::string opening = {});
  // Stops the thread and closes every connection.
  ~ConnectionFlood();
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // Connections in all.
  std::size_t size() const { return slots_.size(); }
  // Connections made and not yet closed by the server.
  std::size_t connected() const { return connected_.load(); }
  // Connections the server closed (each was opened again).
  std::uint64_t closedByServer() const { return closedByServer_.load(); }
  // Attempts to connect that failed (each tried again after a short pause).
  std::uint64_t failedConnects() const { return failedConnects_.load(); }
  // The three counts, for failure messages.
  std::string summary() const;
  // Waits until the flood runs at full strength: nine in ten of its
  // connections are open, and the server has closed as many as there are
  // (each opened again). False when `deadline` passed first.
  bool waitForFullStrength(std::chrono::milliseconds deadline) const;

 private:
  struct Slot;
  void connect(Slot& slot);
  // Sends `opening_`, then reads until the server closes.
  void open(Slot& slot);
  void readUntilClosed(Slot& slot);
  // The server closed the connection: counted, and opened again.
  void closed(Slot& slot);

  boost::asio::io_context io_;
  const boost::asio::ip::tcp::endpoint target_;
  const std::string opening_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<std::size_t> connected_{0};
  std::atomic<std::uint64_t> closedByServer_{0};
  std::atomic<std::uint64_t> failedConnects_{0};
  std::thread thread_;
};

// A well-formed negotiation frame of node `node` that asks for a secure
// channel: a flood connection that sends it and never starts TLS holds the
// server in its TLS set-up until the negotiation times out.
std::string secureNegotiationFrame(const std::string& node);

// `count` loopback source addresses of their own, 127.<second>.x.y, which no
// other test uses as a source ("127.<second>.0.1" and on).
std::vector<std::string> floodSources(int second, int count);

// How long the test node took to be let in by quorumd (its "peer" command
// answered "ok"), asking again until kNodeDeadline; -1 ms when it never
// was. `last` is the node's last answer.
std::chrono::milliseconds peerWhileFlooded(net::messaging::testing::NodeProcess& node,
                                           const QuorumdInstance& quorumd, std::string& last);

}  // namespace arbiter::testing

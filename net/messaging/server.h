#pragma once

namespace net::messaging {

// A listener that accepts the connections of peer nodes on one endpoint for
// as long as it runs.
class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Begins listening; failures throw.
  virtual void start() = 0;
  // Stops accepting new connections.
  virtual void stop() = 0;
  virtual ~Server() = default;
};

}  // namespace net::messaging

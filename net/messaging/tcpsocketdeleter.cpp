#include "net/messaging/tcpsocketdeleter.h"

namespace net::messaging {

void TcpSocketDeleter::operator()(boost::asio::ip::tcp::socket* socket) const noexcept {
  if (socket == nullptr) return;
  if (socket->is_open()) {
    // The other side sees an orderly end rather than a reset where possible;
    // a socket that never connected refuses the shutdown, which is fine.
    boost::system::error_code ignored;
    socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
  }
  delete socket;
}

boost::shared_ptr<boost::asio::ip::tcp::socket> makeSharedTcpSocket(boost::asio::io_context& io) {
  return boost::shared_ptr<boost::asio::ip::tcp::socket>(new boost::asio::ip::tcp::socket(io),
                                                         TcpSocketDeleter());
}

}  // namespace net::messaging

#include "net/messaging/tcpsocketdeleter.h"

#include <boost/asio/dispatch.hpp>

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

void closeSocketOnItsThread(const boost::shared_ptr<boost::asio::ip::tcp::socket>& socket) {
  boost::asio::dispatch(socket->get_executor(), [socket] {
    boost::system::error_code ignored;
    socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
  });
}

}  // namespace net::messaging

/*
 * Takes the descriptor out of one socket object and wraps it in another on the target executor,
 * which then replaces the caller's.
 */
#include "wsframe/move_socket.h"

#include <unistd.h>

namespace rerudad::wsframe {

using tcp = boost::asio::ip::tcp;

boost::system::error_code MoveSocket(tcp::socket& socket, const boost::asio::any_io_executor& to) {
  boost::system::error_code ec;
  const auto endpoint = socket.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return ec;
  }
  // The descriptor leaves the old reactor before the new one takes it.
  const auto fd = socket.release(ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return ec;
  }
  tcp::socket moved(to);
  moved.assign(endpoint.protocol(), fd, ec);
  // After the release no socket object owns the descriptor, so a failed assign would leak it
  // without this close.
  if (ec) {
    ::close(fd);
    return ec;
  }
  socket = std::move(moved);
  return {};
}

}  // namespace rerudad::wsframe

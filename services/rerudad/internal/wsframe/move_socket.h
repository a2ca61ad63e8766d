#pragma once
// Moves a connected TCP socket to another executor's reactor, so that its operations run where
// that executor's thread does. Nothing may be pending on it. On failure the socket is left
// closed and the error returned.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace rerudad::wsframe {

boost::system::error_code MoveSocket(boost::asio::ip::tcp::socket& socket,
                                     const boost::asio::any_io_executor& to);

}  // namespace rerudad::wsframe

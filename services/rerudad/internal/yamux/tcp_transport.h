#pragma once
// A Transport over a connected TCP socket (Nagle off). Not thread-safe beyond the Transport rules.

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "yamux/transport.h"

namespace rerudad::yamux {

std::unique_ptr<Transport> MakeTcpTransport(boost::asio::ip::tcp::socket socket);

}  // namespace rerudad::yamux

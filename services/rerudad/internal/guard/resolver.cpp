/*
 * Asks getaddrinfo, through Asio's resolver, for a name's addresses and returns them as a plain
 * list. Bad names and failed lookups become error results.
 */
#include "guard/resolver.h"

#include "guard/address.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace rerudad::guard {
namespace {

namespace asio = boost::asio;

class System final : public Resolver {
 public:
  asio::awaitable<corvane::Result<std::vector<Address>>> LookupNetIP(std::string host) override {
    // getaddrinfo stops at a NUL: never look up a name other than the one given.
    if (HostHasControl(host)) co_return corvane::fail("lookup: the host holds a control character");
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    // as_tuple delivers a lookup failure as a value, not an exception.
    auto [ec, results] =
        co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return corvane::fail("lookup " + host + ": " + ec.message());
    std::vector<Address> out;
    for (const auto& entry : results) {
      const Address a = entry.endpoint().address();
      // A linear search drops repeats and keeps the order, which matters because the dialer tries
      // addresses in turn.
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    co_return out;
  }
};

}  // namespace

std::shared_ptr<Resolver> systemResolver() { return std::make_shared<System>(); }

}  // namespace rerudad::guard

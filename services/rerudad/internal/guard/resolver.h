#pragma once
// Name lookup for the guarded dialer. The guard asks for every address of a name and checks each
// one itself; tests replace the resolver to script answers. Implementations must be safe to call
// from several coroutines at once.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "corvane/common/error.h"
#include "guard/address.h"

namespace rerudad::guard {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every IPv4 and IPv6 address of `host`, in the resolver's order, without repeats; an error
  // whose text says why the lookup failed. Runs on the calling coroutine's executor.
  virtual boost::asio::awaitable<corvane::Result<std::vector<Address>>> LookupNetIP(
      std::string host) = 0;
};

// The system's resolver (getaddrinfo, through Asio); nothing is cached.
std::shared_ptr<Resolver> systemResolver();

}  // namespace rerudad::guard

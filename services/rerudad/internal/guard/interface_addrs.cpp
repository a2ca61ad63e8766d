/*
 * Walks the linked list that getifaddrs allocates and copies each IPv4 or IPv6 address out by its
 * bytes, so the returned vector keeps no pointer into that list.
 */
#include "guard/interface_addrs.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace rerudad::guard {

corvane::Result<std::vector<Address>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return corvane::fail(std::string("list interface addresses: ") + std::strerror(errno));
  }
  // Frees the list on each way out, also if growing the vector throws.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
  namespace ip = boost::asio::ip;
  std::vector<Address> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may give an entry without an address.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      out.emplace_back(ip::address_v4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      // The scope is kept because the same link-local address can exist on several interfaces.
      out.emplace_back(ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  return out;
}

}  // namespace rerudad::guard

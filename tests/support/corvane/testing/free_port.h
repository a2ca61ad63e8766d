#pragma once
// Test helper: a loopback TCP port to hand to a program before the program binds it. It lies
// outside the kernel's ephemeral range (which outgoing connections draw from), the reserved
// ports and the shell's backend ports 47080-47083; nothing is bound to it at the call; and an
// exclusive lock file under /tmp/corvane-test-ports keeps it from every other test process
// (the Python helper tests/support/free_port.py takes the same locks) until this process ends.
// Throws std::runtime_error when no such port can be had.

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane::testing {

std::uint16_t free_port();

// The ports free_port may hand out, ascending, given the texts of
// /proc/sys/net/ipv4/ip_local_port_range ("32768\t60999") and ip_local_reserved_ports
// ("48270-48279,50000").
std::vector<std::uint16_t> free_port_candidates(std::string_view ephemeral,
                                                std::string_view reserved);

}  // namespace corvane::testing

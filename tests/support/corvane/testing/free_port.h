#pragma once
// Test helper: a loopback TCP port that nothing listens on at the moment of the call (the
// system picks it). Another process may take it afterwards; tests that need certainty bind it.
// Throws std::runtime_error when no socket can be had.

#include <cstdint>

namespace corvane::testing {

std::uint16_t free_port();

}  // namespace corvane::testing

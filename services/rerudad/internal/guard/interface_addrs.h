#pragma once
// This computer's addresses: those of every network interface. Thread-safe.

#include <vector>

#include "corvane/common/error.h"
#include "guard/address.h"

namespace rerudad::guard {

// Fails only when the system cannot list its interfaces; entries that are not IPv4 or IPv6
// addresses are skipped.
corvane::Result<std::vector<Address>> InterfaceAddrs();

}  // namespace rerudad::guard

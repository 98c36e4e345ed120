#pragma once

// Clocks for the suites: what a test hands the engine in place of the
// process's clocks.

#include <chrono>
#include <cstdint>

#include "platform/environment.h"

namespace orlo::testing {

// The system's clocks, for a test that does not look at the time.
inline const platform::Clocks& system_clocks() {
  static const platform::Clocks clocks = platform::Clocks::system();
  return clocks;
}

inline std::chrono::system_clock::time_point unix_time(std::uint64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<long long>(seconds)));
}

// The system's steady clock, and a wall clock that always reads `seconds`.
inline platform::Clocks fixed_clocks(std::uint64_t seconds) {
  platform::Clocks clocks = platform::Clocks::system();
  clocks.wall = [at = unix_time(seconds)] { return at; };
  return clocks;
}

}  // namespace orlo::testing

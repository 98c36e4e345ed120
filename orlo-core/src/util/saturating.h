#pragma once

#include <cstdint>
#include <limits>

namespace orlo {

// a + b, stopping at the largest value instead of wrapping: counts and sizes
// that overflow are shown as "at least this much", never as small numbers.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace orlo

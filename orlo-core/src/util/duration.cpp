/*
 * Prints a duration in the largest unit, from seconds down to nanoseconds, that fits into it, with
 * the remainder as a decimal fraction.
 */
#include "util/duration.h"

#include <fmt/format.h>
#include <cstdint>

namespace orlo {

namespace {

// whole.fraction with the fraction written in `digits` digits, trailing zeros dropped.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, int digits, const char* unit) {
  std::string out = fmt::format("{}", whole);
  if (fraction != 0) {
    // Zero padding keeps the place value: 1'050'000'000 ns leaves 50'000'000, padded to
    // "050000000" and trimmed to "05", giving "1.05s".
    std::string frac = fmt::format("{:0{}}", fraction, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and prints "0ns".
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3, "\xC2\xB5s");
  return decimal(ns, 0, 0, "ns");
}

}  // namespace orlo

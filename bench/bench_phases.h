#pragma once

// What the drivers that time several phases in one process share: a steady
// clock, and the process's write counters, to tell which phase wrote what.

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace bench {

using Clock = std::chrono::steady_clock;

inline std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

inline std::uint64_t us_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

struct Written {
  std::uint64_t wchar = 0;
  std::uint64_t write_bytes = 0;
  Written operator-(const Written& o) const { return {wchar - o.wchar, write_bytes - o.write_bytes}; }
  Written& operator+=(const Written& o) {
    wchar += o.wchar;
    write_bytes += o.write_bytes;
    return *this;
  }
};

inline Written written_so_far() {
  Written w;
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") w.wchar = value;
    if (key == "write_bytes:") w.write_bytes = value;
  }
  return w;
}

inline void print_phase(std::string_view phase, const Written& w) {
  fmt::print("phase {}: wchar {} write_bytes {}\n", phase, w.wchar, w.write_bytes);
}

}  // namespace bench

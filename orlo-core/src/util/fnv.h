#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orlo {

// 64-bit FNV-1a of the bytes: the hash behind ids derived from paths.
constexpr std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The hash as 16 lower-case hexadecimal digits.
std::string fnv1a64_hex(std::string_view bytes);

}  // namespace orlo

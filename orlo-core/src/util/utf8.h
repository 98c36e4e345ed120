#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orlo::utf8 {

// One decoded character: a code point of `len` bytes, or, when `valid` is
// false, the `len` bytes of one maximal ill-formed subpart (at least one byte).
struct Char {
  char32_t cp = 0;
  std::size_t len = 1;
  bool valid = true;
};

// Decodes the character that starts at byte `i` of `s` (i < s.size()).
Char decode(std::string_view s, std::size_t i);

bool is_valid(std::string_view s);

// The text with each maximal ill-formed subpart replaced by U+FFFD.
std::string lossy(std::string_view s);

// Appends the UTF-8 form of a code point.
void append(std::string& out, char32_t cp);

// Whether Unicode gives the code point the White_Space property.
bool is_white_space(char32_t cp);

// `text` without Unicode white space at either end (invalid UTF-8 bytes are
// not white space).
std::string_view trim_white_space(std::string_view text);

}  // namespace orlo::utf8

/*
 * Walks pattern and text in step without recursion or allocation, keeping one saved position to
 * return to on a mismatch.
 */
#include "util/wildcard.h"

#include <cstddef>

namespace orlo::wildcard {

bool matches(std::string_view pattern, std::string_view text) {
  // Iterative match with one back-track point: the last "*" seen.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (star != std::string_view::npos) {
      // With "*ab" on "aab", the mismatch at text byte 1 restarts "ab" there, and the match
      // succeeds.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace orlo::wildcard

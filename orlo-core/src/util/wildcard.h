#pragma once

#include <string_view>

namespace orlo::wildcard {

// Whether `text` matches `pattern` as a whole, byte for byte: "*" stands for
// any run of bytes (none too), "?" for any one byte, every other byte for
// itself. Nothing is escaped and "/" is an ordinary byte.
bool matches(std::string_view pattern, std::string_view text);

}  // namespace orlo::wildcard

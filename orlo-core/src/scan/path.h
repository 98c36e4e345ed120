#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orlo::scan::path {

// "~" gives the home folder; "~/rest" the home folder joined with rest (an
// absolute rest replaces it, "~/" keeps a trailing "/"); anything else,
// "~user/x" included, is returned unchanged.
std::string expand_tilde(std::string_view raw, std::string_view home);

// Whole seconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t unix_time_now();
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// True when the last component is a name that starts with "."; false for "/",
// a path ending in "..", and a name that is not UTF-8.
bool is_hidden(std::string_view path);

}  // namespace orlo::scan::path

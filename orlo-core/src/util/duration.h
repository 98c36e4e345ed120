#pragma once

#include <chrono>
#include <string>

namespace orlo {

// A duration as the system prints it: "300s", "1.5s", "250ms", "12µs", "7ns";
// the fraction has no trailing zeros.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace orlo

/*
 * Zero-pads the hash so that small values keep the full width.
 */
#include "util/fnv.h"

#include <fmt/format.h>

namespace orlo {

std::string fnv1a64_hex(std::string_view bytes) { return fmt::format("{:016x}", fnv1a64(bytes)); }

}  // namespace orlo

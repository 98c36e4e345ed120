#include "mounts.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "platform/mounts.h"

namespace vantor::mounts {
namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

std::vector<std::string> parse_mountinfo(std::string_view text) { return orlo::platform::parse_mountinfo(text); }

orlo::Result<std::vector<std::string>> read_mount_points() { return orlo::platform::read_mount_points(); }

orlo::Result<DiskSnapshot> measure_volume(const std::string& mount_point) {
  struct statvfs st {};
  while (::statvfs(mount_point.c_str(), &st) != 0) {
    if (errno != EINTR) return orlo::Error::os(errno);
  }
  return DiskSnapshot{
      .available_bytes = saturating_mul(st.f_bavail, st.f_frsize),
      .total_bytes = saturating_mul(st.f_blocks, st.f_frsize),
  };
}

}  // namespace vantor::mounts

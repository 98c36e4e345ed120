/*
 * Lists the mount points left once kernel file systems are filtered out, and measures the total
 * and available bytes of the volume at a given path.
 */
#include "mounts.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "fs/files.h"
#include "fs/mounts.h"

namespace vantor::mounts {
namespace {

// Kernel file systems: they hold no user data and never hold a home folder.
constexpr std::array<std::string_view, 19> kKernelTypes = {
    "proc",        "sysfs",    "devpts",     "cgroup", "cgroup2",   "securityfs", "debugfs",
    "tracefs",     "configfs", "fusectl",    "mqueue", "hugetlbfs", "pstore",     "bpf",
    "binfmt_misc", "autofs",   "rpc_pipefs", "nsfs",   "efivarfs",
};

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Tests by division, since the product itself could wrap: 2^33 times 2^31 would come out as 0,
  // but 2^31 exceeds max / 2^33, so the maximum is returned. The zero test guards that division.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

std::vector<std::string> parse_mountinfo(std::string_view text) {
  std::vector<std::string> out;
  for (auto& m : orlo::fs::mounts::parse_mountinfo(text)) {
    if (std::find(kKernelTypes.begin(), kKernelTypes.end(), m.type) != kKernelTypes.end()) continue;
    out.push_back(std::move(m.point));
  }
  return out;
}

orlo::Result<std::vector<std::string>> read_mount_points() {
  ORLO_TRY(const std::string text, orlo::fs::read_file("/proc/self/mountinfo"));
  return parse_mountinfo(text);
}

orlo::Result<DiskSnapshot> measure_volume(const std::string& mount_point) {
  struct statvfs st {};
  while (::statvfs(mount_point.c_str(), &st) != 0) {
    // A signal can interrupt the call, which is then simply repeated; any other error ends the
    // loop.
    if (errno != EINTR) return orlo::Error::os(errno);
  }
  // Both counts are in units of f_frsize. f_bavail leaves out blocks reserved for privileged
  // users, so the available figure can be lower than the free space.
  return DiskSnapshot{
      .available_bytes = saturating_mul(st.f_bavail, st.f_frsize),
      .total_bytes = saturating_mul(st.f_blocks, st.f_frsize),
  };
}

}  // namespace vantor::mounts

/*
 * Reduces the mount table to the mount points that may hold user data. Text handed in and the
 * running process's own table go through the same filter, so both give the same answer for the
 * same mounts.
 */
#include "platform/mounts.h"

#include <algorithm>
#include <array>

#include "fs/mounts.h"

namespace orlo::platform {
namespace {

// Kernel file systems: they hold no user data and never hold a home folder.
constexpr std::array<std::string_view, 19> kKernelTypes = {
    "proc",        "sysfs",    "devpts",     "cgroup", "cgroup2",   "securityfs", "debugfs",
    "tracefs",     "configfs", "fusectl",    "mqueue", "hugetlbfs", "pstore",     "bpf",
    "binfmt_misc", "autofs",   "rpc_pipefs", "nsfs",   "efivarfs",
};

std::vector<std::string> user_points(std::vector<fs::mounts::Mount> table) {
  std::vector<std::string> out;
  for (auto& m : table) {
    // Compares the whole type name, which is why cgroup and cgroup2 are both listed; a tmpfs mount
    // stays in.
    if (std::find(kKernelTypes.begin(), kKernelTypes.end(), m.type) != kKernelTypes.end()) continue;
    out.push_back(std::move(m.point));
  }
  return out;
}

}  // namespace

std::vector<std::string> parse_mountinfo(std::string_view text) {
  return user_points(fs::mounts::parse_mountinfo(text));
}

Result<std::vector<std::string>> read_mount_points() {
  ORLO_TRY(auto table, fs::mounts::read_mountinfo());
  return user_points(std::move(table));
}

}  // namespace orlo::platform

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "seams.h"
#include "util/result.h"

// The mounted volumes as the system lists them.
namespace vantor::mounts {

// The mount points of /proc/self/mountinfo's text, in its order, with the
// octal escapes undone, leaving out the kernel's own file systems (proc,
// sysfs, cgroup and the like), which hold no user data.
std::vector<std::string> parse_mountinfo(std::string_view text);
// parse_mountinfo of the running process's table.
orlo::Result<std::vector<std::string>> read_mount_points();
// statvfs of one mount point: f_blocks and f_bavail, each times f_frsize.
orlo::Result<DiskSnapshot> measure_volume(const std::string& mount_point);

}  // namespace vantor::mounts

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

// The mounted file systems as the system lists them.
namespace orlo::platform {

// The mount points of /proc/self/mountinfo's text, in its order, with the
// octal escapes undone, leaving out the kernel's own file systems (proc,
// sysfs, cgroup and the like), which hold no user data.
std::vector<std::string> parse_mountinfo(std::string_view text);
// parse_mountinfo of the running process's table.
Result<std::vector<std::string>> read_mount_points();

}  // namespace orlo::platform

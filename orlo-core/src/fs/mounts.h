#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

// What the system has mounted where. A tree that holds a mount point holds
// what another file system (or another part of the same one, bound there)
// shows: moving it would carry that along, removing it would remove what
// the mount shows. The device number tells another file system; only the
// mount itself tells a bind mount of the same one.
namespace orlo::fs::mounts {

// One line of /proc/self/mountinfo.
struct Mount {
  std::string point;  // the mount point, its octal escapes undone
  std::string type;   // the file system type
  friend bool operator==(const Mount&, const Mount&) = default;
};

// The mounts of a mountinfo text, in its order; lines it cannot read are
// passed over.
std::vector<Mount> parse_mountinfo(std::string_view text);
// parse_mountinfo of the running process's table.
Result<std::vector<Mount>> read_mountinfo();

// The id of the mount the open file `fd` lies on: statx's STATX_MNT_ID
// where the kernel gives it, else the "mnt_id:" of /proc/self/fdinfo; none
// when neither answers. Two folders of one tree with different ids: the
// one below is a mount point (a bind mount of the same file system too).
std::optional<std::uint64_t> mount_id(int fd);

// The first mount point of the process's table at or below `path`, the path
// taken with its parent's links resolved (a final link is not followed:
// moving or removing a link never reaches what it leads to); none when
// there is none, or when the path cannot be resolved.
Result<std::optional<std::string>> mount_point_within(const std::string& path);

}  // namespace orlo::fs::mounts

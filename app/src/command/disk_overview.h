#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "command/disk_records.h"
#include "seams.h"
#include "state.h"
#include "util/result.h"

// Which mounted volume holds a path, as the disk commands decide it, and how
// full that volume is. Unlike the disk monitor's choice, paths are compared
// resolved, and the data volume of a macOS system disk counts as "/".
namespace vantor::command {

// The engine service's home folder, copied under its lock and nothing else;
// AppState::with_service's texts when the lock cannot be taken.
orlo::Result<std::string> service_home(state::AppState& state);

// `path` with its links and "." and ".." parts resolved by the file system
// (unchanged when that fails, e.g. for a missing path); then a leading
// "/System/Volumes/Data" (by whole components) becomes "/", so
// "/System/Volumes/Data/Users/a" gives "/Users/a".
std::string comparable_disk_path(std::string_view path);

// The index of the mount point holding `path`: among those whose comparable
// form is a prefix of the comparable path by whole components, the one whose
// reported text is longest in bytes, the later of equally long ones.
// "no disk found for path {}" with the comparable path otherwise.
orlo::Result<std::size_t> disk_for_path(std::string_view path, const std::vector<std::string>& mount_points);

// The figures of a volume of `total_bytes` with `available_bytes` free;
// "failed to read disk capacity" for a total of 0.
orlo::Result<DiskOverviewCommandResponse> disk_overview_of(std::uint64_t total_bytes, std::uint64_t available_bytes);

// disk_for_path over the sources' mount points, then that volume's figures.
orlo::Result<DiskOverviewCommandResponse> disk_overview_for_path(std::string_view path,
                                                                 const std::vector<DiskOverviewSource>& sources);

// The same over the volumes mounted now: lists them through the seams and
// measures only the chosen one. A list or a measurement that cannot be read
// answers "failed to read disk capacity", like a volume without capacity.
orlo::Result<DiskOverviewCommandResponse> read_disk_overview(std::string_view path, const Seams& seams);

}  // namespace vantor::command

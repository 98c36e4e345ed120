#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "analyzer/service.h"
#include "command/disk_records.h"
#include "platform/places.h"
#include "util/pathx.h"

// The disk-space analysis: a fixed table of well-known folders under the
// home folder, each measured from metadata alone (no file is opened), in
// three sections. It reads the file system and changes nothing.
namespace vantor::command {

// One row of the table. `path` is the row's components below the home
// folder, joined by "/".
struct DiskSpaceRow {
  std::string_view key;
  std::string_view label;
  std::string_view path;
  std::string_view kind;
  std::string_view note;
};

struct DiskSpaceSectionRows {
  std::string_view key;
  std::string_view title;
  std::string_view subtitle;
  std::span<const DiskSpaceRow> rows;
};

// The three sections in their order: home (18 rows), library (8),
// developer (14, every path of which also occurs in the first two).
std::span<const DiskSpaceSectionRows> disk_space_sections();

// Whether a row is left out unless Full Disk Access is granted.
bool needs_full_disk_access(std::string_view key);

// Entries one walk examines at most.
inline constexpr std::uint64_t kWalkLimit = 50'000;

using MeasuredSize = orlo::analyzer::service::TreeSize;

// What one analysis measured, by path (equal by components), so that a
// path of several rows is walked once.
using MeasuredPaths = std::map<std::string, MeasuredSize, orlo::pathx::Less>;

// The size under `path`, from the memo when it holds the path; else
// measured by the engine (measure_tree, kWalkLimit entries at most) and kept
// there (0 and 0 too).
MeasuredSize measure_disk_path(const std::string& path, MeasuredPaths& memo);

// One section: its rows measured in table order (the seven rows needing
// Full Disk Access left out unless `full_disk_access_granted`), a row that
// measured 0 bytes and 0 skipped left out, the rest largest first, equal
// sizes by label bytes (stable), with saturating totals.
// A row names its folder as macOS has it; it measures that folder's places
// here (platform/places.h), summed, and shows the first that holds anything;
// a row whose folder has no place here gives no entry.
DiskSpaceAnalysisSection build_analysis_section(const orlo::platform::places::Places& places, std::string_view key,
                                                std::string_view title, std::string_view subtitle,
                                                std::span<const DiskSpaceRow> rows, bool full_disk_access_granted,
                                                MeasuredPaths& memo);
// The same with the XDG folders' defaults under `home`.
DiskSpaceAnalysisSection build_analysis_section(const std::string& home, std::string_view key, std::string_view title,
                                                std::string_view subtitle, std::span<const DiskSpaceRow> rows,
                                                bool full_disk_access_granted, MeasuredPaths& memo);

// The three sections with one memo, those without entries dropped, after
// the overview.
DiskSpaceAnalysisCommandResponse build_disk_space_analysis(const orlo::platform::places::Places& places,
                                                           const DiskOverviewCommandResponse& overview,
                                                           bool full_disk_access_granted, MeasuredPaths& memo);
// The same with the XDG folders' defaults under `home`.
DiskSpaceAnalysisCommandResponse build_disk_space_analysis(const std::string& home,
                                                           const DiskOverviewCommandResponse& overview,
                                                           bool full_disk_access_granted, MeasuredPaths& memo);

}  // namespace vantor::command

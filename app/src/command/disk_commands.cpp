/*
 * Answers how full the volume holding the home folder is, where that folder lies and whether Full
 * Disk Access is granted. For the overview, the home path is copied from the engine service first;
 * a job then lists the mount points, picks one by comparing resolved paths, and measures that one.
 * Errors pass straight up to the command's answer. The path comparison and the arithmetic stand
 * apart from the seams, so they also work on a ready list of sources.
 */
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "command/commands.h"
#include "command/disk_overview.h"
#include "command/disk_records.h"
#include "fs/files.h"
#include "serial/json.h"
#include "util/pathx.h"
#include "util/utf8.h"

// How full the home folder's volume is, whether Full Disk Access was given,
// and which folder is the home.
namespace vantor::command {
namespace {

// Where macOS mounts the writable half of the system disk; the files seen
// under "/" live there.
constexpr std::string_view kDataVolume = "/System/Volumes/Data";
// The root counts as a component of its own, so this is also the index of the first part below the
// data volume.
constexpr std::size_t kDataVolumeComponents = 4;  // "/", "System", "Volumes", "Data"

orlo::Error capacity_error() { return orlo::Error::message("failed to read disk capacity"); }

}  // namespace

orlo::Result<std::string> service_home(state::AppState& state) {
  return state.with_service(
      [](const orlo::analyzer::service::OrloService& held) -> orlo::Result<std::string> { return held.home(); });
}

// "/System/Volumes/Data/Users/a" has six components, of which indices 4 and 5 are kept, giving
// "/Users/a". The mount point itself has only four, so the loop adds nothing and the result is
// "/".
std::string comparable_disk_path(std::string_view path) {
  std::string resolved = orlo::fs::real_path(path).value_or(std::string(path));
  if (!orlo::pathx::starts_with(resolved, kDataVolume)) return resolved;
  const auto parts = orlo::pathx::components(resolved);
  std::string out = "/";
  for (std::size_t i = kDataVolumeComponents; i < parts.size(); ++i) {
    if (i > kDataVolumeComponents) out += '/';
    out += parts[i];
  }
  return out;
}

// For "/Users/a" with "/" and "/System/Volumes/Data" mounted, both compare as "/" and match; the
// second is taken because its reported text has 20 bytes against 1.
orlo::Result<std::size_t> disk_for_path(std::string_view path, const std::vector<std::string>& mount_points) {
  const std::string target = comparable_disk_path(path);
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < mount_points.size(); ++i) {
    if (!orlo::pathx::starts_with(target, comparable_disk_path(mount_points[i]))) continue;
    // The reported text decides, not the comparable one: the data volume
    // ("/" when compared) wins over "/" and over shorter mount points.
    if (!chosen || mount_points[i].size() >= mount_points[*chosen].size()) chosen = i;
  }
  if (!chosen) return orlo::Error::message(fmt::format("no disk found for path {}", orlo::utf8::lossy(target)));
  return *chosen;
}

orlo::Result<DiskOverviewCommandResponse> disk_overview_of(std::uint64_t total_bytes, std::uint64_t available_bytes) {
  // A zero total must leave here, before it becomes the divisor below.
  if (total_bytes == 0) return capacity_error();
  // The subtraction is unsigned and would wrap if more were available than the total. With 500
  // total and 125 available, 375 are used, or 75 percent.
  const std::uint64_t used = available_bytes <= total_bytes ? total_bytes - available_bytes : 0;
  return DiskOverviewCommandResponse{
      .total_bytes = total_bytes,
      .available_bytes = available_bytes,
      .used_bytes = used,
      .used_percent = static_cast<double>(used) / static_cast<double>(total_bytes) * 100.0,
  };
}

orlo::Result<DiskOverviewCommandResponse> disk_overview_for_path(std::string_view path,
                                                                 const std::vector<DiskOverviewSource>& sources) {
  std::vector<std::string> mount_points;
  mount_points.reserve(sources.size());
  for (const auto& source : sources) mount_points.push_back(source.mount_point);
  ORLO_TRY(const std::size_t index, disk_for_path(path, mount_points));
  return disk_overview_of(sources[index].total_bytes, sources[index].available_bytes);
}

orlo::Result<DiskOverviewCommandResponse> read_disk_overview(std::string_view path, const Seams& seams) {
  auto mount_points = seams.mount_points();
  if (!mount_points) return capacity_error();
  ORLO_TRY(const std::size_t index, disk_for_path(path, *mount_points));
  // The index refers to the list just read, so the mount point measured is the one that was
  // matched.
  auto snapshot = seams.measure((*mount_points)[index]);
  if (!snapshot) return capacity_error();
  return disk_overview_of(snapshot->total_bytes, snapshot->available_bytes);
}

Answer disk_overview(const Context& ctx, const Command& cmd, const Payload&) {
  ORLO_TRY(const std::string home, service_home(ctx.app.state));
  ORLO_TRY(const auto overview, run_job(ctx, cmd, [&] { return read_disk_overview(home, ctx.app.seams); }));
  return answer_record(overview);
}

Answer home_folder(const Context& ctx, const Command&, const Payload&) {
  ORLO_TRY(const std::string home, service_home(ctx.app.state));
  return orlo::serial::write_json(orlo::serial::Value::of_string(orlo::utf8::lossy(home)));
}

// The status is asked for once, so that both fields derived from it agree even if access changes
// meanwhile.
Answer full_disk_access_status(const Context& ctx, const Command&, const Payload&) {
  const auto status = ctx.platform->full_disk_access_status();
  return answer_record(FullDiskAccessStatusCommandResponse{
      .status = status,
      .granted = status == orlo::platform::FullDiskAccessStatus::Granted,
      .platform = ctx.platform->system(),
  });
}

}  // namespace vantor::command

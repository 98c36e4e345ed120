/*
 * Measures a fixed table of folders under the home folder and answers with their sizes grouped in
 * sections, after the overview of the volume. Each row's path is translated into the places it has
 * on this system, those places are measured through a memo, and their sums become one entry.
 * Entries are then sorted and totalled per section. The memo is shared by all sections of one
 * analysis, so a folder listed in two of them is walked once. Rows that need Full Disk Access are
 * dropped before their paths are touched.
 */
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "analyzer/service.h"
#include "command/commands.h"
#include "command/disk_overview.h"
#include "command/disk_space.h"
#include "platform/places.h"
#include "util/saturating.h"
#include "util/utf8.h"

// Where the space in the home folder goes, by a fixed table of folders.
namespace vantor::command {
namespace {

// Keys are unique only within a section: "android" stands here for ".android" and in the library
// table for "Library/Android". The array size must match the rows, since missing ones would become
// empty rows with an empty path.
constexpr std::array<DiskSpaceRow, 18> kHomeRows{{
    {"projects", "Projects", "Projects", "workspace", "Code repositories, build outputs, and dependency folders"},
    {"colima", ".colima", ".colima", "container", "Colima virtual machine and container data"},
    {"ollama", ".ollama", ".ollama", "model", "Local model data and manifests"},
    {"virtual_machines",
     "Virtual Machines",
     "Virtual Machines.localized",
     "virtual_machine",
     "Local VM bundles and disk images"},
    {"npm", ".npm", ".npm", "cache", "npm package cache"},
    {"android", ".android", ".android", "developer_tool", "Android emulator and tooling data"},
    {"codex", ".codex", ".codex", "developer_tool", "Codex sessions, plugin cache, and local artifacts"},
    {"vantor_restore", "Van Tor Restore Center", ".vantor/trash", "cache", "Items kept for restore after cleanup"},
    {"downloads", "Downloads", "Downloads", "personal", "Downloaded files"},
    {"documents", "Documents", "Documents", "personal", "User documents"},
    {"rustup", ".rustup", ".rustup", "developer_tool", "Rust toolchains"},
    {"cache", ".cache", ".cache", "cache", "User-level cache folders"},
    {"desktop", "Desktop", "Desktop", "personal", "Desktop files"},
    {"volta", ".volta", ".volta", "developer_tool", "Volta Node toolchains"},
    {"bun", ".bun", ".bun", "developer_tool", "Bun runtime and cache data"},
    {"yarn", ".yarn", ".yarn", "cache", "Yarn package cache"},
    {"vscode", ".vscode", ".vscode", "developer_tool", "VS Code extensions and metadata"},
    {"cargo", ".cargo", ".cargo", "developer_tool", "Cargo registry cache and binaries"},
}};

// Paths are written from the home folder, not from "Library", because they are resolved in the
// same way as those of the other tables.
constexpr std::array<DiskSpaceRow, 8> kLibraryRows{{
    {"application_support",
     "Application Support",
     "Library/Application Support",
     "application_data",
     "Per-app state, databases, and support files"},
    {"containers", "Containers", "Library/Containers", "application_data", "Sandboxed app containers"},
    {"pnpm", "pnpm", "Library/pnpm", "cache", "pnpm package store"},
    {"caches", "Caches", "Library/Caches", "cache", "User Library caches"},
    {"android", "Android", "Library/Android", "developer_tool", "Android SDK and emulator data"},
    {"developer", "Developer", "Library/Developer", "developer_tool", "Xcode derived data, simulators, and archives"},
    {"group_containers",
     "Group Containers",
     "Library/Group Containers",
     "application_data",
     "Shared app container data"},
    {"logs", "Logs", "Library/Logs", "cache", "Application and service logs"},
}};

// These rows show folders of the other two tables again under other labels, and some under another
// key or kind. Their bytes are therefore counted in two sections, and adding the section totals
// together would count them twice.
constexpr std::array<DiskSpaceRow, 14> kDeveloperRows{{
    {"npm_cache", "npm cache", ".npm", "cache", "Node package manager cache"},
    {"pnpm_store", "pnpm store", "Library/pnpm", "cache", "Node package manager store"},
    {"projects", "Projects", "Projects", "workspace", "Repositories and project build artifacts"},
    {"colima", "Colima containers", ".colima", "container", "Container images, volumes, and VM disk data"},
    {"ollama", "Ollama models", ".ollama", "model", "Local model files"},
    {"library_caches",
     "Library caches",
     "Library/Caches",
     "cache",
     "User Library caches used by developer tools and apps"},
    {"xcode", "Xcode data", "Library/Developer", "developer_tool", "DerivedData, simulators, and archives"},
    {"rustup", "Rust toolchains", ".rustup", "developer_tool", "Installed Rust toolchains"},
    {"cargo", "Cargo cache", ".cargo", "cache", "Cargo registry cache and binaries"},
    {"bun", "Bun cache", ".bun", "cache", "Bun runtime and package cache"},
    {"yarn", "Yarn cache", ".yarn", "cache", "Yarn package cache"},
    {"vscode", "VS Code data", ".vscode", "developer_tool", "Extensions and editor metadata"},
    {"codex", "Codex data", ".codex", "developer_tool", "Sessions, plugin cache, and local artifacts"},
    {"vantor_restore", "Van Tor Restore Center", ".vantor/trash", "cache", "Items kept for restore after cleanup"},
}};

// The order here is the order of the sections in the answer. The rows are held as spans over the
// static arrays above, so nothing is copied.
constexpr std::array<DiskSpaceSectionRows, 3> kSections{{
    {"home", "Home folders", "Common large locations inside the user folder", kHomeRows},
    {"library", "Library", "Application data, containers, package stores, and caches", kLibraryRows},
    {"developer", "Development and tools", "Candidates that are useful for later cleanup review", kDeveloperRows},
}};

// Rows are matched by key and not by path. "Library/Caches" appears as "caches" and as
// "library_caches", so both keys are listed; a new row for one of these folders needs its own key
// here too.
constexpr std::array<std::string_view, 7> kFullDiskAccessKeys{
    "caches", "desktop", "documents", "downloads", "containers", "library_caches", "group_containers"};

// Sums stop at the largest 64-bit value instead of wrapping round to a small one.
void add_to(std::uint64_t& sum, std::uint64_t amount) { sum = orlo::saturating_add(sum, amount); }

// Where a row's folder is here (platform/places.h): each place, shown as a
// path and measured as the paths it stands for. A whole-folder pattern
// measures its folder; a name pattern the entries it stands for. None for a
// folder macOS alone has.
struct RowPlace {
  // May still be a pattern, when the place stands for entries chosen by name.
  std::string shown;
  // Empty when a pattern matches nothing; the place then adds 0 to its row.
  std::vector<std::string> measured;
};

// Keeps the order in which the places are resolved, which later decides the path shown for the
// row.
std::vector<RowPlace> row_places(const orlo::platform::places::Places& places, std::string_view rel) {
  std::vector<RowPlace> out;
  for (std::string& p : places.resolve("~/" + std::string(rel))) {
    if (orlo::pathx::file_name(p) == std::string_view("*")) p = std::string(orlo::pathx::parent(p).value_or("/"));
    // The text is copied here because the plain branch below moves p away.
    RowPlace place{p, {}};
    // Tested after the trimming above, so a path whose last part was its only wildcard is measured
    // as a plain folder, while one with a wildcard further up is still expanded.
    if (orlo::platform::places::is_pattern(p)) {
      place.measured = orlo::platform::places::expand(p, places.home(), {});
    } else {
      place.measured.push_back(std::move(p));
    }
    out.push_back(std::move(place));
  }
  return out;
}

}  // namespace

std::span<const DiskSpaceSectionRows> disk_space_sections() { return kSections; }

bool needs_full_disk_access(std::string_view key) {
  return std::find(kFullDiskAccessKeys.begin(), kFullDiskAccessKeys.end(), key) != kFullDiskAccessKeys.end();
}

// A stored size is never refreshed, so a memo should serve one analysis and not be kept for the
// next. It has no lock of its own and must not be shared between threads without one.
MeasuredSize measure_disk_path(const std::string& path, MeasuredPaths& memo) {
  if (const auto hit = memo.find(path); hit != memo.end()) return hit->second;
  const MeasuredSize size = orlo::analyzer::service::measure_tree(path, kWalkLimit);
  memo.emplace(path, size);
  return size;
}

DiskSpaceAnalysisSection build_analysis_section(const std::string& home, std::string_view key, std::string_view title,
                                                std::string_view subtitle, std::span<const DiskSpaceRow> rows,
                                                bool full_disk_access_granted, MeasuredPaths& memo) {
  return build_analysis_section(
      orlo::platform::places::Places::for_home(home), key, title, subtitle, rows, full_disk_access_granted, memo);
}

// Works through the rows in three steps: measure and collect, sort, then total. Totals are taken
// from the collected entries, so rows left out do not count in them.
DiskSpaceAnalysisSection build_analysis_section(const orlo::platform::places::Places& places, std::string_view key,
                                                std::string_view title, std::string_view subtitle,
                                                std::span<const DiskSpaceRow> rows, bool full_disk_access_granted,
                                                MeasuredPaths& memo) {
  DiskSpaceAnalysisSection section;
  section.key = key;
  section.title = title;
  section.subtitle = subtitle;
  for (const DiskSpaceRow& row : rows) {
    // Checked before the places are resolved or measured, so a protected folder is not read
    // without access.
    if (!full_disk_access_granted && needs_full_disk_access(row.key)) continue;
    const std::vector<RowPlace> at = row_places(places, row.path);
    // A row without a place here is skipped before any measuring.
    if (at.empty()) continue;
    // The first place that holds something is the one shown.
    const std::string* path = nullptr;
    MeasuredSize size;
    for (const RowPlace& place : at) {
      MeasuredSize of_place;
      // Every path gets the full entry limit of its own walk, so a place with several paths may
      // examine more than kWalkLimit entries in all.
      for (const std::string& p : place.measured) {
        const MeasuredSize one = measure_disk_path(p, memo);
        add_to(of_place.size_bytes, one.size_bytes);
        add_to(of_place.skipped_entries, one.skipped_entries);
      }
      // Skipped entries alone are enough for a place to count as holding something. The pointer
      // leads into the list of places, which lives until the end of this row's turn. With places
      // measuring 0, 40 and 60 bytes, the second is shown and the row's size is 100.
      if (path == nullptr && of_place != MeasuredSize{}) path = &place.shown;
      add_to(size.size_bytes, of_place.size_bytes);
      add_to(size.skipped_entries, of_place.skipped_entries);
    }
    // Also guards the dereference of the path below: a sum other than zero means that at least one
    // place was not empty, and that place set the pointer.
    if (size == MeasuredSize{}) continue;
    section.entries.push_back(DiskSpaceAnalysisEntry{
        .key = std::string(row.key),
        .label = std::string(row.label),
        .path = orlo::utf8::lossy(*path),
        .size_bytes = size.size_bytes,
        .skipped_entries = size.skipped_entries,
        .kind = std::string(row.kind),
        .note = std::string(row.note),
    });
  }
  // Sizes 5 for "Yarn", 9 for "Bun" and 5 for "Cargo" come out as Bun, Cargo, Yarn.
  std::stable_sort(section.entries.begin(),
                   section.entries.end(),
                   [](const DiskSpaceAnalysisEntry& a, const DiskSpaceAnalysisEntry& b) {
                     if (a.size_bytes != b.size_bytes) return a.size_bytes > b.size_bytes;
                     return a.label < b.label;
                   });
  for (const auto& entry : section.entries) {
    add_to(section.total_bytes, entry.size_bytes);
    add_to(section.skipped_entries, entry.skipped_entries);
  }
  return section;
}

DiskSpaceAnalysisCommandResponse build_disk_space_analysis(const std::string& home,
                                                           const DiskOverviewCommandResponse& overview,
                                                           bool full_disk_access_granted, MeasuredPaths& memo) {
  return build_disk_space_analysis(
      orlo::platform::places::Places::for_home(home), overview, full_disk_access_granted, memo);
}

// Every developer path was already measured by an earlier section, or held back there for the same
// lack of access, so with this order the last section reads its sizes from the memo.
DiskSpaceAnalysisCommandResponse build_disk_space_analysis(const orlo::platform::places::Places& places,
                                                           const DiskOverviewCommandResponse& overview,
                                                           bool full_disk_access_granted, MeasuredPaths& memo) {
  DiskSpaceAnalysisCommandResponse response{.overview = overview, .sections = {}};
  for (const DiskSpaceSectionRows& section : kSections) {
    auto built = build_analysis_section(
        places, section.key, section.title, section.subtitle, section.rows, full_disk_access_granted, memo);
    if (!built.entries.empty()) response.sections.push_back(std::move(built));
  }
  return response;
}

// The home folder and the XDG folders are read from the service before the job starts, so the long
// walks run outside those calls. The job borrows these locals by reference, and they must outlive
// it.
Answer disk_space_analysis(const Context& ctx, const Command& cmd, const Payload&) {
  ORLO_TRY(const std::string home, service_home(ctx.app.state));
  ORLO_TRY(const orlo::platform::XdgDirs xdg,
           ctx.app.state.with_service([](const orlo::analyzer::service::OrloService& held)
                                          -> orlo::Result<orlo::platform::XdgDirs> { return held.environment().xdg; }));
  const orlo::platform::places::Places places(home, xdg);
  ORLO_TRY(const auto response, run_job(ctx, cmd, [&]() -> orlo::Result<DiskSpaceAnalysisCommandResponse> {
             // Read first, so that a failure to find or measure the volume ends the job before any
             // folder is walked.
             ORLO_TRY(const auto overview, read_disk_overview(home, ctx.app.seams));
             // Made anew for each request, so every analysis measures the folders as they are now.
             MeasuredPaths memo;
             // Asked once for the whole analysis, so all sections leave out rows by the same
             // answer.
             const bool granted =
                 ctx.platform->full_disk_access_status() == orlo::platform::FullDiskAccessStatus::Granted;
             return build_disk_space_analysis(places, overview, granted, memo);
           }));
  return answer_record(response);
}

}  // namespace vantor::command

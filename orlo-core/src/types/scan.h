#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serial/codec.h"
#include "types/category.h"
#include "types/config.h"
#include "types/finding.h"
#include "types/risk.h"

namespace orlo::types::scan {

// What kind of data an AI-tool path holds.
enum class AIDataKind : std::uint8_t {
  ToolCache,
  IndexData,
  SessionData,
  WorkspaceResidue,
  GeneratedArtifacts,
  Unknown,
};

// The own type of an analysis entry, links not followed.
enum class ScanEntryKind : std::uint8_t {
  File,  // a regular file
  Directory,
  Symlink,
  Other,  // sockets, pipes, devices
};

// One entry below an analysis root, in walk order. In memory only: never
// written to JSON or a file. The last four fields come from the path
// classification and are all set or all absent.
struct ScanEntry {
  std::string path;  // canonical path (a link's resolved target, when it resolves)
  ScanEntryKind kind = ScanEntryKind::File;
  std::uint64_t size = 0;  // of the entry itself: a folder's own entry, a link's own size
  bool skipped = false;    // a folder listed but not entered because of its name
  std::optional<category::Category> category;
  std::optional<std::string> subcategory;
  std::optional<AIDataKind> ai_data_kind;
  std::optional<risk::RiskLevel> risk_level;

  friend bool operator==(const ScanEntry&, const ScanEntry&) = default;
};

// Totals of a list of findings. `by_category` is keyed by the category's
// name text ("AITools", "IdeCache"); categories without findings have no key.
struct ScanSummary {
  std::uint64_t total_bytes = 0;
  std::uint64_t finding_count = 0;
  std::map<std::string, std::uint64_t> by_category;

  friend bool operator==(const ScanSummary&, const ScanSummary&) = default;
};

// The outcome of a report's self-check: one message per failed check.
struct ScanValidation {
  bool passed = false;
  std::vector<std::string> failures;

  friend bool operator==(const ScanValidation&, const ScanValidation&) = default;
};

// One scan root as found on disk.
struct ScanRootCoverage {
  std::string path;
  bool exists = false;
  bool is_dir = false;

  friend bool operator==(const ScanRootCoverage&, const ScanRootCoverage&) = default;
};

struct ScanFilesystemMeta {
  std::uint64_t scanned_at = 0;  // seconds since the epoch
  std::vector<ScanRootCoverage> roots;
  std::uint64_t total_root_count = 0;
  std::uint64_t existing_root_count = 0;
  std::uint64_t directory_root_count = 0;
  std::uint64_t missing_root_count = 0;
  std::uint8_t coverage_percent = 0;
  std::uint8_t directory_coverage_percent = 0;

  // The counts and percentages (rounded down; 0 without roots) computed from
  // `roots`, which are kept in the order given.
  static ScanFilesystemMeta from_roots(std::uint64_t scanned_at, std::vector<ScanRootCoverage> roots);

  friend bool operator==(const ScanFilesystemMeta&, const ScanFilesystemMeta&) = default;
};

// The result of one rule scan.
struct ScanReport {
  std::vector<finding::Finding> findings;
  ScanSummary summary;
  std::vector<std::string> warnings;
  ScanFilesystemMeta filesystem;
  ScanValidation validation;
  std::vector<std::string> follow_up;

  friend bool operator==(const ScanReport&, const ScanReport&) = default;
};

// The settings of one rule scan. The members without a value from
// new_context() are fixed values of the system; the engine service replaces
// only exclude_paths, exclude_patterns, parallelism and (for a request with
// roots of its own) roots.
struct ScanContext {
  // Largest total measured for one finding; beyond it the finding fails.
  std::optional<std::uint64_t> directory_size_limit = 524'288'000;  // 500 MiB
  std::string home;
  // The working folder when the context was made.
  std::string current_dir;
  std::vector<std::string> roots;
  std::vector<std::string> exclude_paths;
  std::vector<std::string> exclude_patterns;
  // Time limit of the scan; none means no limit.
  std::optional<std::chrono::nanoseconds> timeout = std::chrono::seconds(300);
  std::size_t parallelism = 1;
  // Depth limit of a recursive search whose rule sets none.
  std::size_t max_depth = 8;
  // Most child entries kept per finding.
  std::size_t max_children = 50;
  // Seconds within which a modified project counts as active.
  std::uint64_t active_project_window = 2'592'000;  // 30 days
  // When false, recursive searches skip folders whose name begins with ".".
  bool include_hidden = false;
  // The desktop's Trash folder (the freedesktop layout, $XDG_DATA_HOME/Trash)
  // that the Trash rule reads item by item; empty: none. The Trash folders
  // of `mount_points` are shown beside it, never moved.
  std::string desktop_trash = {};
  std::vector<std::string> mount_points = {};

  // A context for these folders with the fixed values; the worker count is
  // the machine's default, computed now. Cannot fail.
  static ScanContext new_context(std::string home, std::vector<std::string> roots, std::string current_dir);

  friend bool operator==(const ScanContext&, const ScanContext&) = default;
};

}  // namespace orlo::types::scan

namespace orlo::serial {

template <>
struct EnumNames<types::scan::AIDataKind> {
  static constexpr std::array<std::string_view, 6> names = {
      "ToolCache",
      "IndexData",
      "SessionData",
      "WorkspaceResidue",
      "GeneratedArtifacts",
      "Unknown",
  };
};

template <>
struct Describe<types::scan::ScanSummary> {
  using R = types::scan::ScanSummary;
  static constexpr std::string_view name = "ScanSummary";
  static constexpr auto fields = std::tuple{
      field("total_bytes", &R::total_bytes),
      field("finding_count", &R::finding_count),
      field("by_category", &R::by_category),
  };
};

template <>
struct Describe<types::scan::ScanValidation> {
  using R = types::scan::ScanValidation;
  static constexpr std::string_view name = "ScanValidation";
  static constexpr auto fields = std::tuple{
      field("passed", &R::passed),
      field("failures", &R::failures),
  };
};

template <>
struct Describe<types::scan::ScanRootCoverage> {
  using R = types::scan::ScanRootCoverage;
  static constexpr std::string_view name = "ScanRootCoverage";
  static constexpr auto fields = std::tuple{
      field("path", &R::path),
      field("exists", &R::exists),
      field("is_dir", &R::is_dir),
  };
};

template <>
struct Describe<types::scan::ScanFilesystemMeta> {
  using R = types::scan::ScanFilesystemMeta;
  static constexpr std::string_view name = "ScanFilesystemMeta";
  static constexpr auto fields = std::tuple{
      field("scanned_at", &R::scanned_at),
      field("roots", &R::roots),
      field("total_root_count", &R::total_root_count),
      field("existing_root_count", &R::existing_root_count),
      field("directory_root_count", &R::directory_root_count),
      field("missing_root_count", &R::missing_root_count),
      field("coverage_percent", &R::coverage_percent),
      field("directory_coverage_percent", &R::directory_coverage_percent),
  };
};

template <>
struct Describe<types::scan::ScanReport> {
  using R = types::scan::ScanReport;
  static constexpr std::string_view name = "ScanReport";
  static constexpr auto fields = std::tuple{
      field("findings", &R::findings),
      field("summary", &R::summary),
      field("warnings", &R::warnings),
      field("filesystem", &R::filesystem),
      field("validation", &R::validation),
      field("follow_up", &R::follow_up),
  };
};

}  // namespace orlo::serial

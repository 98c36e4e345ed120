#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/env.h"
#include "serial/codec.h"
#include "types/category.h"
#include "types/config.h"
#include "types/risk.h"
#include "util/count_once.h"
#include "util/saturating.h"

// The records of the development-cache scan: what it takes in, what its
// phases hand each other and the report it returns. Fields marked "as text"
// hold a path's lossy UTF-8 text (utf8::lossy), so the report never fails to
// be written because of a path.
namespace orlo::scan::dev_cache {

using DevelopmentCacheCategory = types::category::DevelopmentCacheCategory;
using types::risk::SafetyLevel;

// Every category, in category order.
inline constexpr std::array<DevelopmentCacheCategory, 11> all_categories = {
    DevelopmentCacheCategory::NodeFrontend,
    DevelopmentCacheCategory::Rust,
    DevelopmentCacheCategory::Go,
    DevelopmentCacheCategory::Python,
    DevelopmentCacheCategory::JavaJvm,
    DevelopmentCacheCategory::Homebrew,
    DevelopmentCacheCategory::Docker,
    DevelopmentCacheCategory::AiTools,
    DevelopmentCacheCategory::Xcode,
    DevelopmentCacheCategory::Ide,
    DevelopmentCacheCategory::SystemCache,
};

// Most failure texts kept by one collector and by one report; the rest are only counted.
inline constexpr std::size_t max_kept_failures = 200;

// The options of one scan; built before it and only read while it runs (by
// every sizing worker at once).
struct DevelopmentCacheScanOptions {
  // Depth limit of the project discovery walk; none means no limit.
  std::optional<std::size_t> discovery_max_depth;
  // "~" in catalogue paths expands against it.
  std::string home;
  // Where the user's tools keep their caches, settings and data; members that
  // are empty or relative stand for their defaults under `home`.
  platform::XdgDirs xdg;
  // Where projects are discovered, in this order.
  std::vector<std::string> roots;
  std::vector<std::string> exclude_paths;
  // Privacy keys ("desktop", "documents", ...) of the home folders the user opened to scans.
  std::vector<std::string> allowed_privacy_scoped_dirs;
  // Temporary root searched for the AI tools' temporary files.
  std::string temp_dir = "/tmp";
  // The categories to scan; empty means all of them.
  std::vector<DevelopmentCacheCategory> categories;
  // Per-tool switches; the scan reads only `key` and `scan_enabled`.
  std::vector<types::config::AiToolRuleConfig> ai_tool_rules;
  // Workers that measure targets, as asked for; resolved_stat_parallelism
  // gives what is started.
  std::size_t stat_parallelism = 1;

  // Options for this home folder and these roots: the XDG folders' defaults under it, no depth limit, nothing
  // excluded or allowed, temporary root "/tmp", every category, the default
  // AI-tool rules and the machine's default worker count (computed now).
  static DevelopmentCacheScanOptions new_options(std::string home, std::vector<std::string> roots);

  friend bool operator==(const DevelopmentCacheScanOptions&, const DevelopmentCacheScanOptions&) = default;
};

// One candidate cache before it is measured. Plain value: copies share nothing.
struct CacheTarget {
  std::string name;
  // Shown for the item; also the key of de-duplication, sorting, exclusion and the id.
  std::string path;
  // What is measured and, in a cleanup, moved; usually just `path`.
  std::vector<std::string> reclaim_paths;
  std::string description;
  // Begins with the safety word and a full-width colon.
  std::string recommendation;
  // The AI tool whose switch governs the target.
  std::optional<std::string> ai_tool_key;
  // True when `reclaim_paths` are children of `path` found by listing it.
  bool merged_children = false;
  SafetyLevel safety_level = SafetyLevel::Safe;
  DevelopmentCacheCategory category = DevelopmentCacheCategory::NodeFrontend;

  friend bool operator==(const CacheTarget&, const CacheTarget&) = default;
};

// The failures met while measuring one target: the first 200 texts and a
// count of all of them. Owned by the worker that measures the target.
struct FailureDetails {
  std::vector<std::string> messages;
  std::uint64_t total_count = 0;

  // Counts the failure; keeps its text while fewer than 200 are kept.
  void push(std::string message);
  // Adds the other collector's count and keeps its texts, in order, up to 200 in all.
  void extend(FailureDetails other);

  friend bool operator==(const FailureDetails&, const FailureDetails&) = default;
};

// What measuring one target gave.
namespace outcome {
// Nothing measured, nothing failed (excluded, or every reclaim path excluded or missing).
struct Skipped {
  friend bool operator==(const Skipped&, const Skipped&) = default;
};
struct Scanned {
  // Newest modification time seen, whole seconds since the Unix epoch.
  std::optional<std::uint64_t> last_modified;
  std::uint64_t size_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t dir_count = 0;
  // A measured target may still have failures.
  FailureDetails failures;
  // The files with several hard links it counted (once each), so that the
  // report's totals count each of them once.
  std::vector<once::LinkedFile> linked_files;
  friend bool operator==(const Scanned&, const Scanned&) = default;
};
// Nothing measured and at least one failure counted.
struct Failed {
  FailureDetails failures;
  friend bool operator==(const Failed&, const Failed&) = default;
};
// Stopped (cancel or time limit) before the target was finished.
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
}  // namespace outcome

using ScanTargetOutcome = std::variant<outcome::Skipped, outcome::Scanned, outcome::Failed, outcome::Cancelled>;

// The record handed to the progress callback (in memory only).
struct DevelopmentCacheScanProgress {
  std::string current_path;  // as text
  std::uint64_t scanned_bytes = 0;
  std::uint64_t scanned_file_count = 0;
  std::uint64_t scanned_path_count = 0;
  std::uint64_t failed_path_count = 0;
  std::uint64_t total_path_count = 0;
  std::uint8_t progress_percent = 0;

  friend bool operator==(const DevelopmentCacheScanProgress&, const DevelopmentCacheScanProgress&) = default;
};

// One measured target as the main window shows it.
struct DevelopmentCacheScanItem {
  std::string id;
  DevelopmentCacheCategory category = DevelopmentCacheCategory::NodeFrontend;
  std::optional<std::string> ai_tool_key;
  std::string name;
  std::string path;                        // as text
  std::vector<std::string> reclaim_paths;  // as text, in the target's order
  std::uint64_t size_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t dir_count = 0;
  SafetyLevel safety_level = SafetyLevel::Safe;
  std::string description;
  std::string recommendation;
  std::optional<std::uint64_t> last_modified;  // seconds since the epoch
  // Not written: the files with several hard links the item counted, which
  // the totals count once however many items reach them.
  std::vector<once::LinkedFile> linked_files;

  friend bool operator==(const DevelopmentCacheScanItem&, const DevelopmentCacheScanItem&) = default;
};

// The totals of one category.
struct DevelopmentCacheCategorySummary {
  DevelopmentCacheCategory category = DevelopmentCacheCategory::NodeFrontend;
  std::string title;
  std::uint64_t item_count = 0;
  std::uint64_t file_count = 0;
  std::uint64_t dir_count = 0;
  std::uint64_t total_size_bytes = 0;

  friend bool operator==(const DevelopmentCacheCategorySummary&, const DevelopmentCacheCategorySummary&) = default;
};

// One recorded failure: the path it belongs to (as text) and its text.
struct DevelopmentCacheScanFailure {
  std::string path;
  std::string message;

  friend bool operator==(const DevelopmentCacheScanFailure&, const DevelopmentCacheScanFailure&) = default;
};

// The result of one scan. Written by one thread only (the driver).
struct DevelopmentCacheScanReport {
  std::vector<DevelopmentCacheScanItem> items;
  // Eleven summaries, one per category in category order.
  std::vector<DevelopmentCacheCategorySummary> categories;
  std::uint64_t total_size_bytes = 0;
  std::uint64_t total_file_count = 0;
  std::uint64_t total_dir_count = 0;
  std::uint64_t scanned_path_count = 0;
  // Every failure counted, kept or not; saturates.
  std::uint64_t failed_path_count = 0;
  std::uint64_t skipped_path_count = 0;
  // A failure was counted but not kept.
  bool failures_truncated = false;
  std::uint64_t started_at = 0;  // seconds since the epoch
  std::uint64_t duration_ms = 0;
  bool cancelled = false;
  // Set only by the engine service, never by the scan.
  bool timed_out = false;
  bool statistics_complete = false;
  // The kept failures in the order met; at most 200.
  std::vector<DevelopmentCacheScanFailure> failures;

  // Counts the failure; keeps it while fewer than 200 are kept, else marks the
  // report truncated.
  void append_failure(DevelopmentCacheScanFailure failure);
  // Counts the collector's total; keeps each of its texts under `path_text`
  // while room is left. Marks the report truncated when a text is dropped here
  // or the collector had dropped some already.
  void append_failure_details(const std::string& path_text, FailureDetails details);
  // append_failure for each, in order.
  void append_failures(std::vector<DevelopmentCacheScanFailure> failures);

  friend bool operator==(const DevelopmentCacheScanReport&, const DevelopmentCacheScanReport&) = default;
};

// stat_parallelism bounded by pool::effective_parallelism (0 counts as 1).
std::size_t resolved_stat_parallelism(const DevelopmentCacheScanOptions& options);

// A home folder that stays closed to scans until the user opens it by its key.
struct PrivacyScope {
  std::string_view folder;  // under the home folder
  std::string_view key;
};

// The privacy-scoped folders and their keys. The folders do not nest; their
// order is the order of the scan's excludes.
inline constexpr std::array<PrivacyScope, 6> privacy_scopes = {{
    {"Movies", "media"},
    {"Music", "media"},
    {"Pictures", "photos"},
    {"Desktop", "desktop"},
    {"Documents", "documents"},
    {"Downloads", "downloads"},
}};

// True when the path equals or lies below one of the privacy-scoped folders
// of the options' home and that folder's key is not in
// allowed_privacy_scoped_dirs.
bool blocked_by_privacy_scope(std::string_view path, const DevelopmentCacheScanOptions& options);

// The privacy-scoped folders of `home` (joined with it) whose key `allowed`
// does not hold, in the table's order: what a scan of the home leaves out.
std::vector<std::string> blocked_privacy_scoped_folders(std::string_view home, const std::vector<std::string>& allowed);

// True when the options' category list is empty or holds the category.
bool category_enabled(const DevelopmentCacheScanOptions& options, DevelopmentCacheCategory category);

// The keys of the AI-tool rules whose scan_enabled is true; a key listed
// twice is in the set when any of its entries is enabled.
std::set<std::string> scan_enabled_ai_tool_keys(const DevelopmentCacheScanOptions& options);

// Position 0 to 10: the sort key of categories.
constexpr std::size_t category_order(DevelopmentCacheCategory category) { return static_cast<std::size_t>(category); }

// "Node / Frontend", "AI Tools", ...: the title shown for a category.
std::string_view category_title(DevelopmentCacheCategory category);
// "node-frontend", "ai-tools", ...: used only in item ids.
std::string_view category_slug(DevelopmentCacheCategory category);

// The slug, "-", and the 16 hex digits of FNV-1a 64 over the path's lossy
// UTF-8 text. Same path text and category give the same id.
std::string item_id(DevelopmentCacheCategory category, std::string_view path);

// The items of one category counted and summed, each file and folder once
// (once::sum_once); zeros with the title when it has none.
DevelopmentCacheCategorySummary summarize_category(DevelopmentCacheCategory category,
                                                   const std::vector<DevelopmentCacheScanItem>& items);

// Recomputes the three totals and the eleven summaries from the items, each
// file and folder counted once however many items reach it; no other field
// changes.
void summarize(DevelopmentCacheScanReport& report);

// No items or failures, every count 0 and flag false, `started_at` as given,
// eleven zero summaries.
DevelopmentCacheScanReport empty_report(std::uint64_t started_at);

}  // namespace orlo::scan::dev_cache

namespace orlo::serial {

template <>
struct Describe<scan::dev_cache::DevelopmentCacheScanItem> {
  using R = scan::dev_cache::DevelopmentCacheScanItem;
  static constexpr std::string_view name = "DevelopmentCacheScanItem";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("category", &R::category),
      field("ai_tool_key", &R::ai_tool_key),
      field("name", &R::name),
      field("path", &R::path),
      field("reclaim_paths", &R::reclaim_paths),
      field("size_bytes", &R::size_bytes),
      field("file_count", &R::file_count),
      field("dir_count", &R::dir_count),
      field("safety_level", &R::safety_level),
      field("description", &R::description),
      field("recommendation", &R::recommendation),
      field("last_modified", &R::last_modified),
  };
};

template <>
struct Describe<scan::dev_cache::DevelopmentCacheCategorySummary> {
  using R = scan::dev_cache::DevelopmentCacheCategorySummary;
  static constexpr std::string_view name = "DevelopmentCacheCategorySummary";
  static constexpr auto fields = std::tuple{
      field("category", &R::category),
      field("title", &R::title),
      field("item_count", &R::item_count),
      field("file_count", &R::file_count),
      field("dir_count", &R::dir_count),
      field("total_size_bytes", &R::total_size_bytes),
  };
};

template <>
struct Describe<scan::dev_cache::DevelopmentCacheScanFailure> {
  using R = scan::dev_cache::DevelopmentCacheScanFailure;
  static constexpr std::string_view name = "DevelopmentCacheScanFailure";
  static constexpr auto fields = std::tuple{
      field("path", &R::path),
      field("message", &R::message),
  };
};

template <>
struct Describe<scan::dev_cache::DevelopmentCacheScanReport> {
  using R = scan::dev_cache::DevelopmentCacheScanReport;
  static constexpr std::string_view name = "DevelopmentCacheScanReport";
  static constexpr auto fields = std::tuple{
      field("items", &R::items),
      field("categories", &R::categories),
      field("total_size_bytes", &R::total_size_bytes),
      field("total_file_count", &R::total_file_count),
      field("total_dir_count", &R::total_dir_count),
      field("scanned_path_count", &R::scanned_path_count),
      field("failed_path_count", &R::failed_path_count),
      field("skipped_path_count", &R::skipped_path_count),
      field("failures_truncated", &R::failures_truncated),
      field("started_at", &R::started_at),
      field("duration_ms", &R::duration_ms),
      field("cancelled", &R::cancelled),
      field("timed_out", &R::timed_out),
      field("statistics_complete", &R::statistics_complete),
      field("failures", &R::failures),
  };
};

}  // namespace orlo::serial

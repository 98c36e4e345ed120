#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/dev_cache/progress.h"
#include "scan/dev_cache/types.h"

// Project discovery: the first phase of a development-cache scan. It walks
// every scan root once and turns the dependency folders, build outputs,
// caches and history files it recognises by name into targets; it measures
// nothing. Names are compared byte for byte, case-sensitively, against the
// last path component; a name that is not valid UTF-8 matches nothing.
//
// Threads: everything here runs on the calling thread and keeps no state
// between calls.
namespace orlo::scan::dev_cache {

// The development-cache exclusion test (sizing uses it too): true when the
// path equals or lies below an entry of exclude_paths (by whole components),
// or lies in a privacy-scoped home folder whose key is not allowed
// (blocked_by_privacy_scope).
bool is_excluded(std::string_view path, const DevelopmentCacheScanOptions& options);

// True when the path equals or lies below a folder discovery never enters:
// the places here (platform/places.h) of what macOS names "~/Library/
// Application Scripts", "Application Support", "Containers" and "Group
// Containers" (on Linux the XDG config and data folders and ~/.var/app), the
// home's ~/Library (a macOS folder: nothing of it is scanned here), and the
// application's own folders ".vantor" (restore area) and ".van-tor"
// (settings, history) there, whose contents are never reclaimable again.
bool is_project_discovery_protected_path(std::string_view path, const DevelopmentCacheScanOptions& options);

// The discovery roots of one scan root, in order: none when it is excluded
// (skipped_path_count + 1), missing, not a folder (links followed), or cannot
// be examined (one failure: the root and the OS error text); the home
// folder's entries (hidden ones and files too, listing order, each excluded
// one counted as skipped instead) when it equals the options' home by
// components (a listing failure gives one failure and none); else the root
// alone.
std::vector<std::string> project_discovery_roots(const std::string& scan_root,
                                                 const DevelopmentCacheScanOptions& options,
                                                 DevelopmentCacheScanReport& report);

// Whether a folder that no folder test claimed is left unentered: ".git",
// "node_modules", "target" and the other dependency folders ("vendor", a
// Python environment's "site-packages" or "dist-packages") always; "dist",
// ".next", ".nuxt", "build" when NodeFrontend is off; "bin" when Go is off;
// the Python cache and environment names when Python is off.
bool should_prune_project_discovery_dir(std::string_view dir, bool node_frontend_enabled, bool go_enabled,
                                        bool python_enabled);

// The folder tests of one category: the target of the folder at `dir`, or
// none. Python asks is_python_environment_path for "venv"/".venv" and Go
// has_ancestor_file for "bin"; both read the disk. Node only reads the path.
std::optional<CacheTarget> node_project_target_for_path(std::string_view dir);
std::optional<CacheTarget> python_project_target_for_path(std::string_view dir);
std::optional<CacheTarget> go_project_target_for_path(std::string_view dir);

// The file triggers, for the regular file at `file`: a "dist"/"build" zip
// archive (the file itself); "Cargo.toml" (sibling "target"), "go.mod"
// (sibling "bin"), "pom.xml" (sibling "target"), the Gradle build and
// settings scripts (sibling "build") when that sibling is a folder, links
// followed; the three Aider history files (the file itself, key "aider";
// whether "aider" is scan-enabled is the caller's test). None otherwise, and
// for a manifest without a parent folder.
std::optional<CacheTarget> node_project_file_target_for_path(std::string_view file);
std::optional<CacheTarget> rust_target_for_manifest(std::string_view file);
std::optional<CacheTarget> go_binary_target_for_manifest(std::string_view file);
std::optional<CacheTarget> java_project_target_for_manifest(std::string_view file);
std::optional<CacheTarget> ai_project_file_target(std::string_view file);

// A "venv"/".venv" folder is a Python environment when it holds a regular
// file "pyvenv.cfg", or when it or a folder above it holds a Python project
// marker (has_ancestor_file). Links followed.
bool is_python_environment_path(std::string_view dir);

// True when `path` or any folder above it, up to "/", holds a regular file
// (links followed) with one of `names`; tested nearest folder first.
bool has_ancestor_file(std::string_view path, const std::vector<std::string_view>& names);

// A discovered target: `path` its only reclaim path, no AI-tool key, not merged.
CacheTarget project_exact_target(DevelopmentCacheCategory category, std::string_view name, std::string path,
                                 SafetyLevel safety, std::string_view description, std::string_view recommendation);

// Which of the six categories discovery serves are on for a scan.
struct DiscoveryCategories {
  bool node_frontend = false;
  bool rust = false;
  bool go = false;
  bool python = false;
  bool java_jvm = false;
  bool ai_tools = false;

  // Each from category_enabled.
  static DiscoveryCategories from_options(const DevelopmentCacheScanOptions& options);
  // Discovery runs only when this is true.
  bool any() const { return node_frontend || rust || go || python || java_jvm || ai_tools; }
};

// The discovery phase over the options' roots, in order. Returns the targets
// in the order found, each path once (by components); nothing, and no
// record, when `enabled` has no category on. Adds its failures and skipped
// roots to `report` and sets report.cancelled when `cancel` answered true,
// which ends the phase at once (the targets found so far are returned).
// Never enters a target it found, a pruned, excluded or protected folder, or
// a reclaim path of a `catalogue` target, and finds no target at or below
// one: those hold the tools' own caches. Pass the catalogue of every
// category (global_targets with an empty category list) so that the caches
// stay closed whatever the switches; what is passed is only read. Progress
// records go to `progress`: one per discovery root, one per 128 entries of a
// root's walk, one per new target. `progress` and `cancel` are called on
// this thread only; either may be empty (no records, never cancelled).
std::vector<CacheTarget> discover_project_targets(const DevelopmentCacheScanOptions& options,
                                                  const DiscoveryCategories& enabled,
                                                  const std::vector<CacheTarget>& catalogue,
                                                  DevelopmentCacheScanReport& report, const ProgressCallback& progress,
                                                  const CancelTest& cancel);

}  // namespace orlo::scan::dev_cache

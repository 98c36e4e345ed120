#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "scan/dev_cache/types.h"

// The fixed catalogue of developer-tool caches that every development-cache
// scan measures besides the project folders it discovers. Built afresh on the
// scan's own thread before discovery; it measures nothing and never checks
// whether a plain row's path exists (sizing skips what is missing).
namespace orlo::scan::dev_cache {

// A plain row: `path` is the text with "~" expanded against the options'
// home, the only reclaim path; no AI-tool key, not merged.
CacheTarget exact_target(const DevelopmentCacheScanOptions& options, DevelopmentCacheCategory category,
                         std::string_view name, std::string_view path_text, SafetyLevel safety,
                         std::string_view description, std::string_view recommendation);

// An aggregate of the entries of a folder whose names are valid UTF-8 and
// begin with `prefix` (files and folders alike, in listing order), `Safe`,
// no key. `path_text` and `folder_text` are "~"-expanded against `home`.
// None when the folder is not a directory (links followed) or no entry
// matches; a folder that cannot be listed gives itself as the one reclaim
// path, not merged.
std::optional<CacheTarget> matched_children_target(std::string_view home, DevelopmentCacheCategory category,
                                                   std::string_view name, std::string_view path_text,
                                                   std::string_view folder_text, std::string_view prefix,
                                                   std::string_view description, std::string_view recommendation);

struct CatalogueTargets {
  std::vector<CacheTarget> targets;
  // One per temporary root that exists but cannot be listed: the root as
  // text and the operating system's error text.
  std::vector<DevelopmentCacheScanFailure> failures;
};

// The catalogue targets of the enabled categories, block by block in category
// order. `system_temp_dir` is the operating system's temporary folder (the
// caller's seam, never read here); it is searched besides the options'
// temp_dir only when temp_dir is "/tmp" and it differs from it; empty means
// none. A temporary root inside a privacy-scoped home folder that is not
// allowed is not listed. Only children owned by the effective user become
// temporary-file reclaim paths. Targets of AI tools whose switch is off are
// left out. Never fails.
CatalogueTargets global_targets(const DevelopmentCacheScanOptions& options, std::string_view system_temp_dir);

}  // namespace orlo::scan::dev_cache

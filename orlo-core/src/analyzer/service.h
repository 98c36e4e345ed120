#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "analyzer/progress.h"
#include "analyzer/restore.h"
#include "platform/environment.h"
#include "rule_scan/scan.h"
#include "rules/registry.h"
#include "scan/control.h"
#include "scan/dev_cache/progress.h"
#include "scan/dev_cache/types.h"
#include "trash/trash.h"
#include "types/analyzer.h"
#include "types/command.h"
#include "types/config.h"
#include "types/reclaim.h"
#include "types/risk.h"
#include "types/scan.h"
#include "util/result.h"

// The engine service: the one object through which the application reaches
// the engine. It keeps its environment and hands it to every operation (the
// scans take its clocks, the restore area all of it). A value: a copy
// shares with the original only what its environment's functions reach, so a
// settings change never reaches an operation already running on a copy.
namespace orlo::analyzer::service {

using scan::is_cancelled_or_timed_out;

// What stops a development-cache scan: the application's shared flag, or a
// running cleanup's progress (its cancel request).
using DevelopmentCacheCancelSource =
    std::variant<std::shared_ptr<const std::atomic<bool>>, std::shared_ptr<const progress::CleanupProgress>>;

class OrloService {
 public:
  // For the running process (Environment::from_process(): "home directory
  // not found" without a home folder).
  static Result<OrloService> create();
  // For `env`: loads (or writes the default) settings under env.home and
  // builds the registry.
  static Result<OrloService> create(platform::Environment env);
  // create(Environment::for_home(home)).
  static Result<OrloService> for_home(std::string home);

  const std::string& home() const { return env_.home; }
  const platform::Environment& environment() const { return env_; }
  types::config::AppConfig app_config() const { return config_; }
  const rules::RuleRegistry& registry() const { return registry_; }

  // Builds the new registry first and stores the settings only when it
  // builds, so a file that would not load again is never written.
  Result<void> update_app_config(types::config::AppConfig config);
  // The same on a copy: this service is left as it was and the answer is the
  // service with the new settings, for a caller to put in place. The custom
  // rules file is read here, so a caller that holds a lock others wait on
  // calls this before taking it.
  Result<OrloService> with_app_config(types::config::AppConfig config) const;
  // The same with the registry of `config` built beforehand (by
  // rules::RuleRegistry::from_config), for a caller that reads the custom
  // rules file on a thread it may leave behind: only the settings file is
  // written here.
  Result<OrloService> with_app_config(types::config::AppConfig config, rules::RuleRegistry registry) const;

  Result<types::scan::ScanReport> scan() const;
  Result<types::scan::ScanReport> scan_with_roots(const std::vector<std::string>& roots) const;
  Result<types::scan::ScanReport> scan_with_progress_and_cancel(const scan::ProgressCallback& progress,
                                                                const scan::CancelCallback& cancel) const;
  Result<types::scan::ScanReport> scan_with_roots_and_progress_and_cancel(const std::vector<std::string>& roots,
                                                                          const scan::ProgressCallback& progress,
                                                                          const scan::CancelCallback& cancel) const;

  Result<types::analyzer::AnalyzerResult> analyze() const;
  Result<types::analyzer::AnalyzerResult> analyze_with_roots(const std::vector<std::string>& roots) const;

  // The configured project roots when `roots` is empty. Stops at the
  // source's cancel or once the context's time limit has passed since the
  // start (by the environment's steady clock, which the scan's workers may
  // call at the same time); a stop by the limit reports `timed_out` true and
  // `cancelled` false. A null source never cancels (the limit still holds).
  Result<scan::dev_cache::DevelopmentCacheScanReport> development_cache_scan_with_roots_and_progress(
      const std::vector<std::string>& roots, const std::vector<types::category::DevelopmentCacheCategory>& categories,
      const scan::dev_cache::ProgressCallback& progress, const DevelopmentCacheCancelSource& cancel) const;

  // The rule scan over `roots` (the configured ones when empty) with the
  // development-cache items added as findings; it stops at `cancel`.
  Result<types::scan::ScanReport> reclaim_scan_report_with_development_report(
      const std::vector<std::string>& roots, const scan::dev_cache::DevelopmentCacheScanReport& development,
      const scan::CancelCallback& cancel = {}) const;

  types::reclaim::ReclaimPreview reclaim_preview_with_report(const types::scan::ScanReport& report,
                                                             const std::vector<std::string>& ids) const;
  Result<types::reclaim::ReclaimResult> reclaim_apply_with_report_and_progress(
      const types::scan::ScanReport& report, const std::vector<std::string>& ids,
      std::shared_ptr<progress::CleanupProgress> progress) const;

  Result<std::vector<trash::TrashEntry>> restore_list() const;
  // restore_list as the commands' shared records, in the same order.
  Result<std::vector<types::command::RestoreEntry>> restore_entries() const;
  restore::RestoreResult restore_apply(const std::vector<std::string>& ids) const;
  restore::RestoreResult restore_delete(const std::vector<std::string>& ids) const;
  Result<restore::RestoreResult> restore_delete_by_risk(types::risk::RiskLevel risk) const;
  Result<restore::RestoreResult> cleanup_expired_restore_entries() const;

 private:
  OrloService(platform::Environment env, types::config::AppConfig config, rules::RuleRegistry registry)
      : env_(std::move(env)), config_(std::move(config)), registry_(std::move(registry)) {}

  platform::Environment env_;
  types::config::AppConfig config_;
  rules::RuleRegistry registry_;
};

// The context every operation starts from: the configured roots and
// excludes, the home sub-folders the privacy settings keep out, the worker count.
Result<types::scan::ScanContext> default_scan_context(const std::string& home, const types::config::AppConfig& config);

// Request roots as text, each "~"-expanded and required to be absolute.
Result<std::vector<std::string>> resolve_request_roots(const std::vector<std::string>& roots, const std::string& home);

scan::dev_cache::DevelopmentCacheScanOptions development_cache_options(
    const std::string& home, const types::scan::ScanContext& context,
    const std::vector<types::category::DevelopmentCacheCategory>& categories,
    const std::vector<std::string>& allowed_privacy_dirs,
    const std::vector<types::config::AiToolRuleConfig>& ai_tool_rules);

// Progress items a cleanup of `ids` (empty: every finding) counts: one per
// path it moves, one for a display-only finding or one without a path.
std::uint64_t cleanup_progress_items(const types::scan::ScanReport& report, const std::vector<std::string>& ids);

// What measure_tree found.
struct TreeSize {
  std::uint64_t size_bytes = 0;
  std::uint64_t skipped_entries = 0;
  friend bool operator==(const TreeSize&, const TreeSize&) = default;
};

// The size under `path` from metadata alone (no file is opened, nothing
// changes):
//   - a path whose metadata cannot be read, links followed (missing, a
//     dangling link): 0 bytes, 0 skipped;
//   - its own metadata unreadable: 0 bytes, 1 skipped;
//   - not a folder (a link counts as itself): its own size;
//   - a folder: the sizes of everything below it that is not a folder,
//     links never followed, each hard link counted, walked from a stack of
//     folders (the latest found listed first) until `entry_limit` entries
//     were examined. Each folder that cannot be listed and each entry whose
//     metadata cannot be read is one skipped entry; at the limit, so is the
//     entry met there (the rest of its folder is not looked at) and each
//     folder still waiting. Sums stop at the largest 64-bit value.
TreeSize measure_tree(const std::string& path, std::uint64_t entry_limit);

}  // namespace orlo::analyzer::service

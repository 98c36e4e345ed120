/*
 * Joins the configuration, the rule registry and the platform environment into one service that
 * scans, analyzes, cleans up and restores. Scans, analyses and cleanups build a new ScanContext
 * from the held config on each call, then adjust it (roots, Trash, mount points) before handing it
 * to the scanner or the cleanup. The config and registry have to match, so a config change builds
 * a whole new service instead of altering one of the two. Restore calls pass straight to the
 * restore functions with the held environment. The tree measuring at the end stands apart and uses
 * no service state.
 */
#include "analyzer/service.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <variant>

#include "analyzer/dev_cache_merge.h"
#include "analyzer/disk_analysis.h"
#include "analyzer/reclaim.h"
#include "config/paths.h"
#include "config/settings.h"
#include "fs/walk.h"
#include "platform/mounts.h"
#include "platform/places.h"
#include "scan/desktop_trash.h"
#include "scan/dev_cache/scan.h"
#include "scan/dev_cache/types.h"
#include "scan/exclude.h"
#include "util/pathx.h"
#include "util/pool.h"
#include "util/saturating.h"
#include "util/utf8.h"

namespace orlo::analyzer::service {
namespace {

using types::config::AppConfig;
using types::scan::ScanContext;
using types::scan::ScanReport;

// ERANGE means the path did not fit, so the buffer doubles (4096, then 8192, and so on) until it
// does; another errno is returned as the error.
Result<std::string> working_folder() {
  std::string buffer(4096, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return Error::os(errno);
    buffer.resize(buffer.size() * 2);
  }
  // getcwd ends the path with a NUL inside the larger buffer. Cutting there keeps the padding
  // zeros out of the string.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

void drop_progress(const scan::ScanProgress&) {}
bool never_cancel() { return false; }

void add_to(std::uint64_t& sum, std::uint64_t amount) { sum = saturating_add(sum, amount); }

std::uint64_t size_field(const struct stat& st) { return static_cast<std::uint64_t>(st.st_size); }

// Lists one folder of the measure's stack with the walker, one level deep: it
// stats each entry relative to the open folder without following links. The
// stack stays here because the walker would enter each folder where it
// finds it, while this walk lists the latest folder found first, which
// decides what the limit leaves out. Gives false when the folder cannot be
// listed.
bool list_folder(const std::string& folder, std::uint64_t limit, std::uint64_t& examined, TreeSize& size,
                 std::vector<std::string>& stack) {
  fs::walk::Walker lister(folder, fs::walk::WalkOptions{.max_depth = 1, .stat_entries = true});
  fs::walk::Item item;
  // The folder itself comes first; one swapped for anything else since it
  // was found (a link included) is not listed.
  if (!lister.next(item)) return false;
  const auto* self = std::get_if<fs::walk::Entry>(&item);
  if (self == nullptr || self->type != fs::walk::EntryType::Dir || self->followed_link) return false;
  while (lister.next(item)) {
    const auto* entry = std::get_if<fs::walk::Entry>(&item);
    // The walker reads a listing whole before it gives any entry, so an
    // error can only mean the folder could not be listed at all.
    if (entry == nullptr) return false;
    // Tested before the entry is counted, so exactly `limit` entries are examined. With a limit of
    // 3 and a folder of five files, three are summed, the fourth adds one to skipped_entries and
    // the fifth is not counted at all. The result is true because the folder itself could be
    // listed, which keeps the caller from adding a second skip for it.
    if (examined >= limit) {
      add_to(size.skipped_entries, 1);
      return true;
    }
    ++examined;
    // An entry without a stat has still used up one place of the limit, though its size is
    // unknown.
    if (!entry->has_stat) {
      add_to(size.skipped_entries, 1);
    } else if (S_ISDIR(entry->st.st_mode)) {
      // A folder adds nothing for itself; only what it holds is summed, once it is taken off the
      // stack. A link lands in the branch below with its own size, not its target's.
      stack.push_back(entry->path);
    } else {
      add_to(size.size_bytes, size_field(entry->st));
    }
  }
  return true;
}

// Walks depth first with an explicit stack, so deep trees cost no recursion. The limit spans the
// whole tree, not one folder, and the root itself does not count towards it.
TreeSize measure_folder(const std::string& root, std::uint64_t limit) {
  TreeSize size;
  std::uint64_t examined = 0;
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    if (examined >= limit) {
      // The folder that would be next and every one still waiting.
      add_to(size.skipped_entries, stack.size());
      break;
    }
    // Taken out of the stack before listing, because list_folder pushes onto the same vector and
    // could move its elements while the name is in use.
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    if (!list_folder(folder, limit, examined, size, stack)) add_to(size.skipped_entries, 1);
  }
  return size;
}

// The rule scan's context: the desktop's Trash is where this user's data
// lies ($XDG_DATA_HOME), and the mounted file systems' Trash folders are shown.
Result<ScanContext> rule_scan_context(const platform::Environment& env, const AppConfig& config) {
  ORLO_TRY(auto context, default_scan_context(env.home, config));
  context.desktop_trash = scan::desktop_trash::home_trash(env.xdg.data);
  // Unreadable mount points do not fail the scan; the context then keeps the mount points it was
  // created with.
  if (auto mounts = platform::read_mount_points(); mounts.ok()) context.mount_points = std::move(*mounts);
  return context;
}

}  // namespace

// Turns the saved settings into a context. A configured path that cannot be resolved, or a working
// folder that cannot be read, fails the whole call, so no scan starts with part of its excludes
// missing.
Result<ScanContext> default_scan_context(const std::string& home, const AppConfig& config) {
  const auto& settings = config.scan;
  ORLO_TRY(auto roots, config::resolve_config_paths(settings.project_roots, home));
  ORLO_TRY(auto current_dir, working_folder());
  ScanContext context = ScanContext::new_context(home, std::move(roots), std::move(current_dir));
  ORLO_TRY(auto excludes, config::resolve_config_paths(settings.exclude_paths, home));
  // iCloud Drive's folder where the platform has one, and the folders only
  // macOS gives a meaning to where it does not.
  const auto places = platform::places::Places::for_home(home);
  for (auto& place : places.resolve("~/Library/Mobile Documents")) excludes.push_back(std::move(place));
  for (auto& place : places.macos_only_folders()) excludes.push_back(std::move(place));
  for (auto& folder : scan::dev_cache::blocked_privacy_scoped_folders(home, settings.allowed_privacy_scoped_dirs)) {
    excludes.push_back(std::move(folder));
  }
  context.exclude_paths = std::move(excludes);
  context.exclude_patterns = settings.exclude_patterns;
  context.parallelism = pool::effective_parallelism(settings.parallelism);
  return context;
}

// Gives one path per root, in the same order, and fails as a whole at the first root that cannot
// be resolved.
Result<std::vector<std::string>> resolve_request_roots(const std::vector<std::string>& roots, const std::string& home) {
  std::vector<std::string> resolved;
  resolved.reserve(roots.size());
  for (const auto& root : roots) {
    ORLO_TRY(auto path, config::resolve_config_path(utf8::lossy(root), home));
    resolved.push_back(std::move(path));
  }
  return resolved;
}

// Takes the roots and exclude paths from the context, the rest from the arguments. The temp folder
// and XDG folders are not set here; the caller fills them in afterwards.
scan::dev_cache::DevelopmentCacheScanOptions development_cache_options(
    const std::string& home, const ScanContext& context,
    const std::vector<types::category::DevelopmentCacheCategory>& categories,
    const std::vector<std::string>& allowed_privacy_dirs,
    const std::vector<types::config::AiToolRuleConfig>& ai_tool_rules) {
  auto options = scan::dev_cache::DevelopmentCacheScanOptions::new_options(home, context.roots);
  options.exclude_paths = context.exclude_paths;
  options.categories = categories;
  options.allowed_privacy_scoped_dirs = allowed_privacy_dirs;
  options.ai_tool_rules = ai_tool_rules;
  return options;
}

Result<OrloService> OrloService::create() {
  ORLO_TRY(auto env, platform::Environment::from_process());
  return create(std::move(env));
}

Result<OrloService> OrloService::create(platform::Environment env) {
  // Loaded first, since the registry is built from this config.
  ORLO_TRY(auto config, config::load_or_init_app_config(env.home, env.steps));
  ORLO_TRY(auto registry, rules::RuleRegistry::from_config(env.home, config, env.xdg));
  return OrloService(std::move(env), std::move(config), std::move(registry));
}

Result<OrloService> OrloService::for_home(std::string home) {
  return create(platform::Environment::for_home(std::move(home)));
}

// The replacement is built and saved completely before the assignment, so on an error this object
// keeps its old config and registry.
Result<void> OrloService::update_app_config(AppConfig config) {
  ORLO_TRY(OrloService next, with_app_config(std::move(config)));
  *this = std::move(next);
  return {};
}

// The registry is built before the other overload saves anything, so a config that the rules
// reject is never written.
Result<OrloService> OrloService::with_app_config(AppConfig config) const {
  ORLO_TRY(auto registry, rules::RuleRegistry::from_config(env_.home, config, env_.xdg));
  return with_app_config(std::move(config), std::move(registry));
}

// The registry has to come from this same config, as nothing here checks it. A failed save returns
// before a new service exists.
Result<OrloService> OrloService::with_app_config(AppConfig config, rules::RuleRegistry registry) const {
  ORLO_CHECK(config::save_app_config(env_.home, config, env_.steps));
  return OrloService(env_, std::move(config), std::move(registry));
}

Result<ScanReport> OrloService::scan() const { return scan_with_progress_and_cancel(drop_progress, never_cancel); }

Result<ScanReport> OrloService::scan_with_roots(const std::vector<std::string>& roots) const {
  return scan_with_roots_and_progress_and_cancel(roots, drop_progress, never_cancel);
}

Result<ScanReport> OrloService::scan_with_progress_and_cancel(const scan::ProgressCallback& progress,
                                                              const scan::CancelCallback& cancel) const {
  ORLO_TRY(auto context, rule_scan_context(env_, config_));
  return scan::scan_report_with_progress_and_cancel_and_mode(registry_, context, true, progress, cancel, env_.clocks);
}

Result<ScanReport> OrloService::scan_with_roots_and_progress_and_cancel(const std::vector<std::string>& roots,
                                                                        const scan::ProgressCallback& progress,
                                                                        const scan::CancelCallback& cancel) const {
  ORLO_TRY(auto context, rule_scan_context(env_, config_));
  ORLO_TRY(auto resolved, resolve_request_roots(roots, env_.home));
  // Replaces the configured roots instead of adding to them, while the excludes still come from
  // the config. An empty list therefore leaves no roots here, unlike in the development-cache
  // scan, where it keeps the configured ones.
  context.roots = std::move(resolved);
  return scan::scan_report_with_progress_and_cancel_and_mode(registry_, context, true, progress, cancel, env_.clocks);
}

Result<types::analyzer::AnalyzerResult> OrloService::analyze() const {
  ORLO_TRY(auto context, default_scan_context(env_.home, config_));
  return analyze_with_context(std::move(context), env_.clocks);
}

Result<types::analyzer::AnalyzerResult> OrloService::analyze_with_roots(const std::vector<std::string>& roots) const {
  ORLO_TRY(auto context, default_scan_context(env_.home, config_));
  // Used exactly as given, without going through resolve_request_roots.
  context.roots = roots;
  return analyze_with_context(std::move(context), env_.clocks);
}

Result<scan::dev_cache::DevelopmentCacheScanReport> OrloService::development_cache_scan_with_roots_and_progress(
    const std::vector<std::string>& roots, const std::vector<types::category::DevelopmentCacheCategory>& categories,
    const scan::dev_cache::ProgressCallback& progress, const DevelopmentCacheCancelSource& cancel) const {
  ORLO_TRY(auto context, default_scan_context(env_.home, config_));
  if (!roots.empty()) {
    ORLO_TRY(auto resolved, resolve_request_roots(roots, env_.home));
    context.roots = std::move(resolved);
  }
  const auto timeout = context.timeout;
  auto options = development_cache_options(
      env_.home, context, categories, config_.scan.allowed_privacy_scoped_dirs, config_.scan.ai_tool_rules);
  options.temp_dir = env_.temp_root;
  options.xdg = env_.xdg;
  // Stands in when the chosen cancel source is null, so that the same test still applies the time
  // limit.
  static const std::atomic<bool> never_cancelled{false};
  const platform::SteadyClock& now = env_.clocks.steady;
  const auto started = now();
  std::atomic<bool> timed_out{false};
  // Captures locals by reference, so it is only valid while this function runs. Whichever kind of
  // source the variant holds, the time limit is checked along with it.
  const scan::dev_cache::CancelTest test = [&] {
    return std::visit(
        [&](const auto& source) {
          if (!source) return is_cancelled_or_timed_out(never_cancelled, started, timeout, timed_out, now);
          return is_cancelled_or_timed_out(*source, started, timeout, timed_out, now);
        },
        cancel);
  };
  ORLO_TRY(auto report,
           scan::dev_cache::scan_development_caches_with_progress(options, env_.temp, progress, test, env_.clocks));
  // The scanner reports any stop as a cancel; only this test knows it was the limit.
  if (timed_out.load()) {
    report.cancelled = false;
    report.timed_out = true;
  }
  return report;
}

// Runs a fresh rule scan and adds the items of a development scan made earlier, so a single report
// can serve both the preview and the cleanup. Empty roots mean the configured ones.
Result<ScanReport> OrloService::reclaim_scan_report_with_development_report(
    const std::vector<std::string>& roots, const scan::dev_cache::DevelopmentCacheScanReport& development,
    const scan::CancelCallback& cancel) const {
  // An empty callback would throw when called, so never_cancel takes its place. The conditional
  // yields a temporary, which the reference keeps alive to the end of the function.
  const scan::CancelCallback& stop = cancel ? cancel : scan::CancelCallback(never_cancel);
  ORLO_TRY(auto report,
           roots.empty() ? scan_with_progress_and_cancel(drop_progress, stop)
                         : scan_with_roots_and_progress_and_cancel(roots, drop_progress, stop));
  append_development_cache_findings(report, development.items);
  return report;
}

types::reclaim::ReclaimPreview OrloService::reclaim_preview_with_report(const ScanReport& report,
                                                                        const std::vector<std::string>& ids) const {
  return reclaim::preview(report, ids);
}

Result<types::reclaim::ReclaimResult> OrloService::reclaim_apply_with_report_and_progress(
    const ScanReport& report, const std::vector<std::string>& ids,
    std::shared_ptr<progress::CleanupProgress> progress) const {
  ORLO_TRY(auto context, default_scan_context(env_.home, config_));
  // Built from the config held now, not from the one the report was scanned with, so a path
  // excluded since that scan is left alone.
  ORLO_TRY(auto excludes, scan::exclude::ScanExcludes::from_parts(context.exclude_paths, context.exclude_patterns));
  return reclaim::apply_internal(env_, report, ids, progress, excludes, context.parallelism);
}

Result<std::vector<trash::TrashEntry>> OrloService::restore_list() const {
  // Purges before listing, so reading the list also deletes expired entries. Only a failure of the
  // purge as a whole stops here; an entry that could not be deleted is not reported and may still
  // appear in the list.
  ORLO_CHECK(restore::cleanup_expired_entries(env_));
  return trash::list_entries(env_);
}

Result<std::vector<types::command::RestoreEntry>> OrloService::restore_entries() const {
  ORLO_TRY(const auto entries, restore_list());
  std::vector<types::command::RestoreEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    out.push_back(types::command::RestoreEntry{.id = e.id,
                                               .original_path = e.original_path,
                                               .payload_path = e.payload_path,
                                               .rule_id = e.rule_id,
                                               .title = e.title,
                                               .size_bytes = e.size_bytes,
                                               .file_count = e.file_count,
                                               .deleted_at = e.deleted_at,
                                               .expires_at = e.expires_at,
                                               .risk_level = e.risk_level});
  }
  return out;
}

restore::RestoreResult OrloService::restore_apply(const std::vector<std::string>& ids) const {
  return restore::restore_entries(env_, ids);
}

restore::RestoreResult OrloService::restore_delete(const std::vector<std::string>& ids) const {
  return restore::delete_entries(env_, ids);
}

Result<restore::RestoreResult> OrloService::restore_delete_by_risk(types::risk::RiskLevel risk) const {
  return restore::delete_entries_by_risk(env_, risk);
}

Result<restore::RestoreResult> OrloService::cleanup_expired_restore_entries() const {
  return restore::cleanup_expired_entries(env_);
}

std::uint64_t cleanup_progress_items(const ScanReport& report, const std::vector<std::string>& ids) {
  return reclaim::progress_total_items(report, ids);
}

// Measures a file, link or folder without following links. For a link to a folder the answer is
// the size of the link itself, and the folder is not entered.
TreeSize measure_tree(const std::string& path, std::uint64_t entry_limit) {
  struct stat st {};
  // stat follows links, so a missing path and a link whose target is gone both give an empty
  // result with nothing skipped.
  if (::stat(path.c_str(), &st) != 0) return {};
  // Reached when the path was there a moment ago but can no longer be read, so it counts as one
  // skipped entry. On success this overwrites st with the link's own data, which the folder test
  // below relies on.
  if (::lstat(path.c_str(), &st) != 0) return {.size_bytes = 0, .skipped_entries = 1};
  if (!S_ISDIR(st.st_mode)) return {.size_bytes = size_field(st), .skipped_entries = 0};
  return measure_folder(path, entry_limit);
}

}  // namespace orlo::analyzer::service

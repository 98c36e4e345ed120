#include "analyzer/reclaim.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/core.h>

#include "analyzer/dev_cache_merge.h"
#include "safety.h"
#include "trash/trash.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::analyzer::reclaim {
namespace {

using types::finding::Finding;
using types::reclaim::ReclaimEntryStatus;
using types::reclaim::ReclaimPreview;
using types::reclaim::ReclaimPreviewEntry;
using types::reclaim::ReclaimResult;
using types::reclaim::ReclaimResultEntry;
using types::scan::ScanReport;

bool is_development_cache(const Finding& finding) {
  return std::string_view(finding.rule_id).starts_with(service::development_cache_rule_prefix);
}

// The report's findings whose id is in `ids`, in report order, each once.
// An empty `ids` selects all when `empty_selects_all`.
std::vector<const Finding*> select(const ScanReport& report, const std::vector<std::string>& ids,
                                   bool empty_selects_all) {
  std::vector<const Finding*> selected;
  if (ids.empty()) {
    if (empty_selects_all) {
      for (const Finding& finding : report.findings) selected.push_back(&finding);
    }
    return selected;
  }
  const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  for (const Finding& finding : report.findings) {
    if (wanted.contains(finding.id)) selected.push_back(&finding);
  }
  return selected;
}

bool has_dot_dot(std::string_view path) {
  const auto parts = pathx::components(path);
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// The one form a path is tested, moved and recorded in, so that the restore
// accepts what the cleanup recorded. ".." is not lexical once links are
// involved: such a path keeps its text and the guard refuses it.
std::string normal_form(const std::string& path) {
  if (!pathx::is_absolute(path) || has_dot_dot(path)) return path;
  return pathx::normal(path);
}

// A path a cleanup leaves alone: gone since the scan, or excluded now. Only
// a path that can name a scanned entry qualifies: a relative one would be
// looked up from the working folder, one with ".." through whatever it
// climbs out of and one holding a NUL by the text before it, so those go on
// to the safety test, which refuses them.
bool is_left_alone(const std::string& path, const scan::exclude::ScanExcludes& excludes) {
  if (!pathx::is_absolute(path) || has_dot_dot(path)) return false;
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return true;
  return excludes.is_match(path);
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `given` is the finding's text, `path` its normal form.
bool passes_safety(const platform::Environment& env, const Finding& finding, const std::string& given,
                   const std::string& path) {
  // Text after the last name ("x/", "x/.") names a folder: through a link
  // its target, which a move of "x" would not take; a file, not at all.
  if (!pathx::ends_at_name(given) && !is_folder(path)) return false;
  if (safety::is_path_safe_to_delete(env, path)) return true;
  return is_development_cache(finding) && safety::is_temp_path_safe_to_delete(env, path);
}

// The share of `size` credited to path `i` of `n`: the remainder goes one
// byte each to the first paths.
std::uint64_t share(std::uint64_t size, std::uint64_t n, std::uint64_t i) { return size / n + (i < size % n ? 1 : 0); }

// Names the path being moved when the finding has several; with one, the
// finding's own item (set before) already says it.
Result<void> set_path_progress_item(const std::shared_ptr<progress::CleanupProgress>& progress, const std::string& path,
                                    std::uint64_t path_count) {
  if (!progress || path_count <= 1) return ok();
  return progress->set_current_item(utf8::lossy(path));
}

struct FindingOutcome {
  // Set when the finding failed: its outermost message.
  std::optional<std::string> failure;
  bool moved_any = false;
  // The path whose failure it is: a move that fails once its wave is over
  // fails the finding unless an earlier path already did.
  std::size_t failed_path = SIZE_MAX;
};

// The findings' outcomes, each completed by the moves of its paths as their
// waves end; a move's ticket names its finding and path.
struct Outcomes {
  std::vector<FindingOutcome> findings;
  std::vector<std::pair<std::size_t, std::size_t>> tickets;  // (finding, path)

  void heard(std::size_t ticket, const Result<trash::TrashEntry>& moved) {
    if (moved.ok()) return;
    const auto [finding, path] = tickets[ticket];
    FindingOutcome& o = findings[finding];
    if (path > o.failed_path) return;
    o.failure = moved.error().message();
    o.failed_path = path;
  }
};

// Begins the moves of the finding's paths in the batch; what fails now fails
// the finding at once, what fails later reaches `outcomes` through the batch.
void clean_finding(const platform::Environment& env, const Finding& finding,
                   const std::shared_ptr<progress::CleanupProgress>& progress,
                   const scan::exclude::ScanExcludes& excludes, trash::MoveBatch& batch, Outcomes& outcomes) {
  const std::size_t index = outcomes.findings.size();
  outcomes.findings.emplace_back();
  const auto fail = [&](std::string message) { outcomes.findings[index].failure = std::move(message); };
  if (!finding.reclaimable) return fail(fmt::format("finding is display-only: {}", finding.id));
  auto paths = reclaim_paths(finding);
  if (!paths) return fail(paths.error().message());
  const std::uint64_t n = paths->size();

  std::vector<std::string> normal(n);
  std::vector<bool> left_alone(n);
  for (std::uint64_t i = 0; i < n; ++i) normal[i] = normal_form((*paths)[i]);
  // A path at, below or above one in flight is looked at once that one moved.
  if (std::any_of(normal.begin(), normal.end(), [&](const std::string& p) { return batch.overlaps(p); })) {
    batch.end_wave();
  }
  for (std::uint64_t i = 0; i < n; ++i) left_alone[i] = is_left_alone(normal[i], excludes);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!left_alone[i] && !passes_safety(env, finding, (*paths)[i], normal[i])) {
      return fail(fmt::format("reclaim blocked: unsafe path {}", utf8::lossy((*paths)[i])));
    }
  }

  for (std::uint64_t i = 0; i < n; ++i) {
    if (outcomes.findings[index].failure) return;  // an earlier path failed as its wave ended
    const std::string& path = normal[i];
    if (auto set = set_path_progress_item(progress, (*paths)[i], n); !set) return fail(set.error().message());
    if (!left_alone[i]) {
      // One path: the finding's own figures. Several: what this path held,
      // so the restore area never counts one item twice.
      trash::MoveItem item{path, finding.rule_id, finding.title, std::nullopt, finding.risk};
      if (n == 1) item.figures = std::pair{finding.size_bytes, finding.file_count};
      outcomes.tickets.emplace_back(index, i);
      if (auto begun = batch.begin(outcomes.tickets.size() - 1, item); !begun) return fail(begun.error().message());
      outcomes.findings[index].moved_any = true;
    }
    if (progress) {
      if (auto counted = progress->increment_item(share(finding.size_bytes, n, i)); !counted) {
        return fail(counted.error().message());
      }
    }
  }
}

}  // namespace

Result<std::vector<std::string>> reclaim_paths(const Finding& finding) {
  std::vector<std::string> paths;
  if (is_development_cache(finding) && !finding.children.empty()) {
    for (const auto& child : finding.children) paths.push_back(child.path);
    return paths;
  }
  if (finding.path) return std::vector<std::string>{*finding.path};
  return Error::message(fmt::format("finding has no path: {}", finding.id));
}

std::uint64_t progress_item_count_for_finding(const Finding& finding) {
  if (!finding.reclaimable) return 1;
  auto paths = reclaim_paths(finding);
  if (!paths || paths->empty()) return 1;
  return paths->size();
}

ReclaimPreview preview(const ScanReport& report, const std::vector<std::string>& ids) {
  ReclaimPreview result;
  for (const Finding* finding : select(report, ids, true)) {
    if (!finding->reclaimable) {
      result.warnings.push_back(fmt::format("finding {} is display-only", finding->id));
      continue;
    }
    result.entries.push_back(ReclaimPreviewEntry{
        finding->id, finding->title, finding->path, finding->size_bytes, finding->risk, finding->delete_impact});
    result.total_bytes += finding->size_bytes;
  }
  result.total_items = result.entries.size();
  return result;
}

std::uint64_t progress_total_items(const ScanReport& report, const std::vector<std::string>& ids) {
  std::uint64_t total = 0;
  const auto selected = select(report, ids, true);
  for (const Finding* finding : selected) total += progress_item_count_for_finding(*finding);
  return std::max<std::uint64_t>(total, selected.size());
}

Result<ReclaimResult> apply_internal(const platform::Environment& env, const ScanReport& report,
                                     const std::vector<std::string>& ids,
                                     const std::shared_ptr<progress::CleanupProgress>& progress,
                                     const scan::exclude::ScanExcludes& excludes) {
  if (ids.empty()) return Error::message("reclaim apply requires at least one finding id");
  const std::vector<const Finding*> selected = select(report, ids, false);
  Outcomes outcomes;
  {
    // Ends the wave in flight however the loop is left (a cancel keeps what began).
    trash::MoveBatch batch(
        env, [&outcomes](std::size_t ticket, Result<trash::TrashEntry> moved) { outcomes.heard(ticket, moved); });
    for (const Finding* finding : selected) {
      std::optional<std::uint64_t> counted_before;
      if (progress) {
        if (progress->is_cancelled()) return Error::message("cleanup cancelled");
        (void)progress->set_current_item(finding->path ? *finding->path : finding->display_name);
        auto count = progress->completed_item_count();
        counted_before = count ? *count : 0;
      }
      clean_finding(env, *finding, progress, excludes, batch, outcomes);
      if (progress && outcomes.findings.back().failure) {
        auto count = progress->completed_item_count();
        if (count && *count == counted_before) (void)progress->increment_item(0);
      }
    }
  }
  ReclaimResult result;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const Finding* finding = selected[i];
    FindingOutcome& outcome = outcomes.findings[i];
    if (!outcome.failure) {
      if (!outcome.moved_any) {
        result.entries.push_back(
            ReclaimResultEntry{finding->id, ReclaimEntryStatus::Skipped, finding->path, 0, std::nullopt});
        continue;
      }
      result.entries.push_back(ReclaimResultEntry{
          finding->id, ReclaimEntryStatus::Succeeded, finding->path, finding->size_bytes, std::nullopt});
      ++result.success_count;
      result.reclaimed_bytes += finding->size_bytes;
      continue;
    }
    result.entries.push_back(
        ReclaimResultEntry{finding->id, ReclaimEntryStatus::Failed, finding->path, 0, std::move(outcome.failure)});
    ++result.failed_count;
  }
  return result;
}

}  // namespace orlo::analyzer::reclaim

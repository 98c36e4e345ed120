#include "analyzer/reclaim.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/core.h>

#include "analyzer/detector_trash.h"
#include "analyzer/dev_cache_merge.h"
#include "safety.h"
#include "scan/desktop_trash.h"
#include "trash/trash.h"
#include "util/pathx.h"
#include "util/pool.h"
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

  void fail(std::string message, std::size_t path) {
    if (path > failed_path) return;
    failure = std::move(message);
    failed_path = path;
  }
};

// One path of a finding as the cleanup planned it.
struct PlannedPath {
  std::string given;                   // the finding's text of it
  std::optional<std::size_t> ticket;   // its move, begun in the batch; none: left alone
  std::optional<std::string> failure;  // its move could not begin, or a cancel came first
};

struct PlannedFinding {
  const Finding* finding = nullptr;
  std::optional<std::string> failure;  // found before any path
  std::uint64_t path_count = 0;
  std::vector<PlannedPath> paths;  // in order, up to the first that failed
  bool complete = false;           // no path is added any more
};

// A cleanup whose moves go in waves, told to the progress exactly as the
// cleanup of one item after the other told it: each finding announced, each
// path announced then counted once its move is made, a failure ending its
// finding, a cancel seen before a finding ending the run. The moves are
// planned ahead (begun in the batch); the telling follows as each is made,
// so that a cancel it meets still stops the moves not yet begun.
class Cleanup {
 public:
  Cleanup(std::shared_ptr<progress::CleanupProgress> progress, std::size_t selected)
      : progress_(std::move(progress)), outcomes_(selected) {}

  bool cancelled() const { return cancelled_; }
  bool cancel_requested() const { return progress_ && progress_->is_cancelled(); }

  std::size_t add_finding(const Finding& finding) {
    plans_.push_back(PlannedFinding{&finding, std::nullopt, 0, {}, false});
    return plans_.size() - 1;
  }
  PlannedFinding& plan(std::size_t f) { return plans_[f]; }
  std::size_t new_ticket(std::size_t f, std::size_t path) {
    tickets_.emplace_back(f, path);
    moves_.emplace_back();
    stopped_.push_back(false);
    return tickets_.size() - 1;
  }
  // Whether a move of finding `f` failed by now.
  bool failed(std::size_t f) const { return outcomes_[f].failure.has_value(); }

  // The batch's news. A move is left out after a cancel, or after an earlier
  // path of its finding failed, as one after the other never began it; that
  // is no failure of its own.
  bool stop(std::size_t ticket) {
    const auto [f, path] = tickets_[ticket];
    stopped_[ticket] = cancel_requested() || outcomes_[f].failed_path < path;
    return stopped_[ticket];
  }
  void moved(std::size_t ticket, const Result<void>& r) {
    moves_[ticket] = r;
    if (!r.ok()) failed_move(ticket, r.error());
    tell();
  }
  void done(std::size_t ticket, const Result<trash::TrashEntry>& r) {
    if (!r.ok()) failed_move(ticket, r.error());
  }

  // Tells the progress what is known, in order, up to the first path whose
  // move is not made yet or the end of what is planned.
  void tell() {
    while (!cancelled_ && next_ < plans_.size()) {
      if (!tell_finding(plans_[next_], outcomes_[next_])) return;
    }
  }

  // Once planning is over: a finding selected yet not planned was not begun
  // because of a cancel, which telling it meets.
  void finish() {
    tell();
    if (!cancelled_ && next_ < outcomes_.size() && cancel_requested()) cancelled_ = true;
  }

  std::vector<FindingOutcome>& outcomes() { return outcomes_; }

 private:
  void failed_move(std::size_t ticket, const Error& e) {
    if (!stopped_[ticket]) outcomes_[tickets_[ticket].first].fail(e.message(), tickets_[ticket].second);
  }

  // False while the finding waits for a move or for planning.
  bool tell_finding(const PlannedFinding& plan, FindingOutcome& outcome) {
    if (!started_) {
      if (progress_) {
        if (progress_->is_cancelled()) {
          cancelled_ = true;
          return false;
        }
        const Finding& finding = *plan.finding;
        (void)progress_->set_current_item(finding.path ? *finding.path : finding.display_name);
        auto count = progress_->completed_item_count();
        counted_before_ = count ? *count : 0;
      }
      started_ = true;
    }
    if (plan.failure) return end_finding(outcome, *plan.failure, 0);
    for (; path_ < plan.paths.size(); ++path_, announced_ = false) {
      const PlannedPath& p = plan.paths[path_];
      if (!announced_) {
        if (auto set = set_path_progress_item(progress_, p.given, plan.path_count); !set) {
          return end_finding(outcome, set.error().message(), path_);
        }
        announced_ = true;
      }
      if (p.failure) return end_finding(outcome, *p.failure, path_);
      if (p.ticket) {
        const auto& m = moves_[*p.ticket];
        if (!m) return false;
        if (m->ok()) {
          outcome.moved_any = true;
        } else if (!stopped_[*p.ticket]) {
          return end_finding(outcome, m->error().message(), path_);
        }
      }
      if (progress_) {
        const std::uint64_t bytes = share(plan.finding->size_bytes, plan.path_count, path_);
        if (auto counted = progress_->increment_item(bytes); !counted) {
          return end_finding(outcome, counted.error().message(), path_);
        }
      }
    }
    if (!plan.complete) return false;
    return end_finding(outcome, std::nullopt, path_);
  }

  bool end_finding(FindingOutcome& outcome, std::optional<std::string> failure, std::size_t path) {
    if (failure) outcome.fail(std::move(*failure), path);
    if (progress_ && outcome.failure) {
      auto count = progress_->completed_item_count();
      if (count && *count == counted_before_) (void)progress_->increment_item(0);
    }
    ++next_;
    started_ = false;
    path_ = 0;
    announced_ = false;
    return true;
  }

  std::shared_ptr<progress::CleanupProgress> progress_;
  std::vector<PlannedFinding> plans_;
  std::vector<FindingOutcome> outcomes_;                      // by selected finding
  std::vector<std::pair<std::size_t, std::size_t>> tickets_;  // (finding, path)
  std::vector<std::optional<Result<void>>> moves_;            // by ticket, once made
  std::vector<bool> stopped_;                                 // by ticket
  // Where the telling is.
  std::size_t next_ = 0;
  bool started_ = false;
  std::size_t path_ = 0;
  bool announced_ = false;
  std::uint64_t counted_before_ = 0;
  bool cancelled_ = false;
};

// The finding's paths as given, or the failure that ends it before any path.
Result<std::vector<std::string>> paths_of(const Finding& finding) {
  if (!finding.reclaimable) return Error::message(fmt::format("finding is display-only: {}", finding.id));
  return reclaim_paths(finding);
}

std::vector<std::string> normal_forms(const std::vector<std::string>& paths) {
  std::vector<std::string> normal;
  normal.reserve(paths.size());
  for (const std::string& p : paths) normal.push_back(normal_form(p));
  return normal;
}

std::vector<bool> left_alone_of(const std::vector<std::string>& normal, const scan::exclude::ScanExcludes& excludes) {
  std::vector<bool> left_alone(normal.size());
  for (std::size_t i = 0; i < normal.size(); ++i) left_alone[i] = is_left_alone(normal[i], excludes);
  return left_alone;
}

// The failure of the first path the guard refuses (of those not left alone).
std::optional<std::string> refused(const platform::Environment& env, const Finding& finding,
                                   const std::vector<std::string>& paths, const std::vector<std::string>& normal,
                                   const std::vector<bool>& left_alone) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!left_alone[i] && !passes_safety(env, finding, paths[i], normal[i])) {
      return fmt::format("reclaim blocked: unsafe path {}", utf8::lossy(paths[i]));
    }
  }
  return std::nullopt;
}

// Gives the batch's workers the trees of the coming findings to walk, about
// a wave's worth ahead of the planning: only the paths whose moves would
// begin, so that nothing the guard refuses is walked.
class WalkAhead {
 public:
  WalkAhead(const platform::Environment& env, const std::vector<const Finding*>& selected,
            const scan::exclude::ScanExcludes& excludes, std::size_t parallelism)
      : env_(env), selected_(selected), excludes_(excludes), on_(parallelism > 1) {}

  // Before finding `f` is planned.
  void before(std::size_t f, trash::MoveBatch& batch, const std::function<bool()>& stop) {
    if (!on_ || f < next_) return;
    std::vector<std::string> sources;
    for (next_ = f; next_ < selected_.size() && sources.size() < trash::kWaveSize; ++next_) {
      const Finding& finding = *selected_[next_];
      auto paths = paths_of(finding);
      if (!paths) continue;
      const std::vector<std::string> normal = normal_forms(*paths);
      const std::vector<bool> left_alone = left_alone_of(normal, excludes_);
      if (refused(env_, finding, *paths, normal, left_alone)) continue;
      for (std::size_t i = 0; i < normal.size(); ++i) {
        if (!left_alone[i]) sources.push_back(normal[i]);
      }
    }
    batch.check_ahead(sources, stop);
  }

 private:
  const platform::Environment& env_;
  const std::vector<const Finding*>& selected_;
  const scan::exclude::ScanExcludes& excludes_;
  bool on_;
  std::size_t next_ = 0;  // the first finding not looked at
};

// The trashed items of the desktop's Trash among the moves, by ticket.
using TrashPlaces = std::map<std::size_t, scan::desktop_trash::Place>;

// A trashed item of the desktop's Trash leaves with its info record, which
// passes the same guard.
std::optional<std::string> trash_info_of(const platform::Environment& env, const Finding& finding,
                                         const std::string& path) {
  if (finding.rule_id != detector::kTrashRule) return std::nullopt;
  const auto place = scan::desktop_trash::place_of(path);
  if (!place) return std::nullopt;
  std::string info = scan::desktop_trash::info_path(place->trash, place->name);
  struct stat st {};
  if (::lstat(info.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!safety::is_path_safe_to_delete(env, info)) return std::nullopt;
  return info;
}

// Once a trashed item is held, the Trash's size cache no longer counts it.
void forget_trash_size(const platform::Environment& env, const TrashPlaces& places, std::size_t ticket) {
  const auto it = places.find(ticket);
  if (it == places.end()) return;
  // A cache: a line left behind is only a stale entry, which readers recompute.
  (void)scan::desktop_trash::forget_directory_size(env.steps, it->second.trash, it->second.name);
}

// Plans the finding's paths: each path's move begun in the batch, up to the
// first that fails (at once, or as an earlier wave ended) or a cancel.
void plan_finding(const platform::Environment& env, const Finding& finding, const scan::exclude::ScanExcludes& excludes,
                  trash::MoveBatch& batch, Cleanup& run, TrashPlaces& trash_places) {
  const std::size_t index = run.add_finding(finding);
  run.tell();  // announced before any of its moves begins, as far as the telling has come
  const auto fail = [&](std::string message) {
    run.plan(index).failure = std::move(message);
    run.plan(index).complete = true;
    run.tell();
  };
  auto paths = paths_of(finding);
  if (!paths) return fail(paths.error().message());
  const std::uint64_t n = paths->size();
  run.plan(index).path_count = n;

  const std::vector<std::string> normal = normal_forms(*paths);
  // A path at, below or above one in flight is looked at once that one moved.
  if (std::any_of(normal.begin(), normal.end(), [&](const std::string& p) { return batch.overlaps(p); })) {
    batch.end_wave();
  }
  const std::vector<bool> left_alone = left_alone_of(normal, excludes);
  if (auto failure = refused(env, finding, *paths, normal, left_alone)) return fail(std::move(*failure));

  for (std::uint64_t i = 0; i < n; ++i) {
    if (run.failed(index)) break;  // an earlier path failed
    PlannedPath planned{(*paths)[i], std::nullopt, std::nullopt};
    // Each of several paths is announced first, which a cancel fails.
    const bool cut = n > 1 && run.cancel_requested();
    if (cut) {
      planned.failure = "cleanup cancelled";
    } else if (!left_alone[i]) {
      planned.ticket = run.new_ticket(index, i);
    }
    run.plan(index).paths.push_back(planned);
    run.tell();  // the path announced before its move begins, as far as the telling has come
    if (cut) break;
    if (planned.ticket) {
      // One path: the finding's own figures. Several: what this path held,
      // so the restore area never counts one item twice.
      trash::MoveItem item{normal[i],
                           finding.rule_id,
                           finding.title,
                           std::nullopt,
                           finding.risk,
                           trash_info_of(env, finding, normal[i])};
      if (n == 1) item.figures = std::pair{finding.size_bytes, finding.file_count};
      if (finding.rule_id == detector::kTrashRule) {
        if (auto place = scan::desktop_trash::place_of(normal[i])) trash_places.emplace(*planned.ticket, *place);
      }
      if (auto begun = batch.begin(*planned.ticket, item); !begun) {
        run.plan(index).paths.back().failure = begun.error().message();
        run.tell();
        break;
      }
    }
  }
  run.plan(index).complete = true;
  run.tell();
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

Result<ReclaimResult> apply_internal(const platform::Environment& given, const ScanReport& report,
                                     const std::vector<std::string>& ids,
                                     const std::shared_ptr<progress::CleanupProgress>& progress,
                                     const scan::exclude::ScanExcludes& excludes, std::size_t parallelism) {
  if (ids.empty()) return Error::message("reclaim apply requires at least one finding id");
  // The roots fixed once: the guard passes paths below them as found now,
  // and every move reaches them only as they are now.
  const platform::Environment env = trash::confined(given);
  // The batch makes its workers from this: bounded here, however large the ask.
  const std::size_t workers = pool::effective_parallelism(parallelism);
  const std::vector<const Finding*> selected = select(report, ids, false);
  Cleanup run(progress, selected.size());
  {
    trash::MoveWatch watch{[&run](std::size_t ticket, const Result<void>& r) { run.moved(ticket, r); },
                           [&run](std::size_t ticket) { return run.stop(ticket); }};
    // Ends the wave in flight however the loop is left.
    TrashPlaces trash_places;
    trash::MoveBatch batch(
        env,
        [&](std::size_t ticket, Result<trash::TrashEntry> moved) {
          run.done(ticket, moved);
          if (moved.ok()) forget_trash_size(env, trash_places, ticket);
        },
        watch,
        workers);
    WalkAhead ahead(env, selected, excludes, workers);
    const std::function<bool()> stop = [&run] { return run.cancel_requested(); };
    for (std::size_t f = 0; f < selected.size(); ++f) {
      if (run.cancel_requested() || run.cancelled()) break;
      ahead.before(f, batch, stop);
      plan_finding(env, *selected[f], excludes, batch, run, trash_places);
    }
  }
  run.finish();
  if (run.cancelled()) return Error::message("cleanup cancelled");
  std::vector<FindingOutcome>& outcomes = run.outcomes();
  ReclaimResult result;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const Finding* finding = selected[i];
    FindingOutcome& outcome = outcomes[i];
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

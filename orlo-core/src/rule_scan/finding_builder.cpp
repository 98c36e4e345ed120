#include "rule_scan/finding_builder.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <variant>

#include "analyzer/detector_trash.h"
#include "fs/own_folders.h"
#include "fs/walk.h"
#include "scan/classify.h"
#include "scan/control.h"
#include "scan/path.h"
#include "util/fnv.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::scan {

namespace {

using types::finding::Finding;
using types::finding::FindingChild;
using types::risk::RiskLevel;

constexpr std::string_view kNodeModulesRule = "node_node_modules_project";
constexpr std::string_view kPnpmStoreRule = "node_pnpm_store";

std::optional<std::uint64_t> modified_secs(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

void raise(std::optional<std::uint64_t>& newest, std::optional<std::uint64_t> t) {
  if (t && (!newest || *t > *newest)) newest = t;
}

// Whether any entry below `root` can be left out: a glob pattern may match
// anything, an excluded path or one of our own folders only what lies at or
// below it. Otherwise the walk tests nothing per entry.
bool exclusions_possible_below(const std::string& root, const exclude::ScanExcludes& excludes,
                               const fs::OwnFolders& own) {
  if (!excludes.glob_set.empty()) return true;
  for (const std::string& p : excludes.paths) {
    if (pathx::starts_with(p, root)) return true;
  }
  return own.at_or_above(root);
}

// The walk of a folder whose own status is `root_st` (links followed).
Result<PathInspection> inspect_dir(const std::string& path, const struct stat& root_st, const ScanInputs& in) {
  PathInspection out;
  out.modified_at = modified_secs(root_st);
  const std::size_t max_children = std::max<std::size_t>(1, in.context.max_children);
  const std::optional<std::uint64_t> limit = in.context.directory_size_limit;
  const fs::OwnFolders own(in.context.home);
  const bool test_entries = exclusions_possible_below(path, in.excludes, own);
  const auto left_out = [&](const std::string& p) { return in.excludes.is_match(p) || own.at_or_below(p); };

  fs::walk::WalkOptions options;
  options.stat_entries = true;  // the one status of each entry gives type, size and time
  fs::walk::Walker walker(path, options);
  fs::walk::Item item;
  // The child the entries of the current depth-1 subtree are credited to;
  // kNone past the cap. The walk is depth first, so the child whose path is
  // a prefix of an entry's is always the one opened last at depth 1.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t child = kNone;
  once::LinkSet links;
  while (walker.next(item)) {
    const auto* e = std::get_if<fs::walk::Entry>(&item);
    if (e == nullptr) continue;  // an unreadable folder: its contents go uncounted
    if (e->depth == 0) {
      ORLO_CHECK(in.check());
      continue;  // the start: its time is already in
    }
    if (test_entries && e->type == fs::walk::EntryType::Dir && left_out(e->path)) {
      walker.skip_current_dir();
      if (e->depth == 1) child = kNone;
      continue;
    }
    ORLO_CHECK(in.check());
    if (test_entries && left_out(e->path)) {
      if (e->depth == 1) child = kNone;
      continue;
    }
    if (!e->has_stat) return fs::walk::io_error(e->path, e->stat_errno != 0 ? e->stat_errno : EIO);
    // A file counts the space it takes, and once however many of its links lie here.
    std::uint64_t length = S_ISREG(e->st.st_mode) ? once::file_bytes(e->st) : 0;
    const bool regular = S_ISREG(e->st.st_mode) && links.first(e->st, length);
    if (!regular) length = 0;
    if (regular) {
      out.total_bytes += length;
      ++out.file_count;
      if (limit && out.total_bytes > *limit) {
        return Error::message(fmt::format("directory size limit exceeded for {}", utf8::lossy(path)));
      }
    }
    const std::optional<std::uint64_t> mtime = modified_secs(e->st);
    raise(out.modified_at, mtime);
    if (e->depth == 1) {
      if (out.children.size() < max_children) {
        child = out.children.size();
        out.children.push_back(FindingChild{utf8::lossy(e->path), length, regular ? 1u : 0u, mtime});
      } else {
        child = kNone;
      }
    } else if (child != kNone) {
      FindingChild& c = out.children[child];
      if (regular) {
        c.size_bytes += length;
        ++c.file_count;
      }
      raise(c.modified_at, mtime);
    }
  }
  out.linked_files = links.take();
  return out;
}

// A Trash candidate shown as what it is: a trashed item counts its info too
// and is named after its original place; an orphan says what it lacks;
// another file system's Trash is shown only, since its items would have to
// be copied across file systems.
Result<void> shape_trash_item(const types::candidate::Candidate& candidate, const ScanInputs& in, Finding& f) {
  namespace detector = analyzer::detector;
  const auto kind = candidate.metadata.find(std::string(detector::kTrashItemKey));
  if (kind == candidate.metadata.end()) return ok();
  const auto meta = [&](std::string_view key) -> const std::string* {
    const auto it = candidate.metadata.find(std::string(key));
    return it == candidate.metadata.end() ? nullptr : &it->second;
  };
  if (kind->second == detector::kTrashPair) {
    if (const std::string* name = meta(detector::kTrashOriginalNameKey)) f.display_name = *name;
    if (const std::string* info = meta(detector::kTrashInfoKey)) {
      ORLO_TRY(const PathInspection record, inspect_path(*info, in));
      f.size_bytes += record.total_bytes;
      f.file_count += record.file_count;
    }
  } else if (kind->second == detector::kTrashFileOnly) {
    f.delete_impact =
        "This item has no trash information, so the desktop cannot put it back where it was. It will be moved into "
        "the restore area, not deleted, and can be put back into the Trash until it expires.";
  } else if (kind->second == detector::kTrashInfoOnly) {
    f.delete_impact =
        "This trash information describes an item that is no longer in the Trash. It will be moved into the restore "
        "area, not deleted, and can be put back until it expires.";
  } else if (kind->second == detector::kTrashOtherMount) {
    f.reclaimable = false;
    f.selectable = false;
    f.delete_impact =
        "This Trash belongs to another file system and is shown only: its items are not moved across file systems.";
  }
  return ok();
}

Result<Finding> make_finding(const types::candidate::Candidate& candidate, const types::rule::Rule& rule,
                             const ScanInputs& in, const std::string& path, std::string text) {
  ORLO_TRY(PathInspection inspection, inspect_path(path, in));

  std::string display_name = rule.id != kPnpmStoreRule ? pathx::text_file_name_or(path, rule.title) : rule.title;

  const auto* marker = std::get_if<types::candidate::ProjectMarker>(&candidate.source);
  std::optional<std::string> project_root;
  std::optional<std::string> project_name;
  if (marker != nullptr) {
    project_root = utf8::lossy(marker->project_root);
    if (const auto name = pathx::text_file_name(marker->project_root)) project_name = std::string(*name);
  }

  RiskLevel risk = rule.risk;
  std::string delete_impact = rule.delete_impact;
  if (rule.id == kNodeModulesRule) {
    if (marker == nullptr) return Error::message("node_modules candidate must be project-validated");
    const std::uint64_t now = path::unix_seconds(in.clocks.wall());
    const std::uint64_t window = in.context.active_project_window;
    const std::uint64_t since = now > window ? now - window : 0;
    const bool active = pathx::starts_with(in.context.current_dir, marker->project_root) ||
                        (inspection.modified_at && *inspection.modified_at >= since);
    if (active) {
      risk = RiskLevel::Dangerous;
      delete_impact = "Current project dependencies. Required for ongoing development.";
    } else {
      risk = RiskLevel::Caution;
      delete_impact = "Inactive project dependencies. Delete only if you accept reinstalling dependencies.";
    }
  }

  Finding f;
  f.id = fmt::format("{}-{}", rule.id, fnv1a64_hex(text));
  f.rule_id = rule.id;
  f.title = rule.title;
  f.category = rule.category;
  f.risk = risk;
  f.path = std::move(text);
  f.display_name = std::move(display_name);
  f.size_bytes = inspection.total_bytes;
  f.file_count = inspection.file_count;
  f.modified_at = inspection.modified_at;
  f.project_root = std::move(project_root);
  f.project_name = std::move(project_name);
  f.description = rule.description;
  f.delete_impact = std::move(delete_impact);
  // A display-only rule's findings are shown, never cleaned, whatever their risk.
  const bool cleanable =
      risk != RiskLevel::Dangerous && rule.reclaim_strategy.kind != types::rule::ReclaimStrategy::Kind::DisplayOnly;
  f.reclaimable = cleanable;
  f.selectable = cleanable;
  f.reclaim_strategy = rule.reclaim_strategy;
  f.children = std::move(inspection.children);
  f.linked_files = std::move(inspection.linked_files);
  if (rule.id == analyzer::detector::kTrashRule) ORLO_CHECK(shape_trash_item(candidate, in, f));
  return f;
}

}  // namespace

Result<PathInspection> inspect_path(const std::string& path, const ScanInputs& inputs) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (io_kind_from_errno(err) == IoKind::NotFound) return PathInspection{};  // a dangling link too
    return Error::os(err);
  }
  if (S_ISDIR(st.st_mode)) return inspect_dir(path, st, inputs);
  PathInspection out;
  out.modified_at = modified_secs(st);
  if (S_ISREG(st.st_mode)) {
    out.total_bytes = once::file_bytes(st);
    out.file_count = 1;
    // Another finding may reach the same file through another of its links.
    if (st.st_nlink > 1) {
      out.linked_files.push_back(once::LinkedFile{
          static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), out.total_bytes});
    }
  }
  return out;
}

Result<std::optional<CandidateFindingOutcome>> build_candidate_finding_outcome(
    std::size_t index, const types::candidate::Candidate& candidate, const types::rule::Rule& rule,
    const ScanInputs& inputs) {
  ORLO_CHECK(inputs.check());
  if (!candidate.path) return std::optional<CandidateFindingOutcome>{};
  const std::string& path = *candidate.path;
  if (inputs.excludes.is_match(path)) return std::optional<CandidateFindingOutcome>{};
  // What sits in the restore area keeps its name; it must not come back as a finding.
  if (fs::OwnFolders(inputs.context.home).at_or_below(path)) {
    return std::optional<CandidateFindingOutcome>{};
  }
  std::string text = utf8::lossy(path);
  ORLO_CHECK(inputs.check());

  Result<Finding> finding = make_finding(candidate, rule, inputs, path, text);
  if (finding.ok()) {
    return std::optional<CandidateFindingOutcome>(
        CandidateFindingOutcome{std::move(finding).value(), std::move(text), std::nullopt, index});
  }
  const Error& e = finding.error();
  if (is_scan_control_error(e)) return e;
  if (is_permission_denied_error(e)) {
    std::string warning =
        fmt::format("permission denied while building finding for rule {} at {}: {}", rule.id, text, e.message());
    return std::optional<CandidateFindingOutcome>(
        CandidateFindingOutcome{std::nullopt, std::move(text), std::move(warning), index});
  }
  if (is_ignorable_scan_error(e)) return std::optional<CandidateFindingOutcome>{};
  std::string warning = fmt::format("failed to build finding for rule {} at {}: {}", rule.id, text, e.message());
  return std::optional<CandidateFindingOutcome>(
      CandidateFindingOutcome{std::nullopt, std::move(text), std::move(warning), index});
}

}  // namespace orlo::scan

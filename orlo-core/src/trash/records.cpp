#include "trash/records.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "fs/dir.h"
#include "fs/files.h"
#include "fs/moves.h"
#include "fs/own_folders.h"
#include "fs/roots.h"
#include "scan/path.h"
#include "serial/json.h"
#include "util/fnv.h"
#include "util/pathx.h"
#include "util/saturating.h"
#include "util/utf8.h"

namespace orlo::trash::detail {

namespace {

// ---- Warnings about entries left as they are.

struct Told {
  std::mutex mutex;
  std::set<std::string> lines;  // "<folder>\n<reason>" already reported
};

Told& told() {
  static Told t;
  return t;
}

}  // namespace

// One line per folder and reason: every store call meets a damaged entry
// again, and the log should say so once. Folders are absolute, so the
// memory is the process's and serves every environment.
void warn_left_alone(const Environment& env, const std::string& folder, const Error& why) {
  const std::string reason = why.full_text();
  Told& t = told();
  std::lock_guard lock(t.mutex);
  if (!t.lines.insert(folder + "\n" + reason).second) return;
  const std::string line = fmt::format("restore area entry left as it is: {}: {}", utf8::lossy(folder), reason);
  if (env.warnings) {
    env.warnings(line);
  } else {
    std::fprintf(stderr, "vantor: warning: %s\n", line.c_str());
  }
}

// ---- Places.

}  // namespace orlo::trash::detail

namespace orlo::trash {

platform::Environment confined(const platform::Environment& env) {
  if (!env.steps.roots.empty()) return env;  // decided when the operation began
  platform::Environment out = env;
  // As the guard: the temporary folder and "/tmp" beside the home.
  out.steps.roots = fs::roots::resolve({env.home, env.temp, "/tmp"});
  return out;
}

}  // namespace orlo::trash

namespace orlo::trash::detail {

Area area_of(const std::string& home) {
  Area a;
  a.vantor = fs::restore_area_folder(home);
  a.trash = pathx::join(a.vantor, "trash");
  a.lock = pathx::join(a.vantor, ".lock");
  return a;
}

std::string parent_text(std::string_view path) {
  const auto p = pathx::parent(path);
  return p ? std::string(*p) : std::string();
}

namespace {

// The id without its file-name part: unique per entry and of bounded length.
std::string id_stem(std::string_view id) {
  const auto first = id.find('-');
  const auto second = first == std::string_view::npos ? first : id.find('-', first + 1);
  return std::string(id.substr(0, second));
}

}  // namespace

// The id was made from the source's path when the entry was: a record whose
// path or time says otherwise was not written by that move.
bool matches_its_id(const TrashManifest& m) {
  // A restore that took a free name beside the item's place still answers
  // to the place the id was made from, and goes nowhere but beside it.
  const std::optional<std::string>& moved_from = m.companion ? m.companion->item_moved_from : std::nullopt;
  if (moved_from && !pathx::equal(parent_text(*moved_from), parent_text(m.original_path))) return false;
  const std::string made = entry_id(m.deleted_at, moved_from ? *moved_from : m.original_path);
  const std::string stem = id_stem(m.id);
  if (stem != id_stem(made) || m.id.size() <= stem.size() || m.id[stem.size()] != '-') return false;
  const std::string_view name = std::string_view(m.id).substr(stem.size() + 1);
  return name == std::string_view(made).substr(stem.size() + 1) || name == "item";
}

// Where the source waits, beside itself, between a copy and its removal.
std::string aside_path(std::string_view original_path, std::string_view id) {
  return pathx::join(parent_text(original_path), ".vantor-aside-" + id_stem(id));
}

// Where a restore by copy builds the item, beside its target.
std::string temp_path(std::string_view original_path, std::string_view id) {
  return pathx::join(parent_text(original_path), ".vantor-restore-" + id_stem(id));
}

std::optional<struct stat> lstat_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool exists(const std::string& path) { return lstat_of(path).has_value(); }

bool has_identity(const std::string& path, std::uint64_t dev, std::uint64_t ino) {
  const auto st = lstat_of(path);
  return st && static_cast<std::uint64_t>(st->st_dev) == dev && static_cast<std::uint64_t>(st->st_ino) == ino;
}

// Nothing touching ~/.vantor or ~/.van-tor (at, below or above) is ever
// moved; the test is made on the text and again with the links of the home
// and of the path's folder resolved.
bool in_own_folders(const std::string& home, const std::string& path) {
  if (fs::OwnFolders(home).touching(path)) return true;
  const auto own = fs::OwnFolders::resolved(home);
  const auto name = pathx::file_name(path);
  const auto real_parent = fs::real_path(pathx::parent_or_dot(path));
  return own && name && real_parent && own->touching(pathx::join(*real_parent, *name));
}

// ---- Our own files, each change announced.

Result<void> write_own(const Environment& env, const std::string& path, std::string_view bytes) {
  env.steps.announce(Op::WriteOwn, path);
  return fs::atomic_replace(env.steps, path, bytes, fs::AtLink::Refuse);
}

Result<void> remove_own(const Environment& env, const std::string& path) {
  env.steps.announce(Op::RemoveOwn, path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::os(errno);
  return ok();
}

namespace {

Result<std::string> manifest_json(const TrashManifest& m) { return serial::to_json(m, serial::JsonStyle::Pretty); }

}  // namespace

// The manifest's keys, then the present extra keys, pretty-printed.
Result<std::string> move_marker_json(const TrashManifest& m, const MoveExtra& x) {
  ORLO_TRY(serial::Value tree, serial::encode(m));
  ORLO_TRY(serial::Value extra, serial::encode(x));
  for (auto& member : extra.members) {
    if (!serial::is_null(member.value)) tree.add(member.key, std::move(member.value));
  }
  return serial::write_json(tree, serial::JsonStyle::Pretty);
}

Result<std::string> restore_marker_json(const RestoreMarker& r) {
  ORLO_TRY(serial::Value tree, serial::encode(r));
  serial::Value out = serial::Value::object();
  for (auto& member : tree.members) {
    if (!serial::is_null(member.value)) out.add(member.key, std::move(member.value));
  }
  return serial::write_json(out, serial::JsonStyle::Pretty);
}

Error marker_error(const std::string& marker, Error e) {
  return std::move(e).context(fmt::format("failed to parse marker: {}", utf8::lossy(marker)));
}

Error invalid(std::string text) { return Error::io(IoKind::InvalidData, std::move(text)); }

namespace {

// "payload/<one plain name>".
bool valid_payload_path(std::string_view p) {
  constexpr std::string_view prefix = "payload/";
  if (p.substr(0, prefix.size()) != prefix) return false;
  return is_valid_entry_id(p.substr(prefix.size()));
}

// Absolute, with no "." or ".." component and no NUL (the system would see
// only the text before it). Components are read as written: "/a/./b" and
// "/a/b/." are refused, as a restore to them would not reach "/a/b".
bool valid_original_path(std::string_view p) {
  if (p.empty() || p.front() != '/' || p.find('\0') != std::string_view::npos) return false;
  std::size_t i = 0;
  while (i <= p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string_view part = p.substr(i, j - i);
    if (pathx::is_dot_component(part)) return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

// The one rule for what a restore-area record may name as an item's place:
// the writer asks it before anything is made, recovery and restore before
// anything is acted on, so what is recorded can always be put back.
bool recordable_original_path(const std::string& home, std::string_view p) {
  return valid_original_path(p) && !in_own_folders(home, std::string(p));
}

// A crafted record must not make us move or remove other folders: one check,
// with one set of texts, for the manifest and for a marker's manifest part.
Result<void> check_manifest(const std::string& home, const TrashManifest& m, std::string_view folder_name) {
  if (m.id != folder_name) {
    return invalid(fmt::format("manifest id does not match its entry folder: {}", utf8::lossy(folder_name)));
  }
  if (!valid_payload_path(m.payload_path)) {
    return invalid(fmt::format("invalid payload path in manifest: {}", m.payload_path));
  }
  if (!recordable_original_path(home, m.original_path)) {
    return invalid(fmt::format("invalid original path in manifest: {}", m.original_path));
  }
  return check_companion(home, m);
}

// ---- Manifests.

Result<std::optional<TrashManifest>> read_manifest(const std::string& folder) {
  const std::string path = pathx::join(folder, kManifest);
  if (!exists(path)) return std::optional<TrashManifest>{};
  ORLO_TRY(std::string text, fs::read_utf8_file(path, fs::kSmallStoredFileBound, fs::AtLink::Refuse));
  auto m = serial::from_json<TrashManifest>(text);
  if (!m.ok()) return std::move(m).error().context(fmt::format("failed to parse manifest: {}", utf8::lossy(path)));
  return std::optional<TrashManifest>(std::move(*m));
}

// The manifest of a held entry, checked before anything acts on it.
Result<std::optional<TrashManifest>> held_manifest(const std::string& home, const std::string& folder,
                                                   std::string_view name) {
  ORLO_TRY(auto m, read_manifest(folder));
  if (m) ORLO_CHECK(check_manifest(home, *m, name));
  return m;
}

// The payload on disk. Its name is the source's own, which the manifest's
// text shows lossily when it is not UTF-8: then the one entry of payload/
// whose text matches is it.
std::string payload_of(const std::string& folder, const TrashManifest& m) {
  const std::string named = pathx::join(folder, m.payload_path);
  if (exists(named)) return named;
  const std::string dir_path = pathx::join(folder, "payload");
  auto listing = fs::dir::list(dir_path, fs::dir::StatMode::None, fs::dir::Follow::No);
  if (!listing.ok()) return named;
  const std::string_view want = std::string_view(m.payload_path).substr(std::string_view("payload/").size());
  std::optional<std::string> found;
  for (const auto& e : listing->entries) {
    if (utf8::is_valid(e.name) || utf8::lossy(e.name) != want) continue;
    if (found) return named;  // two candidates: neither is taken
    found = pathx::join(dir_path, e.name);
  }
  return found ? *found : named;
}

// ---- Entry folder steps.

// The entry becomes held: its manifest is written, then the marker goes.
Result<void> finish(const Environment& env, const std::string& folder, const TrashManifest& m) {
  ORLO_TRY(const std::string json, manifest_json(m));
  ORLO_CHECK(write_own(env, pathx::join(folder, kManifest), json));
  ORLO_CHECK(remove_own(env, pathx::join(folder, kMoveMarker)));
  return fs::moves::sync_dir(env.steps, folder);
}

Result<void> remove_tombstone(const Environment& env, const std::string& tomb) {
  // Anything but a folder (a link put there) is removed itself, never entered.
  const auto st = lstat_of(tomb);
  if (st && S_ISDIR(st->st_mode)) {
    // The records first: a half-removed tombstone never looks like an entry.
    for (const auto name : {kManifest, kMoveMarker, kRestoreMarker}) {
      ORLO_CHECK(remove_own(env, pathx::join(tomb, name)));
    }
  }
  return fs::moves::remove_tree(env.steps, tomb);
}

std::string tombstone_of(const std::string& trash, std::string_view id) {
  return pathx::join(trash, std::string(kTombstone) + std::string(id));
}

// Renamed out of sight in one step, then removed at leisure.
Result<void> remove_entry_folder(const Environment& env, const std::string& trash, const std::string& folder,
                                 std::string_view id) {
  const std::string tomb = tombstone_of(trash, id);
  ORLO_CHECK(fs::moves::rename_noreplace(env.steps, folder, tomb));
  ORLO_CHECK(fs::moves::sync_dir(env.steps, trash));
  return remove_tombstone(env, tomb);
}

// ---- Waves.

Result<fs::StagedFile> stage_own(const Environment& env, const std::string& path, std::string_view bytes) {
  env.steps.announce(Op::StageOwn, path);
  return fs::stage_replace(path, bytes, fs::AtLink::Refuse);
}

Result<void> place_own(const Environment& env, const fs::StagedFile& staged) {
  env.steps.announce(Op::PlaceOwn, staged.temp, staged.target);
  return fs::place_staged(staged);
}

WaveCommon::WaveCommon(const Environment& e, trash::WaveDone d)
    : env(confined(e)), done(std::move(d)), area(area_of(e.home)) {}

Result<void> WaveCommon::open(bool create) {
  if (lock) return ok();
  ORLO_TRY(StoreLock taken, StoreLock::take(env, area, create));
  ORLO_TRY(LeftAlone settled, recover(env));
  const auto st = lstat_of(area.trash);
  if (!st) return Error::os(errno);
  lock.emplace(std::move(taken));
  left = std::move(settled);
  dev = st->st_dev;
  barriers = fs::moves::syncs_are_barriers(env.steps, area.trash);
  return ok();
}

Result<fs::StagedFile> WaveCommon::stage(std::size_t ticket, const std::string& path, std::string_view bytes) {
  ORLO_TRY(fs::StagedFile staged, stage_own(env, path, bytes));
  changed_files[staged.temp].insert(ticket);
  return staged;
}

Result<fs::StagedFile> WaveCommon::stage_manifest(std::size_t ticket, const std::string& folder,
                                                  const TrashManifest& m) {
  ORLO_TRY(const std::string json, manifest_json(m));
  return stage(ticket, pathx::join(folder, kManifest), json);
}

// The syncs go out together, so a journal commits them at once.
std::map<std::size_t, Error> WaveCommon::barrier() {
  std::vector<std::string> folders, files;
  for (const auto& [path, by] : changed_folders) folders.push_back(path);
  for (const auto& [path, by] : changed_files) files.push_back(path);
  std::map<std::size_t, Error> failed;
  for (auto& f : fs::moves::sync_each_apart(env.steps, area.trash, folders, files)) {
    for (const auto* changed : {&changed_folders, &changed_files}) {
      const auto at = changed->find(f.path);
      if (at == changed->end()) continue;
      for (const std::size_t ticket : at->second) failed.try_emplace(ticket, f.error);
    }
  }
  changed_folders.clear();
  changed_files.clear();
  return failed;
}

bool WaveCommon::cannot_wait(const std::string& dir, dev_t item_dev) const {
  return !barriers || item_dev != dev || ::access(dir.c_str(), W_OK | X_OK) != 0;
}

void WaveCommon::close() {
  lock.reset();
  left.clear();
  paths.clear();
  changed_folders.clear();
  changed_files.clear();
}

bool WaveCommon::overlaps(std::string_view path) const {
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
    return pathx::starts_with(path, p) || pathx::starts_with(p, path);
  });
}

}  // namespace orlo::trash::detail

namespace orlo::trash {

using namespace detail;

std::uint64_t retention_seconds(RiskLevel risk) {
  switch (risk) {
    case RiskLevel::Safe:
      return 259200;
    case RiskLevel::Caution:
      return 604800;
    case RiskLevel::Dangerous:
      return 1209600;
  }
  return 259200;
}

std::uint64_t expiry_for(std::uint64_t deleted_at, RiskLevel risk) {
  return saturating_add(deleted_at, retention_seconds(risk));
}

TrashEntry entry_from(const TrashManifest& m) {
  return TrashEntry{m.id,
                    m.original_path,
                    m.payload_path,
                    m.rule_id,
                    m.title,
                    m.size_bytes,
                    m.file_count,
                    m.deleted_at,
                    m.expires_at ? *m.expires_at : expiry_for(m.deleted_at, m.risk_level),
                    m.risk_level};
}

std::string entry_id(std::uint64_t deleted_at, const std::string& source) {
  return fmt::format(
      "{:016x}-{}-{}", deleted_at, fnv1a64(utf8::lossy(source)), pathx::text_file_name_or(source, "item"));
}

bool is_valid_entry_id(std::string_view id) {
  return !id.empty() && !pathx::is_dot_component(id) &&
         id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::uint64_t now_seconds(const platform::Environment& env) { return scan::path::unix_seconds(env.clocks.wall()); }

}  // namespace orlo::trash

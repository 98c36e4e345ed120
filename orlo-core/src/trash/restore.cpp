#include "trash/records.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "audit.h"
#include "fs/dir.h"
#include "fs/moves.h"
#include "util/pathx.h"

namespace orlo::trash {

using namespace detail;

namespace {

Result<void> restore_by_copy(const Environment& env, const std::string& trash, const std::string& folder,
                             const TrashManifest& m, const std::string& payload, const std::string& marker) {
  const std::string& target = m.original_path;
  const std::string temp = temp_path(target, m.id);
  RestoreMarker r;
  r.id = m.id;
  r.phase = RestorePhase::Copying;
  r.temp = temp;
  ORLO_TRY(std::string json, restore_marker_json(r));
  ORLO_CHECK(write_own(env, marker, json));
  // A failure leaves the entry held: the partial copy goes, then the marker.
  const StepRunner step([&](Error e) -> Result<void> {
    if (fs::moves::remove_tree(env.steps, temp).ok()) (void)remove_own(env, marker);
    return e;
  });
  if (exists(temp)) {
    // Not made by this restore (recovery clears ours): left alone.
    (void)remove_own(env, marker);
    return Error::os(EEXIST).context(fmt::format("restore temporary path already exists: {}", temp));
  }
  ORLO_CHECK(step(fs::moves::copy_tree(env.steps, payload, temp)));
  const auto st = lstat_of(temp);
  if (!st) return step(Error::os(errno));
  r.phase = RestorePhase::Placing;
  r.dev = static_cast<std::uint64_t>(st->st_dev);
  r.ino = static_cast<std::uint64_t>(st->st_ino);
  ORLO_TRY(json, restore_marker_json(r));
  ORLO_CHECK(step(write_own(env, marker, json)));
  if (auto p = fs::moves::rename_noreplace(env.steps, temp, target); !p.ok()) {
    if (p.error().top().os_code == EEXIST) {
      return step(Error::message(fmt::format("restore target already exists: {}", target)));
    }
    return step(std::move(p));
  }
  ORLO_CHECK(fs::moves::sync_parent(env.steps, target));
  return remove_entry_folder(env, trash, folder, m.id);
}

Result<void> restore_in(const Environment& env, const std::string& trash, const std::string& folder,
                        const TrashManifest& m) {
  const std::string payload = payload_of(folder, m);
  const std::string& target = m.original_path;
  const std::string marker = pathx::join(folder, kRestoreMarker);
  const auto st = lstat_of(payload);
  if (!st) return Error::os(errno).context(fmt::format("trash entry payload is missing: {}", m.id));
  ORLO_CHECK(fs::moves::make_dirs(env.steps, parent_text(target)));

  const bool unlock = S_ISDIR(st->st_mode) && (st->st_mode & S_IWUSR) == 0;
  const auto mode = static_cast<mode_t>(st->st_mode & 07777);
  RestoreMarker r;
  r.id = m.id;
  r.phase = RestorePhase::Placing;
  r.dev = static_cast<std::uint64_t>(st->st_dev);
  r.ino = static_cast<std::uint64_t>(st->st_ino);
  if (unlock) r.mode = static_cast<std::uint32_t>(mode);
  ORLO_TRY(const std::string json, restore_marker_json(r));
  ORLO_CHECK(write_own(env, marker, json));
  if (unlock) {
    if (auto c = fs::moves::set_mode(env.steps, payload, mode | S_IWUSR); !c.ok()) {
      (void)remove_own(env, marker);
      return std::move(c).error();
    }
  }
  auto placed = fs::moves::rename_noreplace(env.steps, payload, target);
  if (!placed.ok()) {
    const int err = placed.error().top().os_code;
    if (unlock) ORLO_CHECK(fs::moves::set_mode(env.steps, payload, mode));
    ORLO_CHECK(remove_own(env, marker));
    if (err == EEXIST) return Error::message(fmt::format("restore target already exists: {}", target));
    if (err != EXDEV) return std::move(placed).error();
    return restore_by_copy(env, trash, folder, m, payload, marker);
  }
  ORLO_CHECK(fs::moves::sync_parent(env.steps, payload));
  ORLO_CHECK(fs::moves::sync_parent(env.steps, target));
  if (unlock) ORLO_CHECK(fs::moves::set_mode(env.steps, target, mode));
  return remove_entry_folder(env, trash, folder, m.id);
}

Result<void> check_id(const std::string& id) {
  if (!is_valid_entry_id(id)) return Error::message(fmt::format("invalid trash entry id: {}", id));
  return ok();
}

// A folder itself, not a link to one: the listing shows no other, and a
// link would make restore and delete act outside the restore area.
bool is_entry_folder(const std::string& folder) {
  const auto st = lstat_of(folder);
  return st && S_ISDIR(st->st_mode);
}

Error not_found(const std::string& id) { return Error::message(fmt::format("trash entry not found: {}", id)); }

}  // namespace

Result<std::vector<TrashEntry>> list_entries(const Environment& env) {
  const Area area = area_of(env.home);
  if (!exists(area.trash)) return std::vector<TrashEntry>{};
  ORLO_TRY(StoreLock lock, StoreLock::take(env, area, false));
  ORLO_TRY(const LeftAlone left, recover(env));
  std::vector<TrashEntry> out;
  if (!exists(area.trash)) return out;
  ORLO_TRY(fs::dir::Listing listing, fs::dir::list(area.trash, fs::dir::StatMode::UnknownOnly, fs::dir::Follow::No));
  for (const auto& e : listing.entries) {
    if (e.name.empty() || e.name.front() == '.' || e.stat_errno || e.type != DT_DIR) continue;
    if (left.contains(e.name)) continue;  // reported by the recovery
    const std::string folder = pathx::join(area.trash, e.name);
    auto manifest = held_manifest(env.home, folder, e.name);
    if (!manifest.ok()) {
      warn_left_alone(env, folder, manifest.error());
      continue;
    }
    if (*manifest) out.push_back(entry_from(**manifest));
  }
  std::stable_sort(
      out.begin(), out.end(), [](const TrashEntry& a, const TrashEntry& b) { return a.deleted_at > b.deleted_at; });
  return out;
}

namespace {

// One held entry, with the store locked and settled for as long as it lives.
struct HeldEntry {
  StoreLock lock;
  std::string folder;
  TrashManifest manifest;
};

// The entry `id` of `home`'s restore area: "trash entry not found: {}" when
// there is no such entry folder (a link is none) or it has no manifest; an
// entry whose records cannot be read or are refused fails with the reason
// and is never acted on.
Result<HeldEntry> hold_entry(const Environment& env, const std::string& id) {
  ORLO_CHECK(check_id(id));
  const Area area = area_of(env.home);
  if (!exists(area.trash)) return not_found(id);
  ORLO_TRY(StoreLock lock, StoreLock::take(env, area, false));
  ORLO_TRY(LeftAlone left, recover(env));
  if (auto it = left.find(id); it != left.end()) return std::move(it->second);
  std::string folder = pathx::join(area.trash, id);
  if (!is_entry_folder(folder)) return not_found(id);
  ORLO_TRY(auto manifest, held_manifest(env.home, folder, id));
  if (!manifest) return not_found(id);
  return HeldEntry{std::move(lock), std::move(folder), std::move(*manifest)};
}

}  // namespace

Result<TrashEntry> restore_entry(const Environment& env, const std::string& id) {
  ORLO_TRY(const HeldEntry held, hold_entry(env, id));
  const TrashManifest& m = held.manifest;
  if (exists(m.original_path)) return Error::message(fmt::format("restore target already exists: {}", m.original_path));
  ORLO_CHECK(restore_in(env, area_of(env.home).trash, held.folder, m));
  audit::log(env.audit, "restore", m.original_path, fmt::format("trash operation completed, id={}", m.id));
  return entry_from(m);
}

Result<TrashEntry> delete_entry(const Environment& env, const std::string& id) {
  ORLO_TRY(const HeldEntry held, hold_entry(env, id));
  const TrashManifest& m = held.manifest;
  ORLO_CHECK(remove_entry_folder(env, area_of(env.home).trash, held.folder, id));
  audit::log(
      env.audit, "permanent_delete", m.original_path, fmt::format("restore entry permanently deleted, id={}", m.id));
  return entry_from(m);
}

}  // namespace orlo::trash

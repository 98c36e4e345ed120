#include "trash/records.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "audit.h"
#include "fs/dir.h"
#include "fs/mounts.h"
#include "fs/moves.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::trash {

using namespace detail;

// Named, not anonymous: a batch's state holds them.
namespace restoring {

// What a restore by rename knows before its marker is written.
struct Placing {
  std::string payload;
  std::string marker;
  struct stat st {};
  bool unlock = false;
  mode_t mode = 0;
  RestoreMarker r;
};

struct Found {
  std::string folder;
  TrashManifest manifest;
};

}  // namespace restoring

using restoring::Found;
using restoring::Placing;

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

// A folder on the way to the original place that is a link (or becomes one)
// refuses the restore: nothing is written outside the roots.
Error unsafe_or(Error e, const TrashManifest& m) {
  if (!fs::moves::leaves_roots(e)) return e;
  return Error::message(fmt::format("restore blocked: unsafe path {}", m.original_path));
}

Result<Placing> prepare_restore(const Environment& env, const std::string& folder, const TrashManifest& m) {
  Placing p;
  p.payload = payload_of(folder, m);
  p.marker = pathx::join(folder, kRestoreMarker);
  const auto st = lstat_of(p.payload);
  if (!st) return Error::os(errno).context(fmt::format("trash entry payload is missing: {}", m.id));
  if (auto made = fs::moves::make_dirs(env.steps, parent_text(m.original_path)); !made.ok()) {
    return unsafe_or(std::move(made).error(), m);
  }
  p.st = *st;
  p.unlock = S_ISDIR(st->st_mode) && (st->st_mode & S_IWUSR) == 0;
  p.mode = static_cast<mode_t>(st->st_mode & 07777);
  p.r.id = m.id;
  p.r.phase = RestorePhase::Placing;
  p.r.dev = static_cast<std::uint64_t>(st->st_dev);
  p.r.ino = static_cast<std::uint64_t>(st->st_ino);
  if (p.unlock) p.r.mode = static_cast<std::uint32_t>(p.mode);
  return p;
}

Result<Placed> rename_or_copy_back(const Environment& env, const std::string& trash, const std::string& folder,
                                   const TrashManifest& m, const Placing& p);

// Once the marker is durable: the payload renamed to its place, or across
// file systems the whole copy route. A failure leaves the entry held.
Result<Placed> place_payload(const Environment& env, const std::string& trash, const std::string& folder,
                             const TrashManifest& m, const Placing& p) {
  auto placed = rename_or_copy_back(env, trash, folder, m, p);
  if (!placed.ok()) return unsafe_or(std::move(placed).error(), m);
  return placed;
}

Result<Placed> rename_or_copy_back(const Environment& env, const std::string& trash, const std::string& folder,
                                   const TrashManifest& m, const Placing& p) {
  const std::string& target = m.original_path;
  if (p.unlock) {
    if (auto c = fs::moves::set_mode(env.steps, p.payload, p.mode | S_IWUSR); !c.ok()) {
      (void)remove_own(env, p.marker);
      return std::move(c).error();
    }
  }
  auto placed = fs::moves::rename_noreplace(env.steps, p.payload, target);
  if (!placed.ok()) {
    const int err = placed.error().top().os_code;
    if (p.unlock) ORLO_CHECK(fs::moves::set_mode(env.steps, p.payload, p.mode));
    ORLO_CHECK(remove_own(env, p.marker));
    if (err == EEXIST) return Error::message(fmt::format("restore target already exists: {}", target));
    if (err != EXDEV) return std::move(placed).error();
    ORLO_CHECK(restore_by_copy(env, trash, folder, m, p.payload, p.marker));
    return Placed::Copied;
  }
  return Placed::Renamed;
}

Result<void> restore_prepared(const Environment& env, const std::string& trash, const std::string& folder,
                              const TrashManifest& m, const Placing& p) {
  ORLO_TRY(const std::string json, restore_marker_json(p.r));
  ORLO_CHECK(write_own(env, p.marker, json));
  ORLO_TRY(const Placed placed, place_payload(env, trash, folder, m, p));
  if (placed == Placed::Copied) return ok();
  ORLO_CHECK(fs::moves::sync_parent(env.steps, p.payload));
  ORLO_CHECK(fs::moves::sync_parent(env.steps, m.original_path));
  if (p.unlock) ORLO_CHECK(fs::moves::set_mode(env.steps, m.original_path, p.mode));
  return remove_entry_folder(env, trash, folder, m.id);
}

Result<void> restore_in(const Environment& env, const std::string& trash, const std::string& folder,
                        const TrashManifest& m) {
  ORLO_TRY(const Placing p, prepare_restore(env, folder, m));
  return restore_prepared(env, trash, folder, m, p);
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

Result<std::vector<TrashEntry>> list_entries(const Environment& given) {
  const Environment env = confined(given);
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

// The entry `id` once the store is locked and `left` is what its recovery
// left alone: "trash entry not found: {}" when there is no such entry folder
// (a link is none) or it has no manifest; an entry whose records cannot be
// read or are refused fails with the reason and is never acted on.
Result<Found> find_held(const Environment& env, const Area& area, const LeftAlone& left, const std::string& id) {
  if (auto it = left.find(id); it != left.end()) return it->second;
  std::string folder = pathx::join(area.trash, id);
  if (!is_entry_folder(folder)) return not_found(id);
  ORLO_TRY(auto manifest, held_manifest(env.home, folder, id));
  if (!manifest) return not_found(id);
  return Found{std::move(folder), std::move(*manifest)};
}

// The entry `id` of `home`'s restore area, as find_held finds it.
Result<HeldEntry> hold_entry(const Environment& env, const std::string& id) {
  ORLO_CHECK(check_id(id));
  const Area area = area_of(env.home);
  if (!exists(area.trash)) return not_found(id);
  ORLO_TRY(StoreLock lock, StoreLock::take(env, area, false));
  ORLO_TRY(const LeftAlone left, recover(env));
  ORLO_TRY(Found found, find_held(env, area, left, id));
  return HeldEntry{std::move(lock), std::move(found.folder), std::move(found.manifest)};
}

// A restore goes only where its entry came from: the place its id was made
// from when the item was moved in, and free.
Result<void> target_free(const TrashManifest& m) {
  if (!matches_its_id(m)) {
    return Error::message(fmt::format("restore blocked: original path does not match its entry: {}", m.original_path));
  }
  if (exists(m.original_path)) return Error::message(fmt::format("restore target already exists: {}", m.original_path));
  return ok();
}

void log_restore(const Environment& env, const TrashManifest& m) {
  audit::log(env.audit, "restore", m.original_path, fmt::format("trash operation completed, id={}", m.id));
}

}  // namespace

Result<TrashEntry> restore_entry(const Environment& given, const std::string& id) {
  const Environment env = confined(given);
  ORLO_TRY(HeldEntry held, hold_entry(env, id));
  TrashManifest& m = held.manifest;
  ORLO_TRY(const CompanionBack back, send_companion_back(env, held.folder, m));
  auto restored = [&]() -> Result<void> {
    ORLO_CHECK(target_free(m));
    return restore_in(env, area_of(env.home).trash, held.folder, m);
  }();
  if (!restored.ok()) {
    // The item did not leave: its companion is held with it again.
    if (exists(payload_of(held.folder, m))) take_companion_back(env, back);
    return std::move(restored).error();
  }
  log_restore(env, m);
  return entry_from(m);
}

Result<TrashEntry> delete_entry(const Environment& given, const std::string& id) {
  const Environment env = confined(given);
  ORLO_TRY(const HeldEntry held, hold_entry(env, id));
  const TrashManifest& m = held.manifest;
  // What a mount shows there is not the entry's: the entry stays listed,
  // whole, rather than half removed out of sight (the removal would stop
  // at the mount point all the same).
  if (auto mounted = fs::mounts::mount_point_within(held.folder); mounted.ok() && *mounted) {
    return Error::message(fmt::format("cannot delete an entry that holds a mount point: {}", utf8::lossy(**mounted)));
  }
  ORLO_CHECK(remove_entry_folder(env, area_of(env.home).trash, held.folder, id));
  audit::log(
      env.audit, "permanent_delete", m.original_path, fmt::format("restore entry permanently deleted, id={}", m.id));
  return entry_from(m);
}

// ---- Restores in waves.
//
// Per wave, each step for every entry, then one barrier: the markers'
// content; the markers in place; the renames to the original paths; the
// entry folders out of sight, then removed.

struct RestoreWaveItem {
  std::size_t ticket = 0;
  Found entry;
  Placing p;
  fs::StagedFile staged;
  std::string tomb;
  std::optional<Result<void>> outcome;  // set once the entry is over
  bool renamed = false;
  CompanionBack companion;  // sent back as the entry began
};

struct RestoreBatch::State : Wave<RestoreWaveItem> {
  using Wave::Wave;
  // The entry `id` with the store locked for the wave.
  Result<Found> find(const std::string& id) {
    ORLO_CHECK(common.open(false));
    return find_held(common.env, common.area, common.left, id);
  }
};

RestoreBatch::RestoreBatch(const Environment& env, WaveDone done)
    : state_(std::make_unique<State>(env, std::move(done))) {}

RestoreBatch::~RestoreBatch() { end_wave(); }

Result<void> RestoreBatch::begin(std::size_t ticket, const std::string& id) {
  State& b = *state_;
  const Environment& env = b.common.env;
  ORLO_CHECK(check_id(id));
  if (!exists(b.common.area.trash)) return not_found(id);
  if (b.items.size() >= kWaveSize) end_wave();
  ORLO_TRY(Found found, b.find(id));
  // A place at, below or above one in flight is looked at once that one is back.
  if (b.common.overlaps(found.manifest.original_path)) {
    end_wave();
    ORLO_TRY(found, b.find(id));
  }
  ORLO_TRY(const CompanionBack back, send_companion_back(env, found.folder, found.manifest));
  // A failure before the item moves holds its companion with it again.
  const auto undo = [&env, &back](const Found& f, Error e) -> Result<void> {
    if (exists(payload_of(f.folder, f.manifest))) take_companion_back(env, back);
    return e;
  };
  const TrashManifest& m = found.manifest;
  if (auto free = target_free(m); !free.ok()) return undo(found, std::move(free).error());
  auto prepared = prepare_restore(env, found.folder, m);
  if (!prepared.ok()) return undo(found, std::move(prepared).error());
  RestoreWaveItem it{ticket, std::move(found), std::move(*prepared), {}, {}, std::nullopt, false, back};
  const TrashManifest& held = it.entry.manifest;
  const auto parent = lstat_of(parent_text(held.original_path));
  if (!parent || b.common.cannot_wait(parent_text(held.original_path), parent->st_dev)) {
    if (auto r = restore_prepared(env, b.common.area.trash, it.entry.folder, held, it.p); !r.ok()) {
      return undo(it.entry, std::move(r).error());
    }
    it.outcome = ok();
  } else {
    auto json = restore_marker_json(it.p.r);
    if (!json.ok()) return undo(it.entry, std::move(json).error());
    auto staged = b.common.stage(ticket, it.p.marker, *json);
    if (!staged.ok()) return undo(it.entry, std::move(staged).error());
    it.staged = std::move(*staged);
  }
  std::string place = held.original_path;  // before `it` is moved from
  b.add(std::move(place), std::move(it));
  return ok();
}

void RestoreBatch::end_wave() {
  State& b = *state_;
  const Environment& env = b.common.env;
  const std::string& trash = b.common.area.trash;
  using Item = RestoreWaveItem;
  // A failure leaves the entry as a later recovery settles it.
  b.place_records(false, AsIs{});  // the markers
  b.each(
      false,
      [&](Item& i) -> Result<void> {
        b.common.changed(i.ticket, parent_text(i.p.payload));
        b.common.changed(i.ticket, parent_text(i.entry.manifest.original_path));
        if (i.p.unlock) b.common.changed(i.ticket, i.entry.manifest.original_path);
        ORLO_TRY(const Placed how, place_payload(env, trash, i.entry.folder, i.entry.manifest, i.p));
        return State::placed(i, how);
      },
      AsIs{});
  b.barrier_or(true, AsIs{});
  b.each(
      true,
      [&](Item& i) -> Result<void> {
        if (i.p.unlock) {
          b.common.changed(i.ticket, i.entry.manifest.original_path);
          ORLO_CHECK(fs::moves::set_mode(env.steps, i.entry.manifest.original_path, i.p.mode));
        }
        i.tomb = tombstone_of(trash, i.entry.manifest.id);
        b.common.changed(i.ticket, trash);
        return fs::moves::rename_noreplace(env.steps, i.entry.folder, i.tomb);
      },
      AsIs{});
  b.barrier_or(true, AsIs{});
  b.each(
      true, [&](Item& i) { return remove_tombstone(env, i.tomb); }, AsIs{});
  // An entry that stayed held keeps its companion.
  for (Item& i : b.items) {
    if (i.outcome && !i.outcome->ok() && exists(payload_of(i.entry.folder, i.entry.manifest))) {
      take_companion_back(env, i.companion);
    }
  }
  b.deliver([&](Item& i) -> const TrashManifest& {
    log_restore(env, i.entry.manifest);
    return i.entry.manifest;
  });
}

}  // namespace orlo::trash

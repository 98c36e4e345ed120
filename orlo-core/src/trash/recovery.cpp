#include "trash/records.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fs/dir.h"
#include "fs/files.h"
#include "fs/moves.h"
#include "serial/json.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::trash::detail {

namespace {

struct MoveMarker {
  TrashManifest manifest;
  MoveExtra extra;
};

Result<MoveMarker> read_move_marker(const std::string& home, const std::string& folder, std::string_view name) {
  const std::string path = pathx::join(folder, kMoveMarker);
  ORLO_TRY(std::string text, fs::read_utf8_file(path, fs::kSmallStoredFileBound, fs::AtLink::Refuse));
  auto tree = serial::parse_json(text);
  if (!tree.ok()) return marker_error(path, std::move(tree).error());
  auto m = serial::decode_document<TrashManifest>(*tree, serial::Format::Json);
  if (!m.ok()) return marker_error(path, std::move(m).error());
  auto x = serial::decode_document<MoveExtra>(*tree, serial::Format::Json);
  if (!x.ok()) return marker_error(path, std::move(x).error());
  MoveMarker out{std::move(*m), std::move(*x)};
  if (auto r = check_manifest(home, out.manifest, name); !r.ok()) return marker_error(path, std::move(r).error());
  const MoveExtra& e = out.extra;
  if (e.aside && *e.aside != aside_path(out.manifest.original_path, out.manifest.id)) {
    return marker_error(path, invalid(fmt::format("`aside` names another place: {}", *e.aside)));
  }
  const bool needs_identity = e.phase && *e.phase != MovePhase::Renaming;
  const bool needs_aside = e.phase && (*e.phase == MovePhase::Copied || *e.phase == MovePhase::Removing);
  if ((needs_identity || e.mode) && (!e.source_dev || !e.source_ino)) {
    return marker_error(path, invalid("missing field `source_dev` or `source_ino`"));
  }
  if (needs_aside && !e.aside) return marker_error(path, invalid("missing field `aside`"));
  return out;
}

// A crashed run may have renamed without syncing; the recovery makes that
// rename durable before it acts on it. A folder that is gone has nothing to sync.
Result<void> sync_if_there(const Environment& env, const std::string& dir) {
  auto r = fs::moves::sync_dir(env.steps, dir);
  if (!r.ok() && r.error().top().os_code == ENOENT) return ok();
  return r;
}

// The source's own path. The payload keeps the file's real name, which the
// record's text shows lossily when it is not UTF-8; the copy route refuses a
// parent folder whose name is not UTF-8, so its text is the real parent.
std::string source_of(const TrashManifest& m, const std::string& payload) {
  const std::string parent = parent_text(m.original_path);
  const auto name = pathx::file_name(payload);
  if (!name || parent.empty() || !utf8::is_valid(parent)) return m.original_path;
  return pathx::join(parent, *name);
}

}  // namespace

// A comparison that cannot be made counts as a difference: the source goes back.
bool copy_is_whole(const std::string& aside, const std::string& copy) {
  const auto same = fs::moves::same_tree(aside, copy);
  return same.ok() && *same;
}

// The source changed while it was copied: it goes back to its place and the
// copy goes. Should its place be taken meanwhile, the entry stays as it is
// (the aside whole) until a later recovery can put it back.
Result<void> put_aside_back(const Environment& env, const std::string& trash, const std::string& folder,
                            std::string_view id, const std::string& aside, const std::string& source) {
  ORLO_CHECK(fs::moves::rename_noreplace(env.steps, aside, source));
  ORLO_CHECK(fs::moves::sync_parent(env.steps, source));
  return remove_entry_folder(env, trash, folder, id);
}

// The aside loses what the copy holds. What is left was written into it by a
// tool that had opened its folder before the rename: it goes back to the
// source's place, new files there as if written just after the move.
Result<void> remove_aside(const Environment& env, const std::string& aside, const std::string& copy,
                          const std::string& source) {
  ORLO_TRY(const bool gone, fs::moves::remove_copied(env.steps, aside, copy));
  if (gone) return fs::moves::sync_parent(env.steps, aside);
  auto back = fs::moves::rename_noreplace(env.steps, aside, source);
  // The place was taken meanwhile: the rest stays aside, where its owner can
  // find it. It is never removed, as its files are nowhere else, and never
  // merged into what took the place, which is someone else's.
  if (!back.ok() && back.error().top().os_code != EEXIST) return back;
  return fs::moves::sync_parent(env.steps, back.ok() ? source : aside);
}

namespace {

std::string kept_text(std::string_view id) {
  return fmt::format("source could not be removed completely nor put back; its copy is held in the restore area: {}",
                     id);
}

}  // namespace

Result<std::optional<Error>> end_removal(const Environment& env, const std::string& trash, const std::string& folder,
                                         const TrashManifest& m, const MoveExtra& x, const std::string& source) {
  const std::string payload = payload_of(folder, m);
  const std::string& aside = *x.aside;
  auto removed = remove_aside(env, aside, payload, source);
  if (removed.ok()) {
    ORLO_CHECK(finish(env, folder, m));
    return std::optional<Error>();
  }
  Error failure = std::move(removed).error();
  if (fs::moves::copy_missing(env.steps, payload, aside).ok()) {
    // The aside is whole again: from here on a recovery puts it back.
    MoveExtra copied = x;
    copied.phase = MovePhase::Copied;
    ORLO_TRY(const std::string json, move_marker_json(m, copied));
    ORLO_CHECK(write_own(env, pathx::join(folder, kMoveMarker), json));
    auto back = put_aside_back(env, trash, folder, m.id, aside, source);
    if (back.ok()) return std::optional<Error>(std::move(failure));
    if (back.error().top().os_code != EEXIST) return std::move(back).error();
  }
  // Putting back failed too (or the place was taken meanwhile): what is left
  // goes back to its place, never kept out of sight, and the entry, whose
  // copy is whole, is held and listed.
  auto back = fs::moves::rename_noreplace(env.steps, aside, source);
  if (!back.ok() && back.error().top().os_code != EEXIST) return std::move(back).error();
  ORLO_CHECK(fs::moves::sync_parent(env.steps, back.ok() ? source : aside));
  ORLO_CHECK(finish(env, folder, m));
  return std::optional<Error>(std::move(failure).context(kept_text(m.id)));
}

Result<void> recover_move(const Environment& env, const std::string& trash, const std::string& folder,
                          std::string_view name) {
  ORLO_TRY(MoveMarker marker, read_move_marker(env.home, folder, name));
  const TrashManifest& m = marker.manifest;
  const MoveExtra& x = marker.extra;
  const std::string payload = payload_of(folder, m);
  const std::string& source = m.original_path;
  if (!x.phase) {
    // Left by a version without phases: the payload decides.
    if (exists(payload)) return finish(env, folder, m);
    return remove_entry_folder(env, trash, folder, name);
  }
  switch (*x.phase) {
    case MovePhase::Renaming:
      if (exists(payload)) {
        // The rename happened; make it durable before the manifest says so.
        ORLO_CHECK(fs::moves::sync_dir(env.steps, parent_text(payload)));
        // The record's text names the source's folder only when it is UTF-8.
        ORLO_CHECK(sync_if_there(env, parent_text(source)));
        if (x.mode) ORLO_CHECK(fs::moves::set_mode(env.steps, payload, static_cast<mode_t>(*x.mode)));
        return finish(env, folder, m);
      }
      if (x.mode && has_identity(source, *x.source_dev, *x.source_ino)) {
        ORLO_CHECK(fs::moves::set_mode(env.steps, source, static_cast<mode_t>(*x.mode)));
      }
      return remove_entry_folder(env, trash, folder, name);
    case MovePhase::Copying: {
      // The source stays at its place while it is copied, so the entry is a
      // partial copy that may go, unless the identities say otherwise.
      const std::string at_place = source_of(m, payload);
      if (!exists(payload) || has_identity(at_place, *x.source_dev, *x.source_ino)) {
        return remove_entry_folder(env, trash, folder, name);
      }
      // The payload is the source itself: it is held, never removed.
      if (has_identity(payload, *x.source_dev, *x.source_ino)) return finish(env, folder, m);
      return invalid(fmt::format("source moved away while it was copied: {}", m.original_path));
    }
    case MovePhase::Copied:
    case MovePhase::Removing: {
      const std::string aside = *x.aside;
      // The rename to the aside, or back from it, is made durable first.
      ORLO_CHECK(sync_if_there(env, parent_text(aside)));
      const bool aside_ours = has_identity(aside, *x.source_dev, *x.source_ino);
      if (*x.phase == MovePhase::Copied) {
        if (!aside_ours) {
          if (has_identity(source_of(m, payload), *x.source_dev, *x.source_ino)) {
            return remove_entry_folder(env, trash, folder, name);
          }
          return finish(env, folder, m);
        }
        // Only a copy that still equals the aside may take its place.
        env.steps.announce(Op::CompareTree, aside, payload);
        if (!copy_is_whole(aside, payload)) {
          return put_aside_back(env, trash, folder, name, aside, source_of(m, payload));
        }
        MoveExtra removing = x;
        removing.phase = MovePhase::Removing;
        ORLO_TRY(const std::string json, move_marker_json(m, removing));
        ORLO_CHECK(write_own(env, pathx::join(folder, kMoveMarker), json));
      }
      if (!aside_ours) return finish(env, folder, m);
      // A failure it settles (the source put back whole, or kept with the
      // entry listed) is the move's, which has already been answered.
      ORLO_TRY(const std::optional<Error> settled, end_removal(env, trash, folder, m, x, source_of(m, payload)));
      (void)settled;
      return ok();
    }
  }
  return ok();
}

namespace {

Result<void> recover_restore(const Environment& env, const std::string& trash, const std::string& folder,
                             std::string_view name) {
  const std::string path = pathx::join(folder, kRestoreMarker);
  ORLO_TRY(std::string text, fs::read_utf8_file(path, fs::kSmallStoredFileBound, fs::AtLink::Refuse));
  auto r = serial::from_json<RestoreMarker>(text);
  if (!r.ok()) return marker_error(path, std::move(r).error());
  auto manifest = read_manifest(folder);
  if (!manifest.ok()) return marker_error(path, std::move(manifest).error());
  if (!*manifest) return marker_error(path, invalid("the entry has no manifest"));
  const TrashManifest& m = **manifest;
  if (r->id != name) return marker_error(path, invalid(fmt::format("id `{}` does not name its entry folder", r->id)));
  if (auto c = check_manifest(env.home, m, name); !c.ok()) return marker_error(path, std::move(c).error());
  if (r->temp && *r->temp != temp_path(m.original_path, m.id)) {
    return marker_error(path, invalid(fmt::format("`temp` names another place: {}", *r->temp)));
  }
  const bool copying = r->phase == RestorePhase::Copying;
  if (copying && !r->temp) return marker_error(path, invalid("missing field `temp`"));
  if (!copying && (!r->dev || !r->ino)) return marker_error(path, invalid("missing field `dev` or `ino`"));

  const std::string payload = payload_of(folder, m);
  const std::string& target = m.original_path;
  if (copying) {
    ORLO_CHECK(fs::moves::remove_tree(env.steps, *r->temp));
    return remove_own(env, path);
  }
  if (r->temp) {
    if (has_identity(target, *r->dev, *r->ino)) {
      ORLO_CHECK(fs::moves::sync_parent(env.steps, target));
      return remove_entry_folder(env, trash, folder, name);
    }
    if (has_identity(*r->temp, *r->dev, *r->ino)) ORLO_CHECK(fs::moves::remove_tree(env.steps, *r->temp));
    return remove_own(env, path);
  }
  if (!exists(payload)) {
    ORLO_CHECK(fs::moves::sync_dir(env.steps, parent_text(payload)));
    ORLO_CHECK(sync_if_there(env, parent_text(target)));  // its owner may have removed it since
    if (r->mode && has_identity(target, *r->dev, *r->ino)) {
      ORLO_CHECK(fs::moves::set_mode(env.steps, target, static_cast<mode_t>(*r->mode)));
    }
    return remove_entry_folder(env, trash, folder, name);
  }
  if (r->mode && has_identity(payload, *r->dev, *r->ino)) {
    ORLO_CHECK(fs::moves::set_mode(env.steps, payload, static_cast<mode_t>(*r->mode)));
  }
  return remove_own(env, path);
}

// A temporary file of fs::atomic_replace for one of our records.
bool is_own_temp(std::string_view name) {
  for (const auto base : {kManifest, kMoveMarker, kRestoreMarker}) {
    if (fs::is_replace_temp_name(name, base)) return true;
  }
  return false;
}

// Neither marker nor manifest: a move that stopped before its marker. Only
// empty folders are removed; never a tree.
Result<void> clear_unused(const Environment& env, const std::string& folder) {
  for (const std::string& d : {pathx::join(folder, "payload"), folder}) {
    env.steps.announce(Op::RemoveDir, d);
    if (::rmdir(d.c_str()) != 0 && errno != ENOENT) {
      if (errno == ENOTEMPTY || errno == EEXIST) return ok();  // holds something: left alone
      return Error::os(errno);
    }
  }
  return ok();
}

// Only we write the records: a link in one's place (planted, or left by
// another tool) is no record, and the entry is left as it is, its records
// neither read nor replaced through it.
Result<void> no_link_in_place(const std::string& folder, const fs::dir::Entry& e) {
  if (e.name != kManifest && e.name != kMoveMarker && e.name != kRestoreMarker) return ok();
  if (e.type != DT_LNK) return ok();
  return invalid(fmt::format("not a regular file: {}", utf8::lossy(pathx::join(folder, e.name))));
}

Result<void> recover_entry(const Environment& env, const std::string& trash, const std::string& folder,
                           std::string_view name) {
  ORLO_TRY(fs::dir::Listing listing, fs::dir::list(folder, fs::dir::StatMode::UnknownOnly, fs::dir::Follow::No));
  bool moving = false, restoring = false, held = false;
  for (const auto& e : listing.entries) {
    // A record write cut short leaves its temporary file. Its writer held
    // the lock this recovery holds, so none is still being written.
    if (is_own_temp(e.name)) ORLO_CHECK(remove_own(env, pathx::join(folder, e.name)));
    ORLO_CHECK(no_link_in_place(folder, e));
    moving = moving || e.name == kMoveMarker;
    restoring = restoring || e.name == kRestoreMarker;
    held = held || e.name == kManifest;
  }
  if (moving) return recover_move(env, trash, folder, name);
  if (restoring) return recover_restore(env, trash, folder, name);
  if (!held) return clear_unused(env, folder);
  return ok();
}

}  // namespace

// Settles what interrupted operations left, entry by entry: one that cannot
// be settled stays exactly as it is, is reported, and stops nothing else.
// Fails only when the restore area cannot be listed.
Result<LeftAlone> recover(const Environment& env) {
  LeftAlone left;
  const Area area = area_of(env.home);
  if (!exists(area.trash)) return left;
  ORLO_TRY(fs::dir::Listing listing, fs::dir::list(area.trash, fs::dir::StatMode::UnknownOnly, fs::dir::Follow::No));
  bool synced = false;
  for (const auto& e : listing.entries) {
    if (e.name.substr(0, kTombstone.size()) != kTombstone) continue;
    const std::string tomb = pathx::join(area.trash, e.name);
    // The rename that made the tombstone is made durable before its records go.
    auto r = synced ? Result<void>(ok()) : fs::moves::sync_dir(env.steps, area.trash);
    synced = r.ok();
    if (r.ok()) r = remove_tombstone(env, tomb);
    if (!r.ok()) warn_left_alone(env, tomb, r.error());  // out of sight already; tried again next time
  }
  for (const auto& e : listing.entries) {
    if (e.name.empty() || e.name.front() == '.') continue;
    const std::string folder = pathx::join(area.trash, e.name);
    if (!e.stat_errno && e.type != DT_DIR) continue;
    auto r = e.stat_errno ? Result<void>(Error::os(e.stat_errno)) : recover_entry(env, area.trash, folder, e.name);
    if (!r.ok()) {
      warn_left_alone(env, folder, r.error());
      left.emplace(std::string(e.name), std::move(r).error());
    }
  }
  return left;
}

}  // namespace orlo::trash::detail

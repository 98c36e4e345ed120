#include "trash/trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <map>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "audit.h"
#include "fs/steps.h"
#include "fs/dir.h"
#include "scan/path.h"
#include "serial/json.h"
#include "util/fnv.h"
#include "fs/files.h"
#include "fs/moves.h"
#include "util/pathx.h"
#include "util/utf8.h"

// ---- Marker records (the extra keys beside the manifest's).
namespace orlo::trash::markers {

enum class MovePhase : std::uint8_t { Renaming, Copying, Copied, Removing };
enum class RestorePhase : std::uint8_t { Placing, Copying };

// The keys .in-progress carries beside the ten of the manifest.
struct MoveExtra {
  std::optional<MovePhase> phase;
  std::optional<std::string> aside;
  std::optional<std::uint64_t> source_dev;
  std::optional<std::uint64_t> source_ino;
  std::optional<std::uint32_t> mode;
};

// The content of .restoring.
struct RestoreMarker {
  std::string id;
  RestorePhase phase = RestorePhase::Placing;
  std::optional<std::string> temp;
  std::optional<std::uint64_t> dev;
  std::optional<std::uint64_t> ino;
  std::optional<std::uint32_t> mode;
};

}  // namespace orlo::trash::markers

namespace orlo::serial {

template <>
struct EnumNames<trash::markers::MovePhase> {
  static constexpr std::array<std::string_view, 4> names = {"renaming", "copying", "copied", "removing"};
};
template <>
struct EnumNames<trash::markers::RestorePhase> {
  static constexpr std::array<std::string_view, 2> names = {"placing", "copying"};
};

template <>
struct Describe<trash::markers::MoveExtra> {
  using R = trash::markers::MoveExtra;
  static constexpr std::string_view name = "MoveMarker";
  static constexpr auto fields = std::tuple{
      field("phase", &R::phase),
      field("aside", &R::aside),
      field("source_dev", &R::source_dev),
      field("source_ino", &R::source_ino),
      field("mode", &R::mode),
  };
};

template <>
struct Describe<trash::markers::RestoreMarker> {
  using R = trash::markers::RestoreMarker;
  static constexpr std::string_view name = "RestoreMarker";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("phase", &R::phase),
      field("temp", &R::temp),
      field("dev", &R::dev),
      field("ino", &R::ino),
      field("mode", &R::mode),
  };
};

}  // namespace orlo::serial

namespace orlo::trash {

namespace {

using markers::MoveExtra;
using markers::MovePhase;
using markers::RestoreMarker;
using markers::RestorePhase;
using fs::steps::announce;
using fs::steps::Op;

constexpr std::string_view kMarker = ".in-progress";
constexpr std::string_view kRestoring = ".restoring";
constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kGone = ".gone-";

std::atomic<Clock> installed_clock{nullptr};

// ---- Warnings about entries left as they are.

struct Warnings {
  std::mutex mutex;
  WarningSink sink;
  std::set<std::string> told;  // "<folder>\n<reason>" already reported
};

Warnings& warnings() {
  static Warnings w;
  return w;
}

// One line per folder and reason: every store call meets a damaged entry
// again, and the log should say so once.
void warn_left_alone(const std::string& folder, const Error& why) {
  const std::string reason = why.full_text();
  Warnings& w = warnings();
  std::lock_guard lock(w.mutex);
  if (!w.told.insert(folder + "\n" + reason).second) return;
  const std::string line = fmt::format("restore area entry left as it is: {}: {}", utf8::lossy(folder), reason);
  if (w.sink) {
    w.sink(line);
  } else {
    std::fprintf(stderr, "vantor: warning: %s\n", line.c_str());
  }
}

// ---- Places.

struct Area {
  std::string vantor;
  std::string trash;
  std::string lock;
};

Area area_of(const std::string& home) {
  Area a;
  a.vantor = pathx::join(home, ".vantor");
  a.trash = pathx::join(a.vantor, "trash");
  a.lock = pathx::join(a.vantor, ".lock");
  return a;
}

std::string parent_text(std::string_view path) {
  const auto p = pathx::parent(path);
  return p ? std::string(*p) : std::string();
}

// The id without its file-name part: unique per entry and of bounded length.
std::string id_stem(std::string_view id) {
  const auto first = id.find('-');
  const auto second = first == std::string_view::npos ? first : id.find('-', first + 1);
  return std::string(id.substr(0, second));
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

// True when `path` is at, below or above one of our own folders.
bool touches(std::string_view path, const std::string& base) {
  return pathx::starts_with(path, base) || pathx::starts_with(base, path);
}

std::optional<std::string> real_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

// Nothing at, below or above ~/.vantor or ~/.van-tor is ever moved; the test
// is made on the text and again with the links of the folders resolved.
bool in_own_folders(const std::string& home, const std::string& path) {
  const std::string own[] = {pathx::join(home, ".vantor"), pathx::join(home, ".van-tor")};
  for (const auto& base : own) {
    if (touches(path, base)) return true;
  }
  const auto real_home = real_path(home);
  const auto name = pathx::file_name(path);
  const auto real_parent = real_path(parent_text(path).empty() ? std::string(".") : parent_text(path));
  if (real_home && name && real_parent) {
    const std::string resolved = pathx::join(*real_parent, *name);
    for (const char* n : {".vantor", ".van-tor"}) {
      if (touches(resolved, pathx::join(*real_home, n))) return true;
    }
  }
  return false;
}

// ---- Our own files, each change announced.

Result<void> write_own(const std::string& path, std::string_view bytes) {
  announce(Op::WriteOwn, path);
  return fs::atomic_replace(path, bytes);
}

Result<void> remove_own(const std::string& path) {
  announce(Op::RemoveOwn, path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::os(errno);
  return ok();
}

Result<std::string> manifest_json(const TrashManifest& m) { return serial::to_json(m, serial::JsonStyle::Pretty); }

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
    if (part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

// The one rule for what a restore-area record may name as an item's place:
// the writer asks it before anything is made, recovery and restore before
// anything is acted on, so what is recorded can always be put back.
bool recordable_original_path(const std::string& home, std::string_view p) {
  return valid_original_path(p) && !in_own_folders(home, std::string(p));
}

// What a marker or manifest may name before anything acts on it: a crafted
// file must not make us move or remove other folders.
Result<void> check_places(const std::string& home, const TrashManifest& m, std::string_view folder_name) {
  if (m.id != folder_name) return invalid(fmt::format("id `{}` does not name its entry folder", m.id));
  if (!valid_payload_path(m.payload_path)) return invalid(fmt::format("invalid payload path: {}", m.payload_path));
  if (!recordable_original_path(home, m.original_path)) {
    return invalid(fmt::format("invalid original path: {}", m.original_path));
  }
  return ok();
}

struct MoveMarker {
  TrashManifest manifest;
  MoveExtra extra;
};

Result<MoveMarker> read_move_marker(const std::string& home, const std::string& folder, std::string_view name) {
  const std::string path = pathx::join(folder, kMarker);
  ORLO_TRY(std::string text, fs::read_utf8_file(path));
  auto tree = serial::parse_json(text);
  if (!tree.ok()) return marker_error(path, std::move(tree).error());
  auto m = serial::decode_document<TrashManifest>(*tree, serial::Format::Json);
  if (!m.ok()) return marker_error(path, std::move(m).error());
  auto x = serial::decode_document<MoveExtra>(*tree, serial::Format::Json);
  if (!x.ok()) return marker_error(path, std::move(x).error());
  MoveMarker out{std::move(*m), std::move(*x)};
  if (auto r = check_places(home, out.manifest, name); !r.ok()) return marker_error(path, std::move(r).error());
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

// ---- Manifests.

Result<std::optional<TrashManifest>> read_manifest(const std::string& folder) {
  const std::string path = pathx::join(folder, kManifest);
  if (!exists(path)) return std::optional<TrashManifest>{};
  ORLO_TRY(std::string text, fs::read_utf8_file(path));
  auto m = serial::from_json<TrashManifest>(text);
  if (!m.ok()) return std::move(m).error().context(fmt::format("failed to parse manifest: {}", utf8::lossy(path)));
  return std::optional<TrashManifest>(std::move(*m));
}

// The manifest of a held entry, checked before anything acts on it: its id
// must be its folder's name (else it could stand for another entry), its
// places those a restore may use. None when the folder has no manifest.
Result<std::optional<TrashManifest>> held_manifest(const std::string& home, const std::string& folder,
                                                   std::string_view name) {
  ORLO_TRY(auto m, read_manifest(folder));
  if (!m) return m;
  if (m->id != name) {
    return Error::message(fmt::format("manifest id does not match its entry folder: {}", utf8::lossy(name)));
  }
  if (!valid_payload_path(m->payload_path)) {
    return Error::message(fmt::format("invalid payload path in manifest: {}", m->payload_path));
  }
  if (!recordable_original_path(home, m->original_path)) {
    return Error::message(fmt::format("invalid original path in manifest: {}", m->original_path));
  }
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
Result<void> finish(const std::string& folder, const TrashManifest& m) {
  ORLO_TRY(const std::string json, manifest_json(m));
  ORLO_CHECK(write_own(pathx::join(folder, kManifest), json));
  ORLO_CHECK(remove_own(pathx::join(folder, kMarker)));
  return fs::moves::sync_dir(folder);
}

Result<void> remove_tombstone(const std::string& tomb) {
  // Anything but a folder (a link put there) is removed itself, never entered.
  const auto st = lstat_of(tomb);
  if (st && S_ISDIR(st->st_mode)) {
    // The records first: a half-removed tombstone never looks like an entry.
    for (const auto name : {kManifest, kMarker, kRestoring}) ORLO_CHECK(remove_own(pathx::join(tomb, name)));
  }
  return fs::moves::remove_tree(tomb);
}

// Renamed out of sight in one step, then removed at leisure.
Result<void> remove_entry_folder(const std::string& trash, const std::string& folder, std::string_view id) {
  const std::string tomb = pathx::join(trash, std::string(kGone) + std::string(id));
  ORLO_CHECK(fs::moves::rename_noreplace(folder, tomb));
  ORLO_CHECK(fs::moves::sync_dir(trash));
  return remove_tombstone(tomb);
}

// ---- Recovery.

// A crashed run may have renamed without syncing; the recovery makes that
// rename durable before it acts on it. A folder that is gone has nothing to sync.
Result<void> sync_if_there(const std::string& dir) {
  auto r = fs::moves::sync_dir(dir);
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

// A comparison that cannot be made counts as a difference: the source goes back.
bool copy_is_whole(const std::string& aside, const std::string& copy) {
  const auto same = fs::moves::same_tree(aside, copy);
  return same.ok() && *same;
}

// The source changed while it was copied: it goes back to its place and the
// copy goes. Should its place be taken meanwhile, the entry stays as it is
// (the aside whole) until a later recovery can put it back.
Result<void> put_aside_back(const std::string& trash, const std::string& folder, std::string_view id,
                            const std::string& aside, const std::string& source) {
  ORLO_CHECK(fs::moves::rename_noreplace(aside, source));
  ORLO_CHECK(fs::moves::sync_parent(source));
  return remove_entry_folder(trash, folder, id);
}

Result<void> recover_move(const std::string& home, const std::string& trash, const std::string& folder,
                          std::string_view name) {
  ORLO_TRY(MoveMarker marker, read_move_marker(home, folder, name));
  const TrashManifest& m = marker.manifest;
  const MoveExtra& x = marker.extra;
  const std::string payload = payload_of(folder, m);
  const std::string& source = m.original_path;
  if (!x.phase) {
    // Left by a version without phases: the payload decides.
    if (exists(payload)) return finish(folder, m);
    return remove_entry_folder(trash, folder, name);
  }
  switch (*x.phase) {
    case MovePhase::Renaming:
      if (exists(payload)) {
        // The rename happened; make it durable before the manifest says so.
        ORLO_CHECK(fs::moves::sync_dir(parent_text(payload)));
        // The record's text names the source's folder only when it is UTF-8.
        ORLO_CHECK(sync_if_there(parent_text(source)));
        if (x.mode) ORLO_CHECK(fs::moves::set_mode(payload, static_cast<mode_t>(*x.mode)));
        return finish(folder, m);
      }
      if (x.mode && has_identity(source, *x.source_dev, *x.source_ino)) {
        ORLO_CHECK(fs::moves::set_mode(source, static_cast<mode_t>(*x.mode)));
      }
      return remove_entry_folder(trash, folder, name);
    case MovePhase::Copying:
      return remove_entry_folder(trash, folder, name);  // the source is whole
    case MovePhase::Copied:
    case MovePhase::Removing: {
      const std::string aside = *x.aside;
      // The rename to the aside, or back from it, is made durable first.
      ORLO_CHECK(sync_if_there(parent_text(aside)));
      const bool aside_ours = has_identity(aside, *x.source_dev, *x.source_ino);
      if (*x.phase == MovePhase::Copied) {
        if (!aside_ours) {
          if (has_identity(source_of(m, payload), *x.source_dev, *x.source_ino)) {
            return remove_entry_folder(trash, folder, name);
          }
          return finish(folder, m);
        }
        // Only a copy that still equals the aside may take its place.
        announce(Op::CompareTree, aside, payload);
        if (!copy_is_whole(aside, payload)) return put_aside_back(trash, folder, name, aside, source_of(m, payload));
        MoveExtra removing = x;
        removing.phase = MovePhase::Removing;
        ORLO_TRY(const std::string json, move_marker_json(m, removing));
        ORLO_CHECK(write_own(pathx::join(folder, kMarker), json));
      }
      if (aside_ours) {
        ORLO_CHECK(fs::moves::remove_tree(aside));
        ORLO_CHECK(fs::moves::sync_parent(aside));
      }
      return finish(folder, m);
    }
  }
  return ok();
}

Result<void> recover_restore(const std::string& home, const std::string& trash, const std::string& folder,
                             std::string_view name) {
  const std::string path = pathx::join(folder, kRestoring);
  ORLO_TRY(std::string text, fs::read_utf8_file(path));
  auto r = serial::from_json<RestoreMarker>(text);
  if (!r.ok()) return marker_error(path, std::move(r).error());
  auto manifest = read_manifest(folder);
  if (!manifest.ok()) return marker_error(path, std::move(manifest).error());
  if (!*manifest) return marker_error(path, invalid("the entry has no manifest"));
  const TrashManifest& m = **manifest;
  if (r->id != name) return marker_error(path, invalid(fmt::format("id `{}` does not name its entry folder", r->id)));
  if (auto c = check_places(home, m, name); !c.ok()) return marker_error(path, std::move(c).error());
  if (r->temp && *r->temp != temp_path(m.original_path, m.id)) {
    return marker_error(path, invalid(fmt::format("`temp` names another place: {}", *r->temp)));
  }
  const bool copying = r->phase == RestorePhase::Copying;
  if (copying && !r->temp) return marker_error(path, invalid("missing field `temp`"));
  if (!copying && (!r->dev || !r->ino)) return marker_error(path, invalid("missing field `dev` or `ino`"));

  const std::string payload = payload_of(folder, m);
  const std::string& target = m.original_path;
  if (copying) {
    ORLO_CHECK(fs::moves::remove_tree(*r->temp));
    return remove_own(path);
  }
  if (r->temp) {
    if (has_identity(target, *r->dev, *r->ino)) {
      ORLO_CHECK(fs::moves::sync_parent(target));
      return remove_entry_folder(trash, folder, name);
    }
    if (has_identity(*r->temp, *r->dev, *r->ino)) ORLO_CHECK(fs::moves::remove_tree(*r->temp));
    return remove_own(path);
  }
  if (!exists(payload)) {
    ORLO_CHECK(fs::moves::sync_dir(parent_text(payload)));
    ORLO_CHECK(sync_if_there(parent_text(target)));  // its owner may have removed it since
    if (r->mode && has_identity(target, *r->dev, *r->ino)) {
      ORLO_CHECK(fs::moves::set_mode(target, static_cast<mode_t>(*r->mode)));
    }
    return remove_entry_folder(trash, folder, name);
  }
  if (r->mode && has_identity(payload, *r->dev, *r->ino)) {
    ORLO_CHECK(fs::moves::set_mode(payload, static_cast<mode_t>(*r->mode)));
  }
  return remove_own(path);
}

// A temporary file of fs::atomic_replace for one of our records.
bool is_own_temp(std::string_view name) {
  for (const auto base : {kManifest, kMarker, kRestoring}) {
    const std::string prefix = "." + std::string(base) + ".";
    if (name.size() > prefix.size() + 4 && name.substr(0, prefix.size()) == prefix &&
        name.substr(name.size() - 4) == ".tmp") {
      return true;
    }
  }
  return false;
}

// Neither marker nor manifest: a move that stopped before its marker. Only
// our temporary files and empty folders are removed; never a tree.
Result<void> clear_unused(const std::string& folder) {
  ORLO_TRY(fs::dir::Listing listing, fs::dir::list(folder, fs::dir::StatMode::None, fs::dir::Follow::No));
  for (const auto& e : listing.entries) {
    if (is_own_temp(e.name)) ORLO_CHECK(remove_own(pathx::join(folder, e.name)));
  }
  for (const std::string& d : {pathx::join(folder, "payload"), folder}) {
    announce(Op::RemoveDir, d);
    if (::rmdir(d.c_str()) != 0 && errno != ENOENT) {
      if (errno == ENOTEMPTY || errno == EEXIST) return ok();  // holds something: left alone
      return Error::os(errno);
    }
  }
  return ok();
}

// Entry folders (by name) that recovery had to leave as they are, and why.
using LeftAlone = std::map<std::string, Error, std::less<>>;

Result<void> recover_entry(const std::string& home, const std::string& trash, const std::string& folder,
                           std::string_view name) {
  if (exists(pathx::join(folder, kMarker))) return recover_move(home, trash, folder, name);
  if (exists(pathx::join(folder, kRestoring))) return recover_restore(home, trash, folder, name);
  if (!exists(pathx::join(folder, kManifest))) return clear_unused(folder);
  return ok();
}

// Settles what interrupted operations left, entry by entry: one that cannot
// be settled stays exactly as it is, is reported, and stops nothing else.
// Fails only when the restore area cannot be listed.
Result<LeftAlone> recover(const std::string& home) {
  LeftAlone left;
  const Area area = area_of(home);
  if (!exists(area.trash)) return left;
  ORLO_TRY(fs::dir::Listing listing, fs::dir::list(area.trash, fs::dir::StatMode::UnknownOnly, fs::dir::Follow::No));
  bool synced = false;
  for (const auto& e : listing.entries) {
    if (e.name.substr(0, kGone.size()) != kGone) continue;
    const std::string tomb = pathx::join(area.trash, e.name);
    // The rename that made the tombstone is made durable before its records go.
    auto r = synced ? Result<void>(ok()) : fs::moves::sync_dir(area.trash);
    synced = r.ok();
    if (r.ok()) r = remove_tombstone(tomb);
    if (!r.ok()) warn_left_alone(tomb, r.error());  // out of sight already; tried again next time
  }
  for (const auto& e : listing.entries) {
    if (e.name.empty() || e.name.front() == '.') continue;
    const std::string folder = pathx::join(area.trash, e.name);
    if (!e.stat_errno && e.type != DT_DIR) continue;
    auto r = e.stat_errno ? Result<void>(Error::os(e.stat_errno)) : recover_entry(home, area.trash, folder, e.name);
    if (!r.ok()) {
      warn_left_alone(folder, r.error());
      left.emplace(std::string(e.name), std::move(r).error());
    }
  }
  return left;
}

// ---- Locks.

std::mutex& process_lock() {
  static std::mutex m;
  return m;
}

// The process's lock, then the advisory lock of the restore area.
class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(StoreLock&& o) noexcept : guard_(std::move(o.guard_)), fd_(std::exchange(o.fd_, -1)) {}
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the description releases the flock
  }

  // Creates the restore area (0700) when `create` is set.
  static Result<StoreLock> take(const Area& area, bool create) {
    StoreLock lock;
    lock.guard_ = std::unique_lock<std::mutex>(process_lock());
    if (create) {
      for (const std::string& d : {area.vantor, area.trash}) {
        const auto st = lstat_of(d);
        if (st && S_ISDIR(st->st_mode)) continue;
        if (auto r = fs::moves::make_dir(d, 0700); !r.ok() && !(r.error().top().os_code == EEXIST && exists(d))) {
          return std::move(r).error();
        }
      }
    }
    lock.fd_ = ::open(area.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock.fd_ < 0) return Error::os(errno);
    while (::flock(lock.fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return Error::os(errno);
    }
    return lock;
  }

 private:
  std::unique_lock<std::mutex> guard_;
  int fd_ = -1;
};

// ---- Moving in.

struct MoveState {
  std::string folder;
  std::string payload;
  TrashManifest manifest;
  MoveExtra extra;
  std::string marker;
};

Result<void> write_move_marker(const MoveState& s) {
  ORLO_TRY(const std::string json, move_marker_json(s.manifest, s.extra));
  return write_own(s.marker, json);
}

// After a failure once the marker exists: settle the entry exactly as a
// later recovery would, then report the failure.
Error settle(const std::string& home, const std::string& trash, const MoveState& s, Error failure) {
  (void)recover_move(home, trash, s.folder, s.manifest.id);  // what it cannot settle, the next recovery will
  return failure;
}

Result<void> move_by_copy(const std::string& home, const std::string& trash, MoveState& s, const std::string& source,
                          const struct stat& source_st) {
  const std::string parent = parent_text(source);
  if (!utf8::is_valid(parent)) {
    // The aside is named from the path's text, which here is not the path.
    (void)remove_entry_folder(trash, s.folder, s.manifest.id);
    return Error::message(
        fmt::format("cannot copy across file systems from a folder whose name is not UTF-8: {}", utf8::lossy(source)));
  }
  s.extra.phase = MovePhase::Copying;
  s.extra.mode.reset();
  s.extra.source_dev = static_cast<std::uint64_t>(source_st.st_dev);
  s.extra.source_ino = static_cast<std::uint64_t>(source_st.st_ino);
  if (auto r = write_move_marker(s); !r.ok()) return settle(home, trash, s, std::move(r).error());
  if (auto r = fs::moves::copy_tree(source, s.payload); !r.ok()) return settle(home, trash, s, std::move(r).error());

  const std::string aside = aside_path(s.manifest.original_path, s.manifest.id);
  s.extra.phase = MovePhase::Copied;
  s.extra.aside = aside;
  if (auto r = write_move_marker(s); !r.ok()) return settle(home, trash, s, std::move(r).error());
  if (auto r = fs::moves::rename_noreplace(source, aside); !r.ok()) return settle(home, trash, s, std::move(r).error());
  if (auto r = fs::moves::sync_parent(aside); !r.ok()) return settle(home, trash, s, std::move(r).error());
  if (!has_identity(aside, *s.extra.source_dev, *s.extra.source_ino)) {
    // Something else took the source's place while it was copied: it goes back.
    (void)put_aside_back(trash, s.folder, s.manifest.id, aside, source);
    return Error::message(fmt::format("source path changed while it was being moved: {}", utf8::lossy(source)));
  }
  // A running tool may have written into the source after the copy passed:
  // what the copy lacks must not go with the aside.
  announce(Op::CompareTree, aside, s.payload);
  if (!copy_is_whole(aside, s.payload)) {
    if (auto r = put_aside_back(trash, s.folder, s.manifest.id, aside, source); !r.ok()) {
      return settle(home, trash, s, std::move(r).error());
    }
    return Error::message(fmt::format("source changed while it was being moved: {}", utf8::lossy(source)));
  }
  s.extra.phase = MovePhase::Removing;
  if (auto r = write_move_marker(s); !r.ok()) return settle(home, trash, s, std::move(r).error());
  if (auto r = fs::moves::remove_tree(aside); !r.ok()) return settle(home, trash, s, std::move(r).error());
  if (auto r = fs::moves::sync_parent(aside); !r.ok()) return settle(home, trash, s, std::move(r).error());
  if (auto r = finish(s.folder, s.manifest); !r.ok()) return settle(home, trash, s, std::move(r).error());
  return ok();
}

Result<void> move_in(const std::string& home, const std::string& trash, MoveState& s, const std::string& source) {
  const auto st = lstat_of(source);
  if (!st) return Error::os(errno).context(fmt::format("source path does not exist: {}", utf8::lossy(source)));
  // A folder moved to another parent must be writable (its ".." changes).
  const bool unlock = S_ISDIR(st->st_mode) && (st->st_mode & S_IWUSR) == 0;
  s.extra.phase = MovePhase::Renaming;
  if (unlock) {
    s.extra.mode = static_cast<std::uint32_t>(st->st_mode & 07777);
    s.extra.source_dev = static_cast<std::uint64_t>(st->st_dev);
    s.extra.source_ino = static_cast<std::uint64_t>(st->st_ino);
  }
  if (auto r = write_move_marker(s); !r.ok()) return settle(home, trash, s, std::move(r).error());
  const auto mode = static_cast<mode_t>(st->st_mode & 07777);
  if (unlock) {
    if (auto r = fs::moves::set_mode(source, mode | S_IWUSR); !r.ok()) return settle(home, trash, s, std::move(r).error());
  }
  auto renamed = fs::moves::rename_noreplace(source, s.payload);
  if (!renamed.ok()) {
    const int err = renamed.error().top().os_code;
    if (unlock) (void)fs::moves::set_mode(source, mode);
    if (err != EXDEV) return settle(home, trash, s, std::move(renamed).error());
    return move_by_copy(home, trash, s, source, *st);
  }
  if (auto r = fs::moves::sync_parent(source); !r.ok()) return settle(home, trash, s, std::move(r).error());
  if (auto r = fs::moves::sync_parent(s.payload); !r.ok()) return settle(home, trash, s, std::move(r).error());
  if (unlock) {
    if (auto r = fs::moves::set_mode(s.payload, mode); !r.ok()) return settle(home, trash, s, std::move(r).error());
  }
  if (auto r = finish(s.folder, s.manifest); !r.ok()) return settle(home, trash, s, std::move(r).error());
  return ok();
}

// ---- Restoring.

Result<void> restore_by_copy(const std::string& trash, const std::string& folder, const TrashManifest& m,
                             const std::string& payload, const std::string& marker) {
  const std::string& target = m.original_path;
  const std::string temp = temp_path(target, m.id);
  RestoreMarker r;
  r.id = m.id;
  r.phase = RestorePhase::Copying;
  r.temp = temp;
  ORLO_TRY(std::string json, restore_marker_json(r));
  ORLO_CHECK(write_own(marker, json));
  const auto abandon = [&](Error e) -> Error {
    if (fs::moves::remove_tree(temp).ok()) (void)remove_own(marker);
    return e;
  };
  if (exists(temp)) {
    // Not made by this restore (recovery clears ours): left alone.
    (void)remove_own(marker);
    return Error::os(EEXIST).context(fmt::format("restore temporary path already exists: {}", temp));
  }
  if (auto c = fs::moves::copy_tree(payload, temp); !c.ok()) return abandon(std::move(c).error());
  const auto st = lstat_of(temp);
  if (!st) return abandon(Error::os(errno));
  r.phase = RestorePhase::Placing;
  r.dev = static_cast<std::uint64_t>(st->st_dev);
  r.ino = static_cast<std::uint64_t>(st->st_ino);
  ORLO_TRY(json, restore_marker_json(r));
  if (auto w = write_own(marker, json); !w.ok()) return abandon(std::move(w).error());
  if (auto p = fs::moves::rename_noreplace(temp, target); !p.ok()) {
    if (p.error().top().os_code == EEXIST) {
      return abandon(Error::message(fmt::format("restore target already exists: {}", target)));
    }
    return abandon(std::move(p).error());
  }
  ORLO_CHECK(fs::moves::sync_parent(target));
  return remove_entry_folder(trash, folder, m.id);
}

Result<void> restore_in(const std::string& trash, const std::string& folder, const TrashManifest& m) {
  const std::string payload = payload_of(folder, m);
  const std::string& target = m.original_path;
  const std::string marker = pathx::join(folder, kRestoring);
  const auto st = lstat_of(payload);
  if (!st) return Error::os(errno).context(fmt::format("trash entry payload is missing: {}", m.id));
  ORLO_CHECK(fs::moves::make_dirs(parent_text(target)));

  const bool unlock = S_ISDIR(st->st_mode) && (st->st_mode & S_IWUSR) == 0;
  const auto mode = static_cast<mode_t>(st->st_mode & 07777);
  RestoreMarker r;
  r.id = m.id;
  r.phase = RestorePhase::Placing;
  r.dev = static_cast<std::uint64_t>(st->st_dev);
  r.ino = static_cast<std::uint64_t>(st->st_ino);
  if (unlock) r.mode = static_cast<std::uint32_t>(mode);
  ORLO_TRY(const std::string json, restore_marker_json(r));
  ORLO_CHECK(write_own(marker, json));
  if (unlock) {
    if (auto c = fs::moves::set_mode(payload, mode | S_IWUSR); !c.ok()) {
      (void)remove_own(marker);
      return std::move(c).error();
    }
  }
  auto placed = fs::moves::rename_noreplace(payload, target);
  if (!placed.ok()) {
    const int err = placed.error().top().os_code;
    if (unlock) ORLO_CHECK(fs::moves::set_mode(payload, mode));
    ORLO_CHECK(remove_own(marker));
    if (err == EEXIST) return Error::message(fmt::format("restore target already exists: {}", target));
    if (err != EXDEV) return std::move(placed).error();
    return restore_by_copy(trash, folder, m, payload, marker);
  }
  ORLO_CHECK(fs::moves::sync_parent(payload));
  ORLO_CHECK(fs::moves::sync_parent(target));
  if (unlock) ORLO_CHECK(fs::moves::set_mode(target, mode));
  return remove_entry_folder(trash, folder, m.id);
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

// ---- Public.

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
  const std::uint64_t keep = retention_seconds(risk);
  return deleted_at > std::numeric_limits<std::uint64_t>::max() - keep ? std::numeric_limits<std::uint64_t>::max()
                                                                       : deleted_at + keep;
}

TrashEntry entry_from(const TrashManifest& m) {
  return TrashEntry{m.id,         m.original_path, m.payload_path, m.rule_id,
                    m.title,      m.size_bytes,    m.file_count,   m.deleted_at,
                    m.expires_at ? *m.expires_at : expiry_for(m.deleted_at, m.risk_level), m.risk_level};
}

std::string entry_id(std::uint64_t deleted_at, const std::string& source) {
  const auto name = pathx::file_name(source);
  const std::string last = name && utf8::is_valid(*name) ? std::string(*name) : std::string("item");
  return fmt::format("{:016x}-{}-{}", deleted_at, fnv1a64(utf8::lossy(source)), last);
}

bool is_valid_entry_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Clock set_clock(Clock clock) { return installed_clock.exchange(clock); }

WarningSink set_warning_sink(WarningSink sink) {
  Warnings& w = warnings();
  std::lock_guard lock(w.mutex);
  w.told.clear();
  return std::exchange(w.sink, std::move(sink));
}

std::uint64_t now_seconds() {
  const Clock c = installed_clock.load();
  return c ? c() : scan::path::unix_time_now();
}

namespace {

// `given`: the figures to record; none records what the source holds.
Result<TrashEntry> move_in_with(const std::string& home, const std::string& source, const std::string& rule_id,
                                const std::string& title, std::optional<fs::moves::TreeSize> given, RiskLevel risk) {
  const std::string text = utf8::lossy(source);
  // The system would see only the text before a NUL: another file.
  if (source.find('\0') != std::string::npos) return Error::message(fmt::format("invalid original path: {}", text));
  if (!lstat_of(source)) return Error::os(errno).context(fmt::format("source path does not exist: {}", text));
  if (!pathx::is_absolute(source)) return Error::message(fmt::format("source path must be absolute: {}", text));
  const auto name = pathx::file_name(source);
  if (!name) return Error::message(fmt::format("source path has no file name: {}", text));
  if (in_own_folders(home, source)) {
    return Error::message(fmt::format("refusing to move the application's own folder: {}", text));
  }
  // Else the entry could neither be settled nor put back.
  if (!recordable_original_path(home, text)) {
    return Error::message(fmt::format("invalid original path: {}", text));
  }
  ORLO_TRY(const fs::moves::TreeSize measured, fs::moves::check_movable(source));
  const auto [size_bytes, file_count] = given.value_or(measured);

  const Area area = area_of(home);
  ORLO_TRY(StoreLock lock, StoreLock::take(area, true));
  ORLO_CHECK(recover(home));  // what it leaves alone has its own folder
  if (!lstat_of(source)) return Error::os(errno).context(fmt::format("source path does not exist: {}", text));

  MoveState s;
  s.manifest.deleted_at = now_seconds();
  s.manifest.id = entry_id(s.manifest.deleted_at, source);
  s.manifest.original_path = text;
  s.manifest.payload_path = "payload/" + utf8::lossy(*name);
  s.manifest.rule_id = rule_id;
  s.manifest.title = title;
  s.manifest.size_bytes = size_bytes;
  s.manifest.file_count = file_count;
  s.manifest.expires_at = expiry_for(s.manifest.deleted_at, risk);
  s.manifest.risk_level = risk;
  s.folder = pathx::join(area.trash, s.manifest.id);
  s.payload = pathx::join(pathx::join(s.folder, "payload"), *name);
  s.marker = pathx::join(s.folder, kMarker);

  ORLO_CHECK(fs::moves::make_dir(s.folder, 0700));  // exclusive: an existing entry is never reused
  ORLO_CHECK(fs::moves::make_dir(pathx::join(s.folder, "payload"), 0700));
  ORLO_CHECK(move_in(home, area.trash, s, source));

  audit::log("move_to_trash", text, fmt::format("trash_id={}, size_bytes={}, file_count={}", s.manifest.id,
                                                size_bytes, file_count));
  return entry_from(s.manifest);
}

}  // namespace

Result<TrashEntry> move_to_trash(const std::string& home, const std::string& source, const std::string& rule_id,
                                 const std::string& title, std::uint64_t size_bytes, std::uint64_t file_count,
                                 RiskLevel risk) {
  return move_in_with(home, source, rule_id, title, fs::moves::TreeSize{size_bytes, file_count}, risk);
}

Result<TrashEntry> move_measured_to_trash(const std::string& home, const std::string& source,
                                          const std::string& rule_id, const std::string& title, RiskLevel risk) {
  return move_in_with(home, source, rule_id, title, std::nullopt, risk);
}

Result<std::vector<TrashEntry>> list_entries(const std::string& home) {
  const Area area = area_of(home);
  if (!exists(area.trash)) return std::vector<TrashEntry>{};
  ORLO_TRY(StoreLock lock, StoreLock::take(area, false));
  ORLO_TRY(const LeftAlone left, recover(home));
  std::vector<TrashEntry> out;
  if (!exists(area.trash)) return out;
  ORLO_TRY(fs::dir::Listing listing, fs::dir::list(area.trash, fs::dir::StatMode::UnknownOnly, fs::dir::Follow::No));
  for (const auto& e : listing.entries) {
    if (e.name.empty() || e.name.front() == '.' || e.stat_errno || e.type != DT_DIR) continue;
    if (left.contains(e.name)) continue;  // reported by the recovery
    const std::string folder = pathx::join(area.trash, e.name);
    auto manifest = held_manifest(home, folder, e.name);
    if (!manifest.ok()) {
      warn_left_alone(folder, manifest.error());
      continue;
    }
    if (*manifest) out.push_back(entry_from(**manifest));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TrashEntry& a, const TrashEntry& b) { return a.deleted_at > b.deleted_at; });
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
Result<HeldEntry> hold_entry(const std::string& home, const std::string& id) {
  ORLO_CHECK(check_id(id));
  const Area area = area_of(home);
  if (!exists(area.trash)) return not_found(id);
  ORLO_TRY(StoreLock lock, StoreLock::take(area, false));
  ORLO_TRY(LeftAlone left, recover(home));
  if (auto it = left.find(id); it != left.end()) return std::move(it->second);
  std::string folder = pathx::join(area.trash, id);
  if (!is_entry_folder(folder)) return not_found(id);
  ORLO_TRY(auto manifest, held_manifest(home, folder, id));
  if (!manifest) return not_found(id);
  return HeldEntry{std::move(lock), std::move(folder), std::move(*manifest)};
}

}  // namespace

Result<TrashEntry> restore_entry(const std::string& home, const std::string& id) {
  ORLO_TRY(const HeldEntry held, hold_entry(home, id));
  const TrashManifest& m = held.manifest;
  if (exists(m.original_path)) return Error::message(fmt::format("restore target already exists: {}", m.original_path));
  ORLO_CHECK(restore_in(area_of(home).trash, held.folder, m));
  audit::log("restore", m.original_path, fmt::format("trash operation completed, id={}", m.id));
  return entry_from(m);
}

Result<TrashEntry> delete_entry(const std::string& home, const std::string& id) {
  ORLO_TRY(const HeldEntry held, hold_entry(home, id));
  const TrashManifest& m = held.manifest;
  ORLO_CHECK(remove_entry_folder(area_of(home).trash, held.folder, id));
  audit::log("permanent_delete", m.original_path, fmt::format("restore entry permanently deleted, id={}", m.id));
  return entry_from(m);
}

}  // namespace orlo::trash

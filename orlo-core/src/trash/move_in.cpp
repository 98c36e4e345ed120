#include "trash/records.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "audit.h"
#include "fs/moves.h"
#include "util/pathx.h"
#include "util/pool.h"
#include "util/utf8.h"

namespace orlo::trash {

using namespace detail;

// Named, not anonymous: a batch's state holds them.
namespace moving {

struct MoveState {
  std::string folder;
  std::string payload;
  TrashManifest manifest;
  MoveExtra extra;
  std::string marker;
};

// Whether a folder is unlocked for its move, and its own mode.
struct Unlock {
  bool needed = false;
  mode_t mode = 0;
};

}  // namespace moving

using moving::MoveState;
using moving::Unlock;

namespace {

Result<void> write_move_marker(const Environment& env, const MoveState& s) {
  ORLO_TRY(const std::string json, move_marker_json(s.manifest, s.extra));
  return write_own(env, s.marker, json);
}

// After a failure once the marker exists: settle the entry exactly as a
// later recovery would, then report the failure.
Error settle(const Environment& env, const std::string& trash, const MoveState& s, Error failure) {
  (void)recover_move(env, trash, s.folder, s.manifest.id);  // what it cannot settle, the next recovery will
  return failure;
}

// The steps of a move once its marker exists: the first failure settles it.
auto settling_steps(const Environment& env, const std::string& trash, const MoveState& s) {
  return StepRunner([&env, &trash, &s](Error e) { return Result<void>(settle(env, trash, s, std::move(e))); });
}

Result<void> move_by_copy(const Environment& env, const std::string& trash, MoveState& s, const std::string& source,
                          const struct stat& source_st) {
  const std::string parent = parent_text(source);
  if (!utf8::is_valid(parent)) {
    // The aside is named from the path's text, which here is not the path.
    (void)remove_entry_folder(env, trash, s.folder, s.manifest.id);
    return Error::message(
        fmt::format("cannot copy across file systems from a folder whose name is not UTF-8: {}", utf8::lossy(source)));
  }
  const auto step = settling_steps(env, trash, s);
  s.extra.phase = MovePhase::Copying;
  s.extra.mode.reset();
  s.extra.source_dev = static_cast<std::uint64_t>(source_st.st_dev);
  s.extra.source_ino = static_cast<std::uint64_t>(source_st.st_ino);
  ORLO_CHECK(step(write_move_marker(env, s)));
  ORLO_CHECK(step(fs::moves::copy_tree(env.steps, source, s.payload)));

  const std::string aside = aside_path(s.manifest.original_path, s.manifest.id);
  s.extra.phase = MovePhase::Copied;
  s.extra.aside = aside;
  ORLO_CHECK(step(write_move_marker(env, s)));
  if (auto set_aside = fs::moves::rename_noreplace(env.steps, source, aside); !set_aside.ok()) {
    // Its folder is now reached through a link: the source did not move, and
    // the recovery, which looks at its place by path, must not judge it there.
    if (fs::moves::leaves_roots(set_aside.error())) {
      (void)remove_entry_folder(env, trash, s.folder, s.manifest.id);
      return std::move(set_aside).error();
    }
    return step(std::move(set_aside));
  }
  ORLO_CHECK(step(fs::moves::sync_parent(env.steps, aside)));
  if (!has_identity(aside, *s.extra.source_dev, *s.extra.source_ino)) {
    // Something else took the source's place while it was copied: it goes back.
    (void)put_aside_back(env, trash, s.folder, s.manifest.id, aside, source);
    return Error::message(fmt::format("source path changed while it was being moved: {}", utf8::lossy(source)));
  }
  // A running tool may have written into the source after the copy passed:
  // what the copy lacks must not go with the aside.
  env.steps.announce(Op::CompareTree, aside, s.payload);
  if (!copy_is_whole(aside, s.payload)) {
    ORLO_CHECK(step(put_aside_back(env, trash, s.folder, s.manifest.id, aside, source)));
    return Error::message(fmt::format("source changed while it was being moved: {}", utf8::lossy(source)));
  }
  s.extra.phase = MovePhase::Removing;
  ORLO_CHECK(step(write_move_marker(env, s)));
  auto ended = end_removal(env, trash, s.folder, s.manifest, s.extra, source);
  if (!ended.ok()) return step(Result<void>(std::move(ended).error()));
  if (*ended) return std::move(**ended);
  return ok();
}

// The marker of a rename. A folder moved to another parent must be writable
// (its ".." changes): the marker records the mode it goes back to.
Unlock mark_renaming(MoveState& s, const struct stat& st) {
  const Unlock u{S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0, static_cast<mode_t>(st.st_mode & 07777)};
  s.extra.phase = MovePhase::Renaming;
  if (u.needed) {
    s.extra.mode = static_cast<std::uint32_t>(u.mode);
    s.extra.source_dev = static_cast<std::uint64_t>(st.st_dev);
    s.extra.source_ino = static_cast<std::uint64_t>(st.st_ino);
  }
  return u;
}

Result<Placed> rename_or_copy(const Environment& env, const std::string& trash, MoveState& s, const std::string& source,
                              const struct stat& st, const Unlock& u);

// Once the marker is durable: the rename into payload/, or across file
// systems the whole copy route. A failure is settled; a folder on the way
// that is now a link refuses the move as the guard would have.
Result<Placed> rename_in(const Environment& env, const std::string& trash, MoveState& s, const std::string& source,
                         const struct stat& st, const Unlock& u) {
  auto placed = rename_or_copy(env, trash, s, source, st, u);
  if (!placed.ok() && fs::moves::leaves_roots(placed.error())) {
    return Error::message(fmt::format("reclaim blocked: unsafe path {}", s.manifest.original_path));
  }
  return placed;
}

Result<Placed> rename_or_copy(const Environment& env, const std::string& trash, MoveState& s, const std::string& source,
                              const struct stat& st, const Unlock& u) {
  const auto step = settling_steps(env, trash, s);
  if (u.needed) {
    ORLO_CHECK(step(fs::moves::set_mode(env.steps, source, u.mode | S_IWUSR)));
  }
  auto renamed = fs::moves::rename_noreplace(env.steps, source, s.payload);
  if (!renamed.ok()) {
    const int err = renamed.error().top().os_code;
    if (u.needed) (void)fs::moves::set_mode(env.steps, source, u.mode);
    if (err != EXDEV) return step(std::move(renamed)).error();
    ORLO_CHECK(move_by_copy(env, trash, s, source, st));
    return Placed::Copied;
  }
  return Placed::Renamed;
}

// After the rename a failure is reported, so the item goes back to its place:
// finished as a recovery would, it would be held yet listed by nothing
// until its manifest can be written (a full disk gives the marker its last
// page). Once the marker is gone the entry is held and listed, and stays.
auto putting_back(const Environment& env, const std::string& trash, const MoveState& s, const std::string& source,
                  const Unlock& u) {
  return StepRunner([&env, &trash, &s, &source, u](Error e) -> Result<void> {
    if (!exists(s.marker)) return e;
    if (u.needed) (void)fs::moves::set_mode(env.steps, s.payload, u.mode | S_IWUSR);
    if (!put_aside_back(env, trash, s.folder, s.manifest.id, s.payload, source).ok()) {
      return settle(env, trash, s, std::move(e));
    }
    if (u.needed) (void)fs::moves::set_mode(env.steps, source, u.mode);
    return e;
  });
}

Result<void> move_in(const Environment& env, const std::string& trash, MoveState& s, const std::string& source,
                     const struct stat& st) {
  const Unlock u = mark_renaming(s, st);
  ORLO_CHECK(settling_steps(env, trash, s)(write_move_marker(env, s)));
  ORLO_TRY(const Placed placed, rename_in(env, trash, s, source, st, u));
  if (placed == Placed::Copied) return ok();
  const auto back = putting_back(env, trash, s, source, u);
  ORLO_CHECK(back(fs::moves::sync_parent(env.steps, source)));
  ORLO_CHECK(back(fs::moves::sync_parent(env.steps, s.payload)));
  if (u.needed) {
    ORLO_CHECK(back(fs::moves::set_mode(env.steps, s.payload, u.mode)));
  }
  ORLO_CHECK(back(finish(env, s.folder, s.manifest)));
  return ok();
}

Error stopped(const std::string& text) { return Error::message(fmt::format("move stopped before it began: {}", text)); }

// What the checks before a move found.
struct Checked {
  std::string text;  // the source's lossy text
  std::string name;  // its file name
  fs::moves::TreeSize figures;
};

// The checks before the walk; ok: the source's lossy text.
Result<std::string> check_place(const Environment& env, const std::string& source) {
  std::string text = utf8::lossy(source);
  // The system would see only the text before a NUL: another file.
  if (source.find('\0') != std::string::npos) return Error::message(fmt::format("invalid original path: {}", text));
  if (!lstat_of(source)) return Error::os(errno).context(fmt::format("source path does not exist: {}", text));
  if (!pathx::is_absolute(source)) return Error::message(fmt::format("source path must be absolute: {}", text));
  const auto name = pathx::file_name(source);
  if (!name) return Error::message(fmt::format("source path has no file name: {}", text));
  if (in_own_folders(env.home, source)) {
    return Error::message(fmt::format("refusing to move the application's own folder: {}", text));
  }
  // Else the entry could neither be settled nor put back.
  if (!recordable_original_path(env.home, text)) {
    return Error::message(fmt::format("invalid original path: {}", text));
  }
  return text;
}

using Walked = Result<fs::moves::TreeSize>;

// `given`: the figures to record; none records what the source holds.
// `walked`: the walk of the source made ahead, if any.
Result<Checked> check_source(const Environment& env, const std::string& source,
                             std::optional<fs::moves::TreeSize> given, std::optional<Walked> walked = std::nullopt) {
  ORLO_TRY(std::string text, check_place(env, source));
  ORLO_TRY(const fs::moves::TreeSize measured, walked ? std::move(*walked) : fs::moves::check_movable(source));
  return Checked{std::move(text), std::string(*pathx::file_name(source)), given.value_or(measured)};
}

// The source once the store is locked, right before its entry is made.
Result<struct stat> still_there(const std::string& source, const Checked& c) {
  const auto st = lstat_of(source);
  if (!st) return Error::os(errno).context(fmt::format("source path does not exist: {}", c.text));
  return *st;
}

MoveState new_move(const Environment& env, const Area& area, const std::string& source, const Checked& c,
                   const MoveItem& item) {
  MoveState s;
  s.manifest.deleted_at = now_seconds(env);
  s.manifest.id = entry_id(s.manifest.deleted_at, source);
  s.manifest.original_path = c.text;
  s.manifest.payload_path = "payload/" + utf8::lossy(c.name);
  s.manifest.rule_id = item.rule_id;
  s.manifest.title = item.title;
  s.manifest.size_bytes = c.figures.size_bytes;
  s.manifest.file_count = c.figures.file_count;
  s.manifest.expires_at = expiry_for(s.manifest.deleted_at, item.risk);
  s.manifest.risk_level = item.risk;
  s.manifest.companion = companion_for(env, item);
  s.folder = pathx::join(area.trash, s.manifest.id);
  s.payload = pathx::join(pathx::join(s.folder, "payload"), c.name);
  s.marker = pathx::join(s.folder, kMoveMarker);
  return s;
}

// Exclusive: an existing entry is never reused. `make` syncs each, or leaves
// that to the wave's barrier.
template <class Make>
Result<void> make_entry_folders(const Environment& env, const MoveState& s, Make make) {
  ORLO_CHECK(make(env.steps, s.folder, 0700));
  return make(env.steps, pathx::join(s.folder, "payload"), 0700);
}

void log_move(const Environment& env, const TrashManifest& m) {
  audit::log(env.audit,
             "move_to_trash",
             m.original_path,
             fmt::format("trash_id={}, size_bytes={}, file_count={}", m.id, m.size_bytes, m.file_count));
}

std::optional<fs::moves::TreeSize> figures_of(const MoveItem& item) {
  if (!item.figures) return std::nullopt;
  return fs::moves::TreeSize{item.figures->first, item.figures->second};
}

Result<TrashEntry> move_in_with(const Environment& given, const MoveItem& item) {
  const Environment env = confined(given);
  const std::string& source = item.source;
  ORLO_TRY(const Checked c, check_source(env, source, figures_of(item)));
  const Area area = area_of(env.home);
  ORLO_TRY(StoreLock lock, StoreLock::take(env, area, true));
  ORLO_CHECK(recover(env));  // what it leaves alone has its own folder
  ORLO_TRY(const struct stat st, still_there(source, c));
  MoveState s = new_move(env, area, source, c, item);
  ORLO_CHECK(make_entry_folders(env, s, fs::moves::make_dir));
  ORLO_CHECK(move_in(env, area.trash, s, source, st));
  bring_companion(env, s.folder, s.manifest);
  log_move(env, s.manifest);
  return entry_from(s.manifest);
}

}  // namespace

Result<TrashEntry> move_item_to_trash(const Environment& env, const MoveItem& item) { return move_in_with(env, item); }

Result<TrashEntry> move_to_trash(const Environment& env, const std::string& source, const std::string& rule_id,
                                 const std::string& title, std::uint64_t size_bytes, std::uint64_t file_count,
                                 RiskLevel risk) {
  return move_in_with(env, MoveItem{source, rule_id, title, std::pair{size_bytes, file_count}, risk, std::nullopt});
}

Result<TrashEntry> move_measured_to_trash(const Environment& env, const std::string& source, const std::string& rule_id,
                                          const std::string& title, RiskLevel risk) {
  return move_in_with(env, MoveItem{source, rule_id, title, std::nullopt, risk, std::nullopt});
}

// ---- Moves in waves.
//
// Per wave, each step for every item, then one barrier: the markers'
// content; the markers in place; the renames (and the manifests' content);
// the manifests in place; the markers removed.

struct MoveWaveItem {
  std::size_t ticket = 0;
  std::string source;
  struct stat st {};
  MoveState s;
  Unlock u;
  fs::StagedFile staged;                // the marker, then the manifest
  std::optional<Result<void>> outcome;  // set once the item is over
  bool renamed = false;
  bool told = false;  // heard through watch.moved
};

struct MoveBatch::State : Wave<MoveWaveItem> {
  State(const Environment& env, WaveDone done, MoveWatch w, std::size_t p)
      : Wave(env, std::move(done)), watch(std::move(w)), parallelism(p) {}
  MoveWatch watch;
  std::size_t parallelism;
  std::unique_ptr<pool::FixedPool> workers;  // made at the first check_ahead
  std::map<std::string, Walked> walked;      // by source, until it begins

  // The walk made ahead of `source`, if any. Every walk made ahead of a
  // source at, below or above it is dropped: its move changes them.
  std::optional<Walked> take_walk(const std::string& source) {
    std::optional<Walked> mine;
    if (auto it = walked.find(source); it != walked.end()) mine.emplace(std::move(it->second));
    std::erase_if(walked, [&](const auto& w) {
      return pathx::starts_with(w.first, source) || pathx::starts_with(source, w.first);
    });
    return mine;
  }

  // Tells the item's move, once.
  void tell(MoveWaveItem& i) {
    if (i.told) return;
    i.told = true;
    if (watch.moved) watch.moved(i.ticket, i.outcome ? *i.outcome : ok());
  }
};

MoveBatch::MoveBatch(const Environment& env, WaveDone done, MoveWatch watch, std::size_t parallelism)
    : state_(std::make_unique<State>(env, std::move(done), std::move(watch), parallelism)) {}

MoveBatch::~MoveBatch() { end_wave(); }

bool MoveBatch::overlaps(std::string_view path) const { return state_->common.overlaps(path); }

Result<void> MoveBatch::begin(std::size_t ticket, const MoveItem& item) {
  State& b = *state_;
  const Environment& env = b.common.env;
  const std::string& source = item.source;
  // An item at, below or above one in flight is checked once that one moved.
  if (b.items.size() >= kWaveSize || b.common.overlaps(source)) end_wave();
  ORLO_TRY(const Checked c, check_source(env, source, figures_of(item), b.take_walk(source)));
  ORLO_CHECK(b.common.open(true));
  ORLO_TRY(const struct stat st, still_there(source, c));
  MoveWaveItem it{ticket, source, st, new_move(env, b.common.area, source, c, item), {}, {}, std::nullopt, false};
  if (b.common.cannot_wait(parent_text(source), st.st_dev)) {
    ORLO_CHECK(make_entry_folders(env, it.s, fs::moves::make_dir));
    auto moved = move_in(env, b.common.area.trash, it.s, source, st);
    if (b.watch.moved) b.watch.moved(ticket, moved);
    ORLO_CHECK(std::move(moved));
    it.outcome = ok();
    it.told = true;
  } else {
    ORLO_CHECK(make_entry_folders(env, it.s, fs::moves::make_dir_unsynced));
    b.common.changed(ticket, b.common.area.trash);
    b.common.changed(ticket, it.s.folder);
    it.u = mark_renaming(it.s, st);
    ORLO_TRY(const std::string json, move_marker_json(it.s.manifest, it.s.extra));
    auto staged = b.common.stage(ticket, it.s.marker, json);
    if (!staged.ok()) return settle(env, b.common.area.trash, it.s, std::move(staged).error());
    it.staged = std::move(*staged);
  }
  b.add(source, std::move(it));
  return ok();
}

void MoveBatch::check_ahead(const std::vector<std::string>& sources, const std::function<bool()>& stop) {
  State& b = *state_;
  if (b.parallelism < 2) return;
  std::vector<std::string> todo;
  for (const std::string& source : sources) {
    if (b.walked.contains(source) || b.common.overlaps(source)) continue;
    if (std::find(todo.begin(), todo.end(), source) != todo.end()) continue;
    if (check_place(b.common.env, source).ok()) todo.push_back(source);
  }
  if (todo.size() < 2) return;  // one walk gains nothing from a worker
  if (!b.workers) {
    auto made = pool::FixedPool::create(b.parallelism);
    if (!made) {
      b.parallelism = 1;  // begin checks each source itself
      return;
    }
    b.workers = std::move(*made);
  }
  std::vector<std::optional<Walked>> out(todo.size());
  const std::function<void(std::size_t)> walk = [&](std::size_t i) {
    if (!stop || !stop()) out[i].emplace(fs::moves::check_movable(todo[i]));
  };
  // A failed run (a throwing `stop`) keeps the walks it made.
  (void)b.workers->run(todo.size(), walk);
  for (std::size_t i = 0; i < todo.size(); ++i) {
    if (out[i]) b.walked.emplace(std::move(todo[i]), std::move(*out[i]));
  }
}

void MoveBatch::end_wave() {
  State& b = *state_;
  const Environment& env = b.common.env;
  const std::string& trash = b.common.area.trash;
  using Item = MoveWaveItem;
  const auto settled = [&](Item& i, Error e) -> Result<void> { return settle(env, trash, i.s, std::move(e)); };
  const auto back = [&](Item& i, Error e) {
    return putting_back(env, trash, i.s, i.source, i.u)(Result<void>(std::move(e)));
  };
  b.place_records(false, settled);  // the markers
  // One item after the other, each told before the next one's move begins:
  // a stop between two leaves the rest where they are.
  for (Item& i : b.items) {
    if (!i.outcome && b.watch.stop && b.watch.stop(i.ticket)) {
      i.outcome = settle(env, trash, i.s, stopped(i.s.manifest.original_path));
    } else if (!i.outcome) {
      auto how = rename_in(env, trash, i.s, i.source, i.st, i.u);  // settled when it fails
      b.common.changed(i.ticket, parent_text(i.source));
      b.common.changed(i.ticket, parent_text(i.s.payload));
      if (how.ok()) {
        (void)State::placed(i, *how);
      } else {
        i.outcome = std::move(how).error();
      }
    }
    b.tell(i);
  }
  b.each(
      true,
      [&](Item& i) -> Result<void> {
        if (i.u.needed) {
          b.common.changed(i.ticket, i.s.payload);
          ORLO_CHECK(fs::moves::set_mode(env.steps, i.s.payload, i.u.mode));
        }
        ORLO_TRY(i.staged, b.common.stage_manifest(i.ticket, i.s.folder, i.s.manifest));
        return ok();
      },
      back);
  b.place_records(true, back);  // the renames, then the manifests
  b.each(
      true,
      [&](Item& i) {
        b.common.changed(i.ticket, i.s.folder);
        return remove_own(env, i.s.marker);
      },
      back);
  b.barrier_or(true, back);
  // Each held item's companion follows it, the store still locked.
  for (Item& i : b.items) {
    if (!i.outcome || i.outcome->ok()) bring_companion(env, i.s.folder, i.s.manifest);
  }
  b.deliver([&](Item& i) -> const TrashManifest& {
    log_move(env, i.s.manifest);
    return i.s.manifest;
  });
}

}  // namespace orlo::trash

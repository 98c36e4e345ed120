#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "serial/codec.h"
#include "types/risk.h"
#include "util/result.h"

// The restore area: where a cleanup puts what it removes, so the user can put
// it back until it expires. Its stages each have a file: records.cpp (the
// records, places and the one check of a manifest), move_in.cpp,
// restore.cpp (listing, restore, delete), recovery.cpp, lock.cpp and pair.cpp
// (an item's companion); what they share is in records.h.
//
// Every operation takes the environment and acts in the restore area of
// env.home; its clock dates the entries, its audit sink hears of every move
// in, restore and deletion, its steps see every change on disk.
//
// On disk, under the home folder (every folder 0700 when created here):
//   .vantor/.lock                      advisory lock between processes
//   .vantor/trash/<id>/manifest.json   the held item's record
//   .vantor/trash/<id>/payload/<name>  the item, under its own file name
//   .vantor/trash/<id>/companion/<name> its companion, when it has one held
//   .vantor/trash/<id>/.in-progress    while a move in runs (or was cut short)
//   .vantor/trash/<id>/.restoring      while a restore runs (or was cut short)
//   .vantor/trash/.gone-<id>           an entry folder being removed
//
// Every operation takes the process's lock, then the advisory lock, and first
// settles what an interrupted earlier operation left, so that a crash at any
// point leaves each item whole in exactly one place: its original path or the
// payload. The operations may be called from any thread; they serialise.
//
// What a record on disk means, and what the recovery then does:
//   .in-progress, phase
//     renaming   source renamed into payload/, or not yet: a payload finishes
//                the entry (manifest written, marker removed); else the entry
//                folder goes and the source stays
//     copying    the source is whole where it was: the entry folder goes
//     copied     the copy is whole; the source may be renamed to its aside:
//                an aside that is still the source and equals the copy is
//                removed and the entry finished; an aside that differs goes
//                back to the source's place and the entry folder goes; no
//                aside: the source whole at its place removes the entry,
//                else the entry is finished
//     removing   the aside equalled the copy: its removal is completed and
//                the entry finished
//   .restoring, phase
//     placing    payload renamed to the original path, or not yet (a copy
//                built at the temporary path and renamed into place): the
//                recorded identity at the target removes the entry; else the
//                payload stays held and the temporary copy goes
//     copying    the temporary copy is partial: it goes, the entry stays held
//   .gone-<id>   an entry folder being removed: its removal is completed
//   neither record nor manifest: a move stopped before its marker; our
//   temporary files and empty folders go, anything else stays.
// An entry whose records cannot be read or are refused is left exactly as it
// is, out of the listing, and reported (env.warnings); it stops nothing else.
namespace orlo::trash {

using types::risk::RiskLevel;

// A file that leaves and comes back with the item and is named after it
// (the desktop Trash's info record of a trashed item: info/<name>.trashinfo
// beside files/<name>). Held in the entry folder at payload_path.
struct Companion {
  std::string original_path;  // lossy UTF-8 text of its place
  std::string payload_path;   // "companion/<name>", relative to the entry folder
  // The item's place when it was moved in, kept once a restore has taken a
  // free name beside it: the entry's id was made from this place, and the
  // new one must lie in the same folder. Written only then.
  std::optional<std::string> item_moved_from = std::nullopt;
  friend bool operator==(const Companion&, const Companion&) = default;
};

// The record of manifest.json (and the manifest part of .in-progress).
struct TrashManifest {
  std::string id;
  std::string original_path;  // lossy UTF-8 text of the source path
  std::string payload_path;   // "payload/<name>", relative to the entry folder
  std::string rule_id;
  std::string title;
  std::uint64_t size_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t deleted_at = 0;
  std::optional<std::uint64_t> expires_at;  // always written; absent or null on reading is filled in
  RiskLevel risk_level = RiskLevel::Safe;   // absent on reading: Safe
  // Written only for an item that has one; a restore area written before
  // companions existed reads it as absent, and its reader ignores the key.
  std::optional<Companion> companion = std::nullopt;
};

// One held item as the operations return it; a value owned by the caller.
struct TrashEntry {
  std::string id;
  std::string original_path;
  std::string payload_path;
  std::string rule_id;
  std::string title;
  std::uint64_t size_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t deleted_at = 0;
  std::uint64_t expires_at = 0;
  RiskLevel risk_level = RiskLevel::Safe;
  friend bool operator==(const TrashEntry&, const TrashEntry&) = default;
};

// `env` with its steps confined to the folders a move may take from or put
// back to: the home and the temporary roots (fs/moves.h, "Roots"), resolved
// now, or kept as `env` has them already. Every operation of the restore
// area acts through such a copy; a caller that tests paths with the guard
// first (a cleanup) confines once before it, so that the guard and the moves
// decide on the same folders (safety.h).
platform::Environment confined(const platform::Environment& env);

// How long an entry of this risk is kept, in seconds.
std::uint64_t retention_seconds(RiskLevel risk);
// deleted_at plus the retention, saturating at the largest value.
std::uint64_t expiry_for(std::uint64_t deleted_at, RiskLevel risk);
// The manifest as an entry, a missing expires_at filled in.
TrashEntry entry_from(const TrashManifest& m);

// "<deleted_at as 16 hex digits>-<FNV-1a of the lossy path text, decimal>-<file
// name, or "item" when it is not UTF-8>".
std::string entry_id(std::uint64_t deleted_at, const std::string& source);
// True for one plain path component: not empty, no "/", not "." or "..".
bool is_valid_entry_id(std::string_view id);

// The current time in whole seconds as the restore area reads it: the
// environment's wall clock.
std::uint64_t now_seconds(const platform::Environment& env);

// An entry the operations leave exactly as it is on disk (its marker or
// manifest cannot be read or is refused) is reported as one line through
// env.warnings, once per folder and reason for the life of the process;
// without a sink the line goes to standard error.

// Moves `source` (absolute) into the restore area and returns its entry. The
// sizes are recorded as given. Refused before anything moves: a missing source,
// one without a file name, one at, below or above ~/.vantor or ~/.van-tor, a
// tree holding a mount point, socket or device node.
Result<TrashEntry> move_to_trash(const platform::Environment& env, const std::string& source,
                                 const std::string& rule_id, const std::string& title, std::uint64_t size_bytes,
                                 std::uint64_t file_count, RiskLevel risk);

// The same, recording what the source holds as the walk that checks it can
// be moved measures it (apparent sizes of its regular files).
Result<TrashEntry> move_measured_to_trash(const platform::Environment& env, const std::string& source,
                                          const std::string& rule_id, const std::string& title, RiskLevel risk);

// Every held entry, newest first (equal times in folder-listing order). No
// restore area: an empty list, and nothing is created or locked.
Result<std::vector<TrashEntry>> list_entries(const platform::Environment& env);

// Puts the entry back at its original path (a rename where possible, else a
// copy placed in one rename) and removes it from the restore area. An entry
// whose companion it holds puts that back first; when the item's place or
// the companion's is taken meanwhile, both go to the first numbered name
// (desktop_trash::numbered_name) free at both places, recorded in the
// manifest before anything moves.
Result<TrashEntry> restore_entry(const platform::Environment& env, const std::string& id);

// Removes the entry and its payload for good.
Result<TrashEntry> delete_entry(const platform::Environment& env, const std::string& id);

// ---- Batches: many moves or restores, one durability barrier per step.
//
// A batch takes each item through the steps of the single operation, with
// the same records and phases, but in waves of up to kWaveSize items: a step
// is taken for every item of the wave, then one barrier (an fsync of each
// file and folder the step changed, all in flight at once) makes all of them
// durable before the next step begins. A crash leaves every item at some
// step of its single operation, and the recovery settles each as it would
// that one. The store stays locked while a wave is in flight (from its first
// begin to its end). An item that fails leaves the others of its wave going
// on. An item that cannot wait (its rename would cross file systems, or its
// folder cannot be written) is carried out whole when it begins; its result
// still comes in its turn. So is every item where the restore area's file
// system is not known to hold what its fsyncs made durable
// (fs::moves::syncs_are_barriers).
inline constexpr std::size_t kWaveSize = 64;

// An item's result once its wave is over, in the order the items began: the
// caller's `ticket`, and the entry or the failure. Heard on the caller's
// thread, inside begin or end_wave.
using WaveDone = std::function<void(std::size_t ticket, Result<TrashEntry> result)>;

// What a move batch tells and asks while its items move, on the caller's
// thread. `moved`: once per item, as soon as its move is made (renamed, or
// carried whole) or has failed, before the next item's move begins; an item
// carried whole is heard inside begin. A step after the move may still fail
// it: its result through WaveDone is the one that holds. `stop`: asked before
// the move of each item of a wave begins; true leaves the item out, its entry
// folder and marker removed and its source untouched, with the failure "move
// stopped before it began: {path}".
struct MoveWatch {
  std::function<void(std::size_t ticket, const Result<void>& moved)> moved;
  std::function<bool(std::size_t ticket)> stop;
};

// One move: what move_to_trash (with `figures`) or move_measured_to_trash
// (without) takes.
//
// `companion`: a regular file that goes with the source, right after it (so
// the restore area never holds it without the source), and comes back with
// it, just before it; when a restore finds either place taken, both take
// the first free numbered name (see restore_entry). Its move is no condition
// of the item's: one that cannot be made leaves it at its place, where a
// restore of the item then finds it, and is reported through env.warnings.
struct MoveItem {
  std::string source;
  std::string rule_id;
  std::string title;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> figures;  // size_bytes, file_count
  RiskLevel risk = RiskLevel::Safe;
  std::optional<std::string> companion = std::nullopt;
};

// One move of a MoveItem: move_to_trash or move_measured_to_trash with the
// item's companion.
Result<TrashEntry> move_item_to_trash(const platform::Environment& env, const MoveItem& item);

class MoveBatch {
 public:
  // `parallelism`: the workers check_ahead may walk on (1: none, every
  // check is made by begin on the caller's thread).
  MoveBatch(const platform::Environment& env, WaveDone done, MoveWatch watch = {}, std::size_t parallelism = 1);
  ~MoveBatch();  // ends the wave in flight
  MoveBatch(const MoveBatch&) = delete;
  MoveBatch& operator=(const MoveBatch&) = delete;

  // The checks of move_to_trash, then the item's first step. A failure known
  // now is answered here, with move_to_trash's text, and never reaches
  // `done`; ok: the item began, and its result reaches `done` when its wave
  // ends. A full wave, or one holding an item at, below or above this source,
  // ends first.
  Result<void> begin(std::size_t ticket, const MoveItem& item);
  // Walks the trees of `sources` that begin will check, side by side on the
  // batch's workers, for begin to use: the walk that finds a tree movable
  // and measures it is most of what a move costs. A walk is dropped once an
  // item at, below or above its source begins, since that move changes what
  // it saw; a source in flight now is left to begin. `stop` (asked from the
  // workers) ends the walking early. Does nothing with one worker, or when
  // the workers cannot be started.
  void check_ahead(const std::vector<std::string>& sources, const std::function<bool()>& stop = {});
  // Takes every item in flight through its remaining steps.
  void end_wave();
  // True when `path` is at, below or above the source of an item in flight.
  bool overlaps(std::string_view path) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

class RestoreBatch {
 public:
  RestoreBatch(const platform::Environment& env, WaveDone done);
  ~RestoreBatch();  // ends the wave in flight
  RestoreBatch(const RestoreBatch&) = delete;
  RestoreBatch& operator=(const RestoreBatch&) = delete;

  // As restore_entry, in waves: a failure known now (with restore_entry's
  // text) is answered here; ok: the result reaches `done` when the wave ends.
  // A full wave, or one holding an entry whose original path is at, below or
  // above this one's, ends first.
  Result<void> begin(std::size_t ticket, const std::string& id);
  void end_wave();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace orlo::trash

namespace orlo::serial {

template <>
struct Describe<trash::Companion> {
  using R = trash::Companion;
  static constexpr std::string_view name = "Companion";
  static constexpr auto fields = std::tuple{
      field("original_path", &R::original_path),
      field("payload_path", &R::payload_path),
      field("item_moved_from", &R::item_moved_from, Presence::Omitted),
  };
};

template <>
struct Describe<trash::TrashManifest> {
  using R = trash::TrashManifest;
  static constexpr std::string_view name = "TrashManifest";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("original_path", &R::original_path),
      field("payload_path", &R::payload_path),
      field("rule_id", &R::rule_id),
      field("title", &R::title),
      field("size_bytes", &R::size_bytes),
      field("file_count", &R::file_count),
      field("deleted_at", &R::deleted_at),
      field("expires_at", &R::expires_at),
      field("risk_level", &R::risk_level, Presence::Defaulted),
      field("companion", &R::companion, Presence::Omitted),
  };
};

}  // namespace orlo::serial

#pragma once

// What the stages of the restore area share: the marker records, the places
// of an entry, the checks a record passes before anything acts on it, and
// the steps every stage takes on an entry folder. For the files of trash/
// only; the rest of the engine uses trash/trash.h.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/files.h"
#include "fs/steps.h"
#include "platform/environment.h"
#include "serial/codec.h"
#include "trash/trash.h"
#include "util/error.h"
#include "util/result.h"

// The marker records: the extra keys beside the manifest's.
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

namespace orlo::trash::detail {

using markers::MoveExtra;
using markers::MovePhase;
using markers::RestoreMarker;
using markers::RestorePhase;
using fs::steps::Op;
using platform::Environment;

inline constexpr std::string_view kMoveMarker = ".in-progress";
inline constexpr std::string_view kRestoreMarker = ".restoring";
inline constexpr std::string_view kManifest = "manifest.json";
inline constexpr std::string_view kTombstone = ".gone-";

// ---- Records and checks (records.cpp).

// Reports an entry left as it is on disk through env.warnings: one line per
// folder and reason.
void warn_left_alone(const Environment& env, const std::string& folder, const Error& why);

using trash::confined;

struct Area {
  std::string vantor;
  std::string trash;
  std::string lock;
};
Area area_of(const std::string& home);

// The parent's text; empty for a path without one.
std::string parent_text(std::string_view path);
// The manifest's time and path are those its id was made from (the file
// name part may be "item" for a name the text shows lossily).
bool matches_its_id(const TrashManifest& m);
// Where the source waits, beside itself, between a copy and its removal.
std::string aside_path(std::string_view original_path, std::string_view id);
// Where a restore by copy builds the item, beside its target.
std::string temp_path(std::string_view original_path, std::string_view id);

std::optional<struct stat> lstat_of(const std::string& path);
bool exists(const std::string& path);
bool has_identity(const std::string& path, std::uint64_t dev, std::uint64_t ino);

// Nothing at, below or above ~/.vantor or ~/.van-tor is ever moved.
bool in_own_folders(const std::string& home, const std::string& path);
// The one rule for what a record may name as an item's place.
bool recordable_original_path(const std::string& home, std::string_view p);

// Our own files, each change announced through env.steps.
Result<void> write_own(const Environment& env, const std::string& path, std::string_view bytes);
Result<void> remove_own(const Environment& env, const std::string& path);
Result<std::string> move_marker_json(const TrashManifest& m, const MoveExtra& x);
Result<std::string> restore_marker_json(const RestoreMarker& r);
Error marker_error(const std::string& marker, Error e);
Error invalid(std::string text);

// The one check of a manifest (held, or the manifest part of a marker) before
// anything acts on it: its id names its entry folder `folder_name` (else it
// could stand for another entry), and its places are those a restore may use.
Result<void> check_manifest(const std::string& home, const TrashManifest& m, std::string_view folder_name);
// None when the folder has no manifest.
Result<std::optional<TrashManifest>> read_manifest(const std::string& folder);
// The manifest of a held entry, read and checked; none without one.
Result<std::optional<TrashManifest>> held_manifest(const std::string& home, const std::string& folder,
                                                   std::string_view name);
// The payload on disk.
std::string payload_of(const std::string& folder, const TrashManifest& m);

// Entry folder steps.
Result<void> finish(const Environment& env, const std::string& folder, const TrashManifest& m);
Result<void> remove_tombstone(const Environment& env, const std::string& tomb);
Result<void> remove_entry_folder(const Environment& env, const std::string& trash, const std::string& folder,
                                 std::string_view id);
// Where an entry folder goes out of sight before it is removed.
std::string tombstone_of(const std::string& trash, std::string_view id);

// A stage's steps, run in order through one door: the first that fails hands
// its error to `on_failure` (which leaves the entry as a later recovery
// would), and that answer is the stage's. Each step is a Result, so a step
// after a failed one is never reached.
template <class OnFailure>
class StepRunner {
 public:
  explicit StepRunner(OnFailure on_failure) : on_failure_(std::move(on_failure)) {}
  Result<void> operator()(Result<void> step) const {
    if (step.ok()) return ok();
    return on_failure_(std::move(step).error());
  }

 private:
  OnFailure on_failure_;
};

// ---- Companions (pair.cpp): the file that goes with an item.

// The manifest's companion, when it has one, names its own file beside the
// entry's payload and a place a restore may use, never the item's own.
Result<void> check_companion(const std::string& home, const TrashManifest& m);
// The record of `item`'s companion; none without one, or for one that is not
// a regular file named in UTF-8 outside the source and our own folders.
std::optional<Companion> companion_for(const Environment& env, const MoveItem& item);
// Once the item is held: its companion into the entry folder. A failure
// leaves it at its place and is reported.
void bring_companion(const Environment& env, const std::string& folder, const TrashManifest& m);
// What send_companion_back did, for take_companion_back.
struct CompanionBack {
  bool sent = false;
  std::string held;   // where it was in the entry folder
  std::string place;  // where it went
};
// Before the item's restore: its held companion back to its place, both
// places first renumbered in `m` (and its manifest.json) when either is
// taken. Not held: nothing moves.
Result<CompanionBack> send_companion_back(const Environment& env, const std::string& folder, TrashManifest& m);
// After the item's restore failed: the companion into the entry again.
void take_companion_back(const Environment& env, const CompanionBack& back);

// ---- Locks (lock.cpp).

// The process's lock, then the advisory lock of the restore area.
class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(StoreLock&& o) noexcept = default;
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock() = default;

  // Creates the restore area (0700) when `create` is set.
  static Result<StoreLock> take(const Environment& env, const Area& area, bool create);

 private:
  std::unique_lock<std::mutex> guard_;
  // Goes first: closing the description releases the flock.
  fs::Fd fd_;
};

// Entry folders (by name) that recovery had to leave as they are, and why.
using LeftAlone = std::map<std::string, Error, std::less<>>;

// ---- Waves (records.cpp): the steps a batch takes for many items at once.

// Our own file's new content, written beside it, not yet durable; placed
// over it after a barrier.
Result<fs::StagedFile> stage_own(const Environment& env, const std::string& path, std::string_view bytes);
Result<void> place_own(const Environment& env, const fs::StagedFile& staged);

// How an item reached its place: renamed (its wave goes on with it), or
// carried whole across file systems by the copy route.
enum class Placed : std::uint8_t { Renamed, Copied };

// What a batch of either kind holds while a wave is in flight.
struct WaveCommon {
  const Environment env;  // confined
  trash::WaveDone done;
  Area area;
  std::optional<StoreLock> lock;
  LeftAlone left;                  // what the wave's recovery left alone
  dev_t dev = 0;                   // the restore area's file system
  bool barriers = false;           // whether its fsyncs hold for a wave
  std::vector<std::string> paths;  // the places of the items in flight
  // What the wave changed since its last barrier: the folders whose entries
  // it made, renamed or removed (or whose mode it set), and the files of our
  // own it wrote; each with the tickets of the items whose steps changed it.
  std::map<std::string, std::set<std::size_t>> changed_folders, changed_files;

  WaveCommon(const Environment& e, trash::WaveDone d);
  // Locks the store and settles what earlier runs left, once per wave.
  Result<void> open(bool create);
  void close();
  bool overlaps(std::string_view path) const;
  // `path`'s content staged beside it for the item `ticket`, to be synced at
  // the next barrier.
  Result<fs::StagedFile> stage(std::size_t ticket, const std::string& path, std::string_view bytes);
  Result<fs::StagedFile> stage_manifest(std::size_t ticket, const std::string& folder, const TrashManifest& m);
  void changed(std::size_t ticket, std::string folder) { changed_folders[std::move(folder)].insert(ticket); }
  // Every change since the last barrier made durable, by an fsync of each
  // file and folder it touched (not of the whole file system, which would
  // wait for what other programs are writing). Answers the items whose
  // changes could not all be made durable, by ticket, each with the first
  // failure among its paths: a path that several items changed fails each.
  std::map<std::size_t, Error> barrier();
  // An item that must be carried out whole, not in a wave: its folder `dir`
  // is on another file system than the restore area (`item_dev` is the
  // item's device) or cannot be written, so its rename would fail; or a sync
  // of the restore area's file system is no barrier.
  bool cannot_wait(const std::string& dir, dev_t item_dev) const;
};

// The items of a wave, of either kind: each has its caller's `ticket`, an
// `outcome` once it is over, and `renamed` once its rename is done.
template <class Item>
struct Wave {
  WaveCommon common;
  std::vector<Item> items;

  Wave(const Environment& env, trash::WaveDone done) : common(env, std::move(done)) {}

  // `item`, whose place is `path`, is in flight.
  void add(std::string path, Item item) {
    common.paths.push_back(std::move(path));
    items.push_back(std::move(item));
  }

  // `step` for each item still going (of those renamed, with `renamed_only`);
  // a failure ends the item with what `on_failure(item, error)` answers.
  template <class Step, class OnFailure>
  void each(bool renamed_only, Step step, OnFailure on_failure) {
    for (Item& i : items) {
      if (i.outcome || (renamed_only && !i.renamed)) continue;
      if (auto r = step(i); !r.ok()) i.outcome = on_failure(i, std::move(r).error());
    }
  }
  // One barrier, when an item is still going; each such item whose changes
  // it could not make durable ends through `on_failure`, the others go on.
  template <class OnFailure>
  void barrier_or(bool renamed_only, OnFailure on_failure) {
    const bool going = std::any_of(
        items.begin(), items.end(), [&](const Item& i) { return !i.outcome && (!renamed_only || i.renamed); });
    if (!going) return;
    const std::map<std::size_t, Error> failed = common.barrier();
    if (failed.empty()) return;
    each(
        renamed_only,
        [&](Item& i) {
          const auto it = failed.find(i.ticket);
          return it == failed.end() ? Result<void>(ok()) : Result<void>(Error(it->second));
        },
        on_failure);
  }
  // The records each item staged made durable, put in place and made durable
  // there; a failure ends the item through `on_failure`, its temporary file gone.
  template <class OnFailure>
  void place_records(bool renamed_only, OnFailure on_failure) {
    barrier_or(renamed_only, [&](Item& i, Error e) {
      (void)remove_own(common.env, i.staged.temp);
      return on_failure(i, std::move(e));
    });
    each(
        renamed_only,
        [&](Item& i) {
          common.changed(i.ticket, parent_text(i.staged.temp));
          return place_own(common.env, i.staged);
        },
        on_failure);
    barrier_or(renamed_only, on_failure);
  }
  // The item's rename is done (it goes on), or its copy route ran whole.
  static Result<void> placed(Item& i, Placed how) {
    if (how == Placed::Copied) {
      i.outcome = ok();
    } else {
      i.renamed = true;
    }
    return ok();
  }
  // Unlocks the store, then tells each item's result in order; `held(item)`
  // is called for each that succeeded and answers its manifest.
  template <class Held>
  void deliver(Held held) {
    std::vector<Item> over = std::move(items);
    items.clear();
    common.close();
    for (Item& i : over) {
      if (!i.outcome || i.outcome->ok()) {
        common.done(i.ticket, entry_from(held(i)));
      } else {
        common.done(i.ticket, std::move(*i.outcome).error());
      }
    }
  }
};

// A failure that ends an item as it is.
struct AsIs {
  template <class Item>
  Result<void> operator()(Item&, Error e) const {
    return e;
  }
};

// ---- Recovery (recovery.cpp).

// Settles what interrupted operations left, entry by entry: one that cannot
// be settled stays exactly as it is, is reported, and stops nothing else.
// Fails only when the restore area cannot be listed.
Result<LeftAlone> recover(const Environment& env);
Result<void> recover_move(const Environment& env, const std::string& trash, const std::string& folder,
                          std::string_view name);
// A comparison that cannot be made counts as a difference.
bool copy_is_whole(const std::string& aside, const std::string& copy);
// Removes from the aside what the copy holds; the rest goes back to the source's place.
Result<void> remove_aside(const Environment& env, const std::string& aside, const std::string& copy,
                          const std::string& source);
// The copy route's last step, once the copy is whole and the source waits
// at its aside (phase removing): the aside goes and the entry is held (none
// answered). Where the removal stops part-way (a file it may not remove),
// what it took is put back from the copy, the phase goes back to copied
// (the aside whole again) and the source goes back to its place whole: the
// removal's error is answered. Where putting back fails too, what is left
// goes back to its place and the entry is held, listed, with its whole copy:
// the answer names it ("source could not be removed completely nor put
// back; its copy is held in the restore area: {id}" over the removal's
// error). An error: the entry could not be settled (its marker stays).
Result<std::optional<Error>> end_removal(const Environment& env, const std::string& trash, const std::string& folder,
                                         const TrashManifest& m, const MoveExtra& x, const std::string& source);
// The source goes back to its place and the copy goes.
Result<void> put_aside_back(const Environment& env, const std::string& trash, const std::string& folder,
                            std::string_view id, const std::string& aside, const std::string& source);

}  // namespace orlo::trash::detail

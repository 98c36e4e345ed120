#include "trash/records.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "audit.h"
#include "fs/moves.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::trash {

using namespace detail;

namespace {

struct MoveState {
  std::string folder;
  std::string payload;
  TrashManifest manifest;
  MoveExtra extra;
  std::string marker;
};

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
  ORLO_CHECK(step(fs::moves::rename_noreplace(env.steps, source, aside)));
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
  ORLO_CHECK(step(remove_aside(env, aside, s.payload, source)));
  ORLO_CHECK(step(finish(env, s.folder, s.manifest)));
  return ok();
}

Result<void> move_in(const Environment& env, const std::string& trash, MoveState& s, const std::string& source) {
  const auto st = lstat_of(source);
  if (!st) return Error::os(errno).context(fmt::format("source path does not exist: {}", utf8::lossy(source)));
  // A folder moved to another parent must be writable (its ".." changes).
  const bool unlock = S_ISDIR(st->st_mode) && (st->st_mode & S_IWUSR) == 0;
  const auto step = settling_steps(env, trash, s);
  s.extra.phase = MovePhase::Renaming;
  if (unlock) {
    s.extra.mode = static_cast<std::uint32_t>(st->st_mode & 07777);
    s.extra.source_dev = static_cast<std::uint64_t>(st->st_dev);
    s.extra.source_ino = static_cast<std::uint64_t>(st->st_ino);
  }
  ORLO_CHECK(step(write_move_marker(env, s)));
  const auto mode = static_cast<mode_t>(st->st_mode & 07777);
  if (unlock) {
    ORLO_CHECK(step(fs::moves::set_mode(env.steps, source, mode | S_IWUSR)));
  }
  auto renamed = fs::moves::rename_noreplace(env.steps, source, s.payload);
  if (!renamed.ok()) {
    const int err = renamed.error().top().os_code;
    if (unlock) (void)fs::moves::set_mode(env.steps, source, mode);
    if (err != EXDEV) return step(std::move(renamed));
    return move_by_copy(env, trash, s, source, *st);
  }
  // A failure from here on is reported, so the item goes back to its place:
  // finished as a recovery would, it would be held yet listed by nothing
  // until its manifest can be written (a full disk gives the marker its last
  // page). Once the marker is gone the entry is held and listed, and stays.
  const auto back = StepRunner([&](Error e) -> Result<void> {
    if (!exists(s.marker)) return e;
    if (unlock) (void)fs::moves::set_mode(env.steps, s.payload, mode | S_IWUSR);
    if (!put_aside_back(env, trash, s.folder, s.manifest.id, s.payload, source).ok()) {
      return settle(env, trash, s, std::move(e));
    }
    if (unlock) (void)fs::moves::set_mode(env.steps, source, mode);
    return e;
  });
  ORLO_CHECK(back(fs::moves::sync_parent(env.steps, source)));
  ORLO_CHECK(back(fs::moves::sync_parent(env.steps, s.payload)));
  if (unlock) {
    ORLO_CHECK(back(fs::moves::set_mode(env.steps, s.payload, mode)));
  }
  ORLO_CHECK(back(finish(env, s.folder, s.manifest)));
  return ok();
}

// `given`: the figures to record; none records what the source holds.
Result<TrashEntry> move_in_with(const Environment& env, const std::string& source, const std::string& rule_id,
                                const std::string& title, std::optional<fs::moves::TreeSize> given, RiskLevel risk) {
  const std::string text = utf8::lossy(source);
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
  ORLO_TRY(const fs::moves::TreeSize measured, fs::moves::check_movable(source));
  const auto [size_bytes, file_count] = given.value_or(measured);

  const Area area = area_of(env.home);
  ORLO_TRY(StoreLock lock, StoreLock::take(env, area, true));
  ORLO_CHECK(recover(env));  // what it leaves alone has its own folder
  if (!lstat_of(source)) return Error::os(errno).context(fmt::format("source path does not exist: {}", text));

  MoveState s;
  s.manifest.deleted_at = now_seconds(env);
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
  s.marker = pathx::join(s.folder, kMoveMarker);

  ORLO_CHECK(fs::moves::make_dir(env.steps, s.folder, 0700));  // exclusive: an existing entry is never reused
  ORLO_CHECK(fs::moves::make_dir(env.steps, pathx::join(s.folder, "payload"), 0700));
  ORLO_CHECK(move_in(env, area.trash, s, source));

  audit::log(env.audit,
             "move_to_trash",
             text,
             fmt::format("trash_id={}, size_bytes={}, file_count={}", s.manifest.id, size_bytes, file_count));
  return entry_from(s.manifest);
}

}  // namespace

Result<TrashEntry> move_to_trash(const Environment& env, const std::string& source, const std::string& rule_id,
                                 const std::string& title, std::uint64_t size_bytes, std::uint64_t file_count,
                                 RiskLevel risk) {
  return move_in_with(env, source, rule_id, title, fs::moves::TreeSize{size_bytes, file_count}, risk);
}

Result<TrashEntry> move_measured_to_trash(const Environment& env, const std::string& source, const std::string& rule_id,
                                          const std::string& title, RiskLevel risk) {
  return move_in_with(env, source, rule_id, title, std::nullopt, risk);
}

}  // namespace orlo::trash

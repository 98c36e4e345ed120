// An item's companion: the file that leaves right after it and comes back
// right before it (the desktop Trash's info record of a trashed item). The
// item's own move and restore are the single operation's; the companion's
// steps sit beside them, and every state between them is one a later
// operation takes as it is: a held entry whose companion is still at its
// place restores the item alone, and the companion is found there.

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "fs/moves.h"
#include "scan/desktop_trash.h"
#include "serial/json.h"
#include "trash/records.h"
#include "util/pathx.h"
#include "util/utf8.h"

namespace orlo::trash::detail {

namespace {

constexpr std::string_view kCompanionFolder = "companion";
// Numbered names tried for a restore whose places are taken.
constexpr unsigned kMostNumbers = 10000;

bool is_regular_file(const std::string& path) {
  const auto st = lstat_of(path);
  return st && S_ISREG(st->st_mode);
}

// A rename within the file system, else a copy and the removal of the original.
Result<void> carry(const Environment& env, const std::string& from, const std::string& to) {
  auto renamed = fs::moves::rename_noreplace(env.steps, from, to);
  if (renamed.ok() || renamed.error().top().os_code != EXDEV) return renamed;
  ORLO_CHECK(fs::moves::copy_tree(env.steps, from, to));
  return fs::moves::remove_tree(env.steps, from);
}

Result<void> sync_both(const Environment& env, const std::string& a, const std::string& b) {
  ORLO_CHECK(fs::moves::sync_parent(env.steps, a));
  return fs::moves::sync_parent(env.steps, b);
}

// The first numbered name free at both places: item `target` and companion
// `with`, whose name is the item's followed by a suffix.
Result<std::pair<std::string, std::string>> free_places(const std::string& target, const std::string& with) {
  const auto name = pathx::file_name(target);
  const auto companion_name = pathx::file_name(with);
  const auto taken = [&] {
    return Error::message(fmt::format("restore target already exists: {}", exists(target) ? target : with));
  };
  if (!name || !companion_name || !companion_name->starts_with(*name)) return taken();
  const std::string suffix(companion_name->substr(name->size()));
  const std::string dir = parent_text(target);
  const std::string companion_dir = parent_text(with);
  for (unsigned n = 2; n <= kMostNumbers; ++n) {
    const std::string numbered = scan::desktop_trash::numbered_name(*name, n);
    std::string place = pathx::join(dir, numbered);
    std::string companion = pathx::join(companion_dir, numbered + suffix);
    if (!exists(place) && !exists(companion)) return std::pair{std::move(place), std::move(companion)};
  }
  return taken();
}

// The one place an item's companion may have: its Trash's info record,
// <trash>/info/<name>.trashinfo for <trash>/files/<name>. A record that names
// any other place decides nothing.
std::string info_place_of(const std::string& item) {
  const auto name = pathx::file_name(item);
  if (!name) return {};
  return pathx::join(pathx::join(parent_text(parent_text(item)), "info"),
                     std::string(*name) + std::string(scan::desktop_trash::kInfoSuffix));
}

}  // namespace

Result<void> check_companion(const std::string& home, const TrashManifest& m) {
  if (!m.companion) return ok();
  const Companion& c = *m.companion;
  const std::string prefix = std::string(kCompanionFolder) + "/";
  const std::string_view name = std::string_view(c.payload_path).substr(std::min(prefix.size(), c.payload_path.size()));
  if (!c.payload_path.starts_with(prefix) || !is_valid_entry_id(name) ||
      !recordable_original_path(home, c.original_path) || pathx::equal(c.original_path, m.original_path) ||
      !pathx::equal(c.original_path, info_place_of(m.original_path))) {
    return invalid(fmt::format("invalid companion in manifest: {}", c.original_path));
  }
  return ok();
}

std::optional<Companion> companion_for(const Environment& env, const MoveItem& item) {
  if (!item.companion) return std::nullopt;
  const std::string& path = *item.companion;
  const auto name = pathx::file_name(path);
  // Recorded as it is named: a name that is not UTF-8 would not come back
  // under its own name, so such a companion stays where it is.
  if (!name || !utf8::is_valid(path) || !is_regular_file(path) || pathx::starts_with(path, item.source)) {
    return std::nullopt;
  }
  Companion c{path, fmt::format("{}/{}", kCompanionFolder, *name)};
  TrashManifest probe;
  probe.original_path = item.source;
  probe.companion = c;
  if (!check_companion(env.home, probe).ok()) return std::nullopt;
  return c;
}

void bring_companion(const Environment& env, const std::string& folder, const TrashManifest& m) {
  if (!m.companion) return;
  const std::string& place = m.companion->original_path;
  const std::string held = pathx::join(folder, m.companion->payload_path);
  // Gone since the item was checked, or brought already: nothing to carry.
  if (!is_regular_file(place) || exists(held)) return;
  auto brought = [&]() -> Result<void> {
    if (auto made = fs::moves::make_dir(env.steps, parent_text(held), 0700);
        !made.ok() && made.error().top().os_code != EEXIST) {
      return made;
    }
    ORLO_CHECK(carry(env, place, held));
    return sync_both(env, place, held);
  }();
  if (!brought.ok()) {
    warn_left_alone(
        env, folder, std::move(brought).error().context(fmt::format("its companion stayed at its place: {}", place)));
  }
}

Result<CompanionBack> send_companion_back(const Environment& env, const std::string& folder, TrashManifest& m) {
  if (!m.companion) return CompanionBack{};
  const std::string held = pathx::join(folder, m.companion->payload_path);
  // Not held (its move never came, or was cut short): the item comes back
  // alone, to the place its companion still names.
  if (!exists(held)) return CompanionBack{};
  for (int attempt = 0;; ++attempt) {
    if (exists(m.original_path) || exists(m.companion->original_path)) {
      ORLO_TRY(auto places, free_places(m.original_path, m.companion->original_path));
      if (!m.companion->item_moved_from) m.companion->item_moved_from = m.original_path;
      m.original_path = std::move(places.first);
      m.companion->original_path = std::move(places.second);
      // Recorded before anything moves: an interrupted restore comes back
      // to the places it was taking.
      ORLO_TRY(const std::string json, serial::to_json(m, serial::JsonStyle::Pretty));
      ORLO_CHECK(write_own(env, pathx::join(folder, kManifest), json));
    }
    const std::string& place = m.companion->original_path;
    // The desktop may have removed its emptied folder; a Trash's folders are the user's alone.
    ORLO_CHECK(fs::moves::make_dirs(env.steps, parent_text(place), 0700));
    auto sent = carry(env, held, place);
    // Taken between the look and the rename: the next free name.
    if (!sent.ok() && sent.error().top().os_code == EEXIST && attempt < 3) continue;
    ORLO_CHECK(std::move(sent));
    ORLO_CHECK(sync_both(env, held, place));
    return CompanionBack{true, held, place};
  }
}

void take_companion_back(const Environment& env, const CompanionBack& back) {
  if (!back.sent) return;
  if (carry(env, back.place, back.held).ok()) (void)sync_both(env, back.place, back.held);
}

}  // namespace orlo::trash::detail

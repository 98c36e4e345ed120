/*
 * Builds the two folder paths under a home and compares given paths with them as text; only
 * `resolved` asks the file system, once, before the list is built.
 */
#include "fs/own_folders.h"

#include "fs/files.h"
#include "util/pathx.h"

namespace orlo::fs {

std::string restore_area_folder(std::string_view home) { return pathx::join(home, kRestoreAreaFolder); }

std::string settings_folder(std::string_view home) { return pathx::join(home, kSettingsFolder); }

OwnFolders::OwnFolders(std::string_view home) {
  // An empty home leaves the list empty, so each test below answers false.
  if (home.empty()) return;
  folders_ = {restore_area_folder(home), settings_folder(home)};
}

std::optional<OwnFolders> OwnFolders::resolved(std::string_view home) {
  const auto real_home = real_path(home);
  if (!real_home) return std::nullopt;
  return OwnFolders(*real_home);
}

bool OwnFolders::at_or_below(std::string_view path) const {
  for (const std::string& f : folders_) {
    if (pathx::starts_with(path, f)) return true;
  }
  return false;
}

// The arguments are swapped against at_or_below: for home /h, the path /h answers true here and
// false there.
bool OwnFolders::at_or_above(std::string_view path) const {
  for (const std::string& f : folders_) {
    if (pathx::starts_with(f, path)) return true;
  }
  return false;
}

bool OwnFolders::touching(std::string_view path) const { return at_or_below(path) || at_or_above(path); }

}  // namespace orlo::fs

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The application's own folders in a home folder: the restore area ".vantor"
// and the settings and history ".van-tor". What they hold is never
// reclaimable again, so nothing there is proposed, measured or moved. The
// callers differ in how far around the folders they stay away; each asks the
// test it needs by its name. Paths are compared by components, as text.
namespace orlo::fs {

inline constexpr std::string_view kRestoreAreaFolder = ".vantor";
inline constexpr std::string_view kSettingsFolder = ".van-tor";

// `home` joined with the folder's name.
std::string restore_area_folder(std::string_view home);
std::string settings_folder(std::string_view home);

class OwnFolders {
 public:
  // None.
  OwnFolders() = default;
  // Those of `home`; none for an empty home.
  explicit OwnFolders(std::string_view home);

  // After resolving links: those of `home` with its links resolved
  // (real_path), to test a path whose links the caller resolved its own way;
  // none when `home` cannot be resolved.
  static std::optional<OwnFolders> resolved(std::string_view home);

  // At or below: `path` is one of them or lies inside one.
  bool at_or_below(std::string_view path) const;
  // At or above: `path` is one of them or holds one (a walk of it can meet one).
  bool at_or_above(std::string_view path) const;
  // Touching in either direction: at, below or above one of them.
  bool touching(std::string_view path) const;

  // The folders, the restore area first.
  const std::vector<std::string>& paths() const { return folders_; }

 private:
  std::vector<std::string> folders_;
};

}  // namespace orlo::fs

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/steps.h"
#include "util/result.h"

// The desktop's Trash as freedesktop.org desktops lay it out: a
// Trash folder holds files/<name> (the trashed file or folder) and
// info/<name>.trashinfo (where it came from and when), and may hold
// directorysizes (a cache of the trashed folders' sizes). One trashed item is
// the pair; either half alone is an orphan. Reads and small changes only;
// moving items is the restore area's.
namespace orlo::scan::desktop_trash {

inline constexpr std::string_view kInfoSuffix = ".trashinfo";

// The user's own Trash: $XDG_DATA_HOME/Trash.
std::string home_trash(std::string_view data_home);

enum class ItemKind : std::uint8_t {
  Pair,      // files/<name> with info/<name>.trashinfo
  FileOnly,  // files/<name> without its info: the desktop cannot put it back
  InfoOnly,  // info/<name>.trashinfo without its file: a record of nothing
};

struct Item {
  ItemKind kind = ItemKind::Pair;
  std::string name;  // the name in files/ (for InfoOnly, the info's name less its suffix)
  std::string file;  // <trash>/files/<name>; empty for InfoOnly
  std::string info;  // <trash>/info/<name>.trashinfo; empty for FileOnly
  // Path= of the info, decoded; none without an info or when it cannot be read.
  std::optional<std::string> original_path;

  friend bool operator==(const Item&, const Item&) = default;
};

// The items of the Trash folder `trash`, pairs and orphans, in the order of
// files/ and then of the orphan infos of info/. No Trash, or no files/ and
// info/: none. Entries of info/ not ending in ".trashinfo" are not items.
// Errors: a folder that exists but cannot be listed.
Result<std::vector<Item>> list_items(const std::string& trash);

// The content of a .trashinfo file.
struct TrashInfo {
  std::string path;  // Path=, percent-decoded: absolute, or relative to the Trash's top folder
  std::string deletion_date;
};
// None when the text has no [Trash Info] group with a Path key, or Path holds
// a broken escape.
std::optional<TrashInfo> parse_info(std::string_view text);

// "%XX" escapes undone; none for a broken one.
std::optional<std::string> percent_decode(std::string_view text);
// Every byte outside the unreserved set and "/" escaped as "%XX".
std::string percent_encode(std::string_view text);

// When `path` is <trash>/files/<name>, the Trash folder and the name.
struct Place {
  std::string trash;
  std::string name;
};
std::optional<Place> place_of(std::string_view path);
// <trash>/info/<name>.trashinfo.
std::string info_path(std::string_view trash, std::string_view name);

// The trashed item's name with a number, for a name another item took:
// "report.pdf" -> "report.<n>.pdf" (before the first dot that does not begin
// the name), "notes" -> "notes.<n>".
std::string numbered_name(std::string_view name, unsigned n);

// The Trash folders of the mounted file systems `mount_points` for user
// `uid`: <top>/.Trash/<uid> where <top>/.Trash is a sticky folder (no link),
// and <top>/.Trash-<uid>; each only when it is a folder itself. `except`
// (the home Trash) is left out.
std::vector<std::string> mount_trashes(const std::vector<std::string>& mount_points, uid_t uid,
                                       std::string_view except);

// Removes the line of the trashed folder `name` from <trash>/directorysizes,
// replacing the file in one step (the desktops' temporary file and
// rename). No file, or no such line: nothing changes.
Result<void> forget_directory_size(const fs::steps::Steps& steps, const std::string& trash, std::string_view name);

}  // namespace orlo::scan::desktop_trash

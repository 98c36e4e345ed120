/*
 * Reads a Trash folder, finds the Trash folders of mounted file systems, and edits the size cache
 * inside one. list_items joins the two listings by name: files/ first, paired with an info where
 * one exists, then the infos left over. parse_info and percent_decode turn an info's text back
 * into a path, and the same decoding finds a folder's line in directorysizes. No state is kept
 * between calls, so each result describes the folders only as they were when read.
 */
#include "scan/desktop_trash.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "fs/dir.h"
#include "fs/files.h"
#include "util/pathx.h"

namespace orlo::scan::desktop_trash {
namespace {

// More than any record the desktop writes; a larger file is not one.
constexpr std::size_t kInfoBound = std::size_t{64} << 10;
// The cache has a line per trashed folder, so its bound is far above that of a single info record.
constexpr std::size_t kSizesBound = std::size_t{16} << 20;

// The listing of one of a Trash's folders: none when it is missing, or is
// not a folder itself (a link there makes no Trash of it).
Result<std::optional<fs::dir::Listing>> list_part(const std::string& path) {
  auto listing = fs::dir::list(path, fs::dir::StatMode::UnknownOnly, fs::dir::Follow::No);
  if (listing.ok()) return std::optional<fs::dir::Listing>(std::move(*listing));
  const int err = listing.error().top().os_code;
  // These three mean there is no such folder here, which is an empty result. Anything else, such
  // as EACCES, is returned as an error, so an unreadable Trash is not mistaken for an empty one.
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) return std::optional<fs::dir::Listing>{};
  return std::move(listing).error();
}

// Every failure, from an unreadable file to a broken escape, gives none, so one bad info costs its
// item the original path but does not stop the listing.
std::optional<std::string> original_of(const std::string& info) {
  auto text = fs::read_stored_file(info, kInfoBound);
  if (!text.ok()) return std::nullopt;
  auto parsed = parse_info(*text);
  if (!parsed) return std::nullopt;
  return std::move(parsed->path);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The slash stays as it is because whole paths are encoded, not just single names.
bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// lstat does not follow a link, so a link to a folder answers false, as does any path that cannot
// be examined.
bool is_folder_itself(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string home_trash(std::string_view data_home) { return pathx::join(data_home, "Trash"); }

std::string info_path(std::string_view trash, std::string_view name) {
  return pathx::join(pathx::join(trash, "info"), std::string(name) + std::string(kInfoSuffix));
}

Result<std::vector<Item>> list_items(const std::string& trash) {
  ORLO_TRY(const auto files, list_part(pathx::join(trash, "files")));
  ORLO_TRY(const auto infos, list_part(pathx::join(trash, "info")));
  // The names that have an info: a regular file named after them.
  std::set<std::string, std::less<>> with_info;
  if (infos) {
    for (const auto& e : infos->entries) {
      // A file named just ".trashinfo" would leave an empty item name, so it is skipped. The
      // second pass over info/ repeats this test and must stay in step with it.
      if (e.type != DT_REG || !e.name.ends_with(kInfoSuffix) || e.name.size() == kInfoSuffix.size()) continue;
      with_info.emplace(e.name.substr(0, e.name.size() - kInfoSuffix.size()));
    }
  }
  std::vector<Item> out;
  std::set<std::string, std::less<>> paired;
  if (files) {
    for (const auto& e : files->entries) {
      Item item;
      item.name = std::string(e.name);
      item.file = pathx::join(pathx::join(trash, "files"), e.name);
      if (with_info.contains(e.name)) {
        item.kind = ItemKind::Pair;
        item.info = info_path(trash, e.name);
        // An info that cannot be parsed still makes a Pair; only the original path is missing.
        item.original_path = original_of(item.info);
        paired.insert(item.name);
      } else {
        item.kind = ItemKind::FileOnly;
      }
      out.push_back(std::move(item));
    }
  }
  if (infos) {
    for (const auto& e : infos->entries) {
      if (e.type != DT_REG || !e.name.ends_with(kInfoSuffix) || e.name.size() == kInfoSuffix.size()) continue;
      const std::string_view name = e.name.substr(0, e.name.size() - kInfoSuffix.size());
      // Already reported with its file in the first pass; without this test each pair would appear
      // again as an orphan.
      if (paired.contains(name)) continue;
      Item item;
      item.kind = ItemKind::InfoOnly;
      item.name = std::string(name);
      item.info = info_path(trash, name);
      item.original_path = original_of(item.info);
      out.push_back(std::move(item));
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two digits must follow the sign: "%41" has length 3 and passes, while "%4" has length 2 and
    // is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Made unsigned before formatting, so the byte 0xC3 is written as "%C3" and not as a negative
    // number.
    const auto u = static_cast<unsigned char>(c);
    if (is_unreserved(u)) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::optional<TrashInfo> parse_info(std::string_view text) {
  bool in_group = false;
  std::optional<std::string> path;
  std::string date;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      // Any other heading closes the group, so a Path key in a foreign group is not taken.
      in_group = line == "[Trash Info]";
      continue;
    }
    if (!in_group) continue;
    // The first Path wins and later ones are ignored. An empty first Path also blocks later ones,
    // and then the whole text is refused at the end.
    if (line.starts_with("Path=") && !path) {
      path = percent_decode(line.substr(5));
      if (!path) return std::nullopt;
    } else if (line.starts_with("DeletionDate=") && date.empty()) {
      date = std::string(line.substr(13));
    }
  }
  if (!path || path->empty()) return std::nullopt;
  return TrashInfo{std::move(*path), std::move(date)};
}

std::optional<Place> place_of(std::string_view path) {
  const auto name = pathx::file_name(path);
  const auto files = pathx::parent(path);
  // "/h/Trash/files/a" gives "/h/Trash" and "a". Something deeper, like "/h/Trash/files/a/b",
  // gives none, since its parent is named "a": only whole trashed items have a place.
  if (!name || !files || pathx::file_name(*files) != std::optional<std::string_view>("files")) return std::nullopt;
  const auto trash = pathx::parent(*files);
  if (!trash || trash->empty()) return std::nullopt;
  return Place{std::string(*trash), std::string(*name)};
}

std::string numbered_name(std::string_view name, unsigned n) {
  // The search starts at index 1 to pass over a leading dot: with n = 2, ".profile" becomes
  // ".profile.2" and "a.tar.gz" becomes "a.2.tar.gz".
  const std::size_t dot = name.find('.', 1);
  if (dot == std::string_view::npos) return fmt::format("{}.{}", name, n);
  return fmt::format("{}.{}{}", name.substr(0, dot), n, name.substr(dot));
}

std::vector<std::string> mount_trashes(const std::vector<std::string>& mount_points, uid_t uid,
                                       std::string_view except) {
  std::vector<std::string> out;
  const auto add = [&](std::string path) {
    // Skips the home Trash and, in the loop below, repeats, so a mount point listed twice does not
    // yield its items twice.
    if (!is_folder_itself(path) || pathx::equal(path, except)) return;
    for (const std::string& seen : out) {
      if (pathx::equal(seen, path)) return;
    }
    out.push_back(std::move(path));
  };
  for (const std::string& top : mount_points) {
    const std::string shared = pathx::join(top, ".Trash");
    struct stat st {};
    // The shared folder counts only as the desktops set it up: a
    // sticky folder, not a link; else another user could steer it.
    if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
      add(pathx::join(shared, fmt::format("{}", uid)));
    }
    // Needs no shared folder: for user 1000 on "/mnt/usb" this is "/mnt/usb/.Trash-1000", tried
    // even when ".Trash" was refused.
    add(pathx::join(top, fmt::format(".Trash-{}", uid)));
  }
  return out;
}

Result<void> forget_directory_size(const fs::steps::Steps& steps, const std::string& trash, std::string_view name) {
  const std::string path = pathx::join(trash, "directorysizes");
  struct stat st {};
  // Only the cache itself: through a link it would be someone else's file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ok();
  ORLO_TRY(const std::string text, fs::read_stored_file(path, kSizesBound));
  std::string kept;
  kept.reserve(text.size());
  bool dropped = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    // "<size> <mtime> <percent-encoded name>"
    const std::size_t a = line.find(' ');
    const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    // Names are compared decoded, so the match does not depend on which bytes were escaped. In
    // "4096 1700000000 My%20Photos" the spaces are at 4 and 15, and the rest decodes to "My
    // Photos". A line with fewer than two spaces or a broken escape matches nothing and is kept.
    if (b != std::string_view::npos && percent_decode(line.substr(b + 1)) == std::optional<std::string>(name)) {
      dropped = true;
      continue;
    }
    kept.append(line);
    // An unterminated last line stays unterminated, so every kept line is copied byte for byte.
    if (!last) kept.push_back('\n');
  }
  // Without a match the file is not rewritten, which leaves its modification time alone.
  if (!dropped) return ok();
  return fs::atomic_replace(steps, path, kept);
}

}  // namespace orlo::scan::desktop_trash
